// The identity-hash memo: an unchanged file is hashed once, any change of
// time or size (or another file) hashes again, the feature text counts only
// for large files, and the size setting bounds what is kept.
#include "utils/hashmemo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "utils/filehash.h"

namespace quillora::utils {
namespace {

namespace sfs = std::filesystem;

class fdStream final : public base::ReadSeeker {
 public:
  explicit fdStream(const std::string& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~fdStream() override { ::close(fd_); }
  base::Result<size_t> Read(std::span<char> b) override {
    reads++;
    ssize_t n = ::read(fd_, b.data(), b.size());
    if (n < 0) return base::Fail(base::ErrnoError("read", errno));
    return static_cast<size_t>(n);
  }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override {
    return static_cast<int64_t>(::lseek(fd_, off, static_cast<int>(w)));
  }
  struct stat st() const {
    struct stat s;
    ::fstat(fd_, &s);
    return s;
  }
  int reads = 0;

 private:
  int fd_;
};

class HashMemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sfs::temp_directory_path() / ("hashmemo-test-" + std::to_string(::getpid()));
    sfs::create_directories(dir_);
  }
  void TearDown() override {
    SetHashMemoSize(4096);
    sfs::remove_all(dir_);
  }
  std::string file(const std::string& name, const std::string& data) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    return p;
  }
  // The memo's answer for the file, and whether it read the file for it.
  std::pair<std::string, bool> hash(const std::string& p, std::string_view feature = {}, bool featured = false) {
    fdStream s(p);
    auto h = featured ? MemoFeatureHashFile(s, s.st(), feature) : MemoFastHashFile(s, s.st());
    EXPECT_TRUE(h);
    return {h ? *h : "", s.reads > 0};
  }
  void setTime(const std::string& p, long sec, long nsec) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  std::string dir_;
};

TEST_F(HashMemoTest, UnchangedFilesAreReadOnce) {
  const std::string a = file("a", std::string(100000, 'a'));
  setTime(a, 1700000000, 5);
  auto [h1, read1] = hash(a);
  auto [h2, read2] = hash(a);
  EXPECT_TRUE(read1);
  EXPECT_FALSE(read2);
  EXPECT_EQ(h1, h2);
  fdStream s(a);
  EXPECT_EQ(h1, *FastHashFile(s, 0));

  // Same size, other bytes: a new time (even 1 ns) or a new size hashes again.
  std::ofstream(a, std::ios::binary | std::ios::trunc) << std::string(100000, 'b');
  setTime(a, 1700000000, 6);
  auto [h3, read3] = hash(a);
  EXPECT_TRUE(read3);
  EXPECT_NE(h3, h1);
  std::ofstream(a, std::ios::binary | std::ios::app) << "c";
  setTime(a, 1700000000, 6);
  EXPECT_TRUE(hash(a).second);

  // Another file with the same bytes and time is another inode.
  const std::string b = file("b", std::string(100000, 'a'));
  setTime(b, 1700000000, 5);
  auto [hb, readb] = hash(b);
  EXPECT_TRUE(readb);
  EXPECT_EQ(hb, h1);
}

TEST_F(HashMemoTest, FeatureCountsForLargeFilesOnly) {
  const std::string small = file("small", std::string(1000, 's'));
  EXPECT_EQ(hash(small, "x", true).first, hash(small).first);
  EXPECT_FALSE(hash(small, "y", true).second) << "a small file's hash has no feature";

  const std::string large = dir_ + "/large";
  ASSERT_EQ(::truncate(file("large", "").c_str(), kFastHashThreshold + 4096), 0);
  auto [hx, rx] = hash(large, "x", true);
  auto [hy, ry] = hash(large, "y", true);
  EXPECT_TRUE(rx);
  EXPECT_TRUE(ry);
  EXPECT_NE(hx, hy);
  EXPECT_FALSE(hash(large, "x", true).second);
  EXPECT_EQ(hash(large, "x", true).first, hx);
}

TEST_F(HashMemoTest, SizeSettingBoundsTheMemo) {
  SetHashMemoSize(2);
  const std::string a = file("a", "aaaa"), b = file("b", "bbbb"), c = file("c", "cccc");
  hash(a);
  hash(b);
  hash(c);  // a leaves
  EXPECT_FALSE(hash(c).second);
  EXPECT_FALSE(hash(b).second);
  EXPECT_TRUE(hash(a).second);
  SetHashMemoSize(0);
  EXPECT_TRUE(hash(a).second);
  EXPECT_TRUE(hash(a).second) << "size 0 keeps nothing";
}

}  // namespace
}  // namespace quillora::utils
