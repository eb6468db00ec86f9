// MemoryFile reads and seeks; FileWriter replaces its target only on a
// successful close.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "lib/fs/basicfs.h"
#include "lib/fs/filesystem.h"
#include "utils/filewriter.h"
#include "utils/memoryfile.h"

namespace quillora::utils {
namespace {

TEST(MemoryFile, SeeksAndReads) {
  MemoryFile f("a.txt", "hello world");
  char buf[10];
  auto n = f.Read(std::span<char>(buf, 0));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  EXPECT_EQ(*f.Seek(0, fs::SeekEnd), 11);
  n = f.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrEOF()));

  EXPECT_EQ(*f.Seek(-1, fs::SeekEnd), 10);
  n = f.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "d");

  EXPECT_EQ(*f.Seek(6, fs::SeekStart), 6);
  EXPECT_EQ(*f.Seek(-2, fs::SeekCurrent), 4);
  EXPECT_EQ(*f.Seek(100, 7), 4);  // unknown whence: position stays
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

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("filewriter-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    fs_ = std::make_unique<fs::BasicFilesystem>(dir_.string());
    std::ofstream(dir_ / "target") << "old";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<FileWriter> Open() {
    auto f = fs_->OpenFile("target.123.syn", fs::OpenReadWrite | fs::OpenCreate | fs::OpenTruncate, 0644);
    EXPECT_TRUE(f);
    return std::make_unique<FileWriter>(std::move(*f), (dir_ / "target.123.syn").string(), (dir_ / "target").string());
  }
  std::string Read(const char* name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  std::unique_ptr<fs::BasicFilesystem> fs_;
};

TEST_F(FileWriterTest, CloseReplacesTarget) {
  auto w = Open();
  ASSERT_TRUE(w->Write("new content"));
  EXPECT_EQ(Read("target"), "old");  // not touched while writing
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(Read("target"), "new content");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "target.123.syn"));
}

TEST_F(FileWriterTest, DiscardLeavesTarget) {
  auto w = Open();
  ASSERT_TRUE(w->Write("half"));
  w->Discard();
  EXPECT_EQ(Read("target"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "target.123.syn"));
}

TEST_F(FileWriterTest, NeverOpenedRemovesTemporary) {
  std::ofstream(dir_ / "target.123.syn") << "x";
  FileWriter w(nullptr, (dir_ / "target.123.syn").string(), (dir_ / "target").string());
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(Read("target"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "target.123.syn"));
}

}  // namespace
}  // namespace quillora::utils
