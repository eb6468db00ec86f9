// The status bar of the program where the system offers none (a headless
// Linux session): the user quits with SIGINT or SIGTERM, and the program's
// own parts can ask to quit too. The program's main installs the handlers
// once, early (Setup), does its start-up, then runs until quit (Run) and
// stops in order. A signal that comes before Run is kept for it, so a quit
// during start-up is never lost.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lib/base/error.h"

namespace quillora::systray {

// What ended a run: the quit signal, or 0 when Quit was called.
struct Exit {
  int signal = 0;
  // "SIGINT", "SIGTERM" or "quit".
  std::string Name() const;
};

// Installs the handlers of SIGINT and SIGTERM for the whole process and
// ignores SIGPIPE (a closed connection is an error of the write, not the
// end of the program). A second call does nothing.
base::Status Setup();

// Blocks until a quit signal came or Quit was called (since Setup, or
// since the last quit a run returned); answers the oldest one.
Exit Run();

// As Run, but waits at most limit; none when nothing came meanwhile.
std::optional<Exit> Wait(std::chrono::milliseconds limit);

// Makes a run return with signal 0. Any thread may call it, a signal
// handler too; before Setup it does nothing.
void Quit();

}  // namespace quillora::systray
