// The explorer's changes over temporary roots: moves, copies, deletions into
// the bin, permissions, folders, links, uploads, times, the archive
// hand-offs and the bin's methods, with an application double whose job
// hooks record what the explorer hands over.
#include "device/explorer_changes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/api/errors.h"
#include "device/explorer.h"
#include "device/localjobs.h"
#include "device/recycle.h"
#include "easyrsync/wiretest.h"
#include "file_event/eventpath.h"
#include "lib/base/clock.h"
#include "lib/base/io.h"
#include "tests/durable/kills.h"
#include "tests/durable/recorder.h"
#include "tests/testdevice/testdevice.h"

namespace quillora::device {
namespace {

namespace api = app::api;
namespace stdfs = std::filesystem;
namespace td = tests::testdevice;
using easyrsync::wiretest::ReadFile;
using easyrsync::wiretest::TempDir;
using easyrsync::wiretest::WriteFile;

// The device ID that heads each path built by V. A path whose first element is something else,
// such as "/other/home", is what the tests use for another device.
constexpr std::string_view kDev = "TD000001";

// V("home/a.txt") gives "/TD000001/home/a.txt". V("") gives "/TD000001/" with its closing slash,
// which names no root; a bin item's RootPath, which starts with a slash, is therefore appended
// with its first character cut off.
std::string V(std::string_view rest) { return "/" + std::string(kDev) + "/" + std::string(rest); }

// One record shape serves all the hooks, so the fields change meaning with the hook that fills
// them. The transfer hook puts the user in dstPath and its sub-action ("move" or "copy") in extra;
// the archive hooks put "compress" or "uncompress" in extra, and decompression keeps the character
// set in name.
struct Call {
  std::vector<std::string> sources;
  std::string dst, dstPath, name, extra;
};

class ChangesFixture : public ::testing::Test {
 protected:
  // Tests start in the share role. Those that need the client role call Build again themselves.
  void SetUp() override { Build(api::DeviceType::DeviceTypeShare); }

  // Can run a second time within a test to change the device's role. The temporary folder and its
  // files stay, but the application double and the explorer are new, so hooks a test has replaced
  // are back to the ones below. The old explorer is dropped first, since it was built over the
  // application that goes next.
  void Build(api::DeviceType type) {
    ex_.reset();
    app_.reset();
    td::Options o;
    o.device_type = type;
    app_ = std::move(*td::TestDevice::New(o));
    // Each root is a real folder below the temporary one, under the same name as its map key: root
    // "home" is tmp_/home. A relative text such as "home/a.txt" thus fits both V and Abs.
    for (const char* r : {"home", "desktop", "cache", "dl"}) {
      stdfs::create_directories(tmp_ / r);
      sdkbase::message::DeviceRoot dr;
      dr.Name = r;
      dr.AbsPath = tmp_ / r;
      roots_[r] = dr;
    }
    // A move job is a rename here; the real jobs have tests of their own.
    app_->hooks.LocalMove = [this](const base::ContextPtr&, const std::vector<std::string>& s, std::string_view d,
                                   std::string_view dp, std::string_view n) -> base::Result<api::FileJobKeys> {
      // Recorded before the rename is tried, so a move that fails still shows up in moves_.
      moves_.push_back({s, std::string(d), std::string(dp), std::string(n), ""});
      for (const auto& src : s) {
        // The new name counts only for a single source. With sources {a.txt} and name "b.txt" the
        // result is b.txt; with {a.txt, c.txt} the name is ignored and both keep their own.
        std::string name = s.size() == 1 && !n.empty() ? std::string(n) : stdfs::path(src).filename().string();
        // A plain rename cannot cross file systems. Tests may therefore rely on it to show that
        // source and destination lie on the same one, and KillTable swaps in a copying hook where
        // they do not.
        if (::rename(src.c_str(), (std::string(d) + "/" + name).c_str()) != 0) {
          return base::Fail(base::ErrnoError("rename", errno));
        }
      }
      return api::FileJobKeys{};
    };
    // Copies are recorded and nothing is written to disk. Tests of the copy job look at copies_,
    // and a file that does appear comes from the explorer's direct copy.
    app_->hooks.LocalCopy = [this](const base::ContextPtr&, const std::vector<std::string>& s, std::string_view d,
                                   std::string_view dp, std::string_view n) -> base::Result<api::FileJobKeys> {
      copies_.push_back({s, std::string(d), std::string(dp), std::string(n), ""});
      return api::FileJobKeys{};
    };
    app_->hooks.Rsync = [this](const base::ContextPtr&, const std::vector<std::string>& s, std::string_view d,
                               std::string_view n, std::string_view sub, std::string_view user,
                               bool) -> base::Result<api::FileJobKeys> {
      // The order matters to the assertions: the user lands in dstPath and the sub-action in
      // extra, as this hook is given no device path of the destination.
      rsyncs_.push_back({s, std::string(d), std::string(user), std::string(n), std::string(sub)});
      // A fixed job key, so that a test can tell that the explorer hands the transfer's answer
      // back to its caller.
      sdkbase::models::FileJobKey k;
      k.DeviceID = "other";
      k.JobKey = "rsync:/other/x";
      return api::FileJobKeys{k};
    };
    app_->hooks.CompressJob = [this](const base::ContextPtr&, const std::vector<std::string>& s, std::string_view a,
                                     std::string_view dp) -> base::Status {
      // For compression dst is the absolute path of the archive to be made, not of the folder it
      // goes into.
      archives_.push_back({s, std::string(a), std::string(dp), "", "compress"});
      return base::Ok();
    };
    app_->hooks.DecompressJob = [this](const base::ContextPtr&, std::string_view a, std::string_view d,
                                       std::string_view dp, std::string_view cs) -> base::Status {
      // The archive is the single source here, and dst is the folder to unpack into. The character
      // set takes the name field.
      archives_.push_back({{std::string(a)}, std::string(d), std::string(dp), std::string(cs), "uncompress"});
      return base::Ok();
    };
    ex_ = newDeviceExplorer("user1", roots_, true, *app_);
    ASSERT_NE(ex_, nullptr);
    // Tests of the bin need its coders whatever the explorer was built with, so they are supplied
    // when it has none. A test that wants immediate deletion clears them again.
    if (ex_->recycles_.empty()) ex_->recycles_ = NewRecycleUtils(roots_);
  }

  // The counterpart of V: the same relative text gives the place on disk here and the device path
  // there. Abs("") is the folder that holds all the roots.
  std::string Abs(std::string_view rel) const { return tmp_ / std::string(rel); }
  // Missing parent folders are made first, so a test can name a deep file without preparing its
  // tree.
  void File(std::string_view rel, std::string_view data = "x") {
    stdfs::create_directories(stdfs::path(Abs(rel)).parent_path());
    WriteFile(Abs(rel), data);
  }
  // Uses lstat, so a link counts as existing even when its target is gone, and a deleted link
  // counts as gone while its target remains.
  bool Exists(std::string_view rel) const {
    struct stat st;
    return ::lstat(Abs(rel).c_str(), &st) == 0;
  }
  // Sorted because directory iteration has no fixed order. Hidden names are included, so an exact
  // comparison also catches a left-over temporary file or a bin folder nobody expected.
  std::vector<std::string> Entries(std::string_view rel) const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(Abs(rel))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the names as the explorer lists them, with the root but without the device, for example
  // "/home/a.txt". The order is that of the listing. A listing that fails is recorded as a test
  // failure and yields an empty vector, so a check for an empty bin cannot pass unnoticed that
  // way.
  std::vector<std::string> BinNames(std::string_view root) {
    auto l = ex_->ListRecycles(ctx_, V(root));
    EXPECT_TRUE(l) << l.error().Text();
    std::vector<std::string> out;
    if (l) {
      for (const auto& e : *l) out.push_back(e.Name);
    }
    return out;
  }

  base::ContextPtr ctx_ = base::Background();
  // Members are destroyed from the last to the first, so the order of these declarations matters:
  // the explorer goes before the application it was built over, and the temporary folder outlives
  // both.
  TempDir tmp_;
  api::RootMap roots_;
  std::unique_ptr<td::TestDevice> app_;
  std::shared_ptr<DeviceExplorer> ex_;
  std::vector<Call> moves_, copies_, rsyncs_, archives_;
};

// Only whole elements are judged, which is why "..a" and "a.." pass while "a/.." does not. A
// trailing slash, a doubled one and a leading one each leave an empty element, so "a/", "a//b" and
// "/etc/passwd" fail by the same rule.
TEST(NewName, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"a.txt", true},
                                         {"a/b/c.txt", true},
                                         {"..a", true},
                                         {"a..", true},
                                         {"", false},
                                         {"/etc/passwd", false},
                                         {"..", false},
                                         {".", false},
                                         {"a/../../b", false},
                                         {"a/./b", false},
                                         {"a//b", false},
                                         {"a/", false},
                                         {"a/..", false}}) {
    EXPECT_EQ(IsSafeNewName(c.name), c.ok) << c.name;
  }
}

