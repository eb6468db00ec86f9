// The copy of a directory tree between file systems, over every pair of
// the two stand-ins.
#include "easyrsync/netcopy_dir.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "easyrsync/servercopy.h"
#include "tests/memnetfs/copytest.h"

namespace quillora::tests::memnetfs {
namespace {

using easyrsync::JobOf;
using easyrsync::NewNetDirJob;

// Functions rather than finished sides, so each case starts on new file systems and sees no
// leftovers from the one before.
struct Pair {
  std::function<Side()> from, to;
};
const Pair kPairs[] = {
    {Side::Local, Side::Local},
    {Side::Local, [] { return Side::Mem(); }},
    {[] { return Side::Mem(); }, Side::Local},
    {[] { return Side::Mem(); }, [] { return Side::Mem(); }},
};

std::string label(const Side& a, const Side& b) { return std::string(a.name()) + "->" + b.name(); }

// The paths below prefix, relative to it.
std::vector<std::string> under(const Side& s, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& p : s.paths()) {
    // The prefix folder itself is listed as "dst/", which passes the first test with nothing
    // behind it; the length test drops it. "dst/sub/" becomes "sub/".
    if (p.starts_with(prefix + "/") && p.size() > prefix.size() + 1) out.push_back(p.substr(prefix.size() + 1));
  }
  return out;
}

using Paths = std::vector<std::string>;

TEST(NetDirJob, HelperTables) {
  // Both arguments count the same with or without outer slashes. A path not below top comes back
  // unchanged, and the match goes by whole names: "s" is not below "src", nor is "src" below
  // itself anything but "".
  struct RelCase {
    std::string p, top, want;
  } rel[] = {
      {"src/a/b", "/src/", "a/b"}, {"src/a", "src", "a"},   {"src", "src", ""},
      {"other/a", "/src", "other/a"}, {"a", "", "a"},        {"s", "src", "s"},
  };
  for (const auto& c : rel) EXPECT_EQ(easyrsync::relPath(c.p, c.top), c.want) << c.p << " " << c.top;
  // Only what lies below a removed entry counts as already gone, not the entry itself, which still
  // has to be removed. "a/bc" shares letters with "a/b" but is no child of it.
  std::set<std::string> removed = {"old", "a/b"};
  EXPECT_TRUE(easyrsync::isAlreadyDeleted(removed, "old/x"));
  EXPECT_TRUE(easyrsync::isAlreadyDeleted(removed, "a/b/c/d"));
  EXPECT_FALSE(easyrsync::isAlreadyDeleted(removed, "old"));
  EXPECT_FALSE(easyrsync::isAlreadyDeleted(removed, "a/bc"));
  EXPECT_FALSE(easyrsync::isAlreadyDeleted(removed, "x"));
}

// Makes 12 entries below src, counting folders. Seven are to be copied; .git, @cache, what they
// hold, and f.ops are the five to be left out.
void makeTree(const Side& s) {
  s.put("src/a.txt", "a");
  s.put("src/.profile", "p");
  s.put("src/sub/b.txt", std::string(100000, 'b'));
  s.put("src/sub/deeper/c.txt", "c");
  s.put("src/.git/config", "g");
  s.put("src/@cache/x", "x");
  s.put("src/f.ops", "leftover");
  s.mkdir("src/emptydir");
}

TEST(NetDirJob, CopyMoveRsyncTable) {
  Manager m;
  const Paths copied = {".profile",     "a.txt", "emptydir/", "sub/", "sub/b.txt", "sub/deeper/",
                        "sub/deeper/c.txt"};
  int k = 0;
  for (const auto& pair : kPairs) {
    for (std::string action : {"copy", "move", "rsync"}) {
      Side from = pair.from(), to = pair.to();
      std::string what = label(from, to) + " " + action;
      makeTree(from);
      // Each extra tests one rule: "c" and the nested "old" must go, .git must stay although the
      // source's own is not copied, and the stale sub/b.txt must be replaced.
      if (action == "rsync") {
        to.put("dst/c", "extra");
        to.put("dst/old/1", "1");
        to.put("dst/old/2/3", "3");
        to.put("dst/.git/keep", "k");
        to.put("dst/sub/b.txt", "stale");
      }
      auto job = NewNetDirJob(from.fs(), to.fs(), "/src", "/dst", action, JobInfoOf("d" + std::to_string(k++)));
      auto err = RunJob(*m.mgr, JobOf(job));
      ASSERT_FALSE(err) << what << ": " << err->Text();
      Paths want = copied;
      // The left-out names are protected in the destination as well, so rsync keeps .git/keep.
      // Inserting at the front keeps the list sorted, since ".git" comes before ".profile".
      if (action == "rsync") want.insert(want.begin(), {".git/", ".git/keep"});
      EXPECT_EQ(under(to, "dst"), want) << what;
      EXPECT_EQ(to.get("dst/sub/b.txt"), std::string(100000, 'b')) << what;
      if (action == "move") {
        // The left-out entries and the directories holding them stay.
        EXPECT_EQ(under(from, "src"), (Paths{".git/", ".git/config", "@cache/", "@cache/x", "f.ops"})) << what;
      } else {
        // Copy and rsync must not touch the source, so all 12 entries of makeTree are still there.
        EXPECT_EQ(under(from, "src").size(), 12u) << what;
      }
      EXPECT_EQ(job->Progress(), 100);
      auto info = job->GetInfo();
      EXPECT_TRUE(info.IsDir);
      EXPECT_EQ(info.DirCount, 4);
      EXPECT_EQ(info.DirTransfer, 4);
      EXPECT_EQ(info.Progress, 100);
    }
  }
}

TEST(NetDirJob, EmptySourceAndMove) {
  Manager m;
  int k = 0;
  for (const auto& pair : kPairs) {
    Side from = pair.from(), to = pair.to();
    from.mkdir("src");
    // A mode other than the usual 0755 shows whether the folder's mode is carried over; it is
    // checked only where both sides are local.
    if (from.local()) ::chmod(from.abs("src").c_str(), 0750);
    auto job = NewNetDirJob(from.fs(), to.fs(), "src", "dst", "move", JobInfoOf("e" + std::to_string(k++)));
    ASSERT_FALSE(RunJob(*m.mgr, JobOf(job))) << label(from, to);
    EXPECT_TRUE(to.exists("dst")) << label(from, to);
    // With no file left out, the move removes the top folder too, unlike the table above, where
    // left-out entries keep theirs.
    EXPECT_FALSE(from.exists("src")) << label(from, to);
    auto st = to.fs()->StatNetFile(base::Background(), "dst");
    ASSERT_TRUE(st);
    if (from.local() && to.local()) {
      EXPECT_EQ((*st)->Mode() & 0777, 0750u);
    }
  }
  // Not a directory.
  Side from = Side::Mem(), to = Side::Mem();
  from.put("file", "f");
  // The source must be a folder even though the job could be built from a file; the error comes
  // from running it.
  auto job = NewNetDirJob(from.fs(), to.fs(), "file", "dst", "copy", JobInfoOf("notdir"));
  auto err = RunJob(*m.mgr, JobOf(job));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "not dir");
}

