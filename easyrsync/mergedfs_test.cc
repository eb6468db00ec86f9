/*
 * Drives the merged tree through its public calls and checks the outcome twice where it matters:
 * in what the tree returns and in the files on the disk beneath it. The shared fixture joins two
 * local members in temporary folders, and each test that needs it builds its own, so no test
 * depends on changes made by another. Creation rules come first, then the read-only roots, then
 * routing, refusals and real changes. The last test needs two separate mounts and is skipped where
 * a tmpfs cannot be mounted.
 */
#include "easyrsync/mergedfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>

#include "app/api/errors.h"
#include "easyrsync/localfs.h"
#include "easyrsync/wiretest.h"
#include "tests/memnetfs/memnetfs.h"

namespace quillora::easyrsync {
namespace {

using base::Background;
using namespace wiretest;

// Drops the path of a result and keeps its error, so that ToAbs fits the same function type as
// remove and rename in the refusal table.
base::Status status(const base::Result<std::string>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Two members over folders h and d, each with one file. The folder object is declared before the
// file system, so it is destroyed after it.
struct Roots {
  Roots() {
    std::filesystem::create_directories(t / "h/docs");
    std::filesystem::create_directories(t / "d");
    WriteFile(t / "h/docs/a.txt", "a");
    WriteFile(t / "d/n.txt", "n");
    auto m = NewMergeNetFileSystem("", {{"home", NewLocalNetFileSystem(t / "h", "home")},
                                        {"desktop", NewLocalNetFileSystem(t / "d", "desktop")}});
    // An ASSERT macro returns from the function it stands in, which a constructor does not allow,
    // hence EXPECT here.
    EXPECT_TRUE(m);
    fs = *m;
  }
  TempDir t;
  netfs::NetFileSystemPtr fs;
};

// Goes through the ways creation is refused and then one accepted root that is not empty.
TEST(MergeNetFileSystem, Creation) {
  TempDir t;
  auto e = NewMergeNetFileSystem("", {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "the nfs is empty");
  // The key says home while the member's own root says house, so the two cannot be joined into one
  // tree.
  auto wrongRoot = NewMergeNetFileSystem("", {{"home", NewLocalNetFileSystem(t.path(), "house")}});
  ASSERT_FALSE(wrongRoot);
  EXPECT_EQ(wrongRoot.error().Text(), "root path not match");
  // The in-memory member keeps its default root, which is not its key, and so the path rule is the
  // one that reports here, not the capability rule.
  auto mixed = NewMergeNetFileSystem("", {{"home", NewLocalNetFileSystem(t.path(), "home")},
                                          {"mem", tests::memnetfs::MemNetFs::New()}});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Text(), "root path not match");
  // Two members with records of their own (equal values) are refused.
  auto two = NewMergeNetFileSystem("", {{"a", tests::memnetfs::MemNetFs::New({.rootPath = "a"})},
                                        {"b", tests::memnetfs::MemNetFs::New({.rootPath = "b"})}});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "net feature not the same");
  // With the virtual root at "v" the member must carry "v/home" as its root, not just "home".
  auto nested = NewMergeNetFileSystem("v", {{"home", NewLocalNetFileSystem(t.path(), "v/home")}});
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)->RootPath(), "v");
  // The merged system answers with the capability record its members share.
  EXPECT_EQ((*nested)->NetFileFeature(), LocalNetFileFeature());
  // Requests carry the virtual root as well, and the path that comes back has no leading slash.
  auto st = (*nested)->StatNetFile(Background(), "/v/home");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Path(), "v/home");
}

