// Runs the SMB server executable the way the manager relies on: given
// arguments, exactly the given environment (nothing of ours is passed on),
// standard output collected, the end of standard error kept for the error
// text, a time limit.
#pragma once

#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::samba {

// Runs path with args (argv[0] is path) and env ("KEY=value" entries) and
// waits for it. Fails when it cannot start, exits with a status other than
// 0 ("exit status N"), or outlives limit (its process group is killed);
// the last part of its standard error follows on one line ("exit status
// 1: <what it wrote>").
// Returns the standard output (at most 1 MiB kept).
base::Result<std::string> RunExact(const std::string& path, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env,
                                   base::Duration limit = std::chrono::seconds(60));

}  // namespace quillora::samba
