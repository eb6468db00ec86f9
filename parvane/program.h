// The command line of the link service: one verb or none.
//
//   (none)          "status: N" (1 running, 2 stopped, 0 unknown) or
//                   "status: <error>" when it cannot be read
//   run             the service body under the service manager
//   start, stop, restart, install, uninstall
//                   the manager's action; a failure is fatal ("Failed to
//                   <action> QuilloraServer service: <cause>")
//   version         "1.1.5"
//   installAndStart install (when not installed), wait 2 s, start; or start
//                   a stopped service; "result: OK" or "result: <error>"
//   stopAndRemove   stop, wait 2 s, uninstall, remove the resolver entry;
//                   "result: OK" or "result: <error of stop, else of
//                   uninstall>"
//
// Anything else, and two or more arguments, do nothing (exit code 0).
// Output of the verbs goes to standard output; log lines of every verb but
// "run" go to standard error.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "platform/service/service.h"

namespace parvane {

inline constexpr const char* kServiceName = "com.quillora.linkserver";
inline constexpr const char* kDisplayName = "QuilloraServer service";
inline constexpr int64_t kLimitNOFILE = 1048576;

// What the verbs act on.
struct Verbs {
  quillora::platform::service::Service* svc = nullptr;
  std::ostream* out = nullptr;
  std::function<void(quillora::base::Duration)> sleep;
  // removeIpAddress of the tunnel.
  std::function<void()> remove_ip;
  // Reports the text and ends the process with exit code 1 (tests throw).
  std::function<void(const std::string&)> fatal;
};

// Runs the verb of args (the arguments after the program's name); answers
// the exit code.
int Dispatch(const std::vector<std::string>& args, Verbs& v);

// The program: builds the service object and the service record, then
// dispatches.
int Main(int argc, char** argv);

}  // namespace parvane
