// A snapshot build on a full disk: the index folder is a small tmpfs of
// its own, mounted in a private mount namespace of a child test process
// (root only). The build fails, the view in use keeps answering and taking
// writes, the failed build's folder goes, and once there is room the next
// build succeeds.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fsindex/runner_testutil_test.h"
#include "lib/logger/subprocess_testing.h"

namespace quillora::fsindex::fulldisk_test {
namespace {

using namespace quillora::fsindex::testing;

constexpr int kFiles = 3000;

std::string Name(int i) { return "d" + std::to_string(i % 7) + "/a-rather-long-file-name-to-fill-the-disk-" + std::to_string(i) + ".txt"; }

TEST(FsindexFullDiskChild, Build) {
  if (!quillora::testing::InChild()) GTEST_SKIP() << "runs as a child of FsindexFullDisk";
  const std::string root = std::getenv("FSINDEX_FULL_ROOT");
  const std::string idx = std::getenv("FSINDEX_FULL_IDX");
  const std::string dbDir = std::getenv("FSINDEX_FULL_DB");
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", idx.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << std::strerror(errno);

  auto db = auto_close_db::OpenDb(dbDir);
  ASSERT_TRUE(db) << db.error().Text();
  base::ManualClock clock{base::TimePoint(std::chrono::seconds(1765800000))};
  RunnerOptions o;
  o.clock = &clock;
  o.maker.sync = false;
  auto r = NewFsIndexerRunner(easyrsync::NewLocalNetFileSystem(root, ""), **db, "rn", idx, nullptr, o);
  ASSERT_TRUE(r->IndexPaths(base::Background(), {Name(1), Name(2)}));

  auto p = NewProgress();
  r->DoSnapshot(base::Background(), true, p);
  auto err = WaitBuild(p);
  ASSERT_TRUE(err) << "a build of " << kFiles << " entries fit in 64 KiB";
  EXPECT_NE(r->Status().LastError, "");
  EXPECT_EQ(SnapshotDirs(idx), std::set<std::string>{}) << "the failed build's folder stayed";
  // The view in use answers and takes writes.
  EXPECT_TRUE(r->Stat(base::Background(), Name(1)));
  ASSERT_TRUE(r->IndexPaths(base::Background(), {Name(3)}));
  EXPECT_TRUE(r->Stat(base::Background(), Name(3)));
  EXPECT_FALSE(r->Stat(base::Background(), Name(4))) << "a failed build was swapped in";

  // Room again: the next build succeeds and holds the whole tree.
  ASSERT_EQ(::umount2(idx.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  p = NewProgress();
  r->DoSnapshot(base::Background(), true, p);
  err = WaitBuild(p);
  EXPECT_FALSE(err) << err->Text();
  EXPECT_EQ(r->Status().LastError, "");
  EXPECT_EQ(SnapshotDirs(idx).size(), 1u);
  for (int i = 0; i < kFiles; i += 97) EXPECT_TRUE(r->Stat(base::Background(), Name(i))) << Name(i);
  ASSERT_TRUE(r->Close());
}

TEST(FsindexFullDisk, FailedBuildLeavesTheViewWorking) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs in a mount namespace of its own";
  TempDir t;
  const std::string root = SubDir(t, "root"), idx = SubDir(t, "idx"), dbDir = SubDir(t, "db");
  for (int i = 0; i < kFiles; ++i) MakeFile(root + "/" + Name(i), 1, 1700000000000 + i);
  auto c = quillora::testing::RunChildTest("FsindexFullDiskChild.Build", {{"FSINDEX_FULL_ROOT", root},
                                                                           {"FSINDEX_FULL_IDX", idx},
                                                                           {"FSINDEX_FULL_DB", dbDir},
                                                                           {"LOGGER_DISCARD", "1"}});
  EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("[  PASSED  ] 1 test"), std::string::npos) << c.out << c.err;
}

}  // namespace
}  // namespace quillora::fsindex::fulldisk_test