TEST_F(ChangesFixture, UnsafeNamesAreForbiddenAndWriteNothing) {
  File("home/a.txt", "A");
  for (std::string bad : {"../a2.txt", "/tmp/x", "x/../../y", "./x", "x//y"}) {
    base::StringReader r("data");
    // Forced, so the explorer may make missing folders. If a name such as "x/../../y" got past the
    // check, a folder "x" could appear in home and fail the comparison of entries at the end.
    auto u = ex_->UploadFile(ctx_, V("home"), bad, true, r);
    ASSERT_FALSE(u) << bad;
    EXPECT_TRUE(u.error().Is(api::ErrForbidden())) << bad;
    // The name has to be refused in both forms, before the work is done directly and before it is
    // handed to the application's job.
    for (bool direct : {true, false}) {
      auto m = ex_->Move(ctx_, {V("home/a.txt")}, V("home"), bad, direct);
      ASSERT_FALSE(m) << bad;
      EXPECT_TRUE(m.error().Is(api::ErrForbidden())) << bad;
      auto c = ex_->Copy(ctx_, {V("home/a.txt")}, V("home"), bad, direct);
      ASSERT_FALSE(c) << bad;
      EXPECT_TRUE(c.error().Is(api::ErrForbidden())) << bad;
    }
    EXPECT_TRUE(ex_->Compress(ctx_, {V("home/a.txt")}, V("home"), bad).error().Is(api::ErrForbidden())) << bad;
  }
  EXPECT_EQ(Entries("home"), std::vector<std::string>{"a.txt"});
  // Looks one level above the roots, which is where "../a2.txt" would have landed from home.
  EXPECT_EQ(Entries(""), (std::vector<std::string>{"cache", "desktop", "dl", "home"}));
  EXPECT_TRUE(moves_.empty() && copies_.empty() && archives_.empty());
}

TEST_F(ChangesFixture, DirectMoveRenames) {
  File("home/a.txt", "A");
  File("home/b.txt", "B");
  File("home/c.txt", "C");
  File("home/d.txt", "D");
  stdfs::create_directories(Abs("desktop/in"));
  // One source takes the new name.
  auto m = ex_->Move(ctx_, {V("home/a.txt")}, V("desktop/in"), "renamed.txt", true);
  ASSERT_TRUE(m) << m.error().Text();
  // Direct work is finished when the call returns, so there is no job key to answer with.
  EXPECT_TRUE(m->empty());
  EXPECT_EQ(ReadFile(Abs("desktop/in/renamed.txt")), "A");
  // Several sources keep their base names; every source is tried.
  m = ex_->Move(ctx_, {V("home/b.txt"), V("home/missing"), V("home/c.txt")}, V("desktop/in"), "new", true);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrNotExist())) << m.error().Text();
  // c.txt stands after the missing source in the list and has still moved, and neither file took
  // the name "new".
  EXPECT_EQ(Entries("desktop/in"), (std::vector<std::string>{"b.txt", "c.txt", "renamed.txt"}));
  // Not direct: the application's move with absolute paths.
  m = ex_->Move(ctx_, {V("home/d.txt")}, V("desktop//in/"), "", false);
  ASSERT_TRUE(m);
  ASSERT_EQ(moves_.size(), 1u);
  EXPECT_EQ(moves_[0].sources, std::vector<std::string>{Abs("home/d.txt")});
  EXPECT_EQ(moves_[0].dst, Abs("desktop/in"));
  EXPECT_EQ(moves_[0].dstPath, V("desktop/in"));
  // A resolution refusal moves nothing.
  EXPECT_TRUE(ex_->Move(ctx_, {V("home")}, V("desktop"), "", true).error().Is(api::ErrNotSupported()));
}

TEST_F(ChangesFixture, OtherDeviceGoesToTheTransferEntry) {
  // home/a.txt is not created in this test, yet the move is handed over. Resolving a source for
  // another device settles its root and does not ask whether the file exists.
  auto m = ex_->Move(ctx_, {V("home/a.txt")}, "/other/home", "n", false);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].JobKey, "rsync:/other/x");
  // A copy does not look at the sources here: a root this device lacks is
  // no refusal.
  auto c = ex_->Copy(ctx_, {V("nope/a.txt")}, "/other/home", "", true);
  // The copy was asked for as direct, but a destination on another device goes to the transfer all
  // the same.
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ(rsyncs_.size(), 2u);
  EXPECT_EQ(rsyncs_[0].extra, "move");
  EXPECT_EQ(rsyncs_[0].dstPath, "user1");
  EXPECT_EQ(rsyncs_[1].extra, "copy");
  // The transfer receives device paths as the caller wrote them, unlike the local jobs, which
  // receive absolute ones.
  EXPECT_EQ(rsyncs_[1].sources, std::vector<std::string>{V("nope/a.txt")});
  // A move resolves its sources first.
  EXPECT_TRUE(ex_->Move(ctx_, {V("nope/a.txt")}, "/other/home", "", false).error().Is(base::ErrNotExist()));
}

TEST_F(ChangesFixture, DirectCopy) {
  File("home/a.txt", "A");
  File("home/dir/f", "F");
  // The folder "ab" goes with the copy of "dir" further down, which must not be mistaken for a
  // copy of a folder into itself.
  stdfs::create_directories(Abs("home/ab"));
  auto c = ex_->Copy(ctx_, {V("home/a.txt")}, V("desktop"), "b.txt", true);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(ReadFile(Abs("desktop/b.txt")), "A");
  EXPECT_EQ(ReadFile(Abs("home/a.txt")), "A");
  // With two sources the given name has no effect: the folder and the file arrive as "dir" and
  // "a.txt".
  c = ex_->Copy(ctx_, {V("home/dir"), V("home/a.txt")}, V("desktop"), "ignored", true);
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadFile(Abs("desktop/dir/f")), "F");
  EXPECT_EQ(ReadFile(Abs("desktop/a.txt")), "A");
  // 'dir' into 'ab' is no copy into itself: the test is on whole elements.
  ASSERT_TRUE(ex_->Copy(ctx_, {V("home/dir")}, V("home/ab"), "", true));
  EXPECT_EQ(ReadFile(Abs("home/ab/dir/f")), "F");
  // Not direct: the application's copy.
  ASSERT_TRUE(ex_->Copy(ctx_, {V("home/a.txt")}, V("dl"), "z", false));
  ASSERT_EQ(copies_.size(), 1u);
  EXPECT_EQ(copies_[0].sources, std::vector<std::string>{Abs("home/a.txt")});
  EXPECT_EQ(copies_[0].dst, Abs("dl"));
  EXPECT_EQ(copies_[0].dstPath, V("dl"));
  EXPECT_EQ(copies_[0].name, "z");
}

TEST_F(ChangesFixture, CopyOntoItselfOrIntoItselfIsRefused) {
  File("home/a.txt", "AAAA");
  File("home/dir/f", "F");
  // Gives one file two names. Comparing the paths alone would not show that copying a.txt to
  // hard.txt writes a file onto itself.
  ASSERT_EQ(::link(Abs("home/a.txt").c_str(), Abs("home/hard.txt").c_str()), 0);
  stdfs::create_directory_symlink(Abs("home/dir"), Abs("desktop/todir"));
  struct Case {
    std::string source, dest, name, err;
  };
  for (const Case& c : std::vector<Case>{
           {V("home/a.txt"), V("home"), "", "cannot copy the file to itself"},
           {V("home/a.txt"), V("home/"), "a.txt", "cannot copy the file to itself"},
           // The same file through a hard link.
           {V("home/a.txt"), V("home"), "hard.txt", "cannot copy the file to itself"},
           // The same file through a link to its folder.
           {V("home/dir/f"), V("desktop/todir"), "", "cannot copy the file to itself"},
           {V("home/dir"), V("home/dir"), "", "cannot copy parent dir to sub dir"},
           {V("home/dir"), V("home/dir"), "sub", "cannot copy parent dir to sub dir"},
           // Into itself through a link: only the real paths show it.
           {V("home/dir"), V("desktop/todir"), "", "cannot copy parent dir to sub dir"},
       }) {
    // Run for both forms because the refusal must come before the job is handed over as well;
    // copies_ stays empty at the end.
    for (bool direct : {true, false}) {
      auto r = ex_->Copy(ctx_, {c.source}, c.dest, c.name, direct);
      ASSERT_FALSE(r) << c.source << " -> " << c.dest << "/" << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.source << " -> " << c.dest << "/" << c.name;
    }
  }
  // Opening the destination for writing with truncation would empty the source when both are one
  // file, so the full content is what proves that the refusal came in time.
  EXPECT_EQ(ReadFile(Abs("home/a.txt")), "AAAA");
  EXPECT_EQ(Entries("home/dir"), std::vector<std::string>{"f"});
  EXPECT_TRUE(copies_.empty());
}

TEST_F(ChangesFixture, MoveAcrossFileSystems) {
  // Mounting needs root, so for other users the test is skipped and not failed. The mount makes dl
  // a separate file system, across which a rename fails and the move has to copy and then remove
  // the source.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  if (::mount("tmpfs", Abs("dl").c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, including a failed assertion, and before the fixture
  // removes the temporary folder. MNT_DETACH lets go of the mount even while something in it is
  // still open.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{Abs("dl")};
  File("home/a.txt", "A");
  File("home/tree/x/y", "Y");
  auto m = ex_->Move(ctx_, {V("home/a.txt"), V("home/tree")}, V("dl"), "", true);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(ReadFile(Abs("dl/a.txt")), "A");
  EXPECT_EQ(ReadFile(Abs("dl/tree/x/y")), "Y");
  // After a move between file systems the sources must be gone as well, for the file and for the
  // whole tree; a copy alone would pass the two checks above.
  EXPECT_FALSE(Exists("home/a.txt"));
  EXPECT_FALSE(Exists("home/tree"));
  // Into the bin of a root on another file system: the bin lies in that
  // root, so the move is a rename there.
  File("dl/gone.txt", "G");
  // The move hook is a bare rename, so this deletion could not succeed if the bin lay on home's
  // file system.
  ASSERT_TRUE(ex_->Delete(ctx_, {V("dl/gone.txt")}, false));
  EXPECT_EQ(BinNames("dl"), std::vector<std::string>{"/dl/gone.txt"});
}

