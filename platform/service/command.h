// Child processes of the system tools a service runs (systemctl,
// resolvectl, its own executable): arguments without a shell, a time limit
// after which the whole process group is killed, standard output collected
// and standard error kept for the error text.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::platform::service {

struct CommandOptions {
  // Zero: no limit.
  base::Duration limit = std::chrono::seconds(15);
  // Set in the child's environment on top of this process's.
  std::map<std::string, std::string> env;
  // Most bytes kept of each output stream (the rest is read and dropped).
  size_t max_output = 1 << 20;
  // An open file handed to the child as its descriptor 3 (it names it
  // "/proc/self/fd/3"); -1: none.
  int pass_fd = -1;
};

struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
};

// Runs argv[0] (a path, or a name looked up on PATH) with argv and waits for
// it. Fails when it cannot be started, when the limit passes ("signal:
// killed", after killing its process group), or when it exits with a status
// other than 0 ("exit status N", followed by ": " and the last line of its
// standard error when it wrote one).
base::Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts = {});

// The full path of an executable file called name on PATH (a name holding
// a slash is taken as it is); empty when there is none.
std::string LookPath(std::string_view name);

}  // namespace quillora::platform::service