TEST(NetDirJob, RsyncMatchesByRelativePath) {
  Manager m;
  int k = 0;
  for (const auto& pair : kPairs) {
    Side from = pair.from(), to = pair.to();
    std::string what = label(from, to);
    // "a/x" is on both sides under different tops, s and d, so it can be matched only by its path
    // relative to the top.
    from.put("s/b", "b");
    from.put("s/a/x", "x");
    to.put("d/c", "c");
    to.put("d/a/x", "x");
    to.put("d/old/1", "1");
    to.put("d/old/deep/2", "2");
    // Only the difference is checked later, so remove calls made before the job don't count. A
    // local side has no mem() and no counter.
    int removes = to.mem() ? to.mem()->Calls("remove") : 0;
    auto job = NewNetDirJob(from.fs(), to.fs(), "s", "d", "rsync", JobInfoOf("r" + std::to_string(k++)));
    ASSERT_FALSE(RunJob(*m.mgr, JobOf(job))) << what;
    EXPECT_EQ(under(to, "d"), (Paths{"a/", "a/x", "b"})) << what;
    // c once, old once as a whole.
    if (to.mem()) {
      EXPECT_EQ(to.mem()->Calls("remove") - removes, 2) << what;
    }
  }
}

TEST(NetDirJob, FileAgainstDirectoryIsMatched) {
  Manager m;
  Side from = Side::Mem(), to = Side::Local();
  // The same relative path is a file on one side and a folder on the other. It still counts as
  // matched, so rsync doesn't delete the folder to make room for the file.
  from.put("s/x", "file");
  to.put("d/x/inner", "i");
  auto job = NewNetDirJob(from.fs(), to.fs(), "s", "d", "rsync", JobInfoOf("fx"));
  auto err = RunJob(*m.mgr, JobOf(job));
  ASSERT_TRUE(err);  // the child cannot write a file over the directory
  EXPECT_EQ(to.get("d/x/inner"), "i");
}