// The explorer's upload, copies and moves sync each file before its rename
// and its folder after it, ahead of any source removal (moves cross into a
// tmpfs mounted in a root, as root).
TEST_F(ChangesFixture, SyncOrder) {
  // Without root, or when the mount fails, the test still runs its uploads and copies; only the
  // moves between volumes are left out.
  const bool mounted = ::geteuid() == 0 && ::mount("tmpfs", Abs("dl").c_str(), "tmpfs", 0, "size=4m") == 0;
  struct Unmount {
    bool on;
    std::string p;
    ~Unmount() {
      if (on) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount{mounted, Abs("dl")};
  File("home/a.txt", "A");
  File("home/tree/x/y", "Y");
  File("home/old.txt", "old");
  // Created after the test's own files are written, so the steps examined below belong to the
  // calls that follow.
  tests::durable::Recorder rec;
  base::StringReader up("U");
  ASSERT_TRUE(ex_->UploadFile(ctx_, V("home"), "old.txt", false, up));
  auto c1 = ex_->Copy(ctx_, {V("home/a.txt")}, V("desktop"), "", true);
  ASSERT_TRUE(c1) << c1.error().Text();
  auto c2 = ex_->Copy(ctx_, {V("home/tree")}, V("desktop"), "", true);
  ASSERT_TRUE(c2) << c2.error().Text();
  if (mounted) {
    auto m = ex_->Move(ctx_, {V("home/a.txt"), V("home/tree")}, V("dl"), "", true);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(ReadFile(Abs("dl/tree/x/y")), "Y");
    // Two sources were moved to another file system, and each must be removed there after its
    // copy, hence at least two such steps.
    EXPECT_GE(rec.Count(fs::DurableStep::kRemoveSource), 2u);
  } else {
    std::cout << "moves across volumes skipped: needs root to mount a tmpfs\n";
  }
  EXPECT_EQ(ReadFile(Abs("home/old.txt")), "U");
  EXPECT_EQ(ReadFile(Abs("desktop/tree/x/y")), "Y");
  EXPECT_EQ(rec.Faults(), std::vector<std::string>{});
  // Three files are written even when the moves are skipped: the upload, the copy of a.txt and the
  // copy of tree/x/y.
  EXPECT_GE(rec.Count(fs::DurableStep::kSyncFile), 3u);
}

// The explorer's upload, copy, move and restore from the bin, each killed
// at random moments: every destination name holds its old or its whole new
// content, and a source (a bin item too) is gone only when its copy is
// whole. Moves and the restore cross into a tmpfs mounted in a root.
TEST_F(ChangesFixture, KillTable) {
  // dl for moves across volumes; home/vol for restores from home's bin.
  stdfs::create_directories(Abs("home/vol"));
  struct Unmount {
    bool on;
    std::string p;
    ~Unmount() {
      if (on) ::umount2(p.c_str(), MNT_DETACH);
    }
  };
  // Without root the mount is not tried at all, and the answer is false as it is for a mount that
  // fails. Cases that need another volume are then skipped by name.
  auto mount = [&](const std::string& at) { return ::geteuid() == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m") == 0; };
  // vol is mounted only if dl was, and it depends on dl being initialised first, in the order
  // written. Each is unmounted at the end only when its own mount succeeded.
  const Unmount dl{mount(Abs("dl")), Abs("dl")}, vol{dl.on && mount(Abs("home/vol")), Abs("home/vol")};
  const bool mounted = dl.on && vol.on;
  // The bin of a root whose item came from another file system: the test's
  // move hook copies across instead of failing.
  app_->hooks.LocalMove = [](const base::ContextPtr&, const std::vector<std::string>& s, std::string_view d,
                             std::string_view, std::string_view n) -> base::Result<api::FileJobKeys> {
    // Copies and then removes, so a deletion during the set-up can reach the bin from the other
    // volume. It runs before the kills begin, and so needs none of the care that the calls under
    // test take.
    std::error_code ec;
    stdfs::copy(s[0], std::string(d) + "/" + std::string(n), stdfs::copy_options::recursive, ec);
    if (ec) return base::Fail(ec.message());
    stdfs::remove_all(s[0], ec);
    return api::FileJobKeys{};
  };
  // The two contents differ both in length and in each byte, so a file cut short at some point
  // matches neither: 1 MiB of 'n' is not the new 3 MiB, nor the old 64 KiB of 'o'. The larger one
  // also gives a kill more time to fall into the middle of the writing.
  const std::string oldData(64 * 1024, 'o'), newData(3 * 1024 * 1024, 'n');
  constexpr int kTreeFiles = 6;
  enum class Op { kUpload, kCopy, kMove, kRestore };
  struct Case {
    const char* name;
    Op op;
    // tree chooses a folder of six files over a single file; overwrite puts old content at the
    // destination first; otherVolume marks the cases that are skipped without the mounts.
    bool tree, overwrite, otherVolume;
  };
  const Case cases[] = {
      {"upload over a file", Op::kUpload, false, true, false},
      {"copy file over a file", Op::kCopy, false, true, false},
      {"copy tree to a new name", Op::kCopy, true, false, false},
      {"move file over a file", Op::kMove, false, true, false},
      {"move file across volumes over a file", Op::kMove, false, true, true},
      {"move tree across volumes to a new name", Op::kMove, true, false, true},
      {"restore a file across volumes", Op::kRestore, false, false, true},
      {"restore a tree across volumes", Op::kRestore, true, false, true},
  };
  std::mt19937_64 rng(std::random_device{}());
  // Shares the kills out over the eight cases. The added one makes up for the rounding down and
  // leaves at least one round for each: 100 kills give 100 / 8 + 1 = 13 rounds.
  const int rounds = tests::durable::KillCount() / static_cast<int>(std::size(cases)) + 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherVolume && !mounted) {
      std::cout << "skipped " << c.name << ": needs root to mount a tmpfs in a root\n";
      continue;
    }
    // A restore brings the item back from home's bin to where it was: on
    // the volume mounted at home/vol.
    const std::string srcRel = c.op == Op::kRestore ? "home/vol/item" : "home/src";
    // For a restore, source and destination are the same path: the set-up deletes the item from
    // there and the restore must put it back.
    const std::string dstRel = c.op == Op::kRestore ? "home/vol/item" : c.otherVolume ? "dl/dst" : "home/dst";
    const std::string src = Abs(srcRel), dst = Abs(dstRel);
    std::string binItem;  // the restore's item, as the bin lists it
    auto write = [&](const std::string& at) {
      if (!c.tree) return WriteFile(at, newData);
      stdfs::create_directories(at);
      for (int i = 0; i < kTreeFiles; ++i) WriteFile(at + "/f" + std::to_string(i), newData);
    };
    // For a tree the number of entries is checked before the contents. Five complete files out of
    // six are not whole, and neither are six with a stray temporary file beside them.
    auto isWhole = [&](const std::string& at) {
      if (!c.tree) return stdfs::is_regular_file(at) && ReadFile(at) == newData;
      if (!stdfs::is_directory(at) || std::distance(stdfs::directory_iterator(at), {}) != kTreeFiles) return false;
      for (int i = 0; i < kTreeFiles; ++i) {
        if (ReadFile(at + "/f" + std::to_string(i)) != newData) return false;
      }
      return true;
    };
    // Finds the bin item's place on disk by asking the explorer, since the set-up makes a new one
    // for each round. RootPath starts with "/home", which is cut off and replaced by the root's
    // real folder. An empty answer means that no item could be listed.
    auto binPath = [&]() -> std::string {
      auto l = ex_->ListRecycles(ctx_, V("home"));
      if (!l || l->empty()) return "";
      return Abs("home") + (*l)[0].RootPath.substr(std::string("/home").size());
    };
    auto setUp = [&] {
      std::error_code ec;
      // A killed round may have stopped anywhere, so each round starts by removing the source, the
      // destination and the whole bin. Errors are ignored here, as some of these need not exist.
      for (const std::string& p : {src, dst, Abs("home/.quillora_recycle")}) stdfs::remove_all(p, ec);
      for (const char* d : {"home", "home/vol", "dl"}) {
        for (const auto& e : stdfs::directory_iterator(Abs(d))) {
          // A killed process cannot tidy up after itself, so temporary files ending in ".syn" may
          // remain beside the destinations. They are cleared from each folder a case writes into.
          if (e.path().filename().string().ends_with(".syn")) stdfs::remove_all(e.path(), ec);
        }
      }
      // An upload takes its data from a stream, so only the old destination file is prepared.
      if (c.op == Op::kUpload) {
        WriteFile(dst, oldData);
        return;
      }
      write(src);
      if (c.overwrite) WriteFile(dst, oldData);
      if (c.op == Op::kRestore) {
        ASSERT_TRUE(ex_->Delete(ctx_, {V(srcRel)}, false));
        auto l = ex_->ListRecycles(ctx_, V("home"));
        // Exactly one item is expected because the bin was removed a few steps earlier; taking the
        // first entry would otherwise be a guess.
        ASSERT_TRUE(l && l->size() == 1u);
        binItem = V("") + (*l)[0].RootPath.substr(1);
      }
    };
    tests::durable::KillCase k;
    k.setUp = setUp;
    // Makes the one call under test and reports whether it said it succeeded. The reader is built
    // inside, because an upload uses its stream up and each run needs a fresh one.
    k.run = [&] {
      switch (c.op) {
        case Op::kUpload: {
          base::StringReader r(newData);
          return ex_->UploadFile(ctx_, V("home"), "dst", true, r).has_value();
        }
        case Op::kCopy: return ex_->Copy(ctx_, {V(srcRel)}, V("home"), "dst", true).has_value();
        case Op::kMove: return ex_->Move(ctx_, {V(srcRel)}, V(c.otherVolume ? "dl" : "home"), "dst", true).has_value();
        case Op::kRestore: return ex_->RestoreRecycle(ctx_, {binItem}).has_value();
      }
      return false;
    };
    // Accepts nothing but the new content, whereas the check below also allows the old state.
    k.whole = [&] { EXPECT_TRUE(isWhole(dst)); };
    k.check = [&] {
      const bool now = isWhole(dst);
      // The state from before the call: the old file to its last byte where one was prepared, and
      // otherwise no entry of that name at all. symlink_status is used so that a dangling link
      // would also count as an entry.
      const bool before = c.overwrite ? stdfs::is_regular_file(dst) && ReadFile(dst) == oldData
                                      : !stdfs::exists(stdfs::symlink_status(dst));
      EXPECT_TRUE(now || before) << "the destination holds neither its old nor its whole new content";
      if (c.op == Op::kMove || c.op == Op::kRestore) {
        const std::string from = c.op == Op::kRestore ? binPath() : src;
        // A restore whose item the bin no longer lists counts as gone, just like a source path
        // that is missing on disk.
        const bool gone = from.empty() || !stdfs::exists(stdfs::symlink_status(from));
        if (gone) {
          EXPECT_TRUE(now) << "the source went before its copy was whole";
        }
        // A source may be half removed only once the destination is whole, which is normal for a
        // tree that has been copied and is being deleted. While the destination still shows the
        // old state, a source that is present must be complete, since it is the sole copy of the
        // data.
        if (!gone && before) {
          EXPECT_TRUE(isWhole(from)) << "the source lost content while the destination kept the old";
        }
      }
    };
    tests::durable::KillAtRandomPoints(k, rounds, rng);
  }
}

TEST_F(ChangesFixture, DeleteIntoTheBinAndForce) {
  File("home/a.txt", "A");
  File("home/b.txt", "B");
  File("home/docs/c.txt", "C");
  ASSERT_TRUE(ex_->Delete(ctx_, {V("home/a.txt"), V("home/docs")}, false));
  EXPECT_FALSE(Exists("home/a.txt"));
  EXPECT_FALSE(Exists("home/docs"));
  auto names = BinNames("home");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"/home/a.txt", "/home/docs"}));
  // Each deleted path is handed over as a move of its own, so two paths make two calls, and each
  // item keeps its name in the bin.
  ASSERT_EQ(moves_.size(), 2u);
  EXPECT_EQ(moves_[0].dstPath, V("home"));
  EXPECT_EQ(moves_[0].name, "a.txt");
  // Force removes at once; a missing path is no error.
  ASSERT_TRUE(ex_->Delete(ctx_, {V("home/b.txt"), V("home/never")}, true));
  EXPECT_FALSE(Exists("home/b.txt"));
  // Still the two items from before: the forced deletion of b.txt added nothing to the bin.
  EXPECT_EQ(BinNames("home").size(), 2u);
  // A second path that does not resolve: nothing is removed.
  File("home/keep.txt");
  // The good path comes first on purpose. All the paths are resolved before the first is touched,
  // so the later one that fails keeps keep.txt in place.
  auto r = ex_->Delete(ctx_, {V("home/keep.txt"), V("nope/x")}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrNotExist()));
  // Force changes nothing about this: a path of another device refuses the whole list before
  // keep.txt is removed.
  EXPECT_TRUE(ex_->Delete(ctx_, {V("home/keep.txt"), "/other/home/x"}, true).error().Is(api::ErrDeviceNotMatched()));
  EXPECT_TRUE(Exists("home/keep.txt"));
  // Without bin coders a delete is at once.
  ex_->recycles_.clear();
  ASSERT_TRUE(ex_->Delete(ctx_, {V("home/keep.txt")}, false));
  EXPECT_FALSE(Exists("home/keep.txt"));
}

