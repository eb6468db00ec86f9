// The simple versioner and what it shares with the others: archiving into
// a versions folder that is made on first use, keeping the newest N,
// version lookups that take names literally, restoring, listing and
// cleaning by age.
#include <gtest/gtest.h>

#include <set>

#include "talvorine/lib/fs/newfs.h"
#include "talvorine/lib/versioner/internal.h"
#include "talvorine/lib/versioner/testutil_test.h"

namespace talvorine::versioner {
namespace {

using namespace std::chrono_literals;
using testing::Folder;
namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// Archives a new content of the file `n` times, one second apart (or `gap`).
void ArchiveTimes(Folder& f, Versioner& v, const std::string& path, int n, base::Duration gap = 1s) {
  for (int i = 0; i < n; ++i) {
    f.Write(path, "v" + std::to_string(i));
    ASSERT_TRUE(v.Archive(path));
    f.clock.Advance(gap);
  }
}

TEST(Simple, KeepsTheNewestVersions) {
  struct {
    std::map<std::string, std::string> params;
    int archives;
    size_t kept;
  } cases[] = {
      {{{"keep", "2"}}, 5, 2},
      {{}, 7, 5},                   // "keep" missing: 5
      {{{"keep", "-1"}}, 7, 5},     // negative: the default
      {{{"keep", "many"}}, 7, 5},   // not a number: the default
      {{{"keep", "0"}}, 2, 0},      // every version, the new one too
  };
  for (const auto& c : cases) {
    Folder f;
    auto v = f.Make("simple", c.params);
    ArchiveTimes(f, *v, "docs/a.txt", c.archives);
    auto left = f.List(".tvversions/docs");
    ASSERT_EQ(left.size(), c.kept) << c.archives;
    for (size_t i = 0; i < left.size(); ++i) {
      // The newest ones, with their contents.
      int n = c.archives - static_cast<int>(c.kept) + static_cast<int>(i);
      EXPECT_EQ(f.Read(".tvversions/docs/" + left[i]), "v" + std::to_string(n));
    }
    EXPECT_FALSE(f.Exists("docs/a.txt"));
  }
}

TEST(Simple, ArchiveMakesTheVersionsFolderAndKeepsTheModTime) {
  Folder f;
  auto v = f.Make("simple");
  base::TimePoint mtime(std::chrono::seconds(1600000000));
  f.Write("a b/c.txt", "x", mtime);
  ASSERT_TRUE(v->Archive("a b/c.txt"));
  const std::string version = ".tvversions/a b/c~" + f.Tag() + ".txt";
  EXPECT_EQ(f.Read(version), "x");
  EXPECT_EQ(f.Mtime(version), mtime);
  struct stat st {};
  ASSERT_EQ(::stat(f.Abs(".tvversions").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  EXPECT_TRUE(v->Archive("missing.txt"));  // nothing to archive
}

TEST(Simple, TwoArchivesInOneSecondShareTheName) {
  Folder f;
  auto v = f.Make("simple");
  f.Write("a.txt", "first");
  ASSERT_TRUE(v->Archive("a.txt"));
  f.clock.Advance(400ms);
  f.Write("a.txt", "second");
  ASSERT_TRUE(v->Archive("a.txt"));
  EXPECT_EQ(f.List(), Strings{"a~" + f.Tag() + ".txt"});
  EXPECT_EQ(f.Read(".tvversions/a~" + f.Tag() + ".txt"), "second");
}

// Versions are looked up by a pattern in which the file's own name and
// directory, and the folder's path, stand literally: keep-N trimming never
// takes another file's versions.
TEST(Simple, TrimmingTakesOnlyTheFilesOwnVersions) {
  struct {
    const char* root;
    const char* busy;   // archived three times with keep 1
    const char* other;  // archived once, before
  } cases[] = {
      {"folder", "a*b.txt", "axb.txt"},
      {"folder", "a?b.txt", "a-b.txt"},
      {"folder", "[ab].txt", "a.txt"},
      {"folder", "d[1]/f.txt", "d1/f.txt"},
      {"x [1]", "a.txt", "b.txt"},
      {"folder", "a.txt ", "a.txt"},  // a trailing blank belongs to the name
  };
  for (const auto& c : cases) {
    Folder f(c.root);
    auto v = f.Make("simple", {{"keep", "1"}});
    f.Write(c.other, "other");
    ASSERT_TRUE(v->Archive(c.other));
    for (int i = 0; i < 3; ++i) {
      f.Write(c.busy, "busy" + std::to_string(i));
      ASSERT_TRUE(v->Archive(c.busy));
      f.clock.Advance(1s);
    }
    auto versions = v->GetVersions();
    ASSERT_TRUE(versions);
    ASSERT_EQ((*versions)[c.other].size(), 1u) << c.root << " " << c.busy;
    ASSERT_EQ((*versions)[c.busy].size(), 1u) << c.root << " " << c.busy;
    EXPECT_EQ((*versions)[c.busy][0].VersionTime, f.clock.Now() - 1s) << c.busy;
  }
}

TEST(Simple, RestorePutsTheVersionBackAndArchivesTheCurrentFile) {
  Folder f;
  auto v = f.Make("simple");
  base::TimePoint old(std::chrono::seconds(1600000000));
  f.Write("d/a.txt", "old", old);
  ASSERT_TRUE(v->Archive("d/a.txt"));
  const base::TimePoint versionTime = f.clock.Now();
  f.clock.Advance(5s);
  f.Write("d/a.txt", "current");
  ASSERT_TRUE(v->Restore("d/a.txt", versionTime));
  EXPECT_EQ(f.Read("d/a.txt"), "old");
  EXPECT_EQ(f.Mtime("d/a.txt"), old);
  EXPECT_EQ(f.List(".tvversions/d"), Strings{"a~" + f.Tag() + ".txt"});  // the replaced one
  EXPECT_EQ(f.Read(".tvversions/d/a~" + f.Tag() + ".txt"), "current");

  // A version that is not there changes nothing: the current file stays
  // and no version is made of it.
  auto missing = v->Restore("d/a.txt", versionTime - 1h);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoSuchVersion()));
  EXPECT_EQ(f.Read("d/a.txt"), "old");
  EXPECT_EQ(f.List(".tvversions/d"), Strings{"a~" + f.Tag() + ".txt"});

  // Onto a directory: refused, nothing moves.
  f.Write("dir/inside", "x");
  f.Write("dir.txt", "y");
  ASSERT_TRUE(v->Archive("dir.txt"));
  auto onto = v->Restore("dir", f.clock.Now());
  ASSERT_FALSE(onto);
  EXPECT_TRUE(onto.error().Is(ErrRestoreOntoDirectory()));
  EXPECT_TRUE(f.Exists("dir/inside"));
}

// The current file archived in the second of the version being restored
// takes that version's name: the version still comes back, and the
// replaced content is the one kept under the name.
TEST(Simple, RestoreInTheSecondOfItsVersionKeepsBothContents) {
  Folder f;
  auto v = f.Make("simple");
  base::TimePoint old(std::chrono::seconds(1600000000));
  f.Write("d/a.txt", "old", old);
  ASSERT_TRUE(v->Archive("d/a.txt"));
  const base::TimePoint versionTime = f.clock.Now();
  f.clock.Advance(300ms);
  f.Write("d/a.txt", "current");
  ASSERT_TRUE(v->Restore("d/a.txt", versionTime));
  EXPECT_EQ(f.Read("d/a.txt"), "old");
  EXPECT_EQ(f.Mtime("d/a.txt"), old);
  EXPECT_EQ(f.List(".tvversions/d"), Strings{"a~" + f.Tag() + ".txt"});
  EXPECT_EQ(f.Read(".tvversions/d/a~" + f.Tag() + ".txt"), "current");
}

TEST(Simple, RestoreReplacesASymbolicLinkAndUsesAnUntaggedCopy) {
  Folder f;
  auto v = f.Make("simple");
  base::TimePoint when(std::chrono::seconds(1650000000));
  f.Write(".tvversions/plain.txt", "untagged", when);
  ASSERT_EQ(::symlink("elsewhere", f.Abs("plain.txt").c_str()), 0);
  ASSERT_TRUE(v->Restore("plain.txt", when));
  EXPECT_EQ(f.Read("plain.txt"), "untagged");
  EXPECT_FALSE(f.Exists(".tvversions/plain.txt"));
}

TEST(Listing, VersionsFolderContents) {
  Folder f;
  auto v = f.Make("simple");
  auto none = v->GetVersions();  // no versions folder yet
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(f.Exists(".tvversions"));

  base::TimePoint mtime(std::chrono::seconds(1600000000) + 300ms);
  const std::string tag = f.Tag();
  f.Write(".tvversions/d/a~" + tag + ".txt", "12345", mtime);
  f.Write(".tvversions/d/a~notatag.txt", "x", mtime);  // "~" and a suffix that is no tag: left out
  f.Write(".tvversions/d/plain.txt", "xy", mtime);     // untagged: its modification time
  f.Write(".tvversions/d~x/b~" + tag, "z", mtime);
  auto got = v->GetVersions();
  ASSERT_TRUE(got) << got.error().Text();
  base::TimePoint whole(std::chrono::seconds(1600000000));
  VersionMap want = {
      {"d/a.txt", {FileVersion{f.clock.Now(), whole, 5}}},
      {"d/plain.txt", {FileVersion{whole, whole, 2}}},
      {"d~x/b", {FileVersion{f.clock.Now(), whole, 1}}},
  };
  EXPECT_EQ(*got, want);
}

// A link in a subdirectory hides the entries the walk meets after it
// there; one directly in the versions folder fails the listing.
TEST(Listing, SymbolicLinks) {
  Folder f;
  auto v = f.Make("simple");
  const std::string tag = f.Tag();
  for (const char* n : {"a", "b", "c", "d"}) f.Write(".tvversions/sub/" + std::string(n) + "~" + tag + ".txt", n);
  f.Write(".tvversions/top~" + tag + ".txt", "t");
  ASSERT_EQ(::symlink("a~x.txt", f.Abs(".tvversions/sub/link").c_str()), 0);
  // The walk takes entries in the order the directory lists them.
  std::set<std::string> before;
  bool seenLink = false;
  for (const auto& e : stdfs::directory_iterator(f.Abs(".tvversions/sub"))) {
    std::string n = e.path().filename().string();
    if (n == "link") seenLink = true;
    if (!seenLink && n != "link") before.insert("sub/" + n.substr(0, 1) + ".txt");
  }
  auto got = v->GetVersions();
  ASSERT_TRUE(got) << got.error().Text();
  std::set<std::string> listed;
  for (const auto& [name, _] : *got) {
    if (name.starts_with("sub/")) listed.insert(name);
  }
  EXPECT_EQ(listed, before);
  EXPECT_TRUE(got->contains("top.txt"));

  ASSERT_EQ(::symlink("top~x.txt", f.Abs(".tvversions/link").c_str()), 0);
  auto failed = v->GetVersions();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(base::ErrSkipDir())) << failed.error().Text();
}

TEST(CleanByDay, RemovesOldFilesAndEmptiedDirectoriesDeepestFirst) {
  Folder f;
  auto v = f.Make("simple", {{"cleanoutDays", "2"}});
  auto ctx = base::Background();
  ASSERT_TRUE(v->Clean(ctx));  // no versions folder: nothing made
  EXPECT_FALSE(f.Exists(".tvversions"));

  base::TimePoint now = f.clock.Now();
  base::TimePoint old = now - 49h, recent = now - 47h;
  f.Write(".tvversions/a/b/c/old1", "x", old);
  f.Write(".tvversions/a/b/old2", "x", old);
  f.Write(".tvversions/keep/deep/recent", "x", recent);
  f.Write(".tvversions/keep/old3", "x", old);
  f.Write(".tvversions/top-old", "x", old);
  stdfs::create_directories(f.Abs(".tvversions/empty/inner"));
  ASSERT_TRUE(v->Clean(ctx));
  EXPECT_EQ(f.List(), (Strings{"keep/", "keep/deep/", "keep/deep/recent"}));

  // Nothing old is left; a cancelled pass stops with the context's error.
  auto [cctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto st = v->Clean(cctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  auto none = f.Make("simple");  // cleanoutDays 0: no cleaning at all
  f.Write(".tvversions/ancient", "x", now - 10000h);
  EXPECT_TRUE(none->Clean(ctx));
  EXPECT_TRUE(f.Exists(".tvversions/ancient"));
}

TEST(EmptyDirTracker, KeepsDirectoriesThatHoldFiles) {
  emptyDirTracker t;
  for (const char* d : {".", "a", "a/b", "a/b/c", "x", "x/y"}) t.addDir(d);
  t.addFile("x/y/file");
  EXPECT_EQ(t.emptyDirs(), (Strings{"a/b/c", "a/b", "a"}));
}

// Versions on another file system (tmpfs) than the folder: moves become
// copies, in both directions.
TEST(Simple, VersionsOnAnotherFileSystem) {
  struct stat shm {}, tmp {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no /dev/shm on a file system of its own";
  }
  std::string t = "/dev/shm/tvver-XXXXXX";
  std::string shmDir = ::mkdtemp(t.data());
  Folder f;
  f.cfg.Versioning.FSPath = shmDir + "/versions";
  auto v = f.Make("simple");
  base::TimePoint old(std::chrono::seconds(1600000000));
  f.Write("d/a.txt", "old", old);
  ASSERT_TRUE(v->Archive("d/a.txt"));
  EXPECT_FALSE(f.Exists("d/a.txt"));
  const std::string version = shmDir + "/versions/d/a~" + f.Tag() + ".txt";
  EXPECT_EQ(f.Read(version), "old");
  EXPECT_EQ(f.Mtime(version), old);
  ASSERT_TRUE(v->Restore("d/a.txt", f.clock.Now()));
  EXPECT_EQ(f.Read("d/a.txt"), "old");
  EXPECT_FALSE(f.Exists(version));
  stdfs::remove_all(shmDir);
}

TEST(VersionsFolder, ChosenFromTheConfiguration) {
  Folder f;
  struct {
    const char* fsPath;
    fs::FilesystemType type;
    std::string want;
  } cases[] = {
      {"", fs::FilesystemTypeBasic, f.root + "/.tvversions"},
      {"old", fs::FilesystemTypeBasic, f.root + "/old"},
      {"/var/keep", fs::FilesystemTypeBasic, "/var/keep"},
      {"mem", fs::FilesystemTypeFake, fs::NewFilesystem(fs::FilesystemTypeFake, "mem")->URI()},
  };
  for (const auto& c : cases) {
    f.cfg.Versioning.FSPath = c.fsPath;
    f.cfg.Versioning.FSType = c.type;
    auto vfs = versionerFsFromFolderCfg(f.cfg);
    EXPECT_EQ(vfs->URI(), c.want) << c.fsPath;
    EXPECT_EQ(vfs->Type(), c.type) << c.fsPath;
  }
  EXPECT_FALSE(f.Exists(".tvversions"));  // nothing is made here
}

}  // namespace
}  // namespace talvorine::versioner
