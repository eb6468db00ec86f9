// Keeps recent log lines in memory for the engine's log views: the first
// lines for good, a "..." marker, then the latest ones.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "talvorine/lib/logger/logger.h"

namespace talvorine::logger {

struct Line {
  base::TimePoint When;  // "when"
  std::string Message;   // "message"
  LogLevel Level;        // "level"

  // {"when":...,"message":...,"level":N}
  std::string MarshalJSON() const;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Clear() = 0;
  // Copies of the kept lines recorded strictly after t, oldest first.
  virtual std::vector<Line> Since(base::TimePoint t) = 0;
};

// A recorder with room for `size` lines that keeps its first `initial` lines
// (0, or at most size - 2), registered with `l` as a handler at `level`.
std::shared_ptr<Recorder> NewRecorder(Logger& l, LogLevel level, size_t size, size_t initial,
                                      base::Clock& clock = base::RealClock());

}  // namespace talvorine::logger
