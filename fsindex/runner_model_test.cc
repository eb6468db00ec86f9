// The runner against the tree it indexes. A seeded generator makes, changes,
// renames and removes files and folders of a real temporary tree and hands
// the changed paths to IndexPaths; builds from the file system and from the
// old layers start on their own (a small threshold) or are forced, some with
// injected faults (a walk failing midway, a build folder that cannot be
// made, Close in the middle of a build followed by a restart). Whenever no
// build runs, the merged iteration and Stat must equal the tree, paged name
// and time searches must give each match once, and no failed build may have
// left its folder. Also: searches from 8 tasks while builds swap in and out,
// and a child killed while it indexes and builds.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <random>

#include "fsindex/runner_testutil_test.h"
#include "fsindex/wrapper.h"
#include "lib/logger/subprocess_testing.h"
#include "utils/timetext.h"

// POSIX leaves this declaration to the program; the kill test copies these strings into the
// child's environment.
extern char** environ;

namespace quillora::fsindex {
namespace {

using testing::MakeFile;
using testing::RunnerFixture;

// Base time in milliseconds. The initial files of the search test take kT0 to kT0 + 299 and its
// later rounds start at kT0 + 10000, so every later file is newer than all the initial ones.
constexpr int64_t kT0 = 1700000000000;

// The local file system with listings that can be made to fail.
class faultFs final : public netfs::NetFileSystem {
 public:
  explicit faultFs(netfs::NetFileSystemPtr fs) : fs_(std::move(fs)) {}
  // Atomic because the test sets it while a build may be listing folders on another thread.
  std::atomic<bool> failLists{false};

  base::Status Close() override { return fs_->Close(); }
  base::Status CreateNetSymlink(const base::ContextPtr& c, const std::string& p, const std::string& t) override {
    return fs_->CreateNetSymlink(c, p, t);
  }
  base::Result<std::string> HashNetFile(const base::ContextPtr& c, const std::string& p,
                                        const netfs::HashType& t) override {
    return fs_->HashNetFile(c, p, t);
  }
  base::Result<netfs::NetFileInfos> ListNetFile(const base::ContextPtr& c, const std::string& p) override {
    // The root (the empty path) still lists, so a walk begins normally and fails at the first
    // folder below it. In a tree without folders the fault never shows.
    if (failLists && !p.empty()) return base::Fail("input/output error");
    return fs_->ListNetFile(c, p);
  }
  base::Status MakeNetDir(const base::ContextPtr& c, const std::string& p, netfs::FileMode m,
                          base::TimePoint t) override {
    return fs_->MakeNetDir(c, p, m, t);
  }
  netfs::NetFileFeaturePtr NetFileFeature() override { return fs_->NetFileFeature(); }
  base::Result<netfs::NetFilePtr> Open(const std::string& n) override { return fs_->Open(n); }
  base::Result<netfs::NetFilePtr> OpenNetFile(const base::ContextPtr& c, const std::string& p) override {
    return fs_->OpenNetFile(c, p);
  }
  base::Result<netfs::WebDavFilePtr> OpenWebDavFile(const base::ContextPtr& c, const std::string& p, int f,
                                                    netfs::FileMode m) override {
    return fs_->OpenWebDavFile(c, p, f, m);
  }
  base::Status RemoveNetFile(const base::ContextPtr& c, const std::string& p) override {
    return fs_->RemoveNetFile(c, p);
  }
  base::Status Rename(const base::ContextPtr& c, const std::string& a, const std::string& b) override {
    return fs_->Rename(c, a, b);
  }
  std::string RootPath() override { return fs_->RootPath(); }
  base::Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr& c, const std::string& p) override {
    return fs_->StatNetFile(c, p);
  }
  base::Result<std::string> ToAbs(const std::vector<std::string>& parts) override { return fs_->ToAbs(parts); }
  base::Status UploadNetFile(const base::ContextPtr& c, const std::string& p, bool h, netfs::NetFileSystem* s,
                             const netfs::NetFileInfoPtr& i, base::Reader& r) override {
    return fs_->UploadNetFile(c, p, h, s, i, r);
  }

