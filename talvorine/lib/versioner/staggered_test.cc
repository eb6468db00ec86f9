// The staggered versioner: which versions go at which ages, expiry after
// an archive, and the cleaning pass.
#include <gtest/gtest.h>

#include <algorithm>

#include "talvorine/lib/versioner/internal.h"
#include "talvorine/lib/versioner/testutil_test.h"

namespace talvorine::versioner {
namespace {

using namespace std::chrono_literals;
using testing::Folder;
namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;
constexpr int64_t kDay = 86400;

Strings Sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

// The version path of f.txt `age` seconds before now.
std::string VersionAged(Folder& f, int64_t age) {
  return TagFilename("f.txt", tagOf(f.clock.Now() - std::chrono::seconds(age)));
}

TEST(Staggered, ToRemoveByAge) {
  struct {
    int64_t maxAge;
    std::vector<int64_t> ages;  // oldest first
    std::vector<int64_t> removed;
  } cases[] = {
      {31536000, {7200, 3650, 3610, 100, 80, 50}, {3650, 3610, 80}},
      {31536000, {7200, 3600}, {}},      // 3600 takes the hourly step; the bounds are exclusive
      {31536000, {7199, 3600}, {3600}},
      {31536000, {25, 20, 10}, {20, 10}},  // within 30 s only the oldest stays
      {31536000, {366 * kDay}, {366 * kDay}},  // over the maximum age even when alone
      {31536000, {31536000}, {}},              // exactly the maximum age is not over it
      {0, {400 * kDay, 399 * kDay, 366 * kDay}, {399 * kDay}},  // no maximum: weekly steps
      {31536000, {40 * kDay, 36 * kDay, 33 * kDay}, {36 * kDay}},
  };
  for (const auto& c : cases) {
    Folder f;
    staggered s(c.maxAge, f.cfg.Filesystem(), versionerFsFromFolderCfg(f.cfg), fs::CopyRangeMethodStandard, f.clock);
    std::vector<std::string> versions, want;
    for (int64_t a : c.ages) versions.push_back(VersionAged(f, a));
    for (int64_t a : c.removed) want.push_back(VersionAged(f, a));
    std::reverse(versions.begin(), versions.end());  // the order given does not matter
    versions.push_back("f~notatag.txt");             // stays
    EXPECT_EQ(s.toRemove(versions, f.clock.Now()), want) << "case with first age " << c.ages[0];
  }
}

TEST(Staggered, ArchiveExpiresTheFilesVersionsButNotADirectory) {
  Folder f;
  auto v = f.Make("staggered");
  // A directory named like a version 90 s old, due for deletion.
  f.Write(".tvversions/" + VersionAged(f, 100), "old");
  f.Write(".tvversions/" + VersionAged(f, 95), "too close");
  stdfs::create_directories(f.Abs(".tvversions/" + VersionAged(f, 90)));
  f.Write("f.txt", "now");
  ASSERT_TRUE(v->Archive("f.txt"));
  EXPECT_EQ(f.List(), Sorted({VersionAged(f, 100), VersionAged(f, 90) + "/", VersionAged(f, 0)}));
}

// The versions of a name that ends in "." are versions like any other.
TEST(Staggered, ExpiresVersionsOfANameEndingInADot) {
  Folder f;
  auto v = f.Make("staggered");
  auto aged = [&](int64_t age) { return TagFilename("notes.", tagOf(f.clock.Now() - std::chrono::seconds(age))); };
  f.Write(".tvversions/" + aged(100), "x");
  f.Write(".tvversions/" + aged(95), "x");
  ASSERT_TRUE(v->Clean(base::Background()));
  EXPECT_EQ(f.List(), Strings{aged(100)});
  auto got = v->GetVersions();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->contains("notes."));
}

TEST(Staggered, MaxAgeParameter) {
  struct {
    const char* maxAge;
    bool kept;
  } cases[] = {{nullptr, false}, {"abc", false}, {"0", true}, {"-5", true}, {"40000000", true}};
  for (const auto& c : cases) {
    Folder f;
    std::map<std::string, std::string> params;
    if (c.maxAge != nullptr) params["maxAge"] = c.maxAge;
    auto v = f.Make("staggered", params);
    f.Write(".tvversions/" + VersionAged(f, 366 * kDay), "x");
    ASSERT_TRUE(v->Clean(base::Background()));
    EXPECT_EQ(f.Exists(".tvversions/" + VersionAged(f, 366 * kDay)), c.kept) << (c.maxAge ? c.maxAge : "missing");
  }
}

// Passes everything on: a stack that is not a plain basic filesystem, so
// cleaning takes the general walk.
class passThrough final : public fs::WrappingFilesystem {
 public:
  using WrappingFilesystem::WrappingFilesystem;
  fs::WrapperType GetWrapperType() override { return fs::WrapperNone; }
};

// Every version file counts for its directory during the walk, so a
// directory whose versions all expire goes in the next pass. The same on a
// plain basic filesystem (whose listings give the kinds) and through the
// general walk.
TEST(Staggered, CleanExpiresPerFileAndRemovesEmptiedDirectoriesNextTime) {
  for (bool general : {false, true}) {
    SCOPED_TRACE(general ? "general walk" : "plain basic filesystem");
    Folder f;
    fs::FilesystemPtr versionsFs = versionerFsFromFolderCfg(f.cfg);
    if (general) versionsFs = std::make_shared<passThrough>(versionsFs);
    staggered v(31536000, f.cfg.Filesystem(), versionsFs, fs::CopyRangeMethodStandard, f.clock);
    ASSERT_TRUE(v.Clean(base::Background()));  // no versions folder
    EXPECT_FALSE(f.Exists(".tvversions"));
    for (int64_t age : {7200, 3650, 100, 80}) f.Write(".tvversions/keep/" + VersionAged(f, age), "x");
    f.Write(".tvversions/gone/" + VersionAged(f, 400 * kDay), "x");
    f.Write(".tvversions/a/b/" + VersionAged(f, 50), "x");
    ASSERT_EQ(::symlink("keep", f.Abs(".tvversions/link").c_str()), 0);  // a file to the pass, not followed
    stdfs::create_directories(f.Abs(".tvversions/empty/inner"));
    ASSERT_TRUE(v.Clean(base::Background()));
    const Strings kept = {"a/", "a/b/", "a/b/" + VersionAged(f, 50), "keep/", "keep/" + VersionAged(f, 100),
                          "keep/" + VersionAged(f, 7200), "link"};
    Strings afterFirst = kept;
    afterFirst.push_back("gone/");
    EXPECT_EQ(f.List(), Sorted(afterFirst));
    ASSERT_TRUE(v.Clean(base::Background()));
    EXPECT_EQ(f.List(), Sorted(kept));

    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    auto st = v.Clean(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  }
}

TEST(Staggered, RestoreOfAMissingVersionChangesNothing) {
  Folder f;
  auto v = f.Make("staggered");
  f.Write("f.txt", "current");
  auto st = v->Restore("f.txt", f.clock.Now() - 1h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "staggered versioner: restore: version not found");
  EXPECT_EQ(f.Read("f.txt"), "current");
  EXPECT_FALSE(f.Exists(".tvversions"));
}

}  // namespace
}  // namespace talvorine::versioner
