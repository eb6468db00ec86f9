#include "lib/listdrive/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quillora::listdrive {
namespace {

namespace sfs = std::filesystem;

struct TempDir {
  explicit TempDir(const std::string& base = sfs::temp_directory_path()) {
    std::string t = base + "/listdrive-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    sfs::remove_all(path, ec);
  }
  std::string path;
};

void write(const std::string& p, const std::string& s, mode_t mode = 0644) {
  sfs::create_directories(sfs::path(p).parent_path());
  std::ofstream(p) << s;
  ::chmod(p.c_str(), mode);
}

std::string read(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

mode_t perm(const std::string& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void makeTree(const std::string& s) {
  write(s + "/a.txt", "aaa", 0600);
  write(s + "/sub/b.bin", std::string(300000, 'b'), 0640);
  sfs::create_directories(s + "/empty");
  ::chmod((s + "/sub").c_str(), 0750);
  sfs::create_symlink("../a.txt", s + "/sub/link");
  sfs::create_symlink("/nonexistent/target", s + "/dangling");
}

void checkTree(const std::string& d) {
  EXPECT_EQ(read(d + "/a.txt"), "aaa");
  EXPECT_EQ(perm(d + "/a.txt"), 0600u);
  EXPECT_EQ(read(d + "/sub/b.bin"), std::string(300000, 'b'));
  EXPECT_EQ(perm(d + "/sub/b.bin"), 0640u);
  EXPECT_EQ(perm(d + "/sub"), 0750u);
  EXPECT_TRUE(sfs::is_directory(d + "/empty"));
  EXPECT_EQ(sfs::read_symlink(d + "/sub/link"), "../a.txt");
  EXPECT_EQ(sfs::read_symlink(d + "/dangling"), "/nonexistent/target");
}

TEST(CopyAny, Table) {
  TempDir t;
  makeTree(t.path + "/src");
  // A tree, with its missing parents made.
  ASSERT_TRUE(CopyAny(t.path + "/src", t.path + "/x/y/dst"));
  checkTree(t.path + "/x/y/dst");
  // One file, one link.
  ASSERT_TRUE(CopyAny(t.path + "/src/a.txt", t.path + "/one.txt"));
  EXPECT_EQ(read(t.path + "/one.txt"), "aaa");
  ASSERT_TRUE(CopyAny(t.path + "/src/dangling", t.path + "/l2"));
  EXPECT_EQ(sfs::read_symlink(t.path + "/l2"), "/nonexistent/target");
  // A file onto an existing one replaces its content.
  write(t.path + "/old", "much longer content");
  ASSERT_TRUE(CopyAny(t.path + "/src/a.txt", t.path + "/old"));
  EXPECT_EQ(read(t.path + "/old"), "aaa");
  // Errors.
  auto self = CopyAny(t.path + "/src", t.path + "/src");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Text(), "cannot copy the file to itself");
  auto missing = CopyAny(t.path + "/nothing", t.path + "/n2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
}

TEST(OsRename, SameVolume) {
  TempDir t;
  makeTree(t.path + "/src");
  ASSERT_TRUE(OsRename(t.path + "/src", t.path + "/dst"));
  EXPECT_FALSE(sfs::exists(t.path + "/src"));
  checkTree(t.path + "/dst");
  auto r = OsRename(t.path + "/nothing", t.path + "/n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrNotExist()));
}

// /dev/shm is a tmpfs of its own on the machines we run on; the temporary
// directory normally lies on the disk.
bool otherVolume(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(OsRename, AcrossVolumesCopiesThenRemoves) {
  TempDir disk;
  if (!sfs::is_directory("/dev/shm") || !otherVolume(disk.path, "/dev/shm")) {
    GTEST_SKIP() << "no second volume: /dev/shm is missing or on the temporary directory's volume";
  }
  TempDir shm("/dev/shm");
  makeTree(disk.path + "/src");
  ASSERT_TRUE(OsRename(disk.path + "/src", shm.path + "/dst"));
  EXPECT_FALSE(sfs::exists(disk.path + "/src"));
  checkTree(shm.path + "/dst");
  // A failed copy keeps the source: the target holds a directory where a
  // file goes (the rename itself fails as cross-device first).
  makeTree(shm.path + "/src2");
  write(disk.path + "/dst2/a.txt/x", "f");
  auto r = OsRename(shm.path + "/src2", disk.path + "/dst2");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("a.txt"), std::string::npos) << r.error().Text();
  checkTree(shm.path + "/src2");
}

}  // namespace
}  // namespace quillora::listdrive
