// The relay in a network lab: the sender, the reader and the bucket on hosts
// of their own, the direct path and both bucket paths shaped to one rate.
// The file arrives whole, and with the paths alike the bucket carries a
// good part of it: at least 30% of the chunks (half at best, when the
// reader's two sources run side by side from the first chunk to the last).
// The rate is low enough that the links, not the processors of a loaded
// machine running sanitized builds, set the pace of both paths.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/relaynode/lab.h"

namespace quillora::tests::relaynode {
namespace {

TEST(RelayLab, FileReadAcrossShapedPathsArrivesWhole) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  constexpr int64_t kChunks = 32;
  RelayLab lab("RelayLab.Share", RELAYNODE_PROGRAM, /*rateMbit=*/40, kChunks << 22);
  auto r = lab.RelayRead();
  if (const char* keep = getenv("RELAYNODE_KEEP")) {
    std::ofstream(std::string(keep) + "/reader.log") << r.output;
    std::ofstream(std::string(keep) + "/sender.log") << r.senderOutput;
  }
  ASSERT_TRUE(r.ok) << r.output;
  std::cout << "chunks through the bucket: " << r.fetched << " of " << kChunks << " in " << r.seconds << " s"
            << std::endl;
  EXPECT_GE(r.fetched * 10, kChunks * 3) << "the bucket carried " << r.fetched << " of " << kChunks << " chunks";
  EXPECT_LE(r.fetched, kChunks);
}

}  // namespace
}  // namespace quillora::tests::relaynode