TEST(NetDirJob, BrokenListingIsNeverSuccess) {
  Manager m;
  int k = 0;
  for (const auto& pair : kPairs) {
    for (std::string action : {"copy", "move", "rsync"}) {
      Side from = pair.from(), to = pair.to();
      if (from.local()) continue;  // the listing error is injected into the in-memory source
      std::string what = label(from, to) + " " + action;
      from.put("s/a", "a");
      from.put("s/bad/x", "x");
      from.put("s/z/y", "y");
      // Only the listing of s/bad fails, so the walk has already met or can still meet other
      // entries. The job must end in an error, yet what it did list is to be copied.
      from.mem()->Inject("list", "s/bad", base::Error("open s/bad: permission denied", base::ErrPermission()));
      // After a broken listing, an extra entry can't be told from one whose source was merely not
      // listed. Removing it could lose data, so rsync must delete nothing.
      to.put("d/extra", "e");
      auto job = NewNetDirJob(from.fs(), to.fs(), "s", "d", action, JobInfoOf("b" + std::to_string(k++)));
      auto err = RunJob(*m.mgr, JobOf(job));
      ASSERT_TRUE(err) << what;
      EXPECT_EQ(err->Text(), "unexpected closed") << what;
      EXPECT_EQ(to.get("d/a"), "a") << what << ": what was listed is copied";
      EXPECT_TRUE(to.exists("d/extra")) << what << ": nothing removed";
      // The same holds for move: "a" has arrived, but the source is removed only after the whole
      // tree has succeeded.
      EXPECT_TRUE(from.exists("s/a")) << what << ": the source stays";
      EXPECT_TRUE(from.exists("s/bad/x")) << what;
    }
  }
}

TEST(NetDirJob, ServerSideCopiesOnOneFileSystem) {
  Manager m;
  Side s = Side::Mem({.serverCopy = true});
  s.put("src/a", "a");
  s.put("src/d/b", "b");
  s.put("src/d/e/c", "c");
  auto job = NewNetDirJob(s.fs(), s.fs(), "src", "dst", "copy", JobInfoOf("srv"));
  ASSERT_FALSE(RunJob(*m.mgr, JobOf(job)));
  EXPECT_EQ(under(s, "dst"), (Paths{"a", "d/", "d/b", "d/e/", "d/e/c"}));
  // One server-side copy for each of the three files; the folders d and d/e are not copied this
  // way, and no content passes through an upload.
  EXPECT_EQ(s.mem()->Calls("copy"), 3);
  EXPECT_EQ(s.mem()->Calls("upload"), 0);
  // Two instances of the same kind: copied through the engine.
  Side other = Side::Mem({.serverCopy = true});
  // Both sides offer the hook, but it works within one file system only, so being of the same kind
  // is not enough.
  auto job2 = NewNetDirJob(s.fs(), other.fs(), "src", "dst", "copy", JobInfoOf("srv2"));
  ASSERT_FALSE(RunJob(*m.mgr, JobOf(job2)));
  EXPECT_EQ(other.mem()->Calls("copy"), 0);
  EXPECT_EQ(other.mem()->Calls("upload"), 3);
}

