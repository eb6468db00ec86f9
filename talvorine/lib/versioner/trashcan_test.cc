// The trash can: one untagged copy per path, dated by its archiving, and
// restores that swap the copy with the current file.
#include <gtest/gtest.h>

#include "talvorine/lib/versioner/internal.h"
#include "talvorine/lib/versioner/testutil_test.h"

namespace talvorine::versioner {
namespace {

using namespace std::chrono_literals;
using testing::Folder;
using Strings = std::vector<std::string>;

TEST(Trashcan, ArchiveKeepsOneCopyDatedByTheArchive) {
  Folder f;
  auto v = f.Make("trashcan");
  f.Write("x/f", "first", base::TimePoint(std::chrono::seconds(1500000000)));
  ASSERT_TRUE(v->Archive("x/f"));
  f.clock.Advance(1h);
  f.Write("x/f", "second", base::TimePoint(std::chrono::seconds(1500000000)));
  ASSERT_TRUE(v->Archive("x/f"));
  EXPECT_EQ(f.List(), (Strings{"x/", "x/f"}));
  EXPECT_EQ(f.Read(".tvversions/x/f"), "second");
  EXPECT_EQ(f.Mtime(".tvversions/x/f"), f.clock.Now());
  auto got = v->GetVersions();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (VersionMap{{"x/f", {FileVersion{f.clock.Now(), f.clock.Now(), 6}}}}));
}

TEST(Trashcan, RestoreSwapsTheCopyWithTheCurrentFile) {
  Folder f;
  auto v = f.Make("trashcan");
  f.Write("x/f", "old");
  ASSERT_TRUE(v->Archive("x/f"));
  f.clock.Advance(1h);
  f.Write("x/f", "current");
  ASSERT_TRUE(v->Restore("x/f", f.clock.Now()));
  EXPECT_EQ(f.Read("x/f"), "old");
  EXPECT_EQ(f.List(), (Strings{"x/", "x/f"}));  // no park name left
  EXPECT_EQ(f.Read(".tvversions/x/f"), "current");
}

TEST(Trashcan, RestoreWithoutACurrentFileLeavesNoCopy) {
  Folder f;
  auto v = f.Make("trashcan");
  f.Write("x/f", "old");
  ASSERT_TRUE(v->Archive("x/f"));
  ASSERT_TRUE(v->Restore("x/f", f.clock.Now()));
  EXPECT_EQ(f.Read("x/f"), "old");
  EXPECT_EQ(f.List(), Strings{"x/"});
}

TEST(Trashcan, RestoreWithoutACopyChangesNothing) {
  Folder f;
  auto v = f.Make("trashcan");
  f.Write("x/f", "current");
  auto st = v->Restore("x/f", f.clock.Now());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoSuchVersion()));
  EXPECT_EQ(f.Read("x/f"), "current");
  EXPECT_TRUE(f.List().empty());
}

// Reports something at `name` on the `nth` look at it (a file that turns
// up while a restore runs).
class appearingFile final : public fs::WrappingFilesystem {
 public:
  appearingFile(fs::FilesystemPtr next, std::string name, int nth)
      : WrappingFilesystem(std::move(next)), name_(std::move(name)), nth_(nth) {}
  base::Result<fs::FileInfoPtr> Lstat(const std::string& n) override {
    if (n == name_ && ++seen_ == nth_) return next_->Lstat(".");
    return next_->Lstat(n);
  }
  fs::WrapperType GetWrapperType() override { return fs::WrapperNone; }

 private:
  const std::string name_;
  const int nth_;
  int seen_ = 0;
};

// The current file was parked when the restore failed: it goes back in
// place, the copy stays, and the restore's error is returned.
TEST(Trashcan, FailedRestorePutsTheParkedFileBack) {
  Folder f;
  f.Write("x/f", "old");
  auto versionsFs = versionerFsFromFolderCfg(f.cfg);
  {
    trashcan plain(f.cfg.Filesystem(), versionsFs, 0, fs::CopyRangeMethodStandard, f.clock);
    ASSERT_TRUE(plain.Archive("x/f"));
  }
  f.Write("x/f", "current");
  // The first look classifies the current file, the second is parking's
  // own; the third, after it was parked, finds the path taken.
  trashcan v(std::make_shared<appearingFile>(f.cfg.Filesystem(), "x/f", 3), versionsFs, 0,
             fs::CopyRangeMethodStandard, f.clock);
  auto st = v.Restore("x/f", f.clock.Now());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRestoreTargetExists())) << st.error().Text();
  EXPECT_EQ(f.Read("x/f"), "current");
  EXPECT_EQ(f.List(), (Strings{"x/", "x/f"}));
  EXPECT_EQ(f.Read(".tvversions/x/f"), "old");
}

TEST(Trashcan, CleanCountsFromTheArchive) {
  Folder f;
  auto v = f.Make("trashcan", {{"cleanoutDays", "1"}});
  f.Write("a/old", "x", f.clock.Now() - 1000h);  // an old file deleted now
  ASSERT_TRUE(v->Archive("a/old"));
  f.clock.Advance(23h);
  ASSERT_TRUE(v->Clean(base::Background()));
  EXPECT_EQ(f.List(), (Strings{"a/", "a/old"}));
  f.clock.Advance(2h);
  ASSERT_TRUE(v->Clean(base::Background()));
  EXPECT_TRUE(f.List().empty());
  EXPECT_TRUE(f.Exists(".tvversions"));  // the root stays
}

}  // namespace
}  // namespace talvorine::versioner