 private:
  netfs::NetFileSystemPtr fs_;
};

// One entry of the tree as the index must report it.
struct want {
  // For folders size and ms stay 0 on both sides of the comparison, so only a folder's path and
  // kind are checked.
  bool dir = false;
  int64_t size = 0;
  int64_t ms = 0;
};

// Cuts to whole milliseconds as the duration_cast in Check does: 1 s and 234567890 ns give 1000 +
// 234 = 1234. It uses lstat, so a link would give its own time, and a path that cannot be read
// gives 0.
int64_t mtimeMs(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

class RunnerModel : public RunnerFixture {
 protected:
  // The tree under the index's rules (it holds no empty files here).
  std::map<std::string, want> Oracle() {
    std::map<std::string, want> m;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      std::string rel = std::filesystem::relative(e.path(), root).string();
      want w;
      w.dir = e.is_directory();
      if (!w.dir) {
        w.size = static_cast<int64_t>(e.file_size());
        w.ms = mtimeMs(e.path().string());
      }
      // A folder's key ends in "/", the form in which the merged iteration reports folders, so the
      // two maps can be compared key by key.
      m[w.dir ? rel + "/" : rel] = w;
    }
    return m;
  }

  void WaitIdle() {
    // IndexPaths can start a build by itself, so idleness has to be polled for: 6000 waits of 10
    // ms make the 60 s of the message.
    for (int i = 0; i < 6000 && r->Status().Indexing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(r->Status().Indexing) << "a build did not end within 60 s";
  }

  void Check(const std::string& when) {
    SCOPED_TRACE(when);
    // A running build would change the layers and have an unfinished folder on disk, so all the
    // checks below need an idle runner.
    WaitIdle();
    auto oracle = Oracle();
    // The merged iteration, with the live check.
    MergeIndexer view(r->Layers());
    std::map<std::string, want> got;
    auto it = view.Iterator(base::Background(), "", false);
    while (it->Next()) {
      auto e = it->Entry();
      ASSERT_TRUE(e);
      // Tested before the assignment, since the map would silently merge a path that two layers
      // both reported.
      EXPECT_FALSE(got.count(it->Path())) << "twice: " << it->Path();
      got[it->Path()] = want{e->IsDir(), e->IsDir() ? 0 : e->Size(),
                             e->IsDir() ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  e->ModTime().time_since_epoch())
                                                  .count()};
    }
    it->Release();
    std::vector<std::string> missing, extra;
    for (const auto& [p, w] : oracle) {
      auto g = got.find(p);
      if (g == got.end()) {
        missing.push_back(p);
        continue;
      }
      EXPECT_EQ(g->second.dir, w.dir) << p;
      EXPECT_EQ(g->second.size, w.size) << p;
      EXPECT_EQ(g->second.ms, w.ms) << p;
    }
    for (const auto& [p, w] : got) {
      if (!oracle.count(p)) extra.push_back(p);
    }
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // called on an empty vector.
    EXPECT_TRUE(missing.empty()) << "missing " << missing.size() << ", first " << missing.front();
    EXPECT_TRUE(extra.empty()) << "extra " << extra.size() << ", first " << extra.front();
    // Stat answers the tree, and nothing that is gone.
    for (const auto& [p, w] : oracle) {
      // Stat is asked without the trailing slash that marks folders in the oracle.
      auto s = r->Stat(base::Background(), p.ends_with('/') ? p.substr(0, p.size() - 1) : p);
      ASSERT_TRUE(s) << p;
      if (!w.dir) {
        EXPECT_EQ((*s)->Size(), w.size) << p;
      }
    }
    for (const auto& p : removed) {
      // A path counts as gone only if the tree has it neither as a file nor as a folder.
      if (oracle.count(p) || oracle.count(p + "/")) continue;
      EXPECT_FALSE(Found(p)) << "gone, still found: " << p;
    }
    // Searches: each match once.
    std::vector<std::string> all;
    // Taking the slash off keeps the list in byte order: a sibling name that starts with a
    // folder's name goes on with a digit or "r", both above "/". So "d1", "d1/f2" and "d12" stay
    // in that order.
    for (const auto& [p, w] : oracle) all.push_back(p.ends_with('/') ? p.substr(0, p.size() - 1) : p);
    EXPECT_EQ(All(5), all);
    // The text is matched against the start of the last path part: "f" finds new and renamed
    // files, "d1" finds d1, d10 and d1r, and "n2" finds files created inside a new folder.
    for (const std::string text : {"f", "d1", "n2"}) {
      std::vector<std::string> wantNames;
      for (const auto& p : all) {
        if (std::string(fsPathName(p)).starts_with(text)) wantNames.push_back(p);
      }
      auto names = NameSearch(text, 4);
      // Search results are not expected in path order, so they are sorted to match wantNames,
      // which inherits the order of the oracle.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, wantNames) << text;
    }
    // No build left its folder: every snapshot folder opens.
    for (const auto& d : testing::SnapshotDirs(idx)) {
      auto w = NewDiskWrapper(idx + "/" + d, nullptr);
      EXPECT_TRUE(w) << d << ": " << w.error().Text();
      if (w) (void)(*w)->Close();
    }
  }

  // Old paths of renames and removals, gathered over a whole seed. Check looks each of them up
  // again, so an entry that a later build brings back is noticed.
  std::vector<std::string> removed;
};

TEST_F(RunnerModel, RandomTreeAgainstTheIndex) {
  const char* longRun = std::getenv("QUILLORA_LONG");
  const int steps = longRun != nullptr && std::string(longRun) == "1" ? 1500 : 300;
  // Fixed seeds repeat the same random draws in every run, and the trace names the seed of a
  // failure. When builds start and end still depends on timing.
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    // The runner works on the database, so it goes first, and both must be gone before their
    // folders are deleted.
    r.reset();
    db.reset();
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(idx);
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(idx);
    OpenDb();
    removed.clear();
    // The same object is held twice: fs as the plain interface for the fixture, ffs to switch the
    // fault on. Oracle reads the disk directly, so the fault cannot distort the expected tree.
    auto ffs = std::make_shared<faultFs>(easyrsync::NewLocalNetFileSystem(root, ""));
    fs = ffs;
    const int32_t threshold = 12;
    Open(nullptr, threshold);
    std::mt19937 rng(seed);
    int64_t clockMs = 1700000000000;
    int serial = 0;
    // Both helpers walk the tree anew at each call, so an operation sees what the earlier ones of
    // its batch did.
    auto files = [&] {
      std::vector<std::string> v;
      for (const auto& [p, w] : Oracle()) {
        if (!w.dir) v.push_back(p);
      }
      return v;
    };
    auto dirs = [&] {
      // The root is in the list from the start, so pick never gets an empty list, which would make
      // it divide by zero.
      std::vector<std::string> v = {""};
      for (const auto& [p, w] : Oracle()) {
        if (w.dir) v.push_back(p.substr(0, p.size() - 1));
      }
      return v;
    };
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    auto join = [](const std::string& d, const std::string& n) { return d.empty() ? n : d + "/" + n; };
    const std::vector<std::string> exts = {".txt", ".jpg", ".mp4", ".mp3", ".zip", ""};
    for (int step = 0; step < steps; ++step) {
      std::vector<std::string> changed;
      const int ops = 1 + static_cast<int>(rng() % 4);
      for (int o = 0; o < ops; ++o) {
        // Each operation gets its own second, so a rewritten file always has a later time than
        // before, even if its size stays the same.
        clockMs += 1000;
        // Of ten draws three create a file, one a folder, two change a file, two rename and two
        // remove, so the tree tends to grow while paths keep disappearing.
        switch (rng() % 10) {
          case 0:
          case 1:
          case 2: {  // a new file
            std::string p = join(pick(dirs()), "f" + std::to_string(serial++) + exts[rng() % exts.size()]);
            // Sizes run from 1 to 50 and never reach 0: a changed empty file that is announced by
            // itself is not indexed, and the oracle has no such exception.
            MakeFile(P(p), 1 + rng() % 50, clockMs);
            changed.push_back(p);
            break;
          }
          case 3: {  // a new folder with files
            std::string d = join(pick(dirs()), "d" + std::to_string(serial++));
            std::filesystem::create_directories(P(d));
            // Zero to three files, so empty folders occur too.
            for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
              MakeFile(P(join(d, "n" + std::to_string(serial++) + exts[rng() % exts.size()])), 1 + rng() % 50,
                       clockMs);
            }
            // Only the folder is announced; the index has to find the files in it by walking it.
            changed.push_back(d);
            break;
          }
          case 4:
          case 5: {  // a changed file (its time only moves on)
            auto f = files();
            // This leaves the switch without a change, so a step can end with an empty batch,
            // which IndexPaths must accept as well.
            if (f.empty()) break;
            std::string p = pick(f);
            MakeFile(P(p), 1 + rng() % 50, clockMs);
            changed.push_back(p);
            break;
          }
          case 6:
          case 7: {  // a rename, files and folders
            auto all = Oracle();
            if (all.empty()) break;
            auto itp = std::next(all.begin(), static_cast<long>(rng() % all.size()));
            std::string from = itp->first.ends_with('/') ? itp->first.substr(0, itp->first.size() - 1) : itp->first;
            std::string toDir = pick(dirs());
            // A folder cannot be moved into itself or below itself, so such a target becomes the
            // root. The added slash matters: with from "d1", "d1/d4" is below it but "d12" is not.
            if (toDir == from || toDir.starts_with(from + "/")) toDir = "";
            // The new serial makes the name unused, so a rename never overwrites anything. The
            // extension is lost: "f7.txt" may become "f31r".
            std::string to = join(toDir, (itp->second.dir ? "d" : "f") + std::to_string(serial++) + "r");
            std::filesystem::rename(P(from), P(to));
            // Both ends are announced, the old path so that its entries go and the new one so that
            // it is walked. For a folder the paths below it are not listed.
            changed.push_back(from);
            changed.push_back(to);
            removed.push_back(from);
            break;
          }
          default: {  // a removal
            auto all = Oracle();
            if (all.empty()) break;
            auto itp = std::next(all.begin(), static_cast<long>(rng() % all.size()));
            std::string p = itp->first.ends_with('/') ? itp->first.substr(0, itp->first.size() - 1) : itp->first;
            std::filesystem::remove_all(P(p));
            changed.push_back(p);
            removed.push_back(p);
            break;
          }
        }
      }
      // In one step of five a path is also deleted explicitly: the last one that vanished, perhaps
      // long ago, or the batch itself if nothing has vanished yet. In the second case the paths
      // still exist, so IndexPaths has to come afterwards to put them back.
      if (rng() % 5 == 0) {
        ASSERT_TRUE(r->DeletePaths(base::Background(), removed.empty() ? changed : std::vector{removed.back()}));
      }
      // Called after all operations of the step, so a path may be listed twice or be gone again,
      // as when a file is created and removed in one batch. What the tree holds now decides.
      ASSERT_TRUE(r->IndexPaths(base::Background(), changed));
      // Each special case has a chance of 1 in 40, about seven times in 300 steps.
      switch (rng() % 40) {
        case 0: {  // a walk failing midway
          // A build already running would turn the forced one into a conflict and would itself run
          // into the fault.
          WaitIdle();
          // dirs() counts the root, so two entries mean one real folder, the least that the
          // injected fault needs.
          if (dirs().size() < 2) break;
          ffs->failLists = true;
          auto err = Build(true);
          ffs->failLists = false;
          EXPECT_TRUE(err && err->Is(ErrScanDirFailed())) << (err ? err->Text() : "no error");
          break;
        }
        case 1: {  // a build folder that cannot be made
          WaitIdle();
          // The folder name of the next build comes from the next id and the current day. The id
          // is steady only because the runner is idle; a file under that name then blocks the
          // folder.
          const std::string blocker = idx + "/" + indexDayDirName(r->CurId() + 1, utils::RefTimeDay(clock));
          testing::WriteAll(blocker, "x");
          EXPECT_TRUE(Build(rng() % 2 == 0));
          // Without this the next build with the same id and day would fail too, and Check would
          // take the file for a folder left behind.
          std::filesystem::remove(blocker);
          break;
        }
        case 2: {  // Close in the middle of a build, then a restart
          WaitIdle();
          auto p = testing::NewProgress();
          // DoSnapshot does not wait for the build, so Close usually meets it running. It may also
          // have ended already, which is why its result is ignored.
          r->DoSnapshot(base::Background(), rng() % 2 == 0, p);
          ASSERT_TRUE(r->Close());
          (void)testing::WaitBuild(p);
          Reopen(nullptr, threshold);
          break;
        }
        case 3:
          WaitIdle();
          // Build returns the error if there is one, so false means success.
          EXPECT_FALSE(Build(rng() % 2 == 0));
          break;
        case 4:
          Reopen(nullptr, threshold);
          break;
        default:
          break;
      }
      // Checks after steps 49, 99 and so on, as each one waits for the builds and compares the
      // whole tree.
      if (step % 50 == 49) Check("step " + std::to_string(step));
      // A failed ASSERT inside Check or WaitIdle returns only from that function, so the loop has
      // to stop by itself.
      if (HasFatalFailure()) return;
    }
    Check("end");
    // A last walk of the file system gives a fresh snapshot, and the second check must see the
    // same tree through it.
    EXPECT_FALSE(Build(true));
    Check("after a last build");
  }
}

