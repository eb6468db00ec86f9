// relaynode: one side of the chunk relay as a process of its own, for the
// relay's multi-process tests and benchmark.
#include <signal.h>

#include <iostream>

#include "tests/relaynode/node.h"

int main(int argc, char** argv) {
  // A peer that closed its end (a bucket server dropping an idle connection)
  // gives a write error, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  quillora::tests::relaynode::Options o;
  std::string err;
  if (!quillora::tests::relaynode::ParseOptions(argc, argv, o, err)) {
    std::cerr << "relaynode: bad option: " << err << std::endl;
    return 2;
  }
  return quillora::tests::relaynode::Run(o);
}
