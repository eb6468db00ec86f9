/*
 * Chooses the kind of lock for the process. The environment is parsed once into Settings, and each
 * default-built Mutex or RWMutex asks for an implementation based on them. A null implementation
 * means a plain lock, which the inline methods in the header handle without a virtual call.
 */
#include "lib/sync/sync.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "lib/base/duration.h"
#include "lib/logger/logger.h"
#include "lib/sync/deadlock.h"
#include "lib/sync/logged.h"

namespace quillora::sync {
namespace {

// A positive decimal integer, else 0.
int64_t PositiveInt(const char* s) {
  if (!s) return 0;
  int64_t v = 0;
  const char* end = s + std::strlen(s);
  auto [p, ec] = std::from_chars(s, end, v);
  // The whole string must be a number: "5s" stops before the end, an empty string has no digits,
  // and an overflowing value sets ec. All give 0, which leaves the default in place.
  if (ec != std::errc() || p != end || v <= 0) return 0;
  return v;
}

// Reads the settings when the package starts, so the "Enabling" lines come
// first and the kind of lock is fixed before anyone makes one.
const bool kStarted = (ProcessSettings(), true);

}  // namespace

Settings ParseSettings(const char* tvtrace, const char* lock_threshold, const char* deadlock_timeout) {
  Settings s;
  s.logged = logger::TraceEnabled("sync", tvtrace ? tvtrace : "");
  if (int64_t ms = PositiveInt(lock_threshold); ms > 0) s.threshold = std::chrono::milliseconds(ms);
  if (int64_t secs = PositiveInt(deadlock_timeout); secs > 0) {
    s.deadlock = true;
    s.deadlock_timeout = std::chrono::seconds(secs);
  }
  return s;
}

const Settings& ProcessSettings() {
  static const Settings s = [] {
    Settings st = ParseSettings(std::getenv("TVTRACE"), std::getenv("TVLOCKTHRESHOLD"), std::getenv("TVDEADLOCKTIMEOUT"));
    logger::Logger& l = logger::Default().NewFacility("sync", "Mutexes");
    // Set before the messages below, which are debug lines: with only the deadlock time-out given,
    // "sync" is not traced and they stay silent.
    logger::Default().SetDebug("sync", st.logged);
    l.Debugf("Enabling lock logging at {} threshold", base::FormatDuration(st.threshold));
    if (st.deadlock) l.Debugf("Enabling lock deadlocking at {}", base::FormatDuration(st.deadlock_timeout));
    return st;
  }();
  (void)kStarted;
  return s;
}

namespace {

std::unique_ptr<MutexImpl> NewMutexImpl() {
  const Settings& s = ProcessSettings();
  // Deadlock detection is tested first, so it wins when both kinds are asked for.
  if (s.deadlock) return std::make_unique<DeadlockMutex>(s.deadlock_timeout);
  if (s.logged) return std::make_unique<LoggedMutex>();
  return nullptr;
}

std::unique_ptr<RWMutexImpl> NewRWMutexImpl() {
  const Settings& s = ProcessSettings();
  if (s.deadlock) return std::make_unique<DeadlockRWMutex>(s.deadlock_timeout);
  if (s.logged) return std::make_unique<LoggedRWMutex>();
  return nullptr;
}

}  // namespace

Mutex::Mutex() : impl_(NewMutexImpl()) {}
Mutex::~Mutex() = default;
RWMutex::RWMutex() : impl_(NewRWMutexImpl()) {}
RWMutex::~RWMutex() = default;

std::unique_ptr<Mutex> NewMutex() { return std::make_unique<Mutex>(); }
std::unique_ptr<RWMutex> NewRWMutex() { return std::make_unique<RWMutex>(); }

}  // namespace quillora::sync