TEST(MergeNetFileSystem, VirtualRootAndMemberRoots) {
  Roots r;
  // Three spellings of the same place: a slash, nothing at all and a doubled slash must all list
  // the members.
  for (std::string p : {"/", "", "//"}) {
    auto list = r.fs->ListNetFile(Background(), p);
    ASSERT_TRUE(list) << p;
    ASSERT_EQ(list->size(), 2u);
    // A set makes the check independent of listing order; the size check above it still catches a
    // name listed twice.
    std::set<std::string> names;
    for (const auto& e : *list) {
      names.insert(e->Name());
      EXPECT_TRUE(e->IsDir());
      EXPECT_TRUE(e->Readonly());
      EXPECT_EQ(e->Size(), 0);
      // Only the directory bit is set, with no permission bits.
      EXPECT_EQ(e->Mode(), netfs::kModeDir);
      EXPECT_EQ(e->Hash("md5"), "");
    }
    EXPECT_EQ(names, (std::set<std::string>{"home", "desktop"}));
  }
  auto home = r.fs->StatNetFile(Background(), "/home/");
  ASSERT_TRUE(home);
  EXPECT_EQ((*home)->Name(), "home");
  EXPECT_TRUE((*home)->Readonly());
  auto root = r.fs->StatNetFile(Background(), "/");
  ASSERT_TRUE(root);
  // The virtual root's path is empty in this fixture, yet it still reports a name of its own.
  EXPECT_EQ((*root)->Name(), "root");
  auto deep = r.fs->StatNetFile(Background(), "/home/docs/a.txt");
  ASSERT_TRUE(deep);
  EXPECT_EQ((*deep)->Path(), "home/docs/a.txt");
  auto inner = r.fs->ListNetFile(Background(), "/home/docs/");
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0]->Path(), "home/docs/a.txt");

  // A root opens as a handle that can be listed and asked for its stat, but neither read nor moved
  // within.
  auto vr = r.fs->OpenNetFile(Background(), "/");
  ASSERT_TRUE(vr);
  char b[4];
  auto rd = (*vr)->Read(b);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(rd.error().Is(app::api::ErrNotSupported()));
  EXPECT_FALSE((*vr)->Seek(0, base::Whence::kStart));
  // The count is an upper limit: asking for five where two exist gives two and no error.
  auto five = (*vr)->Readdir(5);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->size(), 2u);
  EXPECT_EQ((*(*vr)->Stat())->Name(), "root");
  auto mr = r.fs->OpenNetFile(Background(), "/home/");
  ASSERT_TRUE(mr);
  EXPECT_EQ((*(*mr)->Stat())->Name(), "home");
  // Zero means no limit, and the entries come from the member's real folder.
  auto docs = (*mr)->Readdir(0);
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0]->Name(), "docs");
  // Opening a member root for writing succeeds; the refusal comes with the first write.
  auto wd = r.fs->OpenWebDavFile(Background(), "/home", O_RDWR, 0);
  ASSERT_TRUE(wd);
  auto w = (*wd)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "not support");

  auto f = r.fs->OpenNetFile(Background(), "/home/docs/a.txt");
  ASSERT_TRUE(f);
  auto n = (*f)->Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(b, *n), "a");
}