// A target that needs a file's folder before the file (a share, an SFTP
// server): every folder is made before a file below it is copied, through
// the engine and by the target's own copy. The folders are made slowly, so
// a copy that overtook its folder's creation would fail.
TEST(NetDirJob, FoldersAreMadeBeforeTheFilesBelowThem) {
  Manager m;
  const Options needs{.serverCopy = true, .needsParents = true};
  int k = 0;
  for (bool same : {false, true}) {
    Side to = Side::Mem(needs);
    Side other = Side::Mem(needs);
    // A reference, so that in the server-copy round source and target are truly the same file
    // system; in the other round they are two instances.
    const Side& from = same ? to : other;
    Paths want;
    // Five folders with four files each make the 20 copies or uploads counted at the end.
    for (std::string d : {"a", "a/b", "a/b/c", "d", "d/e"}) {
      want.push_back(d + "/");
      for (int i = 0; i < 4; ++i) {
        from.put("src/" + d + "/f" + std::to_string(i), d + std::to_string(i));
        want.push_back(d + "/f" + std::to_string(i));
      }
    }
    // The folders are listed in the order they were written, so "a/b/" comes after "a/f3"; sorting
    // brings the list into the order that under gives.
    std::sort(want.begin(), want.end());
    to.mem()->SetMkdirHook([](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    auto job = NewNetDirJob(from.fs(), to.fs(), "src", "dst", "copy", JobInfoOf("par" + std::to_string(k++)));
    auto err = RunJob(*m.mgr, JobOf(job));
    ASSERT_FALSE(err) << (same ? "server copy" : "engine copy") << ": " << err->Text();
    EXPECT_EQ(under(to, "dst"), want) << (same ? "server copy" : "engine copy");
    EXPECT_EQ(to.mem()->Calls(same ? "copy" : "upload"), 20);
  }
}

TEST(ServerCopyJob, SupportedAndRun) {
  Manager m;
  auto both = MemNetFs::New({.serverCopy = true, .serverMove = true});
  auto copyOnly = MemNetFs::New({.serverCopy = true});
  auto twin = MemNetFs::New({.serverCopy = true, .serverMove = true});
  netfs::SourceFile file, dir;
  dir.FileMode = netfs::kModeDir | 0755;
  netfs::NetFileSystemPtr b = both, c = copyOnly, t = twin;
  // The server does the work only if both sides are the same object, the action is copy or move,
  // and the matching hook is there. The twin has the same options but is another instance, so it
  // is refused. A folder can be moved but not copied, and copyOnly refuses both moves.
  struct Case {
    netfs::NetFileSystemPtr from, to;
    const netfs::NetFileInfo* entry;
    std::string action;
    bool want;
  } cases[] = {
      {b, b, &file, "copy", true},  {b, b, &file, "move", true},    {b, b, &dir, "move", true},
      {b, b, &dir, "copy", false},  {b, b, &file, "rsync", false},  {c, c, &file, "move", false},
      {c, c, &dir, "move", false},  {b, t, &file, "move", false},   {b, t, &file, "copy", false},
  };
  for (const auto& x : cases) {
    EXPECT_EQ(easyrsync::ServerSideSupported(x.from, x.to, *x.entry, x.action), x.want)
        << x.action << " dir=" << x.entry->IsDir();
  }
  both->PutFile("a", "A");
  auto st = both->StatNetFile(base::Background(), "a");
  auto ok = easyrsync::NewServerCopyJob(both, *st, "a", "b", "move", JobInfoOf("mv"));
  ASSERT_FALSE(RunJob(*m.mgr, JobOf(ok)));
  EXPECT_EQ(ok->GetInfo().Progress, 100);
  EXPECT_EQ(ok->GetInfo().Err, "");
  EXPECT_EQ(both->Content("b"), "A");
  EXPECT_FALSE(both->Exists("a"));
  // The "copy" fault is matched by the source path, and "b" is the source of the next job.
  both->Inject("copy", "b", base::Error("quota exceeded"));
  auto bad = easyrsync::NewServerCopyJob(both, *both->StatNetFile(base::Background(), "b"), "b", "c", "copy",
                                         JobInfoOf("bad"));
  ASSERT_TRUE(RunJob(*m.mgr, JobOf(bad)));
  // The failed job stays at progress 0 and shows the same error in its info as the run returned.
  EXPECT_EQ(bad->GetInfo().Progress, 0);
  EXPECT_EQ(bad->GetInfo().Err, "quota exceeded");
  // The job can be built even where ServerSideSupported would say no; the refusal comes only when
  // it runs.
  auto none = easyrsync::NewServerCopyJob(copyOnly, std::make_shared<netfs::SourceFile>(dir), "x", "y", "move",
                                          JobInfoOf("none"));
  auto e = RunJob(*m.mgr, JobOf(none));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "not supported");
}

// Waits (bounded) until the manual clock holds a timer.
bool waitTimer(base::ManualClock& clock) {
  // Waits at most 10 seconds of real time, 2000 times 5 ms, and gives false if no timer was set by
  // then.
  for (int i = 0; i < 2000 && clock.Pending() == 0; i++) usleep(5000);
  return clock.Pending() > 0;
}

TEST(NetDirJob, NetworkFailurePausesEightSecondsThenRetries) {
  base::ManualClock clock;
  Manager m;
  Side from = Side::Mem(), to = Side::Mem();
  from.put("s/a", "a");
  from.put("s/b", "b");
  // Fails just once, so the second open of s/b succeeds. A lasting fault would end the job with an
  // error after the pauses.
  from.mem()->Inject("open", "s/b", base::Error("read tcp 10.0.0.2:445: i/o timeout"), 1);
  auto job = NewNetDirJob(from.fs(), to.fs(), "s", "d", "copy", JobInfoOf("net"), clock);
  ASSERT_TRUE(m.mgr->AddJob(JobOf(job)));
  ASSERT_TRUE(waitTimer(clock)) << "the worker did not pause";
  // Seven of the eight seconds must not be enough. The short real wait that follows gives a worker
  // that woke too early time to finish and be noticed.
  clock.Advance(std::chrono::seconds(7));
  EXPECT_FALSE(JobOf(job)->Closed().WaitFor(std::chrono::milliseconds(50)));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(JobOf(job)->Closed().WaitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(JobOf(job)->Err()) << JobOf(job)->Err()->Text();
  EXPECT_EQ(to.get("d/b"), "b");
}

TEST(NetDirJob, RepeatedFailuresAndDiskFull) {
  Manager m;
  // An ordinary error is tried three times before the job gives up, while a full disk ends it at
  // the first attempt, because trying again can't help. Both run as a move, so the source must
  // still be there afterwards.
  struct Case {
    std::string name;
    std::function<void(Side& from, Side& to)> setup;
    std::string err;
    int wantOpens;  // opens of s/bad
  } cases[] = {
      {"three in a row", [](Side& f, Side&) { f.mem()->Inject("open", "s/bad", base::Error("bad sector")); },
       "bad sector", 3},
      {"no space left", [](Side&, Side& t) { t.mem()->Inject("upload", "d/bad", base::Error("write: no space left on device")); },
       "write: no space left on device", 1},
  };
  int k = 0;
  for (auto& c : cases) {
    Side from = Side::Mem(), to = Side::Mem();
    from.put("s/bad", "x");
    c.setup(from, to);
    auto job = NewNetDirJob(from.fs(), to.fs(), "s", "d", "move", JobInfoOf("f" + std::to_string(k++)));
    auto err = RunJob(*m.mgr, JobOf(job));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Text(), c.err) << c.name;
    EXPECT_TRUE(from.exists("s/bad")) << c.name;
    // Calls counts opens on all paths, so the tree's own open is added: 1 + 3 = 4 for the bad
    // sector and 1 + 1 = 2 for the full disk.
    EXPECT_EQ(from.mem()->Calls("open"), 1 + c.wantOpens) << c.name << ": the tree's own open and the file's";
  }
}

TEST(NetDirJob, AChildCancelledAlone) {
  Manager m;
  Side from = Side::Mem(), to = Side::Local();
  from.put("s/a", "a");
  from.put("s/b", "b");
  from.put("s/c", "c");
  base::StopSignal held, release;
  // Stops the child for "b" inside its open until the cancel is issued, so it can't finish first.
  // The hook runs outside the file system's lock, so "a" and "c" go on meanwhile.
  from.mem()->SetOpenHook([&](const std::string& p) {
    if (p == "s/b") {
      held.Close();
      release.WaitFor(std::chrono::seconds(30));
    }
  });
  auto job = NewNetDirJob(from.fs(), to.fs(), "s", "d", "move", JobInfoOf("top"));
  ASSERT_TRUE(m.mgr->AddJob(JobOf(job)));
  ASSERT_TRUE(held.WaitFor(std::chrono::seconds(30)));
  // A child's key is the job's key, "/" and the relative path.
  ASSERT_TRUE(m.mgr->CancelJob("top/b", false));
  release.Close();
  ASSERT_TRUE(JobOf(job)->Closed().WaitFor(std::chrono::seconds(30)));
  auto err = JobOf(job)->Err();
  ASSERT_TRUE(err);
  // Here the child's cancellation becomes the error of the whole job, although its siblings are
  // still copied.
  EXPECT_EQ(err->Text(), "context canceled");
  EXPECT_EQ(to.get("d/a"), "a");
  EXPECT_EQ(to.get("d/c"), "c");
  EXPECT_TRUE(from.exists("s/a")) << "a move with a cancelled child removes nothing";
}

// A 16 MiB tmpfs as the destination of a local tree copy.
TEST(NetDirJob, RealDiskFull) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Side from = Side::Local(), to = Side::Local();
  if (mount("tmpfs", to.abs("").c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Declared after the two sides, so it is destroyed before them and the mount is gone when their
  // own destructors run. MNT_DETACH unmounts even if something still holds a file open there.
  struct Unmount {
    std::string p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{to.abs("")};
  // Four files of 6 MiB need 24 MiB. Two fit into the 16 MiB, at 12, and a third no longer does,
  // so the disk fills in the middle of the tree.
  std::string six(6 << 20, 's');
  for (auto n : {"s/1", "s/2", "s/3", "s/4"}) from.put(n, six);
  Manager m;
  auto job = NewNetDirJob(from.fs(), to.fs(), "s", "d", "move", JobInfoOf("full"));
  auto err = RunJob(*m.mgr, JobOf(job));
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("No space left on device"), std::string::npos) << err->Text();
  // Even the files that did arrive must stay in the source, because the move as a whole failed.
  for (auto n : {"s/1", "s/2", "s/3", "s/4"}) EXPECT_EQ(from.get(n), six);
  // Whatever arrived is whole; no temporary files are left.
  for (const auto& p : under(to, "d")) {
    EXPECT_FALSE(p.ends_with(".ops")) << p;
    EXPECT_EQ(to.get("d/" + p), six) << p;
  }
}

}  // namespace
}  // namespace quillora::tests::memnetfs
