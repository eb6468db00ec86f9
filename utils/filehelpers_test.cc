// MemoryFile reads and seeks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "lib/fs/basicfs.h"
#include "lib/fs/filesystem.h"
#include "utils/memoryfile.h"

namespace quillora::utils {
namespace {

TEST(MemoryFile, SeeksAndReads) {
  MemoryFile f("a.txt", "hello world");
  char buf[10];
  // A zero-length read succeeds with 0 bytes; it is not taken for the end of the file.
  auto n = f.Read(std::span<char>(buf, 0));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  EXPECT_EQ(*f.Seek(0, fs::SeekEnd), 11);
  // At the end, a read into a non-empty buffer is an error, ErrEOF, and not a success with 0
  // bytes.
  n = f.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrEOF()));

  EXPECT_EQ(*f.Seek(-1, fs::SeekEnd), 10);
  // One byte is left for a ten-byte buffer, so a short read still counts as success.
  n = f.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "d");

  EXPECT_EQ(*f.Seek(6, fs::SeekStart), 6);
  EXPECT_EQ(*f.Seek(-2, fs::SeekCurrent), 4);
  EXPECT_EQ(*f.Seek(100, 7), 4);  // unknown whence: position stays
  // The position is still 4, so three bytes from there are "o w".
  n = f.Read(std::span<char>(buf, 3));
  EXPECT_EQ(std::string(buf, *n), "o w");

  auto info = f.Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->Name(), "a.txt");
  EXPECT_EQ((*info)->Size(), 11);
  EXPECT_FALSE((*info)->IsDir());
  EXPECT_EQ((*info)->Mode().Bits(), fs::ModeTemporary);
  EXPECT_EQ((*info)->ModTime(), base::TimePoint());

  auto dir = f.Readdir(0);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "not supported");
  EXPECT_TRUE(f.Close());
}

}  // namespace
}  // namespace quillora::utils
