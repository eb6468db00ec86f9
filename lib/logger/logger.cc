/*
 * Formats log lines and passes them to a writer and to registered handlers. One RootLogger holds
 * the shared state behind a mutex, and the facility loggers it owns forward to it, keeping just a
 * debug flag of their own that the root updates. LineWriter puts the header and message together.
 * The process-wide default logger is built on first use, and Facility registers a name there and
 * sets its debugging from the TVTRACE variable.
 */
#include "lib/logger/logger.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

namespace quillora::logger {
namespace {

// Indexed by the LogLevel value, as handlers_ is; a new level needs room in both and a wider range
// check in Output.
constexpr std::string_view kLevelPrefix[] = {"DEBUG: ", "VERBOSE: ", "INFO: ", "WARNING: "};

// "lib/logger/logger.cc" gives "logger.cc"; a path without a slash comes back whole. The result is
// a view into the argument.
std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Builds "prefix header message\n" and writes it in one call. Flags and
// prefix are read without the logger's lock, so each is swapped atomically.
class LineWriter {
 public:
  // The clock is kept by reference and must outlive the writer.
  LineWriter(std::shared_ptr<Writer> w, base::Clock& clock) : w_(std::move(w)), clock_(clock) {}

  void SetFlags(int f) { flags_.store(f, std::memory_order_relaxed); }
  int Flags() const { return flags_.load(std::memory_order_relaxed); }
  // Publishes a new string instead of changing the old one: a Write that has already loaded the
  // old prefix keeps it alive through its own shared_ptr.
  void SetPrefix(std::string_view p) {
    prefix_.store(std::make_shared<const std::string>(p));
  }

  void Write(std::string_view level_prefix, std::string_view msg, const std::source_location& loc) {
    // Flags and prefix are each read once, so a change made meanwhile cannot alter a line halfway
    // through.
    int flags = Flags();
    auto prefix = prefix_.load();
    fmt::memory_buffer b;
    b.append(*prefix);
    if (flags & (Ldate | Ltime | Lmicroseconds)) {
      auto now = clock_.Now();
      // The count is treated as nanoseconds, so the clock has to tick in them.
      auto ns = now.time_since_epoch().count();
      std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
      long long frac = ns % 1000000000;
      // Division rounds toward zero, so times before 1970 need a correction: -1 ns gives 0 seconds
      // and remainder -1, which becomes second -1 and 999999999 ns.
      if (frac < 0) {
        frac += 1000000000;
        secs -= 1;
      }
      std::tm tm{};
      localtime_r(&secs, &tm);
      auto out = std::back_inserter(b);
      if (flags & Ldate) fmt::format_to(out, "{:04d}/{:02d}/{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      if (flags & (Ltime | Lmicroseconds)) {
        fmt::format_to(out, "{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
        // Nanoseconds are cut, not rounded, to microseconds: 1234567 becomes ".001234".
        if (flags & Lmicroseconds) fmt::format_to(out, ".{:06d}", frac / 1000);
        b.push_back(' ');
      }
    }
    if (flags & Lshortfile) {
      fmt::format_to(std::back_inserter(b), "{}:{}: ", BaseName(loc.file_name()), loc.line());
    }
    b.append(level_prefix);
    b.append(msg);
    // The empty check has to come first, since back() on an empty view is undefined. A message
    // that already ends in a newline gets no second one.
    if (msg.empty() || msg.back() != '\n') b.push_back('\n');
    (void)w_->Write(std::string_view(b.data(), b.size()));  // write errors are ignored
  }

 private:
  std::shared_ptr<Writer> w_;
  base::Clock& clock_;
  std::atomic<int> flags_{DefaultFlags};
  std::atomic<std::shared_ptr<const std::string>> prefix_{std::make_shared<const std::string>()};
};

class RootLogger;

// Forwards to the root for everything but DebugOn. The root owns these objects, so the reference
// to it stays valid for their lifetime.
class FacilityLogger final : public Logger {
 public:
  FacilityLogger(RootLogger& root, std::string facility) : root_(root), facility_(std::move(facility)) {}

