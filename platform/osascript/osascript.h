// The system's script host: runs an AppleScript text and collects what it
// prints. There is no script host on Linux: Run fails with "not supported".
#pragma once

#include <string>

#include "lib/base/error.h"

namespace quillora::platform::osascript {

struct RunResult {
  bool ok = false;      // the host ran and exited with status 0
  std::string output;   // standard output and standard error together
  std::string error;    // the failure's text when !ok
};

// Runs the host with "-e" and the script. Fails (ErrNotSupported) where
// the platform has no script host.
base::Result<RunResult> Run(const std::string& script);

}  // namespace quillora::platform::osascript