// A bin that is a link leading out of its root takes nothing: the delete
// is refused and no folder is made where the link leads.
TEST_F(ChangesFixture, DeleteIntoABinThatLeadsOutIsRefused) {
  TempDir outside;
  stdfs::create_directory_symlink(outside.path(), Abs("home/" + RecycleDirName()));
  File("home/a.txt", "A");
  auto r = ex_->Delete(ctx_, {V("home/a.txt")}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(api::ErrForbidden())) << r.error().Text();
  EXPECT_EQ(ReadFile(Abs("home/a.txt")), "A");
  // Checks that no level of the bin was made at the far end of the link. The empty moves_ below
  // shows that the refusal came before the move was handed over.
  EXPECT_TRUE(stdfs::is_empty(outside.path()));
  EXPECT_TRUE(moves_.empty());
}

TEST_F(ChangesFixture, DeleteInsideTheBin) {
  File("home/x/y.txt");
  File("home/z.txt");
  ASSERT_TRUE(ex_->Delete(ctx_, {V("home/x/y.txt"), V("home/z.txt")}, false));
  auto l = ex_->ListRecycles(ctx_, V("home"));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  // Without force an item of the bin goes at once, with its emptied levels.
  std::string first = V("") + (*l)[0].RootPath.substr(1);
  ASSERT_TRUE(ex_->Delete(ctx_, {first}, false));
  EXPECT_EQ(BinNames("home").size(), 1u);
  // Still the two moves from the first deletion. An item that is already in the bin is removed
  // directly and does not go through the move job again.
  EXPECT_EQ(moves_.size(), 2u);
  // With force the emptied levels stay until the bin is cleared.
  std::string second = V("") + (*l)[1].RootPath.substr(1);
  // Takes the device part off the front again, which leaves a path relative to the temporary
  // folder, and steps up to the folder that held the item.
  std::string container = stdfs::path(Abs(second.substr(V("").size()))).parent_path();
  ASSERT_TRUE(ex_->DeleteRecycle(ctx_, {second}));
  EXPECT_TRUE(BinNames("home").empty());
  EXPECT_TRUE(stdfs::exists(container));
  // The bin directory itself cannot be moved into itself; forced it goes.
  EXPECT_FALSE(ex_->Delete(ctx_, {V("home/.quillora_recycle")}, false));
  EXPECT_TRUE(Exists("home/.quillora_recycle"));
  ASSERT_TRUE(ex_->Delete(ctx_, {V("home/.quillora_recycle")}, true));
  EXPECT_FALSE(Exists("home/.quillora_recycle"));
}

TEST_F(ChangesFixture, DeleteRecordsReachingIntoTheBinAndGoesOn) {
  File("home/.quillora_recycle/6ed/1bc8/80000-5/x.txt");
  File("home/a.txt");
  // The doubled slash before the bin's name is what this case is about: the path ends in an error,
  // where the cleaned paths of the previous test were removed. Unlike a path that does not
  // resolve, this error does not stop the list, and a.txt after it still goes into the bin.
  auto r = ex_->Delete(ctx_, {V("home//.quillora_recycle/6ed/1bc8/80000-5/x.txt"), V("home/a.txt")}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "remove recycle directly");
  EXPECT_TRUE(Exists("home/.quillora_recycle/6ed/1bc8/80000-5/x.txt"));
  EXPECT_FALSE(Exists("home/a.txt"));
}

// A path that names the bin only before it is cleaned is an ordinary item:
// it goes into the bin, and the climb that removes emptied bin levels never
// starts outside the bin (it took the emptied root folder with it).
TEST_F(ChangesFixture, DeleteThroughTheBinsNameOutOfItIsAnOrdinaryItem) {
  File("home/victim.txt", "V");
  // Cleaned, this path is home/victim.txt, and the bin folder it mentions does not even exist yet.
  ASSERT_TRUE(ex_->Delete(ctx_, {V("home/.quillora_recycle/../victim.txt")}, false));
  EXPECT_FALSE(Exists("home/victim.txt"));
  ASSERT_TRUE(Exists("home"));
  EXPECT_EQ(BinNames("home"), std::vector<std::string>{"/home/victim.txt"});
}

