/*
 * Runs RotatingFile against real files under a manual clock, so backup names and ages are exact.
 * Each test works in its own temporary folder, named after the process and the test, and reads
 * back the log and its unpacked backups.
 */
#include "lib/logger/rotate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "lib/logger/subprocess_testing.h"

namespace quillora::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

std::vector<fs::path> Backups(const fs::path& dir) {
  std::vector<fs::path> v;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".gz") v.push_back(e.path());
  }
  std::sort(v.begin(), v.end());
  return v;
}

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("rotate-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier run. The folder is not created here; RotatingFile::Open does
    // that.
    fs::remove_all(dir);
    path = (dir / "Quillora.log").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::string path;
  base::ManualClock clock{base::TimePoint(std::chrono::seconds(1715608987))};
};

TEST_F(RotateTest, RotatesAtSizeIntoOneCompressedBackup) {
  auto f = RotatingFile::Open(path, {.max_size = 100}, clock);
  ASSERT_TRUE(f);
  std::string a(60, 'a'), b(60, 'b'), c(60, 'c');
  ASSERT_TRUE((*f)->Write(a));
  EXPECT_TRUE(Backups(dir).empty());
  ASSERT_TRUE((*f)->Write(b));  // 120 > 100: a moves to the backup
  auto backups = Backups(dir);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].filename(), "Quillora-2024-05-13T14-03-07.000.log.gz");
  EXPECT_EQ(Gunzip(backups[0]), a);
  EXPECT_EQ(testing::ReadFileText(path), b);

  // Gives the next backup a different stamp and so a name of its own. Two backups then exist, and
  // the default limit of one has to remove the older.
  clock.Advance(1s);
  ASSERT_TRUE((*f)->Write(c));
  backups = Backups(dir);
  ASSERT_EQ(backups.size(), 1u) << "only one backup is kept";
  EXPECT_EQ(Gunzip(backups[0]), b);
  EXPECT_EQ(testing::ReadFileText(path), c);
}

TEST_F(RotateTest, ReopenAppendsAndDropsBackupsOlderThanADay) {
  {
    auto f = RotatingFile::Open(path, {.max_size = 100}, clock);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write("old\n"));
    // Forces a rotation far below the limit of 100 bytes, leaving "old\n" in a backup stamped with
    // the current clock time.
    ASSERT_TRUE((*f)->Rotate());
    ASSERT_TRUE((*f)->Write("new\n"));
  }
  ASSERT_EQ(Backups(dir).size(), 1u);
  // 23 hours is within the default max_age of 24, so reopening keeps the backup.
  clock.Advance(23h);
  {
    auto f = RotatingFile::Open(path, {.max_size = 100}, clock);
    ASSERT_TRUE(f);
    EXPECT_EQ(Backups(dir).size(), 1u);
    ASSERT_TRUE((*f)->Write("more\n"));
  }
  EXPECT_EQ(testing::ReadFileText(path), "new\nmore\n");
  // The backup is now 25 hours old. Open prunes as well as rotation does, so no write is needed to
  // remove it.
  clock.Advance(2h);
  auto f = RotatingFile::Open(path, {.max_size = 100}, clock);
  ASSERT_TRUE(f);
  EXPECT_TRUE(Backups(dir).empty());
}

TEST_F(RotateTest, LineLongerThanLimitGoesIntoAFileOfItsOwn) {
  auto f = RotatingFile::Open(path, {.max_size = 10}, clock);
  ASSERT_TRUE(f);
  std::string big(50, 'x');
  // 50 bytes exceed the limit of 10, but the file is still empty, so there is no rotation and no
  // empty backup.
  ASSERT_TRUE((*f)->Write(big));
  EXPECT_EQ(testing::ReadFileText(path), big);
  EXPECT_TRUE(Backups(dir).empty());
}

// A log in a shared place must not write through a link planted at its name.
TEST_F(RotateTest, NoFollowRefusesALinkAtThePath) {
  // Needed here because the link must be in place before Open, which would otherwise create the
  // folder.
  fs::create_directories(dir);
  fs::path target = dir / "target";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, path);
  auto refused = RotatingFile::Open(path, {.no_follow = true}, clock);
  ASSERT_FALSE(refused);
  // The refused open must also leave the link's target as it was.
  EXPECT_EQ(testing::ReadFileText(target.string()), "keep");

  auto followed = RotatingFile::Open(path, {}, clock);
  ASSERT_TRUE(followed) << "without the option a link is followed, as before";
  ASSERT_TRUE((*followed)->Write("x"));
  // Appended through the link: the existing "keep" is not truncated.
  EXPECT_EQ(testing::ReadFileText(target.string()), "keepx");
}

}  // namespace
}  // namespace quillora::logger
