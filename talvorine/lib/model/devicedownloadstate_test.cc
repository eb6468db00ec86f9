/*
 * Feeds updates to device records and checks the queries: how appends, version changes and forgets
 * alter the indexes, how bytes are counted, and what comes back for an unknown folder or a null
 * device. Ver and Up build the input. The steps of the first test work on one record in turn, so
 * their order matters.
 */
#include "talvorine/lib/model/devicedownloadstate.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace talvorine::model {
namespace {

// The counter ID is fixed, so two versions differ only when their values do.
protocol::Vector Ver(uint64_t v) {
  protocol::Vector r;
  protocol::Counter c;
  c.ID = 1;
  c.Value = v;
  r.Counters.push_back(c);
  return r;
}

protocol::FileDownloadProgressUpdate Up(protocol::FileDownloadProgressUpdateType t, const std::string& name,
                                        const protocol::Vector& v, std::vector<int64_t> idx, int64_t bs = 0) {
  protocol::FileDownloadProgressUpdate u;
  u.UpdateType = t;
  u.Name = name;
  u.Version = v;
  u.BlockIndexes = std::move(idx);
  u.BlockSize = bs;
  return u;
}

const auto kAppend = protocol::FileDownloadProgressUpdateTypeAppend;
const auto kForget = protocol::FileDownloadProgressUpdateTypeForget;

TEST(DeviceDownloadState, AppendReplaceAndForget) {
  auto s = std::make_shared<deviceDownloadState>();
  const auto V = Ver(1), W = Ver(2);
  s->Update("f", {Up(kAppend, "a", V, {0, 1})});
  s->Update("f", {Up(kAppend, "a", V, {1, 2})});
  // Two indexes from each update, with block 1 counted twice.
  EXPECT_EQ(s->GetBlockCounts("f"), (std::map<std::string, int>{{"a", 4}}));
  EXPECT_TRUE(s->Has("f", "a", V, 1));
  EXPECT_FALSE(s->Has("f", "a", W, 1)) << "another version";
  EXPECT_FALSE(s->Has("f", "a", V, 3));

  // A new version resets the record.
  s->Update("f", {Up(kAppend, "a", W, {5})});
  EXPECT_EQ(s->GetBlockCounts("f"), (std::map<std::string, int>{{"a", 1}}));
  EXPECT_FALSE(s->Has("f", "a", V, 0));
  EXPECT_TRUE(s->Has("f", "a", W, 5));

  // Forgetting another version changes nothing; its own removes it.
  s->Update("f", {Up(kForget, "a", V, {})});
  EXPECT_EQ(s->GetBlockCounts("f"), (std::map<std::string, int>{{"a", 1}}));
  s->Update("f", {Up(kForget, "a", W, {})});
  // The folder record outlives its last file, so the answer is an empty map and not an empty
  // optional.
  EXPECT_EQ(s->GetBlockCounts("f"), (std::map<std::string, int>{}));

  // Unknown update types are passed over.
  s->Update("f", {Up(static_cast<protocol::FileDownloadProgressUpdateType>(7), "b", V, {1})});
  EXPECT_EQ(s->GetBlockCounts("f"), (std::map<std::string, int>{}));
}

TEST(DeviceDownloadState, BytesDownloaded) {
  struct Case {
    int64_t blockSize;
    int64_t want;
  };
  // A negative block size (a peer's, unchecked on the wire) counts nothing.
  for (const auto& c : {Case{0, 393216}, Case{1048576, 3145728}, Case{-1, 0}, Case{INT32_MIN, 0}}) {
    deviceDownloadState s;
    s.Update("f", {Up(kAppend, "a", Ver(1), {0, 1, 2}, c.blockSize)});
    // Each case reports three blocks: size 0 takes the default and gives 3 * 131072 = 393216, and
    // 1048576 gives 3145728.
    EXPECT_EQ(s.BytesDownloaded("f"), c.want) << "block size " << c.blockSize;
  }
  // The block size stays as first recorded for one version.
  deviceDownloadState s;
  s.Update("f", {Up(kAppend, "a", Ver(1), {0}, 1000), Up(kAppend, "a", Ver(1), {1}, 5)});
  // Two blocks of 1000 bytes: the 5 in the second update is ignored because the version is
  // unchanged.
  EXPECT_EQ(s.BytesDownloaded("f"), 2000);
}

TEST(DeviceDownloadState, NothingForUnknownFolderOrDevice) {
  auto s = std::make_shared<deviceDownloadState>();
  s->Update("other", {Up(kAppend, "a", Ver(1), {0})});
  for (const auto& dev : {s, deviceDownloadStatePtr()}) {
    EXPECT_FALSE(Has(dev, "f", "a", Ver(1), 0));
    EXPECT_FALSE(GetBlockCounts(dev, "f").has_value());
    EXPECT_EQ(BytesDownloaded(dev, "f"), 0);
  }
  // Shows that s does hold a report, so the empty answers above come from asking for another
  // folder.
  EXPECT_TRUE(Has(s, "other", "a", Ver(1), 0));
}

}  // namespace
}  // namespace talvorine::model