// Searches from 8 tasks while builds swap in and out (run under TSan too).
TEST_F(RunnerFixture, SearchesWhileBuildsSwap) {
  for (int i = 0; i < 300; ++i) MakeFile(P("dir" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"), 5, kT0 + i);
  // Each round below writes 50 files, so a single batch is over this threshold.
  Open(nullptr, 40);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> answered{0};
  std::vector<std::thread> tasks;
  for (int k = 0; k < 8; ++k) {
    // k is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the tasks, which are joined below.
    tasks.emplace_back([&, k] {
      while (!stop) {
        FsQueryInfo q;
        q.AscText = k % 2 ? "f1" : "";
        q.QueryType = 1;
        FsFrom from;
        from.PageSize = 10;
        FsQueryResult res;
        // Tasks 0, 3 and 6 search by time and the others by name. Odd tasks ask for "f1" and even
        // ones for an empty text, so both kinds of search run with both texts.
        auto st = (k % 3 == 0) ? r->QueryByTime(base::Background(), q, from, res)
                               : r->QueryByName(base::Background(), q, from, res);
        // A search that reaches a snapshot swapped out meanwhile fails;
        // anything it hands out is a real entry.
        for (const auto& e : res.Entries) EXPECT_FALSE(e->Path().empty());
        // Failed searches are allowed, so only successful ones count; the test later wants at
        // least one.
        if (st) ++answered;
        (void)r->Stat(base::Background(), "dir1/f1.txt");
        (void)r->List(base::Background(), "dir2");
      }
    });
  }
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> changed;
    for (int i = 0; i < 50; ++i) {
      std::string p = "dir" + std::to_string(i % 7) + "/g" + std::to_string(round) + "-" + std::to_string(i) + ".txt";
      // All files of a round share one time, so time searches also have to page through ties.
      MakeFile(P(p), 5, kT0 + 10000 + round);
      changed.push_back(p);
    }
    ASSERT_TRUE(r->IndexPaths(base::Background(), changed));  // over the threshold: a build starts
    // Rounds 3, 7 and 11 also force a build. The one started by IndexPaths may still be running,
    // and the conflict this gives is no failure here.
    if (round % 4 == 3) (void)Build(true);
  }
  // The tasks go on searching until the last build has been swapped in, and only then are they
  // stopped.
  for (int i = 0; i < 6000 && r->Status().Indexing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : tasks) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_GE(r->CurId(), 2);  // at least the build the first round started
  // File 3 of each round lies in dir3, since 3 % 7 = 3, so one file of every batch is looked up
  // after all the swaps.
  for (int round = 0; round < 12; ++round) EXPECT_TRUE(Found("dir3/g" + std::to_string(round) + "-3.txt"));
}

// ---- a child killed while it indexes ----

// The child: a runner over FSINDEX_KILL_ROOT; makes files, indexes them one
// batch at a time (builds start often) and logs each batch once indexed.
TEST(FsindexRunnerKillChild, IndexLoop) {
  // In a normal run of the test program this test must skip, because its loop ends only when the
  // process is killed or an assertion fails.
  if (!quillora::testing::InChild()) GTEST_SKIP() << "runs as a child of FsindexRunnerKill";
  const std::string root = std::getenv("FSINDEX_KILL_ROOT");
  const std::string idx = std::getenv("FSINDEX_KILL_IDX");
  const std::string logPath = std::getenv("FSINDEX_KILL_LOG");
  auto db = auto_close_db::OpenDb(idx);
  ASSERT_TRUE(db) << db.error().Text();
  RunnerOptions o;
  o.snapshotThreshold = 60;
  o.maker.trieSlots = 4096;
  auto r = NewFsIndexerRunner(easyrsync::NewLocalNetFileSystem(root, ""), **db, "rn", idx, nullptr, o);
  // The next batch number is the count of logged lines: after 0, 1 and 2 the child goes on with 3.
  // A batch indexed but not yet logged at the kill is done again under the same names.
  int n = 0;
  {
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) ++n;
  }
  std::mt19937 rng(static_cast<uint32_t>(n));
  for (;; ++n) {
    std::vector<std::string> batch;
    for (int i = 0; i < 10; ++i) {
      std::string p = "d" + std::to_string(n % 13) + "/k" + std::to_string(n) + "-" + std::to_string(i) + ".txt";
      MakeFile(root + "/" + p, 1 + rng() % 100, 1700000000000 + n);
      batch.push_back(p);
    }
    ASSERT_TRUE(r->IndexPaths(base::Background(), batch));
    // After batches 24, 49 and so on a build from the file system is started and not waited for,
    // so the kill can fall into it while further batches are indexed.
    if (n % 25 == 24) {
      auto p = testing::NewProgress();
      r->DoSnapshot(base::Background(), true, p);
    }
    // Logged only after IndexPaths has returned, so each line stands for a batch that must
    // survive. The flush hands the line to the kernel, where it outlasts the death of the process.
    std::ofstream out(logPath, std::ios::app);
    out << n << "\n";
    out.flush();
  }
}

