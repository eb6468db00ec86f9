/*
 * Turns environment variables into the service's settings, and picks out the variables a service
 * definition keeps. ReadSettings splits and parses the text; numbers that don't parse count as
 * unset rather than raising an error. Callers stay as written until AllowedUids looks them up, so
 * user names are resolved at that call. ServiceEnvironment works on the raw environment, and
 * ReadSettings can later read its result as a map.
 */
#include "parvane/settings.h"

#include <pwd.h>

#include <algorithm>
#include <cstdlib>

#include "parvane/common/settings.h"

extern char** environ;

namespace parvane {

namespace {

std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first entry when a name occurs twice.
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

// Splits at commas, trims spaces and drops empty items: " a, ,b" gives "a" and "b".
std::vector<std::string> List(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Digits only, so signs and spaces are refused. The ten-digit cap keeps stoul within a 64-bit
// unsigned long, and 4294967295 is refused because as a uid_t it is -1, which system calls read as
// "no id".
std::optional<uid_t> Uid(std::string_view text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long v = std::stoul(std::string(text));
  if (v > 0xfffffffeUL) return std::nullopt;
  return static_cast<uid_t>(v);
}

// A whole number above zero, of the same form.
std::optional<size_t> Count(std::string_view text) {
  auto v = Uid(text);
  if (!v || *v == 0) return std::nullopt;
  return *v;
}

// A setting missing from this list doesn't reach the service definition. PARVANE_INSTALLER_UID is
// left out because ServiceEnvironment derives it.
constexpr const char* kKeys[] = {"PARVANE_PROBE_TARGETS", "PARVANE_SOCKET_DIR",    "PARVANE_CALLERS",
                                 "PARVANE_STATE_DIR",     "PARVANE_LOOKUP_DOMAIN", "PARVANE_ECHO_NAME",
                                 "PARVANE_SERVICE_MANAGER", "PARVANE_API_CONNS",   "PARVANE_MAX_TASKS",
                                 "PARVANE_LISTENER_CONNS",  "PARVANE_HEADER_TIMEOUT", "PARVANE_IDLE_TIMEOUT"};

}  // namespace

Settings ReadSettings(const std::map<std::string, std::string>* env) {
  // Declared out here because env may point at it for the rest of the function.
  std::map<std::string, std::string> own;
  if (env == nullptr) {
    own = Environment();
    env = &own;
  }
  auto get = [&](const char* k) -> std::string {
    auto it = env->find(k);
    return it == env->end() ? "" : it->second;
  };
  Settings s;
  std::string probes = get("PARVANE_PROBE_TARGETS");
  s.probe_targets = List(probes.empty() ? kDefaultProbeTargets : probes);
  if (auto d = get("PARVANE_SOCKET_DIR"); !d.empty()) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    s.socket_dir = d;
  }
  s.callers = List(get("PARVANE_CALLERS"));
  if (auto d = get("PARVANE_STATE_DIR"); !d.empty()) s.state_dir = d;
  s.lookup_domain = get("PARVANE_LOOKUP_DOMAIN");
  s.echo_name = get("PARVANE_ECHO_NAME");
  s.service_manager = get("PARVANE_SERVICE_MANAGER");
  s.installer = Uid(get("PARVANE_INSTALLER_UID"));
  // Anything but a whole number above zero keeps the default.
  if (auto n = Count(get("PARVANE_API_CONNS"))) s.api_conns = *n;
  return s;
}

std::vector<uid_t> Settings::AllowedUids() const {
  std::vector<uid_t> out{0};
  if (installer) out.push_back(*installer);
  for (const auto& c : callers) {
    // Digits are taken as a uid without a passwd lookup, even if a user has such a name.
    if (auto u = Uid(c)) {
      out.push_back(*u);
      continue;
    }
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (::getpwnam_r(c.c_str(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) out.push_back(pw.pw_uid);
  }
  // unique removes only neighbouring duplicates, hence the sort.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void ApplyShared(const Settings& s) {
  if (!s.lookup_domain.empty()) common::SetLookupDomain(s.lookup_domain);
  if (!s.echo_name.empty()) common::SetEchoName(s.echo_name);
}

std::map<std::string, std::string> ServiceEnvironment() {
  auto env = Environment();
  std::map<std::string, std::string> out;
  for (const char* k : kKeys) {
    if (auto it = env.find(k); it != env.end() && !it->second.empty()) out[k] = it->second;
  }
  // The first variable holding a valid uid wins: with SUDO_UID "abc" and PKEXEC_UID "1000", 1000
  // is kept.
  for (const char* k : {"SUDO_UID", "PKEXEC_UID"}) {
    if (auto it = env.find(k); it != env.end() && Uid(it->second)) {
      out["PARVANE_INSTALLER_UID"] = it->second;
      break;
    }
  }
  for (const char* k : {"TMPDIR", "PATH", "TVTRACE"}) {
    if (auto it = env.find(k); it != env.end() && !it->second.empty()) out[k] = it->second;
  }
  return out;
}

}  // namespace parvane