// The system cuts a path at its first NUL: "x/..<NUL>" would name the folder
// above x, and "..<NUL>" the folder above the root. Such paths are refused
// before anything is touched.
TEST_F(ChangesFixture, PathsHoldingNulAreRefused) {
  File("home/keep.txt", "K");
  File("home/sub/in.txt", "I");
  // Built by count, because a string made from a literal would end at the NUL and the paths would
  // lose the very character under test.
  const std::string nul(1, '\0');
  for (const std::string& p : {V("home/sub/..") + nul, V("home/..") + nul, V("home/sub") + nul + "/x"}) {
    // The message shows the length of the path, since its text holds a NUL and would print badly.
    EXPECT_FALSE(ex_->Delete(ctx_, {p}, true)) << p.size();
    // Mode 0 applied to the whole tree is chosen because a hit would be plain to see: home would
    // lose its permission bits, which the last check looks for.
    EXPECT_FALSE(ex_->Chmod(ctx_, {p}, 0, true)) << p.size();
    EXPECT_FALSE(ex_->Move(ctx_, {V("home/keep.txt")}, p, "", true)) << p.size();
  }
  EXPECT_EQ(ReadFile(Abs("home/keep.txt")), "K");
  EXPECT_EQ(ReadFile(Abs("home/sub/in.txt")), "I");
  struct stat st;
  ASSERT_EQ(::stat(Abs("home").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0u);
}

TEST_F(ChangesFixture, DeleteOfALinkRemovesTheLinkOnly) {
  File("desktop/target.txt", "T");
  stdfs::create_symlink(Abs("desktop/target.txt"), Abs("home/l"));
  ASSERT_TRUE(ex_->Delete(ctx_, {V("home/l")}, false));
  EXPECT_FALSE(Exists("home/l"));
  EXPECT_EQ(ReadFile(Abs("desktop/target.txt")), "T");
  // Even without force a link is not kept in the bin: it is removed at once and leaves no entry.
  EXPECT_TRUE(BinNames("home").empty());
}

TEST_F(ChangesFixture, DeleteWithAClockOutsideTheBinKeyRemovesNothing) {
  File("home/a.txt");
  File("home/b.txt");
  // One time far in the future and one far in the past, so that both ends of the range a bin key
  // can hold are tried.
  for (int64_t t : {int64_t{7000000000}, int64_t{-4300000000}}) {
    base::ManualClock clock{base::TimePoint(std::chrono::seconds(t))};
    ex_->changes_->clock = &clock;
    auto r = ex_->Delete(ctx_, {V("home/a.txt"), V("home/b.txt")}, false);
    // The real clock goes back before the assertions. A failed ASSERT leaves the test at once, and
    // the explorer would be left pointing at a clock that no longer exists.
    ex_->changes_->clock = &base::RealClock();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "recycle time out of range");
    EXPECT_TRUE(Exists("home/a.txt"));
    EXPECT_TRUE(Exists("home/b.txt"));
  }
  // The time is judged before anything is prepared, so not even the bin's folder has been made.
  EXPECT_FALSE(Exists("home/.quillora_recycle"));
}

TEST_F(ChangesFixture, RestoreThroughTheExplorer) {
  File("home/docs/a.txt", "A");
  ASSERT_TRUE(ex_->Delete(ctx_, {V("home/docs/a.txt")}, false));
  // Takes the item's old place again, so the first restore finds a file there and must fail
  // without touching it.
  File("home/docs/a.txt", "newer");
  // V("") names no root, so the listing covers the bins of all the roots the caller may reach.
  // Only home's holds an item here.
  auto l = ex_->ListRecycles(ctx_, V(""));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  std::string item = V("") + (*l)[0].RootPath.substr(1);
  auto r = ex_->RestoreRecycle(ctx_, {item});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrExist()));
  EXPECT_EQ(ReadFile(Abs("home/docs/a.txt")), "newer");
  // Removes the folder as well as the file, so the second restore has to make home/docs again
  // before the item can return. The failed attempt must have left the item in the bin for this to
  // work.
  stdfs::remove_all(Abs("home/docs"));
  ASSERT_TRUE(ex_->RestoreRecycle(ctx_, {item}));
  EXPECT_EQ(ReadFile(Abs("home/docs/a.txt")), "A");
  File("home/b");
  ASSERT_TRUE(ex_->Delete(ctx_, {V("home/b")}, false));
  ASSERT_TRUE(ex_->ClearRecycle(ctx_, V("")));
  EXPECT_TRUE(BinNames("home").empty());
}

TEST_F(ChangesFixture, ClientRoleReachesOnlyDlFromAfar) {
  // Builds a new explorer in the client role, where the origin of a call decides which roots it
  // reaches. The files are made afterwards in the same folders as before.
  Build(api::DeviceType::DeviceTypeUser);
  File("home/a.txt");
  File("dl/b.txt");
  File("dl/c.txt");
  auto far = base::WithOrigin(ctx_, {base::OriginKind::kPeer, "203.0.113.5:4000", {}});
  // A root the caller may not reach answers as though it did not exist, and not with a refusal.
  EXPECT_TRUE(ex_->Delete(far, {V("home/a.txt")}, false).error().Is(base::ErrNotExist()));
  ASSERT_TRUE(ex_->Delete(far, {V("dl/b.txt")}, false));
  auto near = base::WithOrigin(ctx_, {base::OriginKind::kLocal, "127.0.0.1:4000", {}});
  ASSERT_TRUE(ex_->Delete(near, {V("home/a.txt")}, false));
  auto l = ex_->ListRecycles(far, V(""));
  ASSERT_TRUE(l);
  // home's bin holds an item too by now, from the local deletion just above. A caller from afar
  // must see the dl item alone.
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Name, "/dl/b.txt");
  EXPECT_TRUE(ex_->ListRecycles(far, V("home")).error().Is(base::ErrNotExist()));
  EXPECT_TRUE(ex_->ClearRecycle(far, V("home")).error().Is(base::ErrNotExist()));
  base::StringReader data("x");
  EXPECT_TRUE(ex_->UploadFile(far, V("home"), "u.txt", false, data).error().Is(base::ErrNotExist()));
  EXPECT_TRUE(ex_->Mkdir(far, V("home/d"), 0).error().Is(base::ErrNotExist()));
  // Sources handed to another device obey the rule too.
  EXPECT_TRUE(ex_->Copy(far, {V("home/a.txt")}, "/other/x", "", false).error().Is(base::ErrNotExist()));
  EXPECT_TRUE(ex_->Move(far, {V("home/a.txt")}, "/other/x", "", false).error().Is(base::ErrNotExist()));
  EXPECT_TRUE(rsyncs_.empty());
  // The second source belongs to a third device, so the rule about this device's roots does not
  // apply to it. With the dl source allowed, the list is handed over as a single transfer.
  ASSERT_TRUE(ex_->Copy(far, {V("dl/c.txt"), "/third/home/y"}, "/other/x", "", false));
  EXPECT_EQ(rsyncs_.size(), 1u);
  EXPECT_FALSE(Exists("home/u.txt"));
  EXPECT_FALSE(Exists("home/d"));
}

TEST_F(ChangesFixture, RenamesUploadsAndRestoresArePosted) {
  // The consumer is called from another thread, so the list it fills is read and written under
  // this lock.
  std::mutex mu;
  std::vector<std::string> posted;
  file_event::SetEventPathConsumer([&](const std::string& p) {
    std::lock_guard g(mu);
    posted.push_back(p);
  });
  File("home/m.txt");
  File("home/r.txt");
  ASSERT_TRUE(ex_->Move(ctx_, {V("home/m.txt")}, V("desktop"), "", true));
  base::StringReader data("u");
  ASSERT_TRUE(ex_->UploadFile(ctx_, V("home"), "u.txt", false, data));
  ASSERT_TRUE(ex_->Delete(ctx_, {V("home/r.txt")}, false));
  auto l = ex_->ListRecycles(ctx_, V("home"));
  ASSERT_TRUE(l && l->size() == 1u);
  ASSERT_TRUE(ex_->RestoreRecycle(ctx_, {V("") + (*l)[0].RootPath.substr(1)}));
  // Each change is expected under the place where the file ends up: the move's destination, the
  // finished upload and the restored item's original path, none of them under a temporary or bin
  // name.
  const std::vector<std::string> want{Abs("desktop/m.txt"), Abs("home/u.txt"), Abs("home/r.txt")};
  auto seen = [&] {
    std::lock_guard g(mu);
    // Asks only whether each wanted path has come at least once. Further paths, repeats and a
    // different order are all accepted.
    return std::all_of(want.begin(), want.end(),
                       [&](const std::string& w) { return std::count(posted.begin(), posted.end(), w) > 0; });
  };
  // The drain task hands the paths over; wait for it a bounded time.
  for (int i = 0; i < 1000 && !seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The consumer refers to local variables of this test, so it is taken out before they go, and
  // before the check that may print them.
  file_event::SetEventPathConsumer(nullptr);
  EXPECT_TRUE(seen()) << "posted: " << ::testing::PrintToString(posted);
}

TEST_F(ChangesFixture, ChmodTable) {
  File("home/t/a");
  File("home/t/sub/b");
  File("desktop/outside");
  stdfs::create_symlink(Abs("desktop/outside"), Abs("home/t/link"));
  ::chmod(Abs("desktop/outside").c_str(), 0600);
  auto mode = [&](std::string_view rel) {
    struct stat st;
    ::stat(Abs(rel).c_str(), &st);
    // The mask keeps the set-user, set-group and sticky bits together with the permissions; 0777
    // would hide the two cases that carry them.
    return st.st_mode & 07777;
  };
  struct Case {
    // The word is not a plain Unix mode: the low nine bits match one, but the special bits sit
    // elsewhere. So (1u << 22) | 0755 must end up as 02755 and (1u << 20) | 0700 as 01700, while a
    // plain 0640 stays as it is.
    uint32_t word;
    mode_t want;
  };
  for (const Case& c : std::vector<Case>{{0640, 0640},
                                         {(1u << 22) | 0755, S_ISGID | 0755},
                                         {(1u << 20) | 0700, S_ISVTX | 0700},
                                         // The directory bit and others are ignored.
                                         {(1u << 31) | (1u << 27) | 0644, 0644}}) {
    ASSERT_TRUE(ex_->Chmod(ctx_, {V("home/t/a")}, c.word, false));
    EXPECT_EQ(mode("home/t/a"), c.want) << std::oct << c.word;
  }
  ASSERT_TRUE(ex_->Chmod(ctx_, {V("home/t")}, 0700, true));
  // The recursive form changes the folder it starts from, the folders below it and the files in
  // them.
  for (const char* p : {"home/t", "home/t/a", "home/t/sub", "home/t/sub/b"}) EXPECT_EQ(mode(p), 0700u) << p;
  // A link met in the walk has its target changed.
  EXPECT_EQ(mode("desktop/outside"), 0700u);
  // Every path is tried; the first error is answered.
  auto r = ex_->Chmod(ctx_, {V("home/missing"), V("home/t/a")}, 0604, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrNotExist()));
  // Proves that the path after the missing one was still changed, although the call as a whole
  // reports the error.
  EXPECT_EQ(mode("home/t/a"), 0604u);
}

