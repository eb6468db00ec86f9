// The engine's process-wide leveled logger: named facilities with per-facility
// debug switches (TVTRACE), message handlers per level, and one output that
// the host switches to its log file once.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace talvorine::logger {

namespace base = quillora::base;

enum LogLevel : int { LevelDebug = 0, LevelVerbose = 1, LevelInfo = 2, LevelWarn = 3 };
inline constexpr int kNumLevels = 4;

// Receives every line of its level and above: the level and the message with
// surrounding white space removed and without the level prefix.
using MessageHandler = std::function<void(LogLevel, const std::string&)>;

// Header options of the line writer.
enum Flags : int { FlagDate = 1, FlagTime = 2, FlagMicroseconds = 4, FlagShortFile = 16 };
inline constexpr int kDefaultFlags = FlagTime;
inline constexpr int kDebugFlags = FlagDate | FlagTime | FlagMicroseconds | FlagShortFile;

// Where lines go. One call per line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::string_view b) = 0;
};

// A format string that remembers where it was written, so the debug header
// can show the caller's file and line.
template <typename... Args>
struct Format {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval Format(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

// The first operand of an "ln" call, carrying the caller's position.
struct First {
  template <typename U>
  First(const U& v, std::source_location l = std::source_location::current())
      : text(fmt::format("{}", v)), loc(l) {}
  std::string text;
  std::source_location loc;
};

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void AddHandler(LogLevel level, MessageHandler h) = 0;
  virtual std::map<std::string, std::string> Facilities() = 0;
  virtual std::vector<std::string> FacilityDebugging() = 0;
  virtual bool IsTraced(std::string_view facility) = 0;
  virtual std::shared_ptr<Logger> NewFacility(std::string_view name, std::string_view description) = 0;
  virtual void SetDebug(std::string_view facility, bool on) = 0;
  virtual void SetFlags(int flags) = 0;
  virtual void SetPrefix(std::string_view prefix) = 0;
  virtual bool ShouldDebug(std::string_view facility) = 0;

  // Writes one line of `level` (the message as built by the helpers below).
  virtual void Output(LogLevel level, std::string msg, std::source_location loc) = 0;
  // False when debug lines of this logger are switched off (a facility
  // logger whose facility has debug off); tested before formatting.
  virtual bool DebugEnabled() = 0;

  // Printf-style forms: "{}" placeholders of {fmt}.
  template <typename... Args>
  void Debugf(Format<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!DebugEnabled()) return;
    Output(LevelDebug, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
  template <typename... Args>
  void Verbosef(Format<std::type_identity_t<Args>...> f, Args&&... args) {
    Output(LevelVerbose, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
  template <typename... Args>
  void Infof(Format<std::type_identity_t<Args>...> f, Args&&... args) {
    Output(LevelInfo, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
  template <typename... Args>
  void Warnf(Format<std::type_identity_t<Args>...> f, Args&&... args) {
    Output(LevelWarn, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }

  // "ln" forms: operands joined by one blank, ending with a line feed.
  template <typename... Rest>
  void Debugln(First first, const Rest&... rest) {
    if (!DebugEnabled()) return;
    Output(LevelDebug, Join(std::move(first.text), rest...), first.loc);
  }
  template <typename... Rest>
  void Verboseln(First first, const Rest&... rest) {
    Output(LevelVerbose, Join(std::move(first.text), rest...), first.loc);
  }
  template <typename... Rest>
  void Infoln(First first, const Rest&... rest) {
    Output(LevelInfo, Join(std::move(first.text), rest...), first.loc);
  }
  template <typename... Rest>
  void Warnln(First first, const Rest&... rest) {
    Output(LevelWarn, Join(std::move(first.text), rest...), first.loc);
  }

  template <typename... Rest>
  static std::string Join(std::string out, const Rest&... rest) {
    ((out += ' ', fmt::format_to(std::back_inserter(out), "{}", rest)), ...);
    out += '\n';
    return out;
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// Creates a shared logger writing to `out` (not owned; it must outlive the
// logger). `traces` is the TVTRACE text; `clock` gives the line times.
LoggerPtr NewLogger(Writer* out, std::string traces, base::Clock& clock = base::RealClock());

// Swaps standard output for a writer switched in once by the host.
class SwitchWriter final : public Writer {
 public:
  explicit SwitchWriter(Writer* stdout_writer);
  base::Result<size_t> Write(std::string_view b) override;
  // With a writer: takes effect only the first time (true); later calls
  // change nothing (false). With nullptr: back to standard output (true).
  bool Switch(Writer* w);

 private:
  std::atomic<uint32_t> idx_{0};
  Writer* w_[2];
};

// Blanks control characters other than line feed and carriage return.
class ControlStripper final : public Writer {
 public:
  explicit ControlStripper(Writer* w) : w_(w) {}
  base::Result<size_t> Write(std::string_view b) override;

 private:
  Writer* w_;
};

// The process's standard output and a writer that discards everything.
Writer& Stdout();
Writer& Discard();

// The parts of a process-wide logger, made from the LOGGER_DISCARD and
// TVTRACE texts (nullptr when unset): with output discarded there is no
// SwitchWriter; otherwise lines go through a SwitchWriter whose first slot
// is `out` behind a ControlStripper.
struct DefaultSetup {
  std::unique_ptr<ControlStripper> stripper;
  std::unique_ptr<SwitchWriter> sw;
  LoggerPtr logger;
};
DefaultSetup NewDefault(const char* discard, const char* traces, Writer* out);

// The process-wide logger: created on first use from LOGGER_DISCARD and
// TVTRACE (on a discarding writer when LOGGER_DISCARD is set, otherwise on
// the process-wide SwitchWriter over standard output).
Logger& Default();
// The process-wide SwitchWriter; nullptr when LOGGER_DISCARD discards output.
SwitchWriter* DefaultSwitchWriter();
// The host's switch of the engine's output to its log file: true when the
// output now goes to `w`; with discarded output it does nothing and is false.
bool SwitchOutput(Writer* w);

// "2006/01/02 15:04:05.000000 file.cc:12: " per the flags (local time).
std::string FormatHeader(int flags, base::TimePoint t, const std::source_location& loc);

}  // namespace talvorine::logger
