// relaynode: one side of the chunk relay as a process of its own, for the
// relay's multi-process tests and benchmark.
#include <iostream>

#include "tests/relaynode/node.h"

int main(int argc, char** argv) {
  quillora::tests::relaynode::Options o;
  std::string err;
  if (!quillora::tests::relaynode::ParseOptions(argc, argv, o, err)) {
    std::cerr << "relaynode: bad option: " << err << std::endl;
    return 2;
  }
  return quillora::tests::relaynode::Run(o);
}
