/*
 * Checks the chunk file's complete part and its holds, then the readers built on them. Counters
 * passed to the fake files and streams tell how many are still open, which shows when each is
 * closed. Contents are compared whole, so a byte lost, repeated or taken from the wrong side would
 * show.
 */
#include "chunkrelay/relay/chunk_file.h"

#include <gtest/gtest.h>

#include "chunkrelay/relay/testing_super.h"

namespace quillora::chunkrelay::relay {
namespace {

using testing::StrReader;
using testing::TempFile;
constexpr int64_t B = types::kBlockSize;

TEST(ChunkAppender, CompletePartGrowsOnlyFromTheEnd) {
  std::atomic<int> open{0};
  auto a = std::make_shared<ChunkAppender>(std::make_unique<TempFile>(open));
  std::string block(B, 'x');
  auto saved = [&] { return a->getReverseSaved().first; };
  EXPECT_EQ(saved(), types::kChunkSize);
  // Block 63 is the last of the chunk, so this write reaches the end and starts the complete part.
  ASSERT_TRUE(a->WriteAt(block, 63 * B));
  EXPECT_EQ(saved(), 63 * B);
  ASSERT_TRUE(a->WriteAt(block, 61 * B));  // a gap below: unchanged
  EXPECT_EQ(saved(), 63 * B);
  ASSERT_TRUE(a->WriteAt(block, 62 * B));
  EXPECT_EQ(saved(), 62 * B);
  // Block 61 was stored before, but above it was a gap at the time; writing it again is what moves
  // the mark.
  ASSERT_TRUE(a->WriteAt(block, 61 * B));
  EXPECT_EQ(saved(), 61 * B);
  char buf[10];
  // One byte below the mark is enough to refuse the whole read, though the other nine are there.
  auto r = a->ReadAt(buf, 61 * B - 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read operation beyond saved position");
  EXPECT_TRUE(a->ReadAt(buf, 61 * B));
}

TEST(ChunkAppender, ClosesWithTheLastHold) {
  std::atomic<int> open{0};
  auto a = std::make_shared<ChunkAppender>(std::make_unique<TempFile>(open));
  // All three names point to one object; what differs is the number of holds, now 3.
  auto fetch = a->OpenNew();
  auto reader = a->OpenNew();
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(fetch->Close());
  EXPECT_EQ(open.load(), 1);
  EXPECT_FALSE(reader->getReverseSaved().second);
  ASSERT_TRUE(reader->Close());
  EXPECT_EQ(open.load(), 0);
  // The object still answers after its file closed, because the shared pointers keep it alive.
  EXPECT_TRUE(a->getReverseSaved().second);
  auto w = a->WriteAt("x", 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "unexpectedly closed");
  char c;
  EXPECT_FALSE(a->ReadAt({&c, 1}, types::kChunkSize - 1));
}

TEST(HeadTailReader, HeadFromTheDirectStreamTailFromTheChunkFile) {
  std::atomic<int> open{0}, direct{0};
  std::string chunk = testing::Pattern(types::kChunkSize);
  auto a = std::make_shared<ChunkAppender>(std::make_unique<TempFile>(open));
  // A single write of the last 1 MiB reaches the chunk's end, so the complete part starts at 3
  // MiB.
  ASSERT_TRUE(a->WriteAt(std::string_view(chunk).substr(3 * (1 << 20)), 3 * (1 << 20)));
  ASSERT_EQ(a->getReverseSaved().first, 3145728);
  // The direct stream past the meeting point holds garbage: it must not be read.
  std::string stream = chunk.substr(0, 3145728) + std::string(1048576, '?');
  HeadTailReader r(0, types::kChunkSize, std::make_unique<StrReader>(stream, &direct), a->OpenNew());
  std::string got;
  // 3145728 is not a multiple of 100000, so a read has to be cut short at the meeting point.
  char buf[100000];
  for (;;) {
    auto n = r.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
    // Strictly greater: at exactly 3145728 bytes the stream is still open, since the first read
    // from the file is what closes it.
    if (got.size() > 3145728) {
      EXPECT_EQ(direct.load(), 0) << "the direct stream is closed at the switch";
    }
  }
  EXPECT_EQ(got, chunk);
  ASSERT_TRUE(r.Close());
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(open.load(), 0);
}

TEST(NormalReader, ReportsItsSpeedOnlyAfterMoreThan100KiB) {
  // One size at the limit, which must stay silent, and one a byte above it.
  for (int64_t size : {int64_t{102400}, int64_t{102401}}) {
    base::ManualClock clock;
    std::vector<int64_t> reported;
    NormalReader r(std::make_unique<StrReader>(std::string(size, 'a')), clock,
                   [&](int64_t v) { reported.push_back(v); });
    std::vector<char> buf(size);
    ASSERT_EQ(*r.Read(buf), static_cast<size_t>(size));
    // 99 ms plus the one SpeedOf adds make a divisor of 100. The manual clock keeps real time out
    // of the result.
    clock.Advance(std::chrono::milliseconds(99));
    ASSERT_TRUE(r.Close());
    if (size == 102400) {
      EXPECT_TRUE(reported.empty());
    } else {
      EXPECT_EQ(reported, std::vector<int64_t>{102401 * 1000 / 100});
    }
  }
  EXPECT_EQ(SpeedOf(4194304, std::chrono::milliseconds(999)), 4194304);
}

TEST(RangeListReader, ChainsItsReadersAndClosesThemAll) {
  std::atomic<int> open{0};
  std::vector<types::ReadCloserPtr> rs;
  rs.push_back(std::make_unique<StrReader>("abc", &open));
  rs.push_back(std::make_unique<StrReader>("defg", &open));
  RangeListReader r(std::move(rs));
  std::string got;
  // Smaller than either string, so the chain must come back to the same reader until it returns 0
  // before it moves on.
  char buf[2];
  for (;;) {
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcdefg");
  ASSERT_TRUE(r.Close());
  // Both streams were read to their end, yet it is Close that brings the counter to 0.
  EXPECT_EQ(open.load(), 0);
}

}  // namespace
}  // namespace quillora::chunkrelay::relay