TEST(FsindexRunnerKill, EveryIndexedPathIsFoundAfterAKill) {
  const char* longRun = std::getenv("QUILLORA_LONG");
  const int kills = longRun != nullptr && std::string(longRun) == "1" ? 100 : 20;
  testing::TempDir t;
  const std::string root = testing::SubDir(t, "root"), idx = testing::SubDir(t, "idx"), log = t.Join("log");
  // A new seed in each run, so the kills fall at different moments from run to run.
  std::mt19937 rng(static_cast<uint32_t>(std::random_device{}()));
  auto logged = [&] {
    std::vector<int> v;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) v.push_back(std::stoi(line));
    }
    return v;
  };
  // The tree, index and log stay from one kill to the next, so each child starts on what the
  // previous one left.
  for (int k = 0; k < kills; ++k) {
    const size_t before = logged().size();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(quillora::testing::kChildEnv) + "=1");
    env.push_back("FSINDEX_KILL_ROOT=" + root);
    env.push_back("FSINDEX_KILL_IDX=" + idx);
    env.push_back("FSINDEX_KILL_LOG=" + log);
    env.push_back("LOGGER_DISCARD=1");
    std::vector<char*> envp;
    // The pointers are taken only once env is complete, since a later push_back could move the
    // strings.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The child is this same test program, limited by the filter to the one test that acts as the
    // child.
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=FsindexRunnerKillChild.IndexLoop";
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard output is dropped; the child's errors on standard error stay visible.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Once the child has indexed a batch, kill it at a random moment.
    for (int i = 0; i < 6000 && logged().size() <= before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Up to 299 ms more, so that the kill can hit the indexing, a build or the writing of the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that it no longer uses the database opened below.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that had already exited, for example after a failed assertion, shows a normal exit
    // here and not the signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    ASSERT_GT(logged().size(), before) << "the child indexed nothing within 60 s";
    // Reopen as the next start of the program would, and look every logged
    // path up without a refresh.
    auto db = auto_close_db::OpenDb(idx);
    ASSERT_TRUE(db) << db.error().Text();
    auto r = NewFsIndexerRunner(easyrsync::NewLocalNetFileSystem(root, ""), **db, "rn", idx);
    int lost = 0;
    // Goes through the batches of all children so far, not just the last. The names are rebuilt by
    // the child's formula: batch 27 is in d1, since 27 % 13 = 1, as k27-0.txt to k27-9.txt.
    for (int n : logged()) {
      for (int i = 0; i < 10; ++i) {
        std::string p = "d" + std::to_string(n % 13) + "/k" + std::to_string(n) + "-" + std::to_string(i) + ".txt";
        if (!r->Stat(base::Background(), p)) {
          // Every loss is counted, but only the first three are printed for each kill.
          if (++lost <= 3) {
            ADD_FAILURE() << "kill " << k << ": not found " << p;
          }
        }
      }
    }
    EXPECT_EQ(lost, 0) << "kill " << k;
    // Opening the runner must already have removed the folder of a build that the kill cut short.
    for (const auto& d : testing::SnapshotDirs(idx)) {
      auto w = NewDiskWrapper(idx + "/" + d, nullptr);
      EXPECT_TRUE(w) << "kill " << k << ": a build's folder stays: " << d;
      if (w) (void)(*w)->Close();
    }
    // The runner closes here and the database at the end of the round, before the next child opens
    // the same folder.
    ASSERT_TRUE(r->Close());
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace quillora::fsindex