// Runs the refusals first, while the fixture is untouched, and then the operations that change it.
TEST(MergeNetFileSystem, RoutingAndRefusals) {
  Roots r;
  auto music = r.fs->OpenNetFile(Background(), "/music/x");
  ASSERT_FALSE(music);
  EXPECT_EQ(music.error().Text(), "root not found with music");
  // Each operation is stored and runs only in the loop below, against the one fixture it captures
  // by reference.
  struct Case {
    std::string name;
    std::function<base::Status()> op;
    std::string err;
  } refusals[] = {
      {"remove member root", [&] { return r.fs->RemoveNetFile(Background(), "/home"); }, "root path is readonly"},
      {"remove virtual root", [&] { return r.fs->RemoveNetFile(Background(), "/"); }, "root path is readonly"},
      {"rename member root", [&] { return r.fs->Rename(Background(), "/home", "/desktop/h"); },
       "root path is readonly"},
      {"rename onto member root", [&] { return r.fs->Rename(Background(), "/home/docs", "/desktop"); },
       "root path is readonly"},
      {"rename to virtual root", [&] { return r.fs->Rename(Background(), "/home/docs", "/"); },
       "root path is readonly"},
      {"rename to missing member", [&] { return r.fs->Rename(Background(), "/home/docs", "/music/d"); },
       "root not found with music"},
      {"to abs of member root", [&] { return status(r.fs->ToAbs({"/home"})); },
       "root path is readonly"},
      {"to abs of virtual root", [&] { return status(r.fs->ToAbs({"/"})); },
       "root path is readonly"},
  };
  for (auto& c : refusals) {
    auto s = c.op();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.err) << c.name;
  }
  // None of the refused removals and renames may have touched the member's files.
  EXPECT_TRUE(Exists(r.t / "h/docs/a.txt"));
  EXPECT_EQ(*r.fs->ToAbs({"/home", "docs/a.txt"}), r.t / "h/docs/a.txt");
  // The ".." steps stop at the member's root: three of them after /home leave h/etc/passwd, a path
  // still beneath the member's folder.
  auto climb = r.fs->ToAbs({"/home/../../../etc/passwd"});
  ASSERT_TRUE(climb);
  EXPECT_EQ(*climb, r.t / "h/etc/passwd");

  ASSERT_TRUE(r.fs->RemoveNetFile(Background(), "/desktop/n.txt"));
  EXPECT_FALSE(Exists(r.t / "d/n.txt"));
  // Within one member, then across members.
  ASSERT_TRUE(r.fs->Rename(Background(), "/home/docs/a.txt", "/home/b.txt"));
  EXPECT_EQ(ReadFile(r.t / "h/b.txt"), "a");
  // The file was moved out just before, so this carries an empty folder from one member to the
  // other.
  ASSERT_TRUE(r.fs->Rename(Background(), "/home/docs", "/desktop/docs2"));
  EXPECT_TRUE(std::filesystem::is_directory(r.t / "d/docs2"));
  EXPECT_FALSE(Exists(r.t / "h/docs"));
  base::StringReader sr("up");
  ASSERT_TRUE(r.fs->UploadNetFile(Background(), "/desktop/up", false, nullptr, netfs::UnknownFileInfo(), sr));
  EXPECT_EQ(ReadFile(r.t / "d/up"), "up");
  auto h = r.fs->HashNetFile(Background(), "/desktop/up", "sha1");
  ASSERT_TRUE(h);
  // A SHA-1 digest is 20 bytes, which makes 40 hex digits.
  EXPECT_EQ(h->size(), 40u);
}

// A disk member and a tmpfs member: the rename between them is a copy and
// a removal.
TEST(MergeNetFileSystem, RenameAcrossRealMounts) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir t;
  std::filesystem::create_directories(t / "disk");
  std::filesystem::create_directories(t / "ram");
  if (mount("tmpfs", (t / "ram").c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Declared after the temporary folder, so it is destroyed first and the tmpfs is detached before
  // that folder object goes. MNT_DETACH unmounts even while something is still open there.
  struct Unmount {
    std::string p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{t / "ram"};
  std::filesystem::create_directories(t / "disk/tree/sub");
  WriteFile(t / "disk/tree/sub/f", "content");
  WriteFile(t / "disk/tree/g", "g");
  auto m = NewMergeNetFileSystem("", {{"disk", NewLocalNetFileSystem(t / "disk", "disk")},
                                      {"ram", NewLocalNetFileSystem(t / "ram", "ram")}});
  ASSERT_TRUE(m);
  // The tree has a nested folder and files at two depths, so the copy has to recurse before the
  // source is removed.
  ASSERT_TRUE((*m)->Rename(Background(), "/disk/tree", "/ram/moved"));
  EXPECT_FALSE(Exists(t / "disk/tree"));
  EXPECT_EQ(ReadFile(t / "ram/moved/sub/f"), "content");
  EXPECT_EQ(ReadFile(t / "ram/moved/g"), "g");
  // The opposite direction with a single file, from the tmpfs to the disk.
  ASSERT_TRUE((*m)->Rename(Background(), "/ram/moved/g", "/disk/g"));
  EXPECT_EQ(ReadFile(t / "disk/g"), "g");
  EXPECT_FALSE(Exists(t / "ram/moved/g"));
}

}  // namespace
}  // namespace quillora::easyrsync
