// The process-wide leveled logger with named facilities.
//
// Every package that logs registers a facility once and logs through it:
//
//   logger::Logger& l = logger::Facility("transport", "transport logging");
//   l.Infof("listening on {}", addr);      // {fmt} placeholders
//   l.Debugln("dial", addr, "took", ms);   // values joined by blanks
//
// Debug lines of a facility are written only while its debug output is on
// (TVTRACE at start, SetDebug later); other levels are always written.
// While any facility has debug output on, every line carries the date,
// microseconds and the caller's source file and line.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/clock.h"
#include "lib/logger/writer.h"

namespace quillora::logger {

enum LogLevel : int {
  LevelDebug = 0,
  LevelVerbose = 1,
  LevelInfo = 2,
  LevelWarn = 3,
};

using MessageHandler = std::function<void(LogLevel, const std::string&)>;

// Header flags of the line writer.
inline constexpr int Ldate = 1;
inline constexpr int Ltime = 2;
inline constexpr int Lmicroseconds = 4;
inline constexpr int Lshortfile = 16;
inline constexpr int DefaultFlags = Ltime;                                     // 2
inline constexpr int DebugFlags = Ldate | Ltime | Lmicroseconds | Lshortfile;  // 23

// A format string that remembers where it was written, so the header shows
// the caller of the logging operation.
template <typename... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <typename S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

// The first value of an "ln" call, carrying the caller's location. It only
// points at the value: nothing is formatted unless the line is written.
class LnFirst {
 public:
  template <typename T>
  LnFirst(const T& v, std::source_location l = std::source_location::current())
      : p_(&v), append_(&Append<T>), loc(l) {}
  void AppendTo(fmt::memory_buffer& b) const { append_(b, p_); }

 private:
  template <typename T>
  static void Append(fmt::memory_buffer& b, const void* p) {
    fmt::format_to(std::back_inserter(b), "{}", *static_cast<const T*>(p));
  }
  const void* p_;
  void (*append_)(fmt::memory_buffer&, const void*);

 public:
  std::source_location loc;
};

class Logger {
 public:
  virtual ~Logger() = default;

  // Appends h to the handlers of `level`. A line of level L reaches the
  // handlers of levels 0..L. Handlers run under the logger's lock and must
  // not log through it.
  virtual void AddHandler(LogLevel level, MessageHandler h) = 0;
  virtual std::map<std::string, std::string> Facilities() = 0;
  virtual std::vector<std::string> FacilityDebugging() = 0;
  // Registers (or re-describes) a facility and returns its logger, which
  // lives as long as this logger.
  virtual Logger& NewFacility(std::string_view name, std::string_view description) = 0;
  virtual void SetDebug(std::string_view name, bool on) = 0;
  virtual void SetFlags(int flags) = 0;
  virtual void SetPrefix(std::string_view prefix) = 0;
  virtual bool ShouldDebug(std::string_view name) = 0;
  // Whether this logger's own Debug calls write: always for the root
  // logger, per facility for a facility logger.
  virtual bool DebugOn() = 0;
  // Writes one line of `level` whose message is already formatted.
  virtual void Output(LogLevel level, std::string_view text,
                      const std::source_location& loc = std::source_location::current()) = 0;

  template <typename... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!DebugOn()) return;
    Output(LevelDebug, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
  template <typename... Args>
  void Verbosef(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Output(LevelVerbose, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
  template <typename... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Output(LevelInfo, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }
  template <typename... Args>
  void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Output(LevelWarn, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  }

  template <typename... Args>
  void Debugln(LnFirst first, const Args&... rest) {
    if (!DebugOn()) return;
    Output(LevelDebug, Join(first, rest...), first.loc);
  }
  template <typename... Args>
  void Verboseln(LnFirst first, const Args&... rest) {
    Output(LevelVerbose, Join(first, rest...), first.loc);
  }
  template <typename... Args>
  void Infoln(LnFirst first, const Args&... rest) {
    Output(LevelInfo, Join(first, rest...), first.loc);
  }
  template <typename... Args>
  void Warnln(LnFirst first, const Args&... rest) {
    Output(LevelWarn, Join(first, rest...), first.loc);
  }

 private:
  template <typename... Args>
  static std::string Join(const LnFirst& first, const Args&... rest) {
    fmt::memory_buffer b;
    first.AppendTo(b);
    ((b.push_back(' '), fmt::format_to(std::back_inserter(b), "{}", rest)), ...);
    b.push_back('\n');
    return fmt::to_string(b);
  }
};

// A logger over `w` with header flags 2, no prefix, no handlers and no
// facilities. The clock gives the header's time.
std::unique_ptr<Logger> NewLogger(std::shared_ptr<Writer> w, base::Clock& clock = base::RealClock());

// The process-wide logger. It writes to standard output (control characters
// stripped) until the program entry switches it, or nowhere at all when
// LOGGER_DISCARD is set.
Logger& Default();
// The default logger's switch writer; nullptr when LOGGER_DISCARD is set.
SwitchWriter* DefaultSwitchWriter();
// Moves the default logger's output to w (nullptr: back to standard
// output). False when a writer is already in force or output is discarded.
bool SwitchDefault(std::shared_ptr<Writer> w);

// Whether the TVTRACE environment value turns on the facility `name`: it
// contains the name anywhere, or is exactly "all".
bool TraceEnabled(std::string_view name);
bool TraceEnabled(std::string_view name, std::string_view tvtrace);

// Registers a facility on the default logger and sets its debug output from
// TVTRACE: the start-up step of every package that logs.
Logger& Facility(std::string_view name, std::string_view description);

}  // namespace quillora::logger
