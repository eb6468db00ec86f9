// The `appnode` program for tests and benchmarks: started directly or
// inside a network namespace of the lab, stopped when the handle goes.
//
//   auto b = StartNodeProcess({"-id", "NAS1", "-type", "0", "-server", url, "-identity", dir});
//   ASSERT_TRUE(b) << b.error().Text();
//   b->port;  // its shared port
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "tests/netlab/netlab.h"

namespace quillora::tests::appnode {

struct NodeProcess {
  std::unique_ptr<netlab::Program> program;
  std::string port;  // the instance's shared port
  std::string echo;  // the echo server's address (with -echo)
  std::string dir;   // the instance's own folder (its roots are below it)
  bool own_dir = false;  // made by the program (no -dir): removed with the handle
  std::string log_dir;  // removed with the handle when ours
  ~NodeProcess();
  NodeProcess() = default;
  NodeProcess(NodeProcess&&) = default;
};

// Starts the program with args (inside ns when given) and waits up to
// ready for its line; the error carries what it printed.
base::Result<std::unique_ptr<NodeProcess>> StartNodeProcess(const std::vector<std::string>& args,
                                                            netlab::Namespace* ns = nullptr,
                                                            base::Duration ready = std::chrono::seconds(30));

}  // namespace quillora::tests::appnode
