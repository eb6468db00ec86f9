/*
 * Runs the handlers that apply remote changes to a send-receive folder and checks what they leave
 * on disk and what they report. Most tests write files under root, let Serve scan them into the
 * database, derive a remote record from the scanned one and pass it to a handler through Run.
 * Handlers answer through jobs on dbq, paths in scans and texts from tempPullErrors, and the tests
 * compare these with the disk. MakeSR must follow any change to fcfg or the ignore file, because
 * it builds the folder from them, and Serve must come before a local record is read.
 */
#include "talvorine/lib/model/folder_sendrecv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "talvorine/lib/model/runner_test.h"
#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/protocol/vector.h"

namespace talvorine::model {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// lstat reports on a symlink itself, not on its target. The mask drops the file type and keeps the
// set-ID and sticky bits next to the permissions. A path that can't be read gives 0, so a check
// for cleared bits needs other proof that the path exists.
mode_t ModeOnDisk(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A missing file reads as an empty string, so comparing with non-empty content also proves that
// the file is there.
std::string ReadOnDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The runner's own tasks are not running: the handlers run on the test's
// task against a snapshot of the folder's database.
class SendRecvTest : public RunnerFixture {
 protected:
  void MakeSR() {
    auto s = db::NewFileSet(fcfg.ID, fcfg.Filesystem(), ll_);
    ASSERT_TRUE(s) << s.error().Text();
    fset = *s;
    ignores = ignore::New(fcfg.Filesystem());
    // Most tests have no ignore file, so "not found" is accepted here; any other load error fails
    // the test.
    if (auto st = ignores->Load(".tvignore"); !st) {
      ASSERT_TRUE(fs::IsNotExist(st.error())) << st.error().Text();
    }
    limiter = newByteSemaphore(0);
    sr = std::make_shared<sendReceiveFolder>(model.get(), fset, ignores, fcfg, ver, hub.ev, limiter);
    // Conflict names contain the time. With the clock fixed, a test can work out the expected name
    // from the same 1700000000.
    sr->now = [] { return std::time_t(1700000000); };
  }
  // served is valid only in tests that called Serve. The task uses sr through this, so it is
  // cancelled and awaited before sr is dropped, and sr goes before the fixture it was built on.
  void TearDown() override {
    if (served.valid()) {
      cancel_();
      (void)served.get();
    }
    sr.reset();
    RunnerFixture::TearDown();
  }
  // Serves the runner and waits for its initial scan.
  void Serve() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The context is copied into the task because this function returns while the runner is still
    // serving; cancel_ is what later ends it.
    served = std::async(std::launch::async, [this, c = ctx] { return sr->Serve(c); });
    clock.Advance(base::Duration(0));
    ASSERT_TRUE(sr->Scan({}));
  }
  void Rescan() { ASSERT_TRUE(sr->Scan({})); }

  // Takes a snapshot of its own, so it sees what the latest scan wrote. The bool tells whether a
  // record exists.
  std::pair<protocol::FileInfo, bool> LocalRec(const std::string& name) {
    auto snap = fset->Snapshot();
    EXPECT_TRUE(snap);
    auto r = (*snap)->Get(protocol::LocalViewDeviceID(), name);
    (*snap)->Release();
    return r;
  }
  // The local record as a remote device replaced it.
  protocol::FileInfo RemoteVersionOf(const std::string& name) {
    auto [f, ok] = LocalRec(name);
    EXPECT_TRUE(ok) << name;
    // Adding device 2's counter to the scanned version makes the result a plain successor of the
    // local record. If the local file then changes and is scanned again, each side has a counter
    // the other lacks, and the two become concurrent.
    protocol::Update(f.Version, TestDev(2).Short());
    f.ModifiedBy = TestDev(2).Short();
    return f;
  }
  protocol::FileInfo RemoteDeletionOf(const std::string& name) {
    auto f = RemoteVersionOf(name);
    f.Deleted = true;
    f.Blocks.clear();
    f.Size = 0;
    return f;
  }

  // Runs fn with a snapshot and collects what it sent.
  template <typename F>
  void Run(F fn) {
    // Handlers called in one fn all see the same records: their jobs only reach dbq, and nothing
    // writes them to the database in between.
    auto snap = fset->Snapshot();
    ASSERT_TRUE(snap);
    fn(**snap);
    (*snap)->Release();
  }
  // Empties the queue without blocking, so a second call returns only what was sent since the
  // first.
  std::vector<dbUpdateJob> Jobs() {
    std::vector<dbUpdateJob> out;
    while (auto j = dbq.TryReceive()) out.push_back(std::move(*j));
    return out;
  }
  // An empty result means that no error was recorded for the name.
  std::string PullError(const std::string& name) {
    auto m = sr->tempPullErrors();
    auto it = m.find(name);
    return it == m.end() ? "" : it->second;
  }

  versioner::VersionerPtr ver;
  std::shared_ptr<sendReceiveFolder> sr;
  // The room for 10000 jobs lets handlers send from the test's own task while nobody receives.
  dbUpdateQueue dbq{10000};
  scanPaths scans;
};

TEST(SendRecvNames, ConflictNames) {
  std::time_t t = 1700000000;
  // The expected stamp is formatted in local time, so the test holds in whatever time zone it
  // runs.
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // The marker goes in front of the last extension of the last path element. "a/b.tar.gz" keeps
  // only ".gz" behind it, the dot in "dir.d" doesn't count, and ".hidden" is all extension, so the
  // marker comes first.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"photo.jpg", std::string("photo.sync-conflict-") + stamp + "-ABCDEFG.jpg"},
      {"a/b.tar.gz", std::string("a/b.tar.sync-conflict-") + stamp + "-ABCDEFG.gz"},
      {"dir.d/noext", std::string("dir.d/noext.sync-conflict-") + stamp + "-ABCDEFG"},
      {".hidden", std::string(".sync-conflict-") + stamp + "-ABCDEFG.hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflictName(c.name, "ABCDEFG", t), c.want);
    EXPECT_TRUE(isConflict(c.want));
    EXPECT_FALSE(isConflict(c.name));
  }
  // Here the marker is in the directory part, which doesn't make the file inside a conflict copy.
  EXPECT_FALSE(isConflict("x.sync-conflict-1/plain"));
}

TEST(SendRecvNames, InConflictAndBlockDiff) {
  using protocol::Vector;
  const protocol::ShortID me = 1, other = 2;
  auto vec = [](std::vector<std::pair<protocol::ShortID, uint64_t>> cs) {
    Vector v;
    for (auto [id, n] : cs) v.Counters.push_back(Ctr(id, n));
    return v;
  };
  // In the concurrent case our counter is ahead in cur (2 against 1) while the other device's is
  // ahead in repl (1 against none). In the last case repl is merely older than cur, which is no
  // conflict.
  struct Case {
    Vector cur, repl;
    bool want;
  } cases[] = {
      {vec({{me, 1}}), vec({{me, 1}, {other, 1}}), false},  // plain successor
      {vec({{me, 2}}), vec({{me, 1}, {other, 1}}), true},   // concurrent
      {vec({{other, 1}}), vec({{me, 3}, {other, 1}}), true},  // our counter ahead elsewhere: records were lost
      {vec({{me, 1}, {other, 1}}), vec({{me, 1}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(inConflict(c.cur, c.repl, me), c.want);

  auto blk = [](std::string h) {
    protocol::BlockInfo b;
    b.Hash = std::move(h);
    return b;
  };
  // Blocks a and c match at the same index, x stands where src has b, and d lies past the end of
  // src. So two blocks can be kept and x and d are needed, in target order.
  std::vector<protocol::BlockInfo> src{blk("a"), blk("b"), blk("c")}, tgt{blk("a"), blk("x"), blk("c"), blk("d")};
  auto [have, need] = blockDiff(src, tgt);
  ASSERT_EQ(have.size(), 2u);
  ASSERT_EQ(need.size(), 2u);
  EXPECT_EQ(need[0].Hash, "x");
  EXPECT_EQ(need[1].Hash, "d");
  // An empty target leaves nothing to keep; an empty source means that all four target blocks are
  // needed.
  EXPECT_TRUE(blockDiff(src, {}).first.empty());
  EXPECT_EQ(blockDiff({}, tgt).second.size(), 4u);
}

TEST_F(SendRecvTest, MaxConflicts) {
  // Three old copies and the new one make four. A limit of 2 trims them to two, 0 leaves the three
  // old ones, and -1 sets no limit, so all four stay.
  struct Case {
    int64_t max;
    size_t copiesLeft;  // of the moved file, counting the new one
  } cases[] = {{2, 2}, {0, 3}, {-1, 4}};  // 0: no new copy, the old ones stay
  int round = 0;
  for (const auto& c : cases) {
    // Each round has its own directory, so copies from one round aren't counted in the next.
    std::string dir = "r" + std::to_string(round++);
    fcfg.MaxConflicts = c.max;
    MakeSR();
    // Three older copies of "a*.txt", one of "abc.txt" that looks alike.
    for (auto stamp : {"20200101-000000", "20210101-000000", "20220101-000000"}) {
      // The "*" is a literal part of the name. Used unescaped as a search pattern, it would also
      // match the copy of "abc.txt".
      Write(dir + "/a*.sync-conflict-" + stamp + "-AAAAAAA.txt", "old");
    }
    Write(dir + "/abc.sync-conflict-20200101-000000-AAAAAAA.txt", "other");
    Write(dir + "/a*.txt", "current");
    ASSERT_TRUE(sr->moveForConflict(dir + "/a*.txt", "BBBBBBB", scans));
    // The file leaves its place in every round, also with a limit of 0, where no copy takes over
    // its content.
    EXPECT_FALSE(stdfs::exists(root + "/" + dir + "/a*.txt"));
    auto copies = existingConflicts(dir + "/a*.txt", *fcfg.Filesystem());
    EXPECT_EQ(copies.size(), c.copiesLeft) << c.max;
    // The look-alike's copy is never touched.
    EXPECT_EQ(ReadOnDisk(root + "/" + dir + "/abc.sync-conflict-20200101-000000-AAAAAAA.txt"), "other") << c.max;
    if (c.max != 0) {
      std::string newest = dir + "/" + conflictName("a*.txt", "BBBBBBB", 1700000000);
      EXPECT_EQ(ReadOnDisk(root + "/" + newest), "current");
      // The new copy is unknown to the database, so it is scheduled for a scan. A path scheduled
      // by the round with limit 0 would show up in the next round's comparison.
      EXPECT_EQ(scans.Take(), std::vector<std::string>{newest});
    }
    if (c.max == 2) {
      // The newest by name survive.
      EXPECT_TRUE(stdfs::exists(root + "/" + dir + "/a*.sync-conflict-20220101-000000-AAAAAAA.txt"));
      // Names of one file's copies sort by their time stamp. The new copy is from 2023, so with a
      // limit of 2 it stays with the one from 2022, and those from 2021 and 2020 go.
      EXPECT_FALSE(stdfs::exists(root + "/" + dir + "/a*.sync-conflict-20210101-000000-AAAAAAA.txt"));
    }
    sr.reset();
  }
}

TEST_F(SendRecvTest, ConflictOnConflictCopyRemovesIt) {
  // The limit would leave room for a copy, so the removal below comes from the name alone: a
  // conflict copy isn't copied again, which keeps markers from piling up in names.
  fcfg.MaxConflicts = 10;
  MakeSR();
  Write("x.sync-conflict-20200101-000000-AAAAAAA.txt", "c");
  ASSERT_TRUE(sr->moveForConflict("x.sync-conflict-20200101-000000-AAAAAAA.txt", "BBBBBBB", scans));
  EXPECT_FALSE(stdfs::exists(root + "/x.sync-conflict-20200101-000000-AAAAAAA.txt"));
  EXPECT_EQ(existingConflicts("x.sync-conflict-20200101-000000-AAAAAAA.txt", *fcfg.Filesystem()).size(), 0u);
  EXPECT_TRUE(scans.Take().empty());
}

TEST_F(SendRecvTest, DeleteFileGuards) {
  MakeSR();
  Write("same", "same");
  Write("changed", "v1");
  Write("concurrent", "v1");
  Serve();
  // The deletions must be derived before the files change below, so that they build on the "v1"
  // records.
  auto delSame = RemoteDeletionOf("same");
  auto delChanged = RemoteDeletionOf("changed");
  auto delConcurrent = RemoteDeletionOf("concurrent");
  // A local change the database has not seen yet.
  Write("changed", "v2 longer");
  // A local change the database has seen: concurrent with the deletion.
  Write("concurrent", "v2 longer");
  // Only this path is scanned. A full scan would also record the edit of "changed", and that case
  // would turn into a second concurrent one.
  ASSERT_TRUE(sr->Scan({"concurrent"}));
  auto [localConcurrent, ok] = LocalRec("concurrent");
  ASSERT_TRUE(ok);

  Run([&](db::Snapshot& s) {
    sr->deleteFile(delSame, s, dbq, scans);
    sr->deleteFile(delChanged, s, dbq, scans);
    sr->deleteFile(delConcurrent, s, dbq, scans);
  });
  EXPECT_FALSE(stdfs::exists(root + "/same"));
  EXPECT_EQ(ReadOnDisk(root + "/changed"), "v2 longer");
  EXPECT_EQ(ReadOnDisk(root + "/concurrent"), "v2 longer");
  // The unscanned edit is kept, the deletion fails for now, and the path is scheduled for a scan
  // so that a later try can compare versions.
  EXPECT_EQ(PullError("changed"),
            "syncing: delete file: file modified but not rescanned; will try again later\n");
  EXPECT_EQ(PullError("same"), "");
  EXPECT_EQ(PullError("concurrent"), "");
  EXPECT_EQ(scans.Take(), std::vector<std::string>{"changed"});

  auto jobs = Jobs();
  // Three deletions give two jobs: "changed" sends none, so its database record stays as it was.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].file.Name, "same");
  EXPECT_EQ(jobs[0].jobType, dbJobFileDelete);
  // The local change wins: announced again with both histories.
  EXPECT_EQ(jobs[1].file.Name, "concurrent");
  EXPECT_EQ(jobs[1].jobType, dbJobFile);
  EXPECT_FALSE(jobs[1].file.Deleted);
  // With small numbers: the deletion has {me 1, other 1} and the local edit {me 2}. Merged they
  // give {me 2, other 1}, which is greater than both, so the deletion no longer competes with the
  // file.
  EXPECT_EQ(protocol::Compare(jobs[1].file.Version, delConcurrent.Version), protocol::OrderGreater);
  EXPECT_EQ(protocol::Compare(jobs[1].file.Version, localConcurrent.Version), protocol::OrderGreater);
}

TEST_F(SendRecvTest, DeleteDirChildren) {
  // The (?d) prefix allows a matching file to be removed together with its directory; "keepme" has
  // no prefix and so holds its directory back. The patterns must be on disk before MakeSR loads
  // them.
  Write(".tvignore", "(?d)*.junk\nkeepme\n");
  MakeSR();
  struct Case {
    std::string dir;
    std::string child;  // created after the scan; empty for none
    std::string wantErr;
    bool gone;
  } cases[] = {
      {"empty", "", "", true},
      {"unknown", "new.txt",
       "syncing: delete dir: directory has been deleted on a remote device but contains changed files, scheduling "
       "scan\n",
       false},
      {"ignored", "keepme",
       "syncing: delete dir: directory has been deleted on a remote device but contains ignored files (see ignore "
       "documentation for (?d) prefix)\n",
       false},
      {"deletable", "x.junk", "", true},
  };
  for (const auto& c : cases) stdfs::create_directories(root + "/" + c.dir);
  Serve();
  std::vector<protocol::FileInfo> dels;
  for (const auto& c : cases) {
    dels.push_back(RemoteDeletionOf(c.dir));
    if (!c.child.empty()) Write(c.dir + "/" + c.child, "x");
  }
  Run([&](db::Snapshot& s) {
    for (const auto& d : dels) sr->deleteDir(d, s, dbq, scans);
  });
  auto jobs = Jobs();
  std::set<std::string> deleted;
  for (const auto& j : jobs) {
    EXPECT_EQ(j.jobType, dbJobDirDelete);
    deleted.insert(j.file.Name);
  }
  // The disk and the jobs must agree: a directory that stays may not be recorded as deleted.
  for (const auto& c : cases) {
    EXPECT_EQ(PullError(c.dir), c.wantErr) << c.dir;
    EXPECT_EQ(!stdfs::exists(root + "/" + c.dir), c.gone) << c.dir;
    EXPECT_EQ(deleted.contains(c.dir), c.gone) << c.dir;
  }
  // Only the unknown file is scheduled. A scan can bring it into the database, which ignored files
  // never enter.
  EXPECT_EQ(scans.Take(), std::vector<std::string>{"unknown/new.txt"});
}

TEST_F(SendRecvTest, DirsAndParents) {
  MakeSR();
  stdfs::create_directories(root + "/ro");
  stdfs::create_directories(root + "/owner-only");
  Write("file-in-the-way", "x");
  Serve();
  ::chmod((root + "/ro").c_str(), 0555);
  ::chmod((root + "/owner-only").c_str(), 0500);

  auto dir = [](std::string name, uint32_t perms) {
    protocol::FileInfo f;
    f.Name = std::move(name);
    f.Type = protocol::FileInfoTypeDirectory;
    f.Permissions = perms;
    f.Version.Counters.push_back(Ctr(TestDev(2).Short(), 5));
    f.ModifiedBy = TestDev(2).Short();
    return f;
  };
  // The local file matches the database: it is removed for the directory.
  auto replacing = RemoteVersionOf("file-in-the-way");
  replacing.Type = protocol::FileInfoTypeDirectory;
  replacing.Blocks.clear();
  replacing.Permissions = 0700;
  Run([&](db::Snapshot& s) {
    // Neither parent has a write bit, so for an ordinary user the handler must make it writable
    // for the creation. The mode checks below prove that the parent's own mode is put back.
    sr->handleDir(dir("ro/sub", 0750), s, dbq, scans);
    sr->handleDir(dir("owner-only/sub", 0700), s, dbq, scans);
    sr->handleDir(dir("new/deep/dir", 0755), s, dbq, scans);  // parents missing: the walk checks them first
    sr->handleDir(replacing, s, dbq, scans);
    // A peer's set-group-ID bit never reaches the disk.
    sr->handleDir(dir("setgid", 02775), s, dbq, scans);
  });
  EXPECT_TRUE(stdfs::is_directory(root + "/ro/sub"));
  // The mode must match exactly, whatever umask the test runs under.
  EXPECT_EQ(ModeOnDisk(root + "/ro/sub"), mode_t(0750));
  EXPECT_EQ(ModeOnDisk(root + "/ro"), mode_t(0555));
  EXPECT_TRUE(stdfs::is_directory(root + "/owner-only/sub"));
  EXPECT_EQ(ModeOnDisk(root + "/owner-only"), mode_t(0500));
  EXPECT_TRUE(stdfs::is_directory(root + "/file-in-the-way"));
  EXPECT_EQ(ModeOnDisk(root + "/setgid") & 07000, mode_t(0));
  // handleDir doesn't create missing parents. Only the start of the text is compared because the
  // rest depends on the failing call.
  EXPECT_EQ(PullError("new/deep/dir").rfind("syncing: creating directory: ", 0), 0u) << PullError("new/deep/dir");

  // checkParent creates "new/deep" but not the last element, and schedules the created parent for
  // a scan. As scans holds nothing else, the handler calls above scheduled nothing.
  ASSERT_TRUE(sr->checkParent("new/deep/dir", scans));
  EXPECT_TRUE(stdfs::is_directory(root + "/new/deep"));
  EXPECT_EQ(scans.Take(), std::vector<std::string>{"new/deep"});
  ::chmod((root + "/ro").c_str(), 0755);
  ::chmod((root + "/owner-only").c_str(), 0755);

  auto jobs = Jobs();
  std::set<std::string> made;
  for (const auto& j : jobs) {
    EXPECT_EQ(j.jobType, dbJobDir);
    made.insert(j.file.Name);
  }
  // "new/deep/dir" is absent because a directory that couldn't be created sends no job.
  EXPECT_EQ(made, (std::set<std::string>{"ro/sub", "owner-only/sub", "file-in-the-way", "setgid"}));
}

TEST_F(SendRecvTest, DirReplacesFileInConflict) {
  fcfg.MaxConflicts = 10;
  MakeSR();
  Write("item", "v1");
  Serve();
  // Taken before the local edit, so that it descends from "v1" and not from the content written
  // next.
  auto remote = RemoteVersionOf("item");
  Write("item", "v2, changed here");
  Rescan();  // the local change is known: concurrent with the remote one
  remote.Type = protocol::FileInfoTypeDirectory;
  remote.Blocks.clear();
  remote.Permissions = 0755;
  Run([&](db::Snapshot& s) { sr->handleDir(remote, s, dbq, scans); });
  EXPECT_TRUE(stdfs::is_directory(root + "/item"));
  // The copy is named after the device in the remote record's ModifiedBy, whose directory took the
  // place of the local file.
  std::string copy = conflictName("item", protocol::ShortIDString(TestDev(2).Short()), 1700000000);
  EXPECT_EQ(ReadOnDisk(root + "/" + copy), "v2, changed here");
  EXPECT_EQ(scans.Take(), std::vector<std::string>{copy});
  EXPECT_EQ(PullError("item"), "");
}

TEST_F(SendRecvTest, Symlinks) {
  MakeSR();
  Serve();
  protocol::FileInfo l;
  l.Name = "link";
  l.Type = protocol::FileInfoTypeSymlink;
  // The target doesn't exist, so the link dangles; the handler must create it without looking at
  // the target.
  l.SymlinkTarget = "target/elsewhere";
  l.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  auto empty = l;
  empty.Name = "empty";
  empty.SymlinkTarget = "";
  Run([&](db::Snapshot& s) {
    sr->handleSymlink(l, s, dbq, scans);
    sr->handleSymlink(empty, s, dbq, scans);
  });
  EXPECT_EQ(stdfs::read_symlink(root + "/link").string(), "target/elsewhere");
  // symlink_status doesn't follow links, so even a dangling link would be noticed here.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root + "/empty")));
  EXPECT_EQ(PullError("empty"), "syncing: incompatible symlink entry; rescan with newer Talvorine on source\n");
  auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].jobType, dbJobSymlink);
}

TEST_F(SendRecvTest, HostileNamesStayInside) {
  stdfs::create_directories(tmp.Join("outside"));
  std::ofstream(tmp.Join("outside/secret")) << "outside";
  MakeSR();
  Serve();
  // Created after the initial scan, so the database has no record of the link and the handlers
  // have to find it on disk.
  stdfs::create_symlink(tmp.Join("outside"), root + "/link");
  stdfs::create_directories(root + "/plain");
  Write("plain/file", "x");

  protocol::FileInfo d;
  d.Name = "link/evil";
  d.Type = protocol::FileInfoTypeDirectory;
  d.Permissions = 0755;
  d.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  auto viaFile = d;
  // The parent of this name is a regular file, which can't hold a directory.
  viaFile.Name = "plain/file/evil";
  auto del = d;
  del.Name = "link/secret";
  del.Type = protocol::FileInfoTypeFile;
  del.Deleted = true;

  // Both names are refused because a parent isn't a real directory: one is a symlink, the other a
  // file.
  EXPECT_FALSE(sr->checkParent(d.Name, scans));
  EXPECT_FALSE(sr->checkParent(viaFile.Name, scans));
  EXPECT_EQ(PullError(d.Name).rfind("syncing: checking parent dirs: ", 0), 0u) << PullError(d.Name);
  EXPECT_EQ(PullError(viaFile.Name).rfind("syncing: checking parent dirs: ", 0), 0u) << PullError(viaFile.Name);

  // A deletion behind the link changes only the database.
  Run([&](db::Snapshot& s) { sr->deleteFile(del, s, dbq, scans); });
  EXPECT_EQ(ReadOnDisk(tmp.Join("outside/secret")), "outside");
  auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].jobType, dbJobFileDelete);
  EXPECT_EQ(jobs[0].file.Name, "link/secret");
  // The single entry is the original file, so nothing was created through the link either.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp.Join("outside")), stdfs::directory_iterator()), 1);
}

TEST_F(SendRecvTest, DatabaseUpdaterBatches) {
  MakeSR();
  // Counts the local records in a fresh snapshot, so it sees only what the updater has already
  // written.
  auto count = [&] {
    int n = 0;
    auto snap = fset->Snapshot();
    (*snap)->WithHaveTruncated(protocol::LocalViewDeviceID(), [&](const db::FileIntf&) {
      n++;
      return true;
    });
    (*snap)->Release();
    return n;
  };
  auto rec = [](int i) {
    protocol::FileInfo f;
    f.Name = "f" + std::to_string(i);
    f.Size = 1;
    f.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
    return f;
  };
  // Without a buffer, Send waits until the updater takes the job. When Send returns, the jobs
  // before it are already in the batch.
  dbUpdateQueue q(0);
  std::thread updater([&] { sr->dbUpdaterRoutine(q); });
  // A full batch is written at once: the folder's clock stands still.
  for (int i = 0; i < 999; i++) q.Send(dbUpdateJob{rec(i), dbJobFile});
  // 999 records stay below the batch limit and the clock hasn't moved, so nothing is written until
  // the thousandth arrives.
  EXPECT_EQ(count(), 0);
  q.Send(dbUpdateJob{rec(999), dbJobFile});
  EXPECT_TRUE(Eventually([&] { return count() == 1000; })) << count();
  // A lone record waits for the 2-s tick.
  q.Send(dbUpdateJob{rec(1000), dbJobFile});
  q.Send(dbUpdateJob{rec(1001), dbJobFile});  // taken: the first one is in the batch
  EXPECT_EQ(count(), 1000);
  // The tick writes both waiting records: 1000 + 2 = 1002.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(Eventually([&] { return count() == 1002; })) << count();
  // The rest when the queue closes.
  q.Send(dbUpdateJob{rec(1002), dbJobFile});
  // The rest when the queue closes.
  q.Send(dbUpdateJob{rec(1001), dbJobFile});
  q.Close();
  updater.join();
  // f1001 was sent twice, but records are kept by name, so f0 to f1002 make 1003. The join above
  // ensures that the last batch is written.
  EXPECT_EQ(count(), 1003);
  auto [last, ok] = LocalRec("f1002");
  ASSERT_TRUE(ok);
  // rec sets no sequence; the number is given when the record is stored.
  EXPECT_GT(last.Sequence, 0);
}

}  // namespace
}  // namespace talvorine::model
