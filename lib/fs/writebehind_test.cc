#include "lib/fs/writebehind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/fs/install.h"

namespace quillora::fs {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

class WriteBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillora-writebehind-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/f";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    SetInstallSync(true);
    if (fd_ >= 0) ::close(fd_);
    sfs::remove_all(dir_);
  }
  // Writes n pieces of 64 KiB, each counted; the bytes written.
  std::string WritePieces(WriteBehind& wb, int n) {
    std::string all;
    for (int i = 0; i < n; ++i) {
      std::string piece(64 << 10, static_cast<char>('a' + i % 26));
      EXPECT_EQ(::write(fd_, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      wb.Wrote(piece.size());
      all += piece;
    }
    return all;
  }
  std::string ReadBack() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, path_;
  int fd_ = -1;
};

TEST_F(WriteBehindTest, HandsPagesOverWhileTheWritingGoesOn) {
  WriteBehind wb(fd_, 256 << 10);
  const std::string want = WritePieces(wb, 16);
  // The hand-over runs on the task; it has nothing to return to the writer.
  for (auto end = std::chrono::steady_clock::now() + 10s; wb.Started() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no hand-over 10 s after 1 MiB in steps of 256 KiB";
    std::this_thread::sleep_for(1ms);
  }
  wb.Stop();
  wb.Stop();
  const uint64_t started = wb.Started();
  WritePieces(wb, 8);  // after Stop: counted, never handed over
  EXPECT_EQ(wb.Started(), started);
  EXPECT_EQ(::fsync(fd_), 0);
  EXPECT_EQ(ReadBack().substr(0, want.size()), want);
}

TEST_F(WriteBehindTest, NothingStartsBelowAStepOrWithoutSync) {
  struct Case {
    const char* name;
    bool sync;
    int pieces;  // of 64 KiB, step 256 KiB
  };
  for (const Case& c : {Case{"below one step", true, 3}, Case{"installs without sync", false, 16}}) {
    SetInstallSync(c.sync);
    WriteBehind wb(fd_, 256 << 10);
    WritePieces(wb, c.pieces);
    wb.Stop();  // joins any task, so the count is final
    EXPECT_EQ(wb.Started(), 0u) << c.name;
  }
}

TEST_F(WriteBehindTest, AFileWithoutTheCallIsStillWritten) {
  // A pipe refuses the call; the writer never notices and Stop still ends.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  {
    WriteBehind wb(p[1], 1);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(::write(p[1], "x", 1), 1);
      wb.Wrote(1);
    }
    wb.Stop();
    EXPECT_EQ(wb.Started(), 0u);
  }
  char buf[8];
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 4);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace quillora::fs
