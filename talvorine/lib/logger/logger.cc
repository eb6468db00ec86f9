/*
 * Formats log messages, writes them as whole lines and passes them to registered handlers. One
 * shared logger holds the handlers, flags and debug set; facility loggers forward to it and add
 * just their own name for the debug question. By default a line goes through a switchable writer
 * and then a filter for control characters to standard output. The process-wide logger is built
 * from the environment on first use.
 */
#include "talvorine/lib/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace talvorine::logger {

namespace {

// Indexed by the numeric level, so the order must follow the LogLevel values.
constexpr std::string_view kLevelPrefix[kNumLevels] = {"DEBUG: ", "VERBOSE: ", "INFO: ", "WARNING: "};

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// NewFacility calls shared_from_this, so an instance must be owned by a shared_ptr, as NewLogger
// arranges. The writer and the clock are borrowed and must outlive it.
class SharedLogger final : public Logger, public std::enable_shared_from_this<SharedLogger> {
 public:
  SharedLogger(Writer* out, std::string traces, base::Clock& clock)
      : out_(out), traces_(std::move(traces)), clock_(clock) {}

  // A handler receives messages of its own level and of higher ones.
  void AddHandler(LogLevel level, MessageHandler h) override {
    if (level < 0 || level >= kNumLevels) std::abort();  // a programming error
    std::lock_guard lk(mut_);
    handlers_[level].push_back(std::move(h));
  }

  std::map<std::string, std::string> Facilities() override {
    std::lock_guard lk(mut_);
    return facilities_;
  }

  std::vector<std::string> FacilityDebugging() override {
    std::lock_guard lk(mut_);
    return {debug_.begin(), debug_.end()};
  }

  // A plain substring search: with traces "model,db" both "db" and "mod" count as traced. The list
  // is constant, so no lock is needed.
  bool IsTraced(std::string_view facility) override {
    return traces_ == "all" || traces_.find(facility) != std::string::npos;
  }

  LoggerPtr NewFacility(std::string_view name, std::string_view description) override;

  // Turning on a facility that was off sets the debug flags, and removing the last one restores
  // the defaults; either step replaces flags set by hand. SetFlags takes line_mu_ while mut_ is
  // held, which fits the lock order.
  void SetDebug(std::string_view facility, bool on) override {
    std::lock_guard lk(mut_);
    auto it = debug_.find(std::string(facility));
    if (on && it == debug_.end()) {
      SetFlags(kDebugFlags);
      debug_.insert(std::string(facility));
    } else if (!on && it != debug_.end()) {
      debug_.erase(it);
      if (debug_.empty()) SetFlags(kDefaultFlags);
    }
  }

  void SetFlags(int flags) override {
    std::lock_guard lk(line_mu_);
    flags_ = flags;
  }

  void SetPrefix(std::string_view prefix) override {
    std::lock_guard lk(line_mu_);
    prefix_ = prefix;
  }

  bool ShouldDebug(std::string_view facility) override {
    std::lock_guard lk(mut_);
    return debug_.contains(std::string(facility));
  }

  bool DebugEnabled() override { return true; }

  // mut_ stays locked during the write and the handler calls, so messages reach handlers in the
  // order they are written. A handler must not call back into a logger method that takes mut_,
  // because std::mutex is not recursive.
  void Output(LogLevel level, std::string msg, std::source_location loc) override {
    std::lock_guard lk(mut_);
    WriteLine(level, msg, loc);
    std::string trimmed(TrimSpace(msg));
    // A message of level 2 (INFO) goes to the handlers registered at 0, 1 and 2, with its own
    // level and the trimmed text without prefix or header.
    for (int l = 0; l <= level; l++) {
      for (auto& h : handlers_[l]) h(level, trimmed);
    }
  }

 private:
  void WriteLine(LogLevel level, std::string_view msg, const std::source_location& loc) {
    // Held until the write returns, so lines do not interleave and prefix and flags cannot change
    // halfway.
    std::lock_guard lk(line_mu_);
    std::string line = prefix_;
    line += FormatHeader(flags_, clock_.Now(), loc);
    line += kLevelPrefix[level];
    line += msg;
    if (line.empty() || line.back() != '\n') line += '\n';
    (void)out_->Write(line);  // a failed write loses this line only
  }

  Writer* const out_;
  const std::string traces_;
  base::Clock& clock_;

  std::mutex mut_;
  std::vector<MessageHandler> handlers_[kNumLevels];  // guarded by mut_
  std::map<std::string, std::string> facilities_;     // guarded by mut_
  std::set<std::string, std::less<>> debug_;          // guarded by mut_

  std::mutex line_mu_;  // taken after mut_
  std::string prefix_;  // guarded by line_mu_
  int flags_ = kDefaultFlags;  // guarded by line_mu_
};

class FacilityLogger final : public Logger {
 public:
  FacilityLogger(std::shared_ptr<SharedLogger> shared, std::string facility)
      : shared_(std::move(shared)), facility_(std::move(facility)) {}

  void AddHandler(LogLevel level, MessageHandler h) override { shared_->AddHandler(level, std::move(h)); }
  std::map<std::string, std::string> Facilities() override { return shared_->Facilities(); }
  std::vector<std::string> FacilityDebugging() override { return shared_->FacilityDebugging(); }
  bool IsTraced(std::string_view facility) override { return shared_->IsTraced(facility); }
  LoggerPtr NewFacility(std::string_view name, std::string_view description) override {
    return shared_->NewFacility(name, description);
  }
  void SetDebug(std::string_view facility, bool on) override { shared_->SetDebug(facility, on); }
  void SetFlags(int flags) override { shared_->SetFlags(flags); }
  void SetPrefix(std::string_view prefix) override { shared_->SetPrefix(prefix); }
  bool ShouldDebug(std::string_view facility) override { return shared_->ShouldDebug(facility); }
  void Output(LogLevel level, std::string msg, std::source_location loc) override {
    shared_->Output(level, std::move(msg), loc);
  }
  // Asked anew on each call, so SetDebug takes effect on facility loggers that already exist.
  bool DebugEnabled() override { return shared_->ShouldDebug(facility_); }

