#include "utils/bufreaderat.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quillora::utils {
namespace {

// A source that counts its reads and can be rewritten.
class Source final : public base::ReaderAt {
 public:
  explicit Source(std::string d) : data(std::move(d)) {}
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    reads++;
    if (off >= static_cast<int64_t>(data.size())) return size_t{0};
    size_t n = std::min(buf.size(), data.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), data.data() + off, n);
    return n;
  }
  std::string data;
  int reads = 0;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(BufReaderAt, DirectAndCachedReads) {
  Source src(Pattern(10000));
  BufReaderAt r(src, 4096);
  char buf[100];
  // Straddles the block end: read from the source, cache untouched.
  ASSERT_EQ(*r.ReadAt(std::span(buf, 100), 4090), 100u);
  EXPECT_EQ(std::string(buf, 100), src.data.substr(4090, 100));
  EXPECT_EQ(src.reads, 1);
  // Two reads inside block 0: one source read.
  ASSERT_EQ(*r.ReadAt(std::span(buf, 96), 4000), 96u);
  EXPECT_EQ(std::string(buf, 96), src.data.substr(4000, 96));
  ASSERT_EQ(*r.ReadAt(std::span(buf, 10), 0), 10u);
  EXPECT_EQ(std::string(buf, 10), src.data.substr(0, 10));
  EXPECT_EQ(src.reads, 2);
}

TEST(BufReaderAt, EndOfDataInShortLastBlock) {
  Source src(Pattern(10000));  // last block 8192..9999
  BufReaderAt r(src, 4096);
  char buf[100];
  EXPECT_EQ(*r.ReadAt(std::span(buf, 10), 10000), 0u);
  EXPECT_EQ(*r.ReadAt(std::span(buf, 50), 9980), 20u);
  EXPECT_EQ(std::string(buf, 20), src.data.substr(9980));
}

TEST(BufReaderAt, InvalidCacheRereadsAndDetectsSizeChange) {
  Source src(Pattern(5000));
  BufReaderAt r(src, 4096);
  char buf[4];
  ASSERT_EQ(*r.ReadAt(std::span(buf, 4), 0), 4u);
  src.data.replace(0, 4, "ZZZZ");
  ASSERT_EQ(*r.ReadAt(std::span(buf, 4), 0), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");  // cached
  r.InvalidCache(-1, 0);
  ASSERT_EQ(*r.ReadAt(std::span(buf, 4), 0), 4u);
  EXPECT_EQ(std::string(buf, 4), "ZZZZ");
  // A stale short block that came back with another length.
  BufReaderAt r2(src, 8192);
  ASSERT_EQ(*r2.ReadAt(std::span(buf, 4), 0), 4u);
  src.data += "more";
  r2.InvalidCache(-1, 0);
  auto e = r2.ReadAt(std::span(buf, 4), 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "filesize changed");
}

// Several blocks: a scattered scan of data that fits reads each block once;
// blocks that share a place push each other out; a write drops them all.
TEST(BufReaderAt, SeveralBlocksInTheirPlaces) {
  Source src(Pattern(4 * 1024));  // blocks 0..3 of 1 KiB
  BufReaderAt r(src, 1024, 4);
  char buf[8];
  for (int64_t off : {3000, 10, 2100, 1500, 3999, 0, 1024, 2047, 3072}) {
    ASSERT_EQ(*r.ReadAt(std::span(buf, 1), off), 1u);
    EXPECT_EQ(buf[0], src.data[static_cast<size_t>(off)]) << off;
  }
  EXPECT_EQ(src.reads, 4);
  // Block 4 of a longer source takes block 0's place.
  src.data += Pattern(1024);
  BufReaderAt r2(src, 1024, 4);
  src.reads = 0;
  for (int64_t off : {0, 4096, 0, 1024, 1025}) ASSERT_EQ(*r2.ReadAt(std::span(buf, 1), off), 1u);
  EXPECT_EQ(src.reads, 4) << "blocks 0 and 4 take turns in one place; block 1 is read once";
  // A write anywhere: every kept block is checked again before use.
  src.data.replace(1024, 4, "ZZZZ");
  r2.InvalidCache(0, 1);
  ASSERT_EQ(*r2.ReadAt(std::span(buf, 4), 1024), 4u);
  EXPECT_EQ(std::string(buf, 4), "ZZZZ");
}

}  // namespace
}  // namespace quillora::utils
