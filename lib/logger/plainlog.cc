/*
 * Writes dated lines to one process-wide writer. The line is built before the lock is taken and
 * handed over in a single Write under it, so lines of several threads do not mix and a writer swap
 * cannot fall inside one.
 */
#include "lib/logger/plainlog.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "lib/base/clock.h"

namespace quillora::logger {
namespace {

struct PlainLog {
  std::mutex mu;
  std::shared_ptr<Writer> out;  // guarded by mu
};

PlainLog& Plain() {
  // Never freed, so logging still works while static objects are being destroyed. An empty
  // LOGGER_DISCARD counts as unset.
  static PlainLog* p = [] {
    auto* pl = new PlainLog;
    const char* discard = std::getenv("LOGGER_DISCARD");
    pl->out = (discard && *discard) ? Discard() : Stderr();
    return pl;
  }();
  return *p;
}

}  // namespace

void PlainPrintln(std::string_view text) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(base::RealClock().Now()));
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  PlainLog& p = Plain();
  std::lock_guard l(p.mu);
  (void)p.out->Write(line);
}

std::shared_ptr<Writer> SetPlainOutput(std::shared_ptr<Writer> w) {
  PlainLog& p = Plain();
  std::lock_guard l(p.mu);
  // Leaves the former writer in w for the caller to restore later.
  std::swap(p.out, w);
  return w;
}

}  // namespace quillora::logger
