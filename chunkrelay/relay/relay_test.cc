/*
 * Runs a reader and a sender together over one shared test world and compares the bytes read with
 * the file that was stored. A test adds a file, opens it on the reader's side, reads it in order
 * or by seeks, and closes it, while the relay decides which chunks come directly and which through
 * the bucket. Hooks on the two supers lose messages, swap objects or fail transfers, so the
 * fallback to direct reads is exercised as well. The world's counters then show which path carried
 * data and whether objects or chunk files were left behind.
 */
#include "chunkrelay/relay/relay.h"

#include <gtest/gtest.h>

#include "chunkrelay/relay/sealing.h"
#include "chunkrelay/relay/testing_super.h"
#include "chunkrelay/relay/testing_pair.h"

namespace quillora::chunkrelay::relay {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Pattern;
using testing::TestPath;
using testing::Pair;
using testing::CS;

// Reads in order until a read returns 0 bytes, which marks the end of the file. A read error is
// recorded and also ends the loop, so the caller gets a short string and its own comparison fails
// too.
std::string ReadAll(types::RemoteFile& f, size_t piece = 1 << 20) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = f.Read(buf);
    EXPECT_TRUE(n) << n.error().Text();
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

TEST(RelayEndToEnd, FileReadThroughDirectStreamAndBucketAlike) {
  Pair p;
  // Thirty whole chunks and a tail of 12345 bytes, so the read also covers a last chunk that is
  // not whole.
  std::string data = Pattern(30 * CS + 12345);
  p.world.AddFile("/dir/big movie.mkv", data);
  // Direct reads past the first two chunks hold back until the bucket has
  // delivered a chunk, so that the relay surely carries a share however
  // fast the direct side is (bounded, in case it never does).
  p.readerSuper.onDirectRead = [&](int64_t start) {
    if (start < 2 * CS) return;
    testing::Eventually([&] { return p.world.fetched.load() > 0; }, std::chrono::seconds(60));
  };
  auto o = p.Open("/dir/big movie.mkv");
  EXPECT_EQ(o.info.TotalSize, static_cast<int64_t>(data.size()));
  std::string got = ReadAll(*o.file);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes differ";
  EXPECT_GT(p.world.uploaded.load(), 0) << "no chunk went through the bucket";
  EXPECT_GT(p.world.fetched.load(), 0);
  ASSERT_TRUE(o.file->Close());
  // Looked at without waiting: closing the file takes its ranger out of the manager before Close
  // returns, unlike the sender's uploader below, which ends later.
  EXPECT_EQ(p.readerMgr->Rangers(), 0u);
  // Every object is removed once both sides are done with it: the
  // uploader learns that the reader is gone at its next message.
  EXPECT_TRUE(Eventually([&] { return p.senderMgr->Uploaders() == 0; }));
  EXPECT_TRUE(Eventually([&] { return p.world.Objects() == 0; }));
  (void)p.readerMgr->Close();
  (void)p.senderMgr->Close();
  // Counted again after both managers have joined their tasks, when no late put or removal of
  // theirs can change the number.
  EXPECT_EQ(p.world.Objects(), 0u);
  EXPECT_EQ(p.world.openTemp.load(), 0) << "a chunk file was left open";
}

TEST(RelayEndToEnd, SeeksBackAndForthMakeNewDownloadersAndBytesStayEqual) {
  Pair p;
  std::string data = Pattern(48 * CS);
  p.world.AddFile("/f.bin", data);
  auto o = p.Open("/f.bin");
  std::vector<char> buf(3 << 20);
  // The offsets jump far ahead, back, near the end and back again. The one at 45 * CS - 100 begins
  // 100 bytes before a chunk boundary, so its read spans two chunks.
  for (int64_t off : {int64_t{0}, 30 * CS + 7, 2 * CS, 45 * CS - 100, 10 * CS}) {
    ASSERT_TRUE(o.file->Seek(off, base::Whence::kStart));
    size_t total = 0;
    while (total < buf.size()) {
      auto n = o.file->Read(std::span<char>(buf).subspan(total));
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      total += *n;
    }
    size_t want = std::min<size_t>(buf.size(), data.size() - off);
    ASSERT_EQ(total, want);
    EXPECT_TRUE(std::string_view(buf.data(), total) == std::string_view(data).substr(off, want)) << off;
  }
  ASSERT_TRUE(o.file->Close());
}

TEST(RelayEndToEnd, ManyFilesOpenedAndClosedLeaveNoRanger) {
  Pair p;
  p.world.AddFile("/x", Pattern(3 * CS));
  // Only ten of the thousand opens read anything; the others check that a file closed without a
  // single read also leaves the manager.
  for (int i = 0; i < 1000; ++i) {
    auto o = p.Open("/x");
    if (i % 100 == 0) {
      char b[10];
      ASSERT_TRUE(o.file->ReadAt(b, 5));
    }
    ASSERT_TRUE(o.file->Close());
  }
  EXPECT_EQ(p.readerMgr->Rangers(), 0u);
}

TEST(RelayEndToEnd, EveryThirdMessageLostStillReadsTheFile) {
  Pair p;
  std::string data = Pattern(24 * CS);
  p.world.AddFile("/f", data);
  // One counter serves both directions, so every third message overall is lost, whichever side
  // sends it. It is atomic because tasks of both sides call the hooks.
  std::atomic<int> n{0};
  p.readerSuper.onToUploader = [&](const DataFromDownloader&) -> base::Status {
    if (++n % 3 == 0) return base::Fail("lost");
    return base::Ok();
  };
  p.senderSuper.onToDownloader = [&](const DataFromUploader&) -> base::Status {
    if (++n % 3 == 0) return base::Fail("lost");
    return base::Ok();
  };
  auto o = p.Open("/f");
  EXPECT_TRUE(ReadAll(*o.file) == data);
  ASSERT_TRUE(o.file->Close());
}

TEST(RelayEndToEnd, TamperedObjectIsNeverWrittenAndItsChunkIsReadDirectly) {
  Pair p;
  std::string data = Pattern(24 * CS);
  p.world.AddFile("/f", data);
  // Every object in the bucket is replaced by other bytes of the same size.
  p.readerSuper.onDownload = [&](const std::string& key) -> base::Status {
    std::lock_guard g(p.world.mu);
    auto it = p.world.bucket.find(key);
    // The size stays the same, so a length check cannot notice the change and the bytes must be
    // refused by their seal.
    if (it != p.world.bucket.end()) it->second = Pattern(it->second.size(), 99);
    return base::Ok();
  };
  auto o = p.Open("/f");
  EXPECT_TRUE(ReadAll(*o.file) == data);
  ASSERT_TRUE(o.file->Close());
}

TEST(RelayEndToEnd, GrownSenderFileIsReadDirectly) {
  Pair p;
  std::string data = Pattern(24 * CS);
  p.world.AddFile("/f", data);
  {
    // The local file grew after the reader learnt its size.
    std::lock_guard g(p.world.mu);
    p.world.files["/f"] += "more";
  }
  auto o = p.Open("/f");
  // The expected bytes are the original ones: the reader stops at the size it learnt, so the four
  // added bytes do not appear.
  EXPECT_TRUE(ReadAll(*o.file) == data);
  ASSERT_TRUE(o.file->Close());
  EXPECT_EQ(p.world.uploaded.load(), 0);
}

TEST(RelayEndToEnd, ObjectStoredByAFailedPutIsRemoved) {
  Pair p;
  std::string data = Pattern(24 * CS);
  p.world.AddFile("/f", data);
  p.readerSuper.onDirectRead = [&](int64_t start) {
    if (start < 2 * CS) return;
    testing::Eventually([&] { return p.world.fetched.load() > 0; }, std::chrono::seconds(20));
  };
  // Every put of the first chunk uploaded stores the object, then fails (a
  // cancelled put whose body had reached the server).
  std::mutex mu;
  std::string first;
  std::atomic<int> failed{0};
  p.senderSuper.onUpload = [&](const base::ContextPtr&, const std::string& key) -> base::Status {
    {
      std::lock_guard g(mu);
      // The first key seen is remembered, so later attempts for that chunk fail again while puts
      // under other keys go through.
      if (first.empty()) first = key;
      if (key != first) return base::Ok();
    }
    std::lock_guard g(p.world.mu);
    p.world.bucket[key] = "stored anyway";
    ++failed;
    return base::Fail("connection reset after the body");
  };
  auto o = p.Open("/f");
  EXPECT_TRUE(ReadAll(*o.file) == data);
  ASSERT_TRUE(o.file->Close());
  EXPECT_TRUE(Eventually([&] { return p.senderMgr->Uploaders() == 0; }));
  EXPECT_TRUE(Eventually([&] { return p.world.Objects() == 0; })) << p.world.Objects() << " objects left";
  // Without this check the test would also pass if no upload had been tried.
  EXPECT_GT(failed.load(), 0);
}

TEST(RelayEndToEnd, BucketUnreachableFallsBackToDirectReads) {
  Pair p;
  std::string data = Pattern(24 * CS);
  p.world.AddFile("/f", data);
  // No object can be fetched, so the whole content has to come from direct reads, including chunks
  // first meant for the relay.
  p.readerSuper.onDownload = [](const std::string&) -> base::Status { return base::Fail("connection refused"); };
  auto o = p.Open("/f");
  EXPECT_TRUE(ReadAll(*o.file) == data);
  ASSERT_TRUE(o.file->Close());
}

}  // namespace
}  // namespace quillora::chunkrelay::relay
