/*
 * Checks the identity hash and the sortable path keys. The hash tests build sparse files with
 * MakeFile, open them through FdReader and compare the result with Md5Hex or with the hash of a
 * file that differs in one byte. FdReader's byte count and position show how much was read and
 * where the stream was left. The path tests use no files.
 */
#include "utils/filehash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <random>

namespace quillora::utils {
namespace {

using base::Result;
using base::Whence;

// A seekable reader over a file descriptor, counting what it reads.
class FdReader final : public base::ReadSeeker {
 public:
  explicit FdReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {}
  ~FdReader() override { close(fd_); }
  Result<size_t> Read(std::span<char> buf) override {
    if (fail_reads_) return base::Fail("read: input/output error");
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::Fail(base::ErrnoError("read", errno));
    bytes_read += static_cast<size_t>(n);
    return static_cast<size_t>(n);
  }
  Result<int64_t> Seek(int64_t off, Whence w) override {
    // The cast works only while base::Whence numbers its values as lseek's SEEK_ constants do.
    off_t r = lseek(fd_, off, static_cast<int>(w));
    if (r < 0) return base::Fail(base::ErrnoError("seek", errno));
    return r;
  }
  int64_t Pos() { return lseek(fd_, 0, SEEK_CUR); }
  size_t bytes_read = 0;
  bool fail_reads_ = false;