 private:
  std::shared_ptr<SharedLogger> shared_;
  std::string facility_;
};

// Defined here because it needs the complete FacilityLogger. Registering a name again replaces its
// description and resets its debug state to what the trace list says.
LoggerPtr SharedLogger::NewFacility(std::string_view name, std::string_view description) {
  // Must run before the lock below, since SetDebug locks mut_ itself.
  SetDebug(name, IsTraced(name));
  {
    std::lock_guard lk(mut_);
    facilities_[std::string(name)] = std::string(description);
  }
  return std::make_shared<FacilityLogger>(shared_from_this(), std::string(name));
}

class StdoutWriter final : public Writer {
 public:
  base::Result<size_t> Write(std::string_view b) override {
    size_t done = 0;
    // write may accept part of the data, so the rest is sent in further rounds; an interrupted
    // call is repeated.
    while (done < b.size()) {
      ssize_t n = ::write(STDOUT_FILENO, b.data() + done, b.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("write", errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
};

class DiscardWriter final : public Writer {
 public:
  base::Result<size_t> Write(std::string_view b) override { return b.size(); }
};

DefaultSetup& State() {
  static DefaultSetup* s =
      new DefaultSetup(NewDefault(std::getenv("LOGGER_DISCARD"), std::getenv("TVTRACE"), &Stdout()));
  return *s;  // lives until the process ends
}

}  // namespace

// A non-empty `discard` leaves stripper and sw null, so there is no output to switch. Otherwise
// the chain is logger, sw, stripper, out. The raw pointers refer to heap objects, so moving the
// setup keeps them valid.
DefaultSetup NewDefault(const char* discard, const char* traces, Writer* out) {
  DefaultSetup d;
  if (discard != nullptr && *discard != '\0') {
    d.logger = NewLogger(&Discard(), traces ? traces : "");
  } else {
    d.stripper = std::make_unique<ControlStripper>(out);
    d.sw = std::make_unique<SwitchWriter>(d.stripper.get());
    d.logger = NewLogger(d.sw.get(), traces ? traces : "");
  }
  return d;
}

LoggerPtr NewLogger(Writer* out, std::string traces, base::Clock& clock) {
  return std::make_shared<SharedLogger>(out, std::move(traces), clock);
}

SwitchWriter::SwitchWriter(Writer* stdout_writer) : w_{stdout_writer, nullptr} {}

base::Result<size_t> SwitchWriter::Write(std::string_view b) {
  // 2 marks a switch in progress: slot 1 is not filled yet.
  return w_[idx_.load(std::memory_order_acquire) == 1 ? 1 : 0]->Write(b);
}

// Null returns to slot 0. A second writer is refused until then: Switch(a) gives true, Switch(b)
// false, and after Switch(nullptr) Switch(b) gives true.
bool SwitchWriter::Switch(Writer* w) {
  if (w == nullptr) {
    idx_.store(0, std::memory_order_release);
    return true;
  }
  // Slot 1 may only change while nobody can be writing through it: claim the
  // switch with a marker value, fill the slot, then publish index 1.
  uint32_t expected = 0;
  if (!idx_.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
    return false;
  }
  w_[1] = w;
  // The release store pairs with the acquire load in Write: whoever sees index 1 also sees the
  // filled slot.
  idx_.store(1, std::memory_order_release);
  return true;
}

base::Result<size_t> ControlStripper::Write(std::string_view b) {
  std::string buf(b);
  for (char& c : buf) {
    // Where char is signed, UTF-8 bytes from 128 up would be negative and count as below 32; the
    // cast keeps them intact. Tabs and escapes become one space each, so the length is unchanged.
    auto u = static_cast<unsigned char>(c);
    if (u < 32 && u != '\n' && u != '\r') c = ' ';
  }
  return w_->Write(buf);
}

Writer& Stdout() {
  static StdoutWriter w;
  return w;
}

Writer& Discard() {
  static DiscardWriter w;
  return w;
}

Logger& Default() { return *State().logger; }

SwitchWriter* DefaultSwitchWriter() { return State().sw.get(); }

// False when output is discarded or another writer is already switched in.
bool SwitchOutput(Writer* w) {
  SwitchWriter* sw = DefaultSwitchWriter();
  return sw != nullptr && sw->Switch(w);
}

std::string FormatHeader(int flags, base::TimePoint t, const std::source_location& loc) {
  std::string out;
  if (flags & (FlagDate | FlagTime | FlagMicroseconds)) {
    auto ns = t.time_since_epoch().count();
    time_t secs = static_cast<time_t>(ns / 1000000000);
    long frac = static_cast<long>(ns % 1000000000);
    // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
    // with 999999999 ns.
    if (frac < 0) {
      frac += 1000000000;
      secs--;
    }
    struct tm tm {};
    localtime_r(&secs, &tm);
    if (flags & FlagDate) {
      out += fmt::format("{:04}/{:02}/{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }
    if (flags & (FlagTime | FlagMicroseconds)) {
      out += fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      // Nanoseconds to microseconds: 5000000 / 1000 prints as ".005000".
      if (flags & FlagMicroseconds) out += fmt::format(".{:06}", frac / 1000);
      out += ' ';
    }
  }
  if (flags & FlagShortFile) {
    std::string_view file = loc.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    out += fmt::format("{}:{}: ", file, loc.line());
  }
  return out;
}

}  // namespace talvorine::logger