TEST_F(ChangesFixture, Mkdir) {
  // The process's mask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(ex_->Mkdir(ctx_, V("home/d0"), 0));
  struct stat st;
  ASSERT_EQ(::stat(Abs("home/d0").c_str(), &st), 0);
  // Mode 0 stands for the default: all permissions less the process's mask. With a mask of 022 the
  // folder gets 0755.
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  ASSERT_TRUE(ex_->Mkdir(ctx_, V("home/d1"), 0700));
  ASSERT_EQ(::stat(Abs("home/d1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ex_->Mkdir(ctx_, V("home/d0"), 0).error().Is(base::ErrExist()));
  // Missing parents are not made: "home/no" does not exist, so the call fails.
  EXPECT_TRUE(ex_->Mkdir(ctx_, V("home/no/d"), 0).error().Is(base::ErrNotExist()));
  EXPECT_TRUE(ex_->Mkdir(ctx_, V(""), 0).error().Is(api::ErrNotSupported()));
}

TEST_F(ChangesFixture, CreateSymlinkTable) {
  File("home/docs/a.txt");
  File("home/plain");
  // Two links that exist before the calls: one into another root and one to the file system's
  // root. They give the table targets that look as if they stay inside home but lead out of it.
  stdfs::create_directory_symlink(Abs("desktop"), Abs("home/todesk"));
  stdfs::create_directory_symlink("/", Abs("home/out"));
  // The rows run in order and build on each other: home/l1 is made, asked for again with the same
  // target, and then pointed elsewhere. A target is judged from the link's own folder, so
  // "../plain" is fine in home/docs, while "../desktop/x" in home is refused although desktop is
  // one of the user's roots too. "docs/../../home/plain" climbs above home but comes back into it,
  // and is accepted.
  struct Case {
    std::string path, target;
    std::string err;  // empty: success
  };
  for (const Case& c : std::vector<Case>{
           {"home/l1", "docs/a.txt", ""},
           {"home/docs/l2", "../plain", ""},
           {"home/l3", Abs("home/docs"), ""},
           {"home/l4", "missing/later", ""},
           // Again with the same target: nothing to do.
           {"home/l1", "docs/a.txt", ""},
           // Another target replaces a link.
           {"home/l1", "plain", ""},
           {"home/plain", "docs/a.txt", base::ErrExist().Text()},
           {"home/l5", "../desktop/x", api::ErrForbidden().Text()},
           {"home/docs/l6", "../../etc/passwd", api::ErrForbidden().Text()},
           {"home/l7", "/etc/passwd", api::ErrForbidden().Text()},
           {"home/l8", Abs("desktop"), api::ErrForbidden().Text()},
           // Links already in the root are followed when judging.
           {"home/l9", "todesk/x", api::ErrForbidden().Text()},
           {"home/l10", "out/etc/passwd", api::ErrForbidden().Text()},
           {"home/l11", "docs/../../home/plain", ""},
       }) {
    auto r = ex_->CreateSymlink(ctx_, V(c.path), c.target);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.path << " -> " << c.target << ": " << r.error().Text();
      // The link keeps the target's text just as the caller gave it; judging it does not rewrite a
      // relative target into an absolute one.
      EXPECT_EQ(stdfs::read_symlink(Abs(c.path)).string(), c.target);
    } else {
      ASSERT_FALSE(r) << c.path << " -> " << c.target;
      // This error is compared by kind, because its text may carry more than the bare reason. The
      // refusals are compared by their exact text.
      if (c.err == base::ErrExist().Text()) {
        EXPECT_TRUE(r.error().Is(base::ErrExist())) << r.error().Text();
      } else {
        EXPECT_EQ(r.error().Text(), c.err) << c.path << " -> " << c.target;
        EXPECT_FALSE(Exists(c.path)) << c.path;
      }
    }
  }
  EXPECT_FALSE(stdfs::is_symlink(Abs("home/plain")));
}

// A stream that fails after its first bytes.
class FailingReader : public base::Reader {
 public:
  // The first call delivers a single byte and later calls fail, so the upload has already received
  // data when the stream breaks. The buffer must hold at least one byte.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (sent_) return base::Fail("connection reset");
    sent_ = true;
    buf[0] = 'p';
    return size_t{1};
  }

 private:
  bool sent_ = false;
};

TEST_F(ChangesFixture, UploadTable) {
  File("home/old.txt", "old");
  struct Case {
    std::string name;
    // force lets the upload make missing folders: a/b/c.txt succeeds with it, and x/y.txt fails
    // without it. Replacing a file that exists needs no force, as the old.txt row shows.
    bool force;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"new.txt", false, true},
                                         {"old.txt", false, true},
                                         {"a/b/c.txt", true, true},
                                         {"x/y.txt", false, false}}) {
    base::StringReader r("content of " + c.name);
    auto u = ex_->UploadFile(ctx_, V("home"), c.name, c.force, r);
    EXPECT_EQ(u.has_value(), c.ok) << c.name << ": " << (u ? "" : u.error().Text());
    if (c.ok) {
      EXPECT_EQ(ReadFile(Abs("home/" + c.name)), "content of " + c.name);
    }
  }
  // The failed upload without force must not leave the folder behind either.
  EXPECT_FALSE(Exists("home/x"));
  // A failed stream leaves no temporary file and the target as it was.
  FailingReader bad;
  ASSERT_FALSE(ex_->UploadFile(ctx_, V("home"), "old.txt", false, bad));
  EXPECT_EQ(ReadFile(Abs("home/old.txt")), "content of old.txt");
  // The exact list shows that the broken upload removed its temporary file, which would otherwise
  // stand beside old.txt.
  EXPECT_EQ(Entries("home"), (std::vector<std::string>{"a", "new.txt", "old.txt"}));
  EXPECT_EQ(Entries("home/a/b"), std::vector<std::string>{"c.txt"});
}

// A stream handed out in uneven pieces, ending with 0 or with ErrEOF.
class PiecesReader : public base::Reader {
 public:
  PiecesReader(std::string data, bool eofError) : data_(std::move(data)), eofError_(eofError) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Both ways of ending a stream are played, a count of zero and the end-of-file error. The
    // upload must take either as a normal end and not as a failure.
    if (pos_ == data_.size()) return eofError_ ? base::Result<size_t>(base::Fail(base::ErrEOF())) : size_t{0};
    // Piece sizes run through a cycle of seven: 1000, 5093, 9186 and so on up to 25558, then 1000
    // again. Each is cut to the caller's buffer and to what is left, so pieces rarely line up with
    // the upload's own writes.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{1000} + (calls_++ % 7) * 4093});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  bool eofError_;
  size_t pos_ = 0, calls_ = 0;
};

// The upload gathers pieces into larger writes: whatever the piece sizes,
// the file holds every byte in order, also empty and exactly one buffer.
TEST_F(ChangesFixture, UploadOfUnevenPiecesKeepsEveryByte) {
  // The sizes are 0, 1, 262144 and 614413 bytes. The last is two buffers of 262144 and a rest of
  // 90125, so both repeated full writes and a final short one occur.
  for (size_t size : {size_t{0}, size_t{1}, size_t{256} << 10, (size_t{600} << 10) + 13}) {
    for (bool eofError : {false, true}) {
      std::string content(size, '\0');
      // The first term repeats every 256 bytes; the second shifts the pattern after each 4099, so
      // a block that is lost, doubled or out of place changes the content.
      for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
      PiecesReader r(content, eofError);
      ASSERT_TRUE(ex_->UploadFile(ctx_, V("home"), "p.bin", false, r)) << size << " " << eofError;
      // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes; the
      // size and the kind of ending in the message identify the case.
      EXPECT_TRUE(ReadFile(Abs("home/p.bin")) == content) << size << " " << eofError;
    }
  }
  EXPECT_EQ(Entries("home"), std::vector<std::string>{"p.bin"});
}