 private:
  int fd_;
};

// A sparse file of `size` bytes with `marks` written at the given offsets.
std::string MakeFile(const std::string& name, int64_t size, std::vector<std::pair<int64_t, char>> marks = {}) {
  std::string path = testing::TempDir() + "/" + name;
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  // Extends the emptied file without writing data; the hole reads back as zeros. O_TRUNC matters
  // because names are reused: an old mark must not survive into the next file.
  EXPECT_EQ(ftruncate(fd, size), 0);
  for (auto [off, c] : marks) EXPECT_EQ(pwrite(fd, &c, 1, off), 1);
  close(fd);
  return path;
}

std::string Md5Hex(std::string_view d) {
  unsigned char out[16];
  unsigned int n;
  EVP_Digest(d.data(), d.size(), out, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : out) s += {kHex[c >> 4], kHex[c & 15]};
  return s;
}

// The threshold itself still counts as small: 20,971,520 bytes get the plain MD5, one byte more
// gets the sampled form.
TEST(FastHash, EmptyAndThresholdUseWholeMd5) {
  FdReader empty(MakeFile("empty", 0));
  EXPECT_EQ(*FastHashFile(empty, 0), "d41d8cd98f00b204e9800998ecf8427e");
  FdReader at(MakeFile("at", kFastHashThreshold));
  EXPECT_EQ(*FastHashFile(at, 0), Md5Hex(std::string(kFastHashThreshold, '\0')));
}

TEST(FastHash, SampledFormStampsSizeAndReadsOnlySamples) {
  const int64_t size = kFastHashThreshold + 1;
  FdReader f(MakeFile("above", size));
  auto h = FastHashFile(f, 0);
  ASSERT_TRUE(h);
  // The stamp is the size in groups of seven bits, lowest first, with the high bit set on all but
  // the last: 20,971,521 gives 1, 0, 0, 10, hence 81 80 80 0a.
  EXPECT_EQ(h->substr(0, 8), "8180800a");
  EXPECT_EQ(f.Pos(), 0);  // back at the start
  // Sample 0 is c + r bytes with r = (size - 17c) mod 17.
  EXPECT_EQ(f.bytes_read, size_t{131087 + 16 * 131072});
  // The same hash with the samples fed by hand.
  std::string all(static_cast<size_t>(131087 + 16 * 131072), '\0');
  // The stamp takes the place of the first four digest bytes, so only the digits after it can
  // match a plain MD5.
  EXPECT_EQ(h->substr(8), Md5Hex(all).substr(8));
}

// With c = 131,072, r = (104,857,600 - 17c) mod 17 = 2, so sample 0 covers offsets 0 to 131,073.
// Sample 16 starts at 104,857,600 - c and ends with the file. Marks on both sides of three sample
// edges pin the offsets exactly.
TEST(FastHash, HundredMiBSampleOffsets) {
  const int64_t size = 104857600;
  // Marks inside sample 1 (starts at 12,205,118) and sample 16 (104,726,528)
  // change the hash; a mark between samples does not.
  auto hash = [&](std::vector<std::pair<int64_t, char>> marks) {
    FdReader f(MakeFile("big", size, marks));
    return *FastHashFile(f, 0);
  };
  std::string plain = hash({});
  EXPECT_EQ(plain.substr(0, 8), "80808032");
  EXPECT_NE(hash({{12205118, 'x'}}), plain);
  EXPECT_EQ(hash({{12205117, 'x'}}), plain);
  EXPECT_NE(hash({{104726528, 'x'}}), plain);
  EXPECT_EQ(hash({{104726527, 'x'}}), plain);
  EXPECT_NE(hash({{131073, 'x'}}), plain);  // last byte of sample 0 (c + 2)
  EXPECT_EQ(hash({{131074, 'x'}}), plain);
}

TEST(FastHash, FeatureVariant) {
  FdReader small(MakeFile("small", 100));
  EXPECT_EQ(*FeatureHashFile(small, 0, "feat"), *FastHashFile(small, 0));
  const int64_t size = kFastHashThreshold * 2;
  FdReader big(MakeFile("big2", size));
  auto plain = *FastHashFile(big, 0);
  auto feat = FeatureHashFile(big, 0, "feat");
  ASSERT_TRUE(feat);
  EXPECT_NE(*feat, plain);
  EXPECT_EQ(feat->substr(0, 8), plain.substr(0, 8));  // same stamp
  // Unlike FastHashFile, this variant does not rewind, so a caller that reads on must seek first.
  EXPECT_EQ(big.Pos(), size);                          // left after sample 16
}

TEST(FastHash, ReadErrorIsAnError) {
  FdReader f(MakeFile("failing", 1000));
  f.fail_reads_ = true;
  EXPECT_FALSE(HashFile(f));
  FdReader g(MakeFile("failing-big", kFastHashThreshold + 5));
  g.fail_reads_ = true;
  EXPECT_FALSE(FastHashFile(g, 0));
}

// Elements start with 1 for a file, 3 for a directory ending the path, or 5 for a directory with
// more below it, closed by \x01\xff. The literals are split after \xff because a hex escape would
// swallow a following hex digit.
TEST(SortablePath, KeysTable) {
  using namespace std::string_literals;
  struct Case {
    std::string path, key;
  } cases[] = {
      {"/a/b.txt", "P5\x01\xff" "5a\x01\xff" "1b.txt"s},
      {"/a/", "P5\x01\xff" "3a"s},
      {"/", "P3"s},
      {"a", "P1a"s},
      {"a//b", "P5a\x01\xff" "5\x01\xff" "1b"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToSortablePath("P", c.path), c.key) << c.path;
    EXPECT_EQ(FromSortablePath(ToSortablePath("", c.path)), c.path);
  }
}

TEST(SortablePath, KeysSortAsTheTreeDepthFirst) {
  // Files, then directories, then each directory's contents; "a"'s contents
  // before "ab"'s.
  EXPECT_LT(ToSortablePath("", "/e"), ToSortablePath("", "/d/"));
  EXPECT_LT(ToSortablePath("", "/d/"), ToSortablePath("", "/d/x"));
  // After "5a" one key has \x01 and the other b; the low separator puts "a" and its contents
  // first.
  EXPECT_LT(ToSortablePath("", "/a/1"), ToSortablePath("", "/ab/1"));
  // The fixed seed repeats the same pairs on each run. The loop checks that keys convert back and
  // that different paths get different keys.
  std::mt19937 rng(7);
  std::vector<std::string> names = {"a", "ab", "b", "a b", "z"};
  for (int i = 0; i < 200; i++) {
    auto rand_path = [&] {
      std::string p;
      int depth = 1 + static_cast<int>(rng() % 3);
      for (int d = 0; d < depth; d++) p += "/" + names[rng() % names.size()];
      if (rng() % 2) p += "/";
      return p;
    };
    std::string x = rand_path(), y = rand_path();
    if (x == y) continue;
    // Same parent: a file sorts before a directory.
    std::string kx = ToSortablePath("", x), ky = ToSortablePath("", y);
    EXPECT_EQ(FromSortablePath(kx), x);
    EXPECT_NE(kx, ky);
  }
}

}  // namespace
}  // namespace quillora::utils
