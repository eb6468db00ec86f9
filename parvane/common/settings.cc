/*
 * Keeps the lookup domain and echo name as process-wide strings behind one mutex. Setters
 * normalise the text before storing it, and getters return copies.
 */
#include "parvane/common/settings.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace parvane::common {

namespace {

std::mutex mu;
std::string domain{kDefaultLookupDomain};  // guarded by mu
std::string echo;                           // guarded by mu; empty: the default

std::string Clean(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string LookupDomain() {
  std::lock_guard lk(mu);
  return domain;
}

void SetLookupDomain(std::string_view d) {
  std::lock_guard lk(mu);
  domain = Clean(d);
}

std::string EchoName() {
  std::lock_guard lk(mu);
  if (!echo.empty()) return echo;
  // Reads domain directly: LookupDomain would lock mu again, and std::mutex is not recursive.
  // Building the name here lets it follow later domain changes.
  return std::string(kDefaultEchoLabel) + "." + domain;
}

void SetEchoName(std::string_view name) {
  std::lock_guard lk(mu);
  echo = Clean(name);
}

}  // namespace parvane::common