// A link that leads out of the root, as a destination, a source or a
// folder on the way: uploads, copies and moves through it are refused
// ("forbidden") and nothing outside changes.
TEST_F(ChangesFixture, LinksOutOfTheRootAreRefused) {
  TempDir outside;
  WriteFile(outside.path() + "/secret", "secret");
  stdfs::create_directory_symlink(outside.path(), Abs("home/out"));
  File("home/a.txt", "A");
  auto forbidden = [](const base::Status& s) { return !s && s.error().Is(api::ErrForbidden()); };
  // A second helper is needed because moves and copies answer with job keys, while the other calls
  // answer with a plain status.
  auto forbiddenKeys = [](const base::Result<api::FileJobKeys>& s) {
    return !s && s.error().Is(api::ErrForbidden());
  };
  // Two readers, since a stream that one upload has read from could not serve the next.
  base::StringReader r1("evil"), r2("evil");
  EXPECT_TRUE(forbidden(ex_->UploadFile(ctx_, V("home/out"), "x.txt", false, r1)));
  // Forced, so that making the missing folder y beyond the link would be possible if the link were
  // not refused first.
  EXPECT_TRUE(forbidden(ex_->UploadFile(ctx_, V("home"), "out/y/z.txt", true, r2)));
  EXPECT_TRUE(forbiddenKeys(ex_->Copy(ctx_, {V("home/a.txt")}, V("home/out"), "", true)));
  EXPECT_TRUE(forbiddenKeys(ex_->Copy(ctx_, {V("home/out/secret")}, V("home"), "stolen", true)));
  EXPECT_TRUE(forbiddenKeys(ex_->Move(ctx_, {V("home/a.txt")}, V("home/out"), "", true)));
  EXPECT_TRUE(forbiddenKeys(ex_->Move(ctx_, {V("home/out/secret")}, V("home"), "stolen", true)));
  // The mode of the outside file is kept for a comparison after the calls, because a changed mode
  // would not show in its name or content.
  struct stat modeBefore;
  ASSERT_EQ(::stat((outside.path() + "/secret").c_str(), &modeBefore), 0);
  EXPECT_TRUE(forbidden(ex_->Delete(ctx_, {V("home/out/secret")}, true)));
  EXPECT_TRUE(forbidden(ex_->Chmod(ctx_, {V("home/out/secret")}, 0600, false)));
  // Here the link is the last element and is still followed, so the call is refused. A deletion
  // acts on the link itself, which is why the one below succeeds.
  EXPECT_TRUE(forbidden(ex_->Chmod(ctx_, {V("home/out")}, 0700, false)));
  EXPECT_TRUE(forbidden(ex_->Mkdir(ctx_, V("home/out/made"), 0)));
  EXPECT_TRUE(forbidden(ex_->CreateSymlink(ctx_, V("home/out/l"), "../a.txt")));
  struct stat modeAfter;
  ASSERT_EQ(::stat((outside.path() + "/secret").c_str(), &modeAfter), 0);
  EXPECT_EQ(modeAfter.st_mode, modeBefore.st_mode);
  // A forced delete of the link itself removes the link, not what it
  // leads to.
  stdfs::create_directory_symlink(outside.path(), Abs("home/out2"));
  ASSERT_TRUE(ex_->Delete(ctx_, {V("home/out2")}, true));
  // symlink_status looks at the link's own entry. A check that follows links would test the
  // outside folder, which is still there.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Abs("home/out2"))));
  EXPECT_EQ(ReadFile(Abs("home/a.txt")), "A");
  EXPECT_FALSE(Exists("home/stolen"));
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(outside.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"secret"});
  EXPECT_EQ(ReadFile(outside.path() + "/secret"), "secret");
  // A link that stays inside the root still leads where it says.
  stdfs::create_directories(Abs("home/real"));
  stdfs::create_directory_symlink(Abs("home/real"), Abs("home/in"));
  base::StringReader r3("fine");
  ASSERT_TRUE(ex_->UploadFile(ctx_, V("home/in"), "ok.txt", false, r3));
  EXPECT_EQ(ReadFile(Abs("home/real/ok.txt")), "fine");
}

// A link from one of the user's roots into another is followed into that
// root by uploads, copies and moves; the jobs get the roots the caller may
// reach, by which they judge their paths the same way.
TEST_F(ChangesFixture, LinksBetweenTheUsersRootsAreFollowed) {
  stdfs::create_directories(Abs("home/real"));
  stdfs::create_directory_symlink(Abs("home/real"), Abs("desktop/tohome"));
  File("desktop/a.txt", "A");
  File("desktop/b.txt", "B");
  base::StringReader up("U");
  ASSERT_TRUE(ex_->UploadFile(ctx_, V("desktop/tohome"), "u.txt", false, up));
  auto c = ex_->Copy(ctx_, {V("desktop/a.txt")}, V("desktop/tohome"), "", true);
  ASSERT_TRUE(c) << c.error().Text();
  auto m = ex_->Move(ctx_, {V("desktop/b.txt")}, V("desktop/tohome"), "", true);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(ReadFile(Abs("home/real/u.txt")), "U");
  EXPECT_EQ(ReadFile(Abs("home/real/a.txt")), "A");
  EXPECT_EQ(ReadFile(Abs("home/real/b.txt")), "B");
  EXPECT_FALSE(Exists("desktop/b.txt"));
  // The link must still be a link: files go into the folder it leads to, and it is not replaced by
  // a real folder.
  EXPECT_TRUE(stdfs::is_symlink(Abs("desktop/tohome")));

  std::vector<std::vector<std::string>> handed;
  auto record = [&](const base::ContextPtr& ctx) {
    // The roots travel to the job in its context. None at all is recorded as an empty list, so
    // that case fails the comparison instead of ending the test.
    const auto* r = CallerRootsOf(ctx);
    handed.push_back(r == nullptr ? std::vector<std::string>{} : *r);
    // Sorted so that the comparison does not depend on the order in which the roots are listed.
    std::sort(handed.back().begin(), handed.back().end());
  };
  app_->hooks.LocalCopy = [&](const base::ContextPtr& ctx, const std::vector<std::string>&, std::string_view,
                              std::string_view, std::string_view) -> base::Result<api::FileJobKeys> {
    record(ctx);
    return api::FileJobKeys{};
  };
  app_->hooks.LocalMove = [&](const base::ContextPtr& ctx, const std::vector<std::string>&, std::string_view,
                              std::string_view, std::string_view) -> base::Result<api::FileJobKeys> {
    record(ctx);
    return api::FileJobKeys{};
  };
  app_->hooks.CompressJob = [&](const base::ContextPtr& ctx, const std::vector<std::string>&, std::string_view,
                                std::string_view) -> base::Status {
    record(ctx);
    return base::Ok();
  };
  app_->hooks.DecompressJob = [&](const base::ContextPtr& ctx, std::string_view, std::string_view, std::string_view,
                                  std::string_view) -> base::Status {
    record(ctx);
    return base::Ok();
  };
  File("home/c.txt", "C");
  File("home/z.zip");
  ASSERT_TRUE(ex_->Copy(ctx_, {V("home/c.txt")}, V("desktop"), "", false));
  ASSERT_TRUE(ex_->Move(ctx_, {V("home/c.txt")}, V("desktop"), "", false));
  // A deletion into the bin goes through the move hook and so makes a record too. home/c.txt is
  // still there, because the hooks set in this test move nothing.
  ASSERT_TRUE(ex_->Delete(ctx_, {V("home/c.txt")}, false));
  // The archive jobs open their sources, archive and destination from the
  // same roots.
  ASSERT_TRUE(ex_->Compress(ctx_, {V("home/z.zip")}, V("desktop"), "o.zip"));
  ASSERT_TRUE(ex_->Decompress(ctx_, V("home/z.zip"), V("desktop"), ""));
  std::vector<std::string> all{Abs("cache"), Abs("desktop"), Abs("dl"), Abs("home")};
  // Five equal lists, one for each call: copy, move, delete, compress and decompress.
  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{all, all, all, all, all}));
  // A caller from afar on the client role reaches "dl" alone.
  Build(api::DeviceType::DeviceTypeUser);
  // Build has put the fixture's own hooks in place again, so the recording one is set anew after
  // the list is emptied.
  handed.clear();
  app_->hooks.LocalCopy = [&](const base::ContextPtr& ctx, const std::vector<std::string>&, std::string_view,
                              std::string_view, std::string_view) -> base::Result<api::FileJobKeys> {
    record(ctx);
    return api::FileJobKeys{};
  };
  File("dl/d.txt", "D");
  auto far = base::WithOrigin(ctx_, {base::OriginKind::kPeer, "203.0.113.5:4000", {}});
  ASSERT_TRUE(ex_->Copy(far, {V("dl/d.txt")}, V("dl"), "e.txt", false));
  // The job receives the roots this caller may reach, not all those the explorer has; otherwise it
  // could follow links the explorer itself would refuse.
  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{Abs("dl")}}));
}

