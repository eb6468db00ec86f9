/*
 * Checks the reversed reader, the file window and the restoring writer against real temporary
 * files. The fixture keeps each file's bytes in content_, so a test calls MakeFile first, opens
 * the returned path and compares what it reads with slices of content_. The writer tests collect
 * output in memory and record the offset of each accepted write, which shows the order of the
 * blocks as well as their content.
 */
#include "chunkrelay/reverse_range/reverse_range.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/fs/basicfs.h"

namespace quillora::chunkrelay::reverse_range {
namespace {

// A file of `size` bytes whose every 4-byte word holds its own offset, so
// any misplaced byte shows.
class ReverseRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/reverse-range-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string MakeFile(int64_t size) {
    content_.resize(static_cast<size_t>(size));
    for (int64_t i = 0; i < size; ++i) {
      uint32_t word = static_cast<uint32_t>(i / 4);
      // Mixes one byte of the word index with the position: i = 4 gives 1 ^ 28 = 29. The i * 7
      // part alone repeats every 256 bytes; the word index is what makes one block differ from
      // another.
      content_[static_cast<size_t>(i)] = static_cast<char>((word >> (8 * (i % 4))) ^ (i * 7));
    }
    std::string p = dir_ + "/src";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(p, std::ios::binary) << content_;
    return p;
  }
  fs::FilePtr Open(const std::string& p, int flags = O_RDONLY) {
    // The mode counts only if a caller's flags include O_CREAT; the default just reads.
    int fd = open(p.c_str(), flags | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    return fs::FileFromFd(fd, p);
  }

  std::string dir_;
  std::string content_;
};

TEST_F(ReverseRangeTest, RangerReadsTheChunkLastBlockFirst) {
  // Chunk 2 has two chunks before it and 1000 bytes after it, so a read that strays outside the
  // range on either side would bring in foreign bytes.
  auto p = MakeFile(3 * kChunkSize + 1000);
  ReverseRanger r(Open(p), 2 * kChunkSize);  // chunk number 2
  std::string all;
  // Larger than a block, so it is the block boundary that limits each read, not the buffer.
  char buf[100000];
  for (;;) {
    auto n = r.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    EXPECT_LE(*n, static_cast<size_t>(kBlockSize));
    all.append(buf, *n);
  }
  ASSERT_EQ(all.size(), static_cast<size_t>(kChunkSize));
  const int64_t base = 2 * kChunkSize;
  EXPECT_EQ(all.substr(0, kBlockSize), content_.substr(base + 63 * kBlockSize, kBlockSize));
  // The stream ends with the chunk's first block read forwards, so its last byte is the last byte
  // of file block 0, not the chunk's first byte.
  EXPECT_EQ(all.back(), content_[base + kBlockSize - 1]);
  for (int64_t k = 0; k < kBlocksPerChunk; ++k) {
    ASSERT_EQ(all.substr(k * kBlockSize, kBlockSize), content_.substr(base + (63 - k) * kBlockSize, kBlockSize))
        << "object block " << k;
  }
  EXPECT_TRUE(r.Close());
}

TEST_F(ReverseRangeTest, RangerReadAtStopsAtTheBlockEnd) {
  auto p = MakeFile(kChunkSize);
  ReverseRanger r(Open(p), 0);
  std::string buf(100000, '\0');
  // Offset 65000 leaves 65536 - 65000 = 536 bytes of the first stream block, which is file block
  // 63.
  auto n = r.ReadAt(buf, 65000);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 536u);
  EXPECT_EQ(buf.substr(0, 536), content_.substr(63 * kBlockSize + 65000, 536));
  n = r.ReadAt(buf, kChunkSize);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(ReverseRangeTest, RangerSeek) {
  auto p = MakeFile(kChunkSize);
  ReverseRanger r(Open(p), 0);
  struct Case {
    int64_t off;
    int whence;
    int64_t want;
    const char* err;
  } cases[] = {
      {0, 2, kChunkSize, nullptr},        {1, 2, 0, "invalid position"}, {-1, 0, 0, "negative position"},
      {0, 3, 0, "invalid whence"},        {10, 0, 10, nullptr},          {5, 1, 15, nullptr},
      {-kChunkSize, 2, 0, nullptr},
  };
  // The cases share one ranger and their order matters: the step of 5 from the current position
  // gives 15 only because the case before it moved to 10. Refused seeks leave the position as it
  // was.
  for (const auto& c : cases) {
    auto got = r.Seek(c.off, static_cast<base::Whence>(c.whence));
    if (c.err) {
      ASSERT_FALSE(got) << c.off << "," << c.whence;
      EXPECT_EQ(got.error().Text(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // After a seek, Read continues from the new reversed position.
  ASSERT_TRUE(r.Seek(kBlockSize - 4, base::Whence::kStart));
  char b[16];
  auto n = r.Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(b, *n), content_.substr(64 * kBlockSize - 4, 4));
}

TEST_F(ReverseRangeTest, RangeSeekerWindow) {
  auto p = MakeFile(100);
  auto s = NewRangeSeeker(Open(p), 40, 50, true);
  ASSERT_TRUE(s);
  char b[64];
  auto n = (*s)->Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(b, *n), content_.substr(40, 10));
  EXPECT_EQ(*(*s)->Read(b), 0u);

  auto at = (*s)->Seek(20, base::Whence::kStart);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 10);
  EXPECT_EQ(*(*s)->Read(b), 0u);

  // The window covers file bytes 40 to 49, so position 7 is file byte 47 and three bytes remain.
  ASSERT_EQ(*(*s)->Seek(-3, base::Whence::kEnd), 7);
  n = (*s)->Read(b);
  EXPECT_EQ(std::string(b, *n), content_.substr(47, 3));
  // The read above left the position at 10, so this resolves to -10 and is refused before the file
  // is touched.
  EXPECT_EQ((*s)->Seek(-20, base::Whence::kCurrent).error().Text(), "negative position");
  EXPECT_EQ((*s)->Seek(0, static_cast<base::Whence>(7)).error().Text(), "invalid whence");

  n = (*s)->ReadAt(b, 8);
  EXPECT_EQ(std::string(b, *n), content_.substr(48, 2));
  EXPECT_EQ(*(*s)->ReadAt(b, 10), 0u);
  EXPECT_EQ(*(*s)->ReadAt(b, -1), 0u);
  EXPECT_TRUE((*s)->Close());
  EXPECT_FALSE((*s)->Close());  // no file left
}

TEST_F(ReverseRangeTest, SeekFirstFailureMakesNoSeeker) {
  auto p = MakeFile(10);
  // The file refuses to seek to -5, and that error comes back in place of a seeker.
  EXPECT_FALSE(NewRangeSeeker(Open(p), -5, 5, true));
}

// Collects WriteAt calls into a 4 MiB buffer.
struct MemWriterAt : WriterAt {
  std::string data = std::string(kChunkSize, '\0');
  std::vector<int64_t> offsets;
  // Zero-based index of the call to fail; -1 never equals the number of recorded writes, so by
  // default each write succeeds.
  int failAt = -1;
  base::Result<size_t> WriteAt(std::string_view d, int64_t off) override {
    // Checked before recording, so offsets lists accepted blocks only.
    if (static_cast<int>(offsets.size()) == failAt) return base::Fail("disk full");
    offsets.push_back(off);
    data.replace(static_cast<size_t>(off), d.size(), d);
    return d.size();
  }
};

TEST_F(ReverseRangeTest, ReverseWriteRestoresTheRange) {
  auto p = MakeFile(2 * kChunkSize);
  ReverseRanger r(Open(p), kChunkSize);
  MemWriterAt w;
  std::string buf(kBlockSize, '\0');
  auto res = ReverseWrite(buf, r, w);
  ASSERT_TRUE(res.status) << res.status.error().Text();
  EXPECT_EQ(res.written, kChunkSize);
  EXPECT_EQ(w.offsets.front(), 63 * kBlockSize);
  EXPECT_EQ(w.offsets.back(), 0);
  EXPECT_TRUE(w.data == content_.substr(kChunkSize)) << "chunk differs after the round trip";
}

TEST_F(ReverseRangeTest, ReverseWriteOfAShortSourceKeepsWholeBlocksFromTheEnd) {
  // 100 KiB is one whole block plus 36 KiB, so the second block cannot be filled and nothing of it
  // reaches the writer.
  base::StringReader src(std::string(100 * 1024, 'x'));
  MemWriterAt w;
  std::string buf(kBlockSize, '\0');
  auto res = ReverseWrite(buf, src, w);
  EXPECT_FALSE(res.status);
  EXPECT_TRUE(res.status.error().Is(base::ErrUnexpectedEOF()));
  EXPECT_EQ(res.written, kBlockSize);
  ASSERT_EQ(w.offsets.size(), 1u);
  EXPECT_EQ(w.offsets[0], 63 * kBlockSize);
}

TEST_F(ReverseRangeTest, ReverseWriteStopsAtAWriteError) {
  base::StringReader src(std::string(kChunkSize, 'x'));
  MemWriterAt w;
  // Two blocks are accepted and the third fails.
  w.failAt = 2;
  std::string buf(kBlockSize, '\0');
  auto res = ReverseWrite(buf, src, w);
  ASSERT_FALSE(res.status);
  EXPECT_EQ(res.status.error().Text(), "disk full");
  EXPECT_EQ(res.written, 3 * kBlockSize);  // the failed block counts
}

}  // namespace
}  // namespace quillora::chunkrelay::reverse_range
