// The relay in a network lab: the sender, the reader and the bucket on hosts
// of their own, the direct path and both bucket paths shaped to one rate.
// The file arrives whole; the share the bucket carries depends on speeds,
// so it is printed here and held to its mark by the benchmark.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/relaynode/lab.h"

namespace quillora::tests::relaynode {
namespace {

TEST(RelayLab, FileReadAcrossShapedPathsArrivesWhole) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  constexpr int64_t kChunks = 16;
  RelayLab lab("RelayLab.Share", RELAYNODE_PROGRAM, /*rateMbit=*/80, kChunks << 22);
  auto r = lab.RelayRead();
  if (const char* keep = getenv("RELAYNODE_KEEP")) {
    std::ofstream(std::string(keep) + "/reader.log") << r.output;
    std::ofstream(std::string(keep) + "/sender.log") << r.senderOutput;
  }
  ASSERT_TRUE(r.ok) << r.output;
  std::cout << "chunks through the bucket: " << r.fetched << " of " << kChunks << " in " << r.seconds << " s"
            << std::endl;
}

}  // namespace
}  // namespace quillora::tests::relaynode