TEST_F(ChangesFixture, UploadTemporaryFileIsExclusive) {
  // Another upload's temporary file holds the number this one draws first.
  ex_->changes_->rng.seed(42);
  // A copy of the generator, so the first number can be drawn here without using it up for the
  // explorer, which will draw the same one.
  std::minstd_rand peek = ex_->changes_->rng;
  // Builds the name the upload will try first: the target's name, a number from 0 to 9999 and
  // ".syn".
  std::string taken = "home/f.txt." + std::to_string(peek() % 10000) + ".syn";
  File(taken, "other upload");
  base::StringReader r("mine");
  ASSERT_TRUE(ex_->UploadFile(ctx_, V("home"), "f.txt", false, r));
  EXPECT_EQ(ReadFile(Abs("home/f.txt")), "mine");
  // The upload must not open or remove a temporary file that it did not create; it has to draw
  // another number and leave this one alone.
  EXPECT_EQ(ReadFile(Abs(taken)), "other upload");
  // The finished file and the other upload's temporary one. The upload's own temporary file has
  // become f.txt.
  EXPECT_EQ(Entries("home").size(), 2u);
}

TEST_F(ChangesFixture, UploadFailedRenameIsReported) {
  // The target is a folder that is not empty: the final rename fails.
  File("home/busy/inner", "I");
  base::StringReader r("data");
  auto u = ex_->UploadFile(ctx_, V("home"), "busy", false, r);
  ASSERT_FALSE(u);
  // The data was already written when the rename failed, so the temporary file must have been
  // removed for the folder to stand here alone.
  EXPECT_EQ(Entries("home"), std::vector<std::string>{"busy"});
  EXPECT_EQ(ReadFile(Abs("home/busy/inner")), "I");
}

TEST_F(ChangesFixture, CheckModTimeTable) {
  File("home/f", "12345");
  // A time with a sub-millisecond part: compared as whole milliseconds.
  const auto mt = base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::microseconds(123456));
  // The same instant in nanoseconds: 123456 microseconds are 123456000. Its whole milliseconds are
  // 123, which is the value the table works from.
  struct timespec ts[2] = {{1700000000, 123456000}, {1700000000, 123456000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Abs("home/f").c_str(), ts, 0), 0);
  const auto ms = std::chrono::milliseconds(1);
  struct Case {
    std::string path;
    base::TimePoint t;
    int64_t size;
    // True when the file is missing, when it is newer than the given time, or when a size other
    // than 0 differs. The file's .123456 counts as .123, so the time .123 needs nothing, .124
    // needs nothing either, and .122 does. Size 0 is not compared, as the second row shows with a
    // file of five bytes.
    bool need;
  };
  const auto at = base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(123));
  for (const Case& c : std::vector<Case>{{"home/missing", mt, 0, true},
                                         {"home/f", at, 0, false},
                                         {"home/f", at, 5, false},
                                         {"home/f", at + ms, 5, false},
                                         {"home/f", at - ms, 5, true},
                                         {"home/f", at, 4, true},
                                         {"home/f", at + ms, 6, true}}) {
    auto r = ex_->CheckModTime(ctx_, V(c.path), c.t, c.size);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
    EXPECT_EQ(*r, c.need) << c.path << " size " << c.size;
  }
  stdfs::create_directories(Abs("home/d"));
  EXPECT_EQ(ex_->CheckModTime(ctx_, V("home/d"), mt, 0).error().Text(), "dir not supported");
  EXPECT_TRUE(ex_->CheckModTime(ctx_, "/other/home/f", mt, 0).error().Is(api::ErrDeviceNotMatched()));
}

TEST_F(ChangesFixture, ChangeModTime) {
  File("home/f");
  // The 250 milliseconds check that the part below a second is kept: it must come back as
  // 250000000 nanoseconds.
  const auto t = base::TimePoint(std::chrono::seconds(1600000000) + std::chrono::milliseconds(250));
  ASSERT_TRUE(ex_->ChangeModTime(ctx_, V("home/f"), t));
  struct stat st;
  ASSERT_EQ(::stat(Abs("home/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
  // The access time is set to the same instant as the modification time.
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_TRUE(ex_->ChangeModTime(ctx_, V("home/none"), t).error().Is(base::ErrNotExist()));
  // Through a link: the file it leads to changes, the link stays.
  stdfs::create_symlink("f", Abs("home/l"));
  struct stat before;
  // Taken with lstat to hold the link's own time, which the call must leave unchanged while the
  // file behind the link gets the new one.
  ASSERT_EQ(::lstat(Abs("home/l").c_str(), &before), 0);
  const auto t2 = base::TimePoint(std::chrono::seconds(1500000000));
  ASSERT_TRUE(ex_->ChangeModTime(ctx_, V("home/l"), t2));
  ASSERT_EQ(::stat(Abs("home/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  struct stat after;
  ASSERT_EQ(::lstat(Abs("home/l").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(ChangesFixture, ArchivesAreHandedToTheApplication) {
  File("home/a.txt");
  File("home/z.zip");
  ASSERT_TRUE(ex_->Compress(ctx_, {V("home/a.txt")}, V("desktop/"), "out.zip"));
  ASSERT_TRUE(ex_->Decompress(ctx_, V("home/z.zip"), V("desktop"), "gbk"));
  ASSERT_EQ(archives_.size(), 2u);
  EXPECT_EQ(archives_[0].sources, std::vector<std::string>{Abs("home/a.txt")});
  EXPECT_EQ(archives_[0].dst, Abs("desktop/out.zip"));
  // The device path is joined the same way as the absolute one, and the trailing slash of
  // "desktop/" leaves no doubled slash in either.
  EXPECT_EQ(archives_[0].dstPath, V("desktop/out.zip"));
  EXPECT_EQ(archives_[1].sources, std::vector<std::string>{Abs("home/z.zip")});
  EXPECT_EQ(archives_[1].dst, Abs("desktop"));
  // For unpacking, the two destinations differ in kind: dst is the folder itself, while dstPath
  // also carries the archive's name.
  EXPECT_EQ(archives_[1].dstPath, V("desktop/z.zip"));
  EXPECT_EQ(archives_[1].name, "gbk");
  EXPECT_TRUE(ex_->Compress(ctx_, {V("home")}, V("desktop"), "o.zip").error().Is(api::ErrNotSupported()));
  EXPECT_TRUE(ex_->Decompress(ctx_, V("home/z.zip"), "/x/y", "").error().Is(api::ErrDeviceNotMatched()));
}

// The archive jobs get the places paths lead to: a link into another of
// the user's roots is resolved into it, one that leads out of all of them
// (as a source, the archive, or the destination or a folder on its way)
// is refused and nothing is handed over.
TEST_F(ChangesFixture, ArchivesOfLinksOutAreRefused) {
  TempDir outside;
  WriteFile(outside.path() + "/secret", "secret");
  stdfs::create_directory_symlink(outside.path(), Abs("home/out"));
  // This link leads straight to an outside file, while the one above leads to its folder. The
  // refusal has to hold for a link as the last element and for one on the way.
  stdfs::create_symlink(outside.path() + "/secret", Abs("home/secret_link"));
  File("desktop/a.txt");
  File("desktop/z.zip");
  stdfs::create_symlink(Abs("desktop/a.txt"), Abs("home/to_desktop"));
  stdfs::create_directory_symlink(Abs("desktop"), Abs("home/desk"));
  auto forbidden = [](const base::Status& s) { return !s && s.error().Is(api::ErrForbidden()); };
  EXPECT_TRUE(forbidden(ex_->Compress(ctx_, {V("home/secret_link")}, V("desktop"), "o.zip")));
  EXPECT_TRUE(forbidden(ex_->Compress(ctx_, {V("home/out/secret")}, V("desktop"), "o.zip")));
  EXPECT_TRUE(forbidden(ex_->Compress(ctx_, {V("desktop/a.txt")}, V("home/out"), "o.zip")));
  EXPECT_TRUE(forbidden(ex_->Decompress(ctx_, V("home/out/secret"), V("desktop"), "")));
  EXPECT_TRUE(forbidden(ex_->Decompress(ctx_, V("desktop/z.zip"), V("home/out"), "")));
  // All the refusals came before the hand-over; a job that had been given such a path could follow
  // the link by itself.
  EXPECT_TRUE(archives_.empty());

  ASSERT_TRUE(ex_->Compress(ctx_, {V("home/to_desktop")}, V("home/desk"), "o.zip"));
  ASSERT_TRUE(ex_->Decompress(ctx_, V("home/desk/z.zip"), V("home/desk"), ""));
  ASSERT_EQ(archives_.size(), 2u);
  // The source was named through a link in home, but the job receives the file it leads to in
  // desktop.
  EXPECT_EQ(archives_[0].sources, std::vector<std::string>{Abs("desktop/a.txt")});
  EXPECT_EQ(archives_[0].dst, Abs("desktop/o.zip"));
  // Only the absolute paths are resolved. The device path still reads as the caller wrote it,
  // through the link "desk".
  EXPECT_EQ(archives_[0].dstPath, V("home/desk/o.zip"));
  EXPECT_EQ(archives_[1].sources, std::vector<std::string>{Abs("desktop/z.zip")});
  EXPECT_EQ(archives_[1].dst, Abs("desktop"));
  EXPECT_EQ(ReadFile(outside.path() + "/secret"), "secret");
}

}  // namespace
}  // namespace quillora::device