  void AddHandler(LogLevel level, MessageHandler h) override;
  std::map<std::string, std::string> Facilities() override;
  std::vector<std::string> FacilityDebugging() override;
  Logger& NewFacility(std::string_view name, std::string_view description) override;
  void SetDebug(std::string_view name, bool on) override;
  void SetFlags(int flags) override;
  void SetPrefix(std::string_view prefix) override;
  bool ShouldDebug(std::string_view name) override;
  bool DebugOn() override;
  void Output(LogLevel level, std::string_view text, const std::source_location& loc) override;
  // Set by the root under its lock whenever this facility's debugging is
  // turned on or off.
  void SetDebugOn(bool on) { debug_on_.store(on, std::memory_order_relaxed); }

 private:
  RootLogger& root_;
  const std::string facility_;
  // Read on every Debug call, from hot paths on many tasks at once: a flag,
  // not a look-up under the root's lock.
  std::atomic<bool> debug_on_{false};
};

class RootLogger final : public Logger {
 public:
  RootLogger(std::shared_ptr<Writer> w, base::Clock& clock) : line_(std::move(w), clock) {}

  void AddHandler(LogLevel level, MessageHandler h) override {
    std::lock_guard lk(mut_);
    handlers_[level].push_back(std::move(h));
  }

  std::map<std::string, std::string> Facilities() override {
    std::lock_guard lk(mut_);
    return facilities_;
  }

  std::vector<std::string> FacilityDebugging() override {
    std::lock_guard lk(mut_);
    // The set is ordered, so the names come out sorted.
    return {debug_.begin(), debug_.end()};
  }

  // Asking again for a known name replaces its description and returns the same logger. Entries
  // are never erased and each logger sits behind a unique_ptr, so the reference holds as long as
  // the root lives.
  Logger& NewFacility(std::string_view name, std::string_view description) override {
    std::lock_guard lk(mut_);
    facilities_[std::string(name)] = std::string(description);
    auto it = facility_loggers_.find(name);
    if (it == facility_loggers_.end()) {
      it = facility_loggers_.emplace(std::string(name), std::make_unique<FacilityLogger>(*this, std::string(name))).first;
      // Debugging may have been turned on for this name before the facility existed; debug_
      // remembers it.
      it->second->SetDebugOn(debug_.contains(name));
    }
    return *it->second;
  }

  // The line flags are shared by all facilities. With "a" and "b" on, turning "a" off keeps
  // DebugFlags; turning "b" off as well empties the set and restores DefaultFlags. Either switch
  // replaces flags given through SetFlags.
  void SetDebug(std::string_view name, bool on) override {
    std::lock_guard lk(mut_);
    auto it = debug_.find(name);
    if (on && it == debug_.end()) {
      line_.SetFlags(DebugFlags);
      debug_.emplace(name);
    } else if (!on && it != debug_.end()) {
      debug_.erase(it);
      if (debug_.empty()) line_.SetFlags(DefaultFlags);
    }
    if (auto f = facility_loggers_.find(name); f != facility_loggers_.end()) f->second->SetDebugOn(on);
  }

  void SetFlags(int flags) override { line_.SetFlags(flags); }
  void SetPrefix(std::string_view prefix) override { line_.SetPrefix(prefix); }

  bool ShouldDebug(std::string_view name) override {
    std::lock_guard lk(mut_);
    return debug_.find(name) != debug_.end();
  }

  bool DebugOn() override { return true; }

  // Levels outside the four known ones are dropped before they can index an array. The lock is
  // held throughout, so lines and handler calls keep one order; a handler must not call back into
  // a method of this logger that takes the lock, since the mutex is not recursive.
  void Output(LogLevel level, std::string_view text, const std::source_location& loc) override {
    if (level < LevelDebug || level > LevelWarn) return;
    std::lock_guard lk(mut_);
    line_.Write(kLevelPrefix[level], text, loc);
    std::string trimmed(TrimSpace(text));
    // A handler receives its own level and those above: a warning reaches handlers of all four
    // levels, a debug message just those registered for LevelDebug.
    for (int l = LevelDebug; l <= level; ++l) {
      for (auto& h : handlers_[l]) h(level, trimmed);
    }
  }

 private:
  std::mutex mut_;  // guards handlers_, facilities_, facility_loggers_, debug_; serialises lines
  LineWriter line_;
  std::vector<MessageHandler> handlers_[4];
  std::map<std::string, std::string> facilities_;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<FacilityLogger>, std::less<>> facility_loggers_;
  std::set<std::string, std::less<>> debug_;
};

void FacilityLogger::AddHandler(LogLevel level, MessageHandler h) { root_.AddHandler(level, std::move(h)); }
std::map<std::string, std::string> FacilityLogger::Facilities() { return root_.Facilities(); }
std::vector<std::string> FacilityLogger::FacilityDebugging() { return root_.FacilityDebugging(); }
Logger& FacilityLogger::NewFacility(std::string_view name, std::string_view description) {
  return root_.NewFacility(name, description);
}
void FacilityLogger::SetDebug(std::string_view name, bool on) { root_.SetDebug(name, on); }
void FacilityLogger::SetFlags(int flags) { root_.SetFlags(flags); }
void FacilityLogger::SetPrefix(std::string_view prefix) { root_.SetPrefix(prefix); }
bool FacilityLogger::ShouldDebug(std::string_view name) { return root_.ShouldDebug(name); }
bool FacilityLogger::DebugOn() { return debug_on_.load(std::memory_order_relaxed); }
void FacilityLogger::Output(LogLevel level, std::string_view text, const std::source_location& loc) {
  root_.Output(level, text, loc);
}

struct DefaultState {
  SwitchWriter* sw = nullptr;
  Logger* logger = nullptr;
};

// Built on first use and never destroyed, so logging from other statics'
// destructors stays safe.
DefaultState& State() {
  // A function-local static is initialised once, even when several threads arrive together.
  static DefaultState* s = [] {
    auto* st = new DefaultState;
    const char* discard = std::getenv("LOGGER_DISCARD");
    std::shared_ptr<Writer> out;
    // With any non-empty value sw stays null, and SwitchDefault then returns false.
    if (discard && *discard) {
      out = Discard();
    } else {
      auto sw = std::make_shared<SwitchWriter>(std::make_shared<ControlStripper>(Stdout()));
      // The plain pointer is taken before the move; it stays valid because the logger, which is
      // never destroyed, holds the writer.
      st->sw = sw.get();
      out = std::move(sw);
    }
    st->logger = NewLogger(std::move(out)).release();
    return st;
  }();
  return *s;
}

}  // namespace

std::unique_ptr<Logger> NewLogger(std::shared_ptr<Writer> w, base::Clock& clock) {
  return std::make_unique<RootLogger>(std::move(w), clock);
}

Logger& Default() { return *State().logger; }
SwitchWriter* DefaultSwitchWriter() { return State().sw; }

bool SwitchDefault(std::shared_ptr<Writer> w) {
  auto* sw = DefaultSwitchWriter();
  if (!sw) return false;
  return sw->Switch(std::move(w));
}

// Looks for the name anywhere in the value, so no separator is prescribed: "db,scan" turns on "db"
// as well as "scan", and "all" turns on every name.
bool TraceEnabled(std::string_view name, std::string_view tvtrace) {
  return tvtrace == "all" || tvtrace.find(name) != std::string_view::npos;
}

bool TraceEnabled(std::string_view name) {
  const char* v = std::getenv("TVTRACE");
  return TraceEnabled(name, v ? std::string_view(v) : std::string_view());
}

// Debugging is set from TVTRACE on each call, so calling this again for a name overrides an
// earlier SetDebug.
Logger& Facility(std::string_view name, std::string_view description) {
  Logger& l = Default().NewFacility(name, description);
  Default().SetDebug(name, TraceEnabled(name));
  return l;
}

}  // namespace quillora::logger
