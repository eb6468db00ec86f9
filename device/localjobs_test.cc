#include "device/localjobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "app/api/errors.h"
#include "device/testing_util_test.h"
#include "easyrsync/extjob.h"
#include "easyrsync/wiretest.h"
#include "lib/fs/install.h"
#include "tests/durable/kills.h"
#include "tests/durable/recorder.h"
#include "tests/durable/swapper.h"
#include "sdkbase/errscope/errscope.h"
#include "utils/archive.h"

namespace quillora::device {
namespace {

namespace stdfs = std::filesystem;
using testing::Eventually;
using testing::kBound;
using namespace std::chrono_literals;

constexpr const char* kDev = "DEV1";

// The instance as the local jobs see it: a device identifier and a task
// manager whose close reports are kept.
class JobsApp final : public AppCopy {
 public:
  JobsApp() {
    mgr_ = easyrsync::NewRsyncTaskManager(nullptr, nullptr, [this](const easyrsync::RsyncJobInfo& i) {
      std::lock_guard lk(mu_);
      closed_.push_back(i);
    });
    mgr_->Start(ctx_.first);
  }
  ~JobsApp() override {
    (void)mgr_->Stop();
    mgr_.reset();
    ctx_.second();
  }
  std::string DeviceId() override { return kDev; }
  api::DeviceType DeviceType() override { return api::DeviceType::DeviceTypeShare; }
  std::shared_ptr<easyrsync::RsyncTaskManager> RsyncManager() override { return mgr_; }

  // The close report of the job under key, once it came (bounded).
  std::optional<easyrsync::RsyncJobInfo> WaitClosed(const std::string& key, base::Duration bound = kBound) {
    std::optional<easyrsync::RsyncJobInfo> got;
    Eventually(
        [&] {
          std::lock_guard lk(mu_);
          for (const auto& i : closed_) {
            if (i.Key == key) got = i;
          }
          return got.has_value();
        },
        bound);
    return got;
  }

 private:
  std::pair<base::ContextPtr, base::CancelFunc> ctx_ = base::WithCancel(base::Background());
  std::shared_ptr<easyrsync::RsyncTaskManager> mgr_;
  std::mutex mu_;
  std::vector<easyrsync::RsyncJobInfo> closed_;
};

// A file with its folders.
void WriteFile(const std::string& p, const std::string& data) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  easyrsync::wiretest::WriteFile(p, data);
}
using easyrsync::wiretest::ReadFile;

// Every entry below dir, as relative paths.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::recursive_directory_iterator(); ++it) {
    out.insert(stdfs::relative(it->path(), dir).string());
  }
  return out;
}

struct Root {
  easyrsync::wiretest::TempDir tmp;
  std::string dir = tmp.path();
  std::string operator()(const std::string& rel) const { return tmp / rel; }
};

// Extension jobs that hold their workers (and keys) until released.
struct Blockers {
  base::StopSignal release;
  std::vector<easyrsync::RsyncJobPtr> jobs;
  Blockers(easyrsync::RsyncTaskManager& mgr, int n, const std::string& key = "block-") {
    for (int i = 0; i < n; i++) {
      easyrsync::JobInfo ji;
      ji.Key = n == 1 ? key : key + std::to_string(i);
      auto job = easyrsync::NewExtandJob(
          "compress", ji,
          std::make_shared<easyrsync::ExtandJobCallbackInput>(
              [this](const base::ContextPtr&, easyrsync::ExtandJob&, easyrsync::RsyncTaskManager&) {
                release.WaitFor(kBound);
                return base::Ok();
              }));
      jobs.push_back(job->Job());
      EXPECT_TRUE(mgr.AddJob(jobs.back()));
    }
  }
  // The jobs have returned before the signal they wait on goes.
  ~Blockers() {
    release.Close();
    for (const auto& j : jobs) EXPECT_TRUE(j->Closed().WaitFor(kBound));
  }
};

// Refusals of LocalCopy: nothing is written and the sources stay.
TEST(LocalJobs, CopyRefusals) {
  Root r;
  JobsApp app;
  WriteFile(r("home/a/f.txt"), "f");
  WriteFile(r("home/x.txt"), "x");
  stdfs::create_directories(r("home/dst"));
  stdfs::create_hard_link(r("home/x.txt"), r("home/dst/same.txt"));
  stdfs::create_directory_symlink(r("home/a"), r("home/alink"));
  auto ctx = base::Background();
  struct Case {
    std::string name;
    std::vector<std::string> sources;
    std::string dest;
    std::string newName;
    std::string err;  // "forbidden" is also checked as the scope error
  };
  std::vector<Case> cases = {
      {"absolute new name", {r("home/x.txt")}, r("home/dst"), "/etc/passwd", "forbidden"},
      {"climbing new name", {r("home/x.txt")}, r("home/dst"), "../../escape.txt", "forbidden"},
      {"inner dot-dot", {r("home/x.txt")}, r("home/dst"), "a/../../b", "forbidden"},
      {"dot element", {r("home/x.txt")}, r("home/dst"), "./b", "forbidden"},
      {"empty element", {r("home/x.txt")}, r("home/dst"), "a//b", "forbidden"},
      {"trailing slash", {r("home/x.txt")}, r("home/dst"), "b/", "forbidden"},
      {"just dot-dot", {r("home/x.txt")}, r("home/dst"), "..", "forbidden"},
      {"onto itself", {r("home/x.txt")}, r("home"), "", "cannot copy the file to itself"},
      {"onto itself, unclean", {r("home/./x.txt")}, r("home/dst/.."), "", "cannot copy the file to itself"},
      {"onto its hard link", {r("home/x.txt")}, r("home/dst"), "same.txt", "cannot copy the file to itself"},
      {"into its own folder", {r("home/a")}, r("home/a/b"), "", "cannot copy parent dir to sub dir"},
      {"into itself through a link", {r("home/a")}, r("home/alink"), "", "cannot copy parent dir to sub dir"},
      {"missing source", {r("home/none.txt")}, r("home/dst"), "", "No such file"},
  };
  auto before = Tree(r.dir);
  for (const Case& c : cases) {
    auto got = LocalCopy(ctx, c.sources, c.dest, std::string("/") + kDev + "/home/dst", c.newName, app);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Text().find(c.err), std::string::npos) << c.name << ": " << got.error().Text();
    if (c.err == "forbidden") {
      const auto* se = sdkbase::errscope::FindScopeErr(got.error());
      ASSERT_NE(se, nullptr) << c.name;
      EXPECT_EQ(se->code, -1004) << c.name;
      EXPECT_EQ(se->scope, "filebasic") << c.name;
    }
  }
  EXPECT_EQ(Tree(r.dir), before);
  EXPECT_EQ(ReadFile(r("home/x.txt")), "x");
}

// A file, a folder and a link: the keys name the target's place on the
// device; files and folders arrive through their jobs, the link at once.
TEST(LocalJobs, CopyFileFolderAndLink) {
  Root r;
  JobsApp app;
  WriteFile(r("home/a.txt"), "alpha");
  WriteFile(r("home/tree/one.txt"), "1");
  WriteFile(r("home/tree/sub/two.txt"), "22");
  stdfs::create_symlink("../a.txt", r("home/ln"));
  stdfs::create_directories(r("home/docs"));
  auto ctx = base::Background();
  std::string dpath = std::string("/") + kDev + "/home/docs";

  auto k1 = LocalCopy(ctx, {r("home/a.txt")}, r("home/docs"), dpath, "b.txt", app);
  ASSERT_TRUE(k1) << k1.error().Text();
  ASSERT_EQ(k1->size(), 1u);
  EXPECT_EQ((*k1)[0].DeviceID, kDev);
  EXPECT_EQ((*k1)[0].JobKey, "rsync:/DEV1/home/docs/b.txt");
  auto c1 = app.WaitClosed((*k1)[0].JobKey);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->Err, "");
  EXPECT_EQ(ReadFile(r("home/docs/b.txt")), "alpha");

  // Several sources keep their base names (the new name is not used);
  // keys in source order, none for the link.
  auto k2 = LocalCopy(ctx, {r("home/tree"), r("home/ln")}, r("home/docs"), dpath, "ignored", app);
  ASSERT_TRUE(k2) << k2.error().Text();
  ASSERT_EQ(k2->size(), 1u);
  EXPECT_EQ((*k2)[0].JobKey, "rsync:/DEV1/home/docs/tree");
  auto c2 = app.WaitClosed((*k2)[0].JobKey);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->Err, "");
  EXPECT_EQ(ReadFile(r("home/docs/tree/one.txt")), "1");
  EXPECT_EQ(ReadFile(r("home/docs/tree/sub/two.txt")), "22");
  ASSERT_TRUE(stdfs::is_symlink(r("home/docs/ln")));
  EXPECT_EQ(stdfs::read_symlink(r("home/docs/ln")).string(), "../a.txt");
  EXPECT_FALSE(stdfs::exists(r("home/docs/ignored")));
  EXPECT_TRUE(stdfs::is_symlink(r("home/ln")));

  // A link to the folder that holds the destination is copied as a link,
  // not taken for a folder copied below itself.
  stdfs::create_symlink(".", r("home/here"));
  auto k4 = LocalCopy(ctx, {r("home/here")}, r("home/docs"), dpath, "", app);
  ASSERT_TRUE(k4) << k4.error().Text();
  EXPECT_TRUE(k4->empty());
  EXPECT_EQ(stdfs::read_symlink(r("home/docs/here")).string(), ".");

  // 'a' into 'ab' is not into itself: the check is on whole elements.
  WriteFile(r("home/a/f"), "f");
  stdfs::create_directories(r("home/ab"));
  auto k3 = LocalCopy(ctx, {r("home/a")}, r("home/ab"), std::string("/") + kDev + "/home/ab", "", app);
  ASSERT_TRUE(k3) << k3.error().Text();
  ASSERT_EQ(k3->size(), 1u);
  ASSERT_TRUE(app.WaitClosed((*k3)[0].JobKey));
  EXPECT_EQ(ReadFile(r("home/ab/a/f")), "f");
}

// A second copy to the same place while a job holds that key is refused
// by the task manager; several sources stop at that refusal. Once the
// holder has gone the place can be copied to.
TEST(LocalJobs, SameTargetWhileHeldIsRefused) {
  Root r;
  JobsApp app;
  WriteFile(r("home/a.txt"), "a");
  WriteFile(r("home/other.txt"), "o");
  stdfs::create_directories(r("home/dst"));
  auto ctx = base::Background();
  std::string dpath = std::string("/") + kDev + "/home/dst";
  std::string key = "rsync:/DEV1/home/dst/a.txt";
  {
    Blockers holder(*app.RsyncManager(), 1, key);
    auto again = LocalCopy(ctx, {r("home/a.txt")}, r("home/dst"), dpath, "", app);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "task already exist");
    auto many = LocalCopy(ctx, {r("home/a.txt"), r("home/other.txt")}, r("home/dst"), dpath, "", app);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().Text(), "task already exist");
    EXPECT_FALSE(stdfs::exists(r("home/dst/other.txt")));
    EXPECT_FALSE(stdfs::exists(r("home/dst/a.txt")));
  }
  ASSERT_TRUE(app.WaitClosed(key));
  auto after = LocalCopy(ctx, {r("home/a.txt")}, r("home/dst"), dpath, "", app);
  ASSERT_TRUE(after) << after.error().Text();
  ASSERT_TRUE(app.WaitClosed(key));
  EXPECT_TRUE(Eventually([&] { return ReadFile(r("home/dst/a.txt")) == "a"; }));
}

// Moves within one file system are renames with no key; failures of
// single and several sources.
TEST(LocalJobs, MoveByRename) {
  Root r;
  JobsApp app;
  WriteFile(r("home/a.txt"), "a");
  WriteFile(r("home/b.txt"), "b");
  WriteFile(r("home/c.txt"), "c");
  stdfs::create_directories(r("home/dst"));
  auto ctx = base::Background();
  std::string dpath = std::string("/") + kDev + "/home/dst";

  auto one = LocalMove(ctx, {r("home/a.txt")}, r("home/dst"), dpath, "renamed.txt", app);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_TRUE(one->empty());
  EXPECT_EQ(ReadFile(r("home/dst/renamed.txt")), "a");
  EXPECT_FALSE(stdfs::exists(r("home/a.txt")));

  auto bad = LocalMove(ctx, {r("home/b.txt")}, r("home/dst"), dpath, "../out.txt", app);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "forbidden");
  EXPECT_TRUE(stdfs::exists(r("home/b.txt")));

  // Every source is tried; the first failure is the answer.
  auto many = LocalMove(ctx, {r("home/none.txt"), r("home/b.txt"), r("home/c.txt")}, r("home/dst"), dpath, "", app);
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().Text().find("rename " + r("home/none.txt")), std::string::npos) << many.error().Text();
  EXPECT_EQ(ReadFile(r("home/dst/b.txt")), "b");
  EXPECT_EQ(ReadFile(r("home/dst/c.txt")), "c");
}

// A tmpfs mount (as root) for moves across file systems: a file becomes one
// "move" job that removes its source; a link is moved at once.
TEST(LocalJobs, MoveAcrossFileSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs for a second file system";
  Root r;
  stdfs::create_directories(r("vol"));
  if (::mount("tmpfs", r("vol").c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{r("vol")};
  JobsApp app;
  WriteFile(r("home/a.txt"), "across");
  WriteFile(r("home/t/x.txt"), "x");
  stdfs::create_symlink("a.txt", r("home/ln"));
  auto ctx = base::Background();
  std::string dpath = std::string("/") + kDev + "/vol";

  struct Case {
    std::string source;
    std::string target;
    bool key;
  };
  for (const Case& c : std::vector<Case>{{"home/a.txt", "vol/a.txt", true},
                                         {"home/t", "vol/t", true},
                                         {"home/ln", "vol/ln", false}}) {
    auto k = LocalMove(ctx, {r(c.source)}, r("vol"), dpath, "", app);
    ASSERT_TRUE(k) << c.source << ": " << k.error().Text();
    ASSERT_EQ(k->size(), c.key ? 1u : 0u) << c.source;
    if (c.key) {
      EXPECT_EQ((*k)[0].JobKey, "rsync:/DEV1/" + c.target);
      auto closed = app.WaitClosed((*k)[0].JobKey);
      ASSERT_TRUE(closed) << c.source;
      EXPECT_EQ(closed->Err, "") << c.source;
      EXPECT_TRUE(Eventually([&] { return !stdfs::exists(stdfs::symlink_status(r(c.source))); })) << c.source;
    } else {
      EXPECT_TRUE(stdfs::is_symlink(r(c.target)));
      EXPECT_EQ(stdfs::read_symlink(r(c.target)).string(), "a.txt");
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(r(c.source))));
    }
  }
  EXPECT_EQ(ReadFile(r("vol/a.txt")), "across");
  EXPECT_EQ(ReadFile(r("vol/t/x.txt")), "x");
}

// Copy and move jobs killed at random moments: the destination holds its
// old or its whole new content, and a moved source is gone only when its
// copy is whole. Moves cross into a tmpfs (as root).
TEST(LocalJobs, KillTable) {
  Root r;
  stdfs::create_directories(r("home"));
  stdfs::create_directories(r("vol"));
  const bool mounted = ::geteuid() == 0 && ::mount("tmpfs", r("vol").c_str(), "tmpfs", 0, "size=64m") == 0;
  struct Unmount {
    bool on;
    std::string p;
    ~Unmount() {
      if (on) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount{mounted, r("vol")};
  const std::string oldData(64 * 1024, 'o'), newData(3 * 1024 * 1024, 'n');
  constexpr int kTreeFiles = 6;
  struct Case {
    const char* name;
    bool move, tree, overwrite;
  };
  const Case cases[] = {
      {"copy file over a file", false, false, true},
      {"copy tree to a new name", false, true, false},
      {"move file across volumes over a file", true, false, true},
      {"move tree across volumes to a new name", true, true, false},
  };
  std::mt19937_64 rng(std::random_device{}());
  const int rounds = tests::durable::KillCount() / static_cast<int>(std::size(cases)) + 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.move && !mounted) {
      std::cout << "skipped " << c.name << ": needs root to mount a tmpfs\n";
      continue;
    }
    const std::string src = r("home/src"), dstDir = c.move ? r("vol") : r("home"), dst = dstDir + "/dst";
    auto isWhole = [&](const std::string& at) {
      if (!c.tree) return stdfs::is_regular_file(at) && ReadFile(at) == newData;
      if (!stdfs::is_directory(at) || std::distance(stdfs::directory_iterator(at), {}) != kTreeFiles) return false;
      for (int i = 0; i < kTreeFiles; ++i) {
        if (ReadFile(at + "/f" + std::to_string(i)) != newData) return false;
      }
      return true;
    };
    tests::durable::KillCase k;
    k.setUp = [&] {
      std::error_code ec;
      stdfs::remove_all(src, ec);
      stdfs::remove_all(dst, ec);
      for (const auto& e : stdfs::directory_iterator(dstDir)) {
        const std::string n = e.path().filename().string();
        if (n.ends_with(".syn") || n.ends_with(".ops")) stdfs::remove_all(e.path(), ec);
      }
      if (c.tree) {
        for (int i = 0; i < kTreeFiles; ++i) WriteFile(src + "/f" + std::to_string(i), newData);
      } else {
        WriteFile(src, newData);
      }
      if (c.overwrite) WriteFile(dst, oldData);
    };
    k.run = [&] {
      JobsApp app;
      auto ctx = WithCallerRoots(base::Background(), {r("home"), r("vol")});
      const std::string dpath = std::string("/") + kDev + (c.move ? "/vol" : "/home");
      auto keys = c.move ? LocalMove(ctx, {src}, dstDir, dpath, "dst", app) : LocalCopy(ctx, {src}, dstDir, dpath, "dst", app);
      if (!keys || keys->size() != 1) return false;
      auto closed = app.WaitClosed((*keys)[0].JobKey);
      return closed && closed->Err.empty();
    };
    k.whole = [&] {
      EXPECT_TRUE(isWhole(dst));
      if (c.move) {
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(src)));
      }
    };
    k.check = [&] {
      const bool now = isWhole(dst);
      const bool before = c.overwrite ? stdfs::is_regular_file(dst) && ReadFile(dst) == oldData
                                      : !stdfs::exists(stdfs::symlink_status(dst));
      // A folder being filled is the job's own until it closes: its files
      // arrive one by one, each whole.
      const bool filling = c.tree && !c.overwrite && stdfs::is_directory(dst);
      if (filling) {
        for (const auto& e : stdfs::directory_iterator(dst)) {
          const std::string n = e.path().filename().string();
          if (!n.ends_with(".ops") && !n.ends_with(".syn")) {
            EXPECT_EQ(ReadFile(e.path()), newData) << n;
          }
        }
      }
      EXPECT_TRUE(now || before || filling) << "the destination holds neither its old nor its whole new content";
      if (c.move) {
        if (!stdfs::exists(stdfs::symlink_status(src))) {
          EXPECT_TRUE(now) << "the source went before its copy was whole";
        }
        if (stdfs::is_directory(src)) {
          // A tree's files go one by one, each only after its copy is whole.
          for (const auto& e : stdfs::directory_iterator(src)) EXPECT_EQ(ReadFile(e.path()), newData);
          for (int i = 0; i < kTreeFiles; ++i) {
            const std::string f = "/f" + std::to_string(i);
            if (!stdfs::exists(src + f)) {
              EXPECT_EQ(ReadFile(dst + f), newData) << f << " went before its copy";
            }
          }
        } else if (stdfs::exists(src)) {
          EXPECT_EQ(ReadFile(src), newData);
        }
      }
    };
    tests::durable::KillAtRandomPoints(k, rounds, rng);
  }
}

// The caller's roots: every source and target is reached from the root it
// lands in. A link between two of the caller's roots is followed (into the
// root it leads to); one that leads out of them, as a destination, a
// source, a folder on the way or a copied link's target, is refused
// ("forbidden") and nothing outside changes. A folder copied into itself
// through such a link is still refused as that.
TEST(LocalJobs, CallerRootsTable) {
  Root r;
  JobsApp app;
  WriteFile(r("out/secret"), "secret");
  WriteFile(r("home/a.txt"), "A");
  WriteFile(r("home/b.txt"), "B");
  WriteFile(r("home/c.txt"), "C");
  WriteFile(r("home/t/f.txt"), "F");
  WriteFile(r("desk/x.txt"), "X");
  stdfs::create_directories(r("home/sub"));
  stdfs::create_symlink(r("home/a.txt"), r("home/t/ln"));
  stdfs::create_directory_symlink(r("home/sub"), r("desk/tohome"));
  stdfs::create_directory_symlink(r("out"), r("desk/toout"));
  stdfs::create_symlink(r("out/secret"), r("home/lnout"));
  stdfs::create_symlink("../out/secret", r("home/lnrel"));
  stdfs::create_symlink(r("desk/x.txt"), r("home/lndesk"));
  const auto ctx = WithCallerRoots(base::Background(), {r("home"), r("desk")});
  const auto outBefore = Tree(r("out"));
  struct Case {
    std::string name;
    bool move;
    std::string source, dest, newName;
    std::string err;        // "" for success
    std::string landed;     // where the copy is then
    std::string content;    // its content ("" for a link)
  };
  const std::vector<Case> cases = {
      {"file into another root through a link", false, "home/a.txt", "desk/tohome", "", "", "home/sub/a.txt", "A"},
      {"file out through a link", false, "home/a.txt", "desk/toout", "", "forbidden", "", ""},
      {"source out through a link", false, "desk/toout/secret", "home", "stolen", "forbidden", "", ""},
      {"source in no root", false, "out/secret", "home", "stolen", "forbidden", "", ""},
      {"link leading out", false, "home/lnout", "desk", "", "forbidden", "", ""},
      {"relative link leading out once copied", false, "home/lnrel", "desk", "", "forbidden", "", ""},
      {"link into another root", false, "home/lndesk", "home/sub", "", "", "home/sub/lndesk", ""},
      {"tree with a link into another root", false, "home/t", "desk", "", "", "desk/t/f.txt", "F"},
      {"into itself through a link", false, "home/sub", "desk/tohome", "", "cannot copy parent dir to sub dir", "", ""},
      {"move out through a link", true, "home/b.txt", "desk/toout", "", "forbidden", "", ""},
      {"move into another root through a link", true, "home/c.txt", "desk/tohome", "", "", "home/sub/c.txt", "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dpath = std::string("/") + kDev + "/" + c.dest;
    auto keys = c.move ? LocalMove(ctx, {r(c.source)}, r(c.dest), dpath, c.newName, app)
                       : LocalCopy(ctx, {r(c.source)}, r(c.dest), dpath, c.newName, app);
    std::string err = keys ? "" : keys.error().Text();
    if (keys) {
      for (const auto& k : *keys) {
        auto closed = app.WaitClosed(k.JobKey);
        ASSERT_TRUE(closed);
        if (err.empty()) err = closed->Err;
      }
    }
    EXPECT_NE(c.err.empty() ? err.empty() : err.find(c.err) != std::string::npos, false) << err;
    if (c.err == "forbidden") {
      ASSERT_FALSE(keys);
      EXPECT_TRUE(keys.error().Is(api::ErrForbidden()));
      EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(r(c.source)))) << "the source went";
    }
    if (!c.landed.empty()) {
      if (c.content.empty()) {
        EXPECT_TRUE(stdfs::is_symlink(r(c.landed)));
      } else {
        EXPECT_EQ(ReadFile(r(c.landed)), c.content);
      }
      EXPECT_EQ(stdfs::exists(stdfs::symlink_status(r(c.source))), !c.move);
    }
  }
  // The copied tree's link into the other root keeps its text.
  EXPECT_EQ(stdfs::read_symlink(r("desk/t/ln")).string(), r("home/a.txt"));
  EXPECT_EQ(Tree(r("out")), outBefore);
  EXPECT_EQ(ReadFile(r("out/secret")), "secret");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(r("home/stolen"))));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(r("desk/lnout"))));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(r("desk/lnrel"))));
}

// A helper thread swaps the destination's folder for a link that leads out
// of the roots, again and again, while copies and moves run into it: each
// either lands inside the root whole or fails; nothing outside changes and
// no source of a failed move goes.
TEST(LocalJobs, ParentSwappedForALinkInALoop) {
  Root r;
  JobsApp app;
  WriteFile(r("out/secret"), "secret");
  stdfs::create_directories(r("home/d"));
  const std::string data(256 * 1024, 'd');
  const auto ctx = WithCallerRoots(base::Background(), {r("home")});
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string d = r("home/d"), real = r("home/d.real"), out = r("out");
    while (!stop.load()) {
      if (::rename(d.c_str(), real.c_str()) != 0) continue;
      (void)::symlink(out.c_str(), d.c_str());
      std::this_thread::yield();
      (void)::unlink(d.c_str());
      (void)::rename(real.c_str(), d.c_str());
    }
  });
  constexpr int kRounds = 40;
  std::vector<std::string> landed;
  for (int i = 0; i < kRounds; ++i) {
    const std::string name = "f" + std::to_string(i);
    WriteFile(r("home/src/" + name), data);
    const bool move = i % 2 == 1;
    const std::string dpath = std::string("/") + kDev + "/home/d";
    auto keys = move ? LocalMove(ctx, {r("home/src/" + name)}, r("home/d"), dpath, "", app)
                     : LocalCopy(ctx, {r("home/src/" + name)}, r("home/d"), dpath, "", app);
    bool ok = keys.has_value();
    if (ok) {
      for (const auto& k : *keys) {
        auto closed = app.WaitClosed(k.JobKey);
        ASSERT_TRUE(closed) << name;
        ok = ok && closed->Err.empty();
      }
    }
    if (ok) {
      landed.push_back(name);
    } else if (move) {
      EXPECT_EQ(ReadFile(r("home/src/" + name)), data) << name << ": a failed move lost its source";
    }
  }
  stop = true;
  swapper.join();
  // Each landed inside the root, under whichever name the folder had then.
  for (const auto& name : landed) {
    EXPECT_TRUE(ReadFile(r("home/d/" + name)) == data || ReadFile(r("home/d.real/" + name)) == data) << name;
  }
  EXPECT_EQ(Tree(r("out")), std::set<std::string>{"secret"});
  EXPECT_EQ(ReadFile(r("out/secret")), "secret");
  std::cout << landed.size() << " of " << kRounds << " landed while the folder was swapped\n";
}

// Pipes and devices in a copied tree (or copied themselves) are never
// opened: the rest of the tree arrives, the job ends in time and names
// what it skipped.
TEST(LocalJobs, PipesAndDevicesAreSkipped) {
  Root r;
  JobsApp app;
  WriteFile(r("home/t/f"), "f");
  ASSERT_EQ(::mkfifo(r("home/t/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(r("home/lonely").c_str(), 0644), 0);
  // A device that never ends when read (as root).
  const bool device = ::geteuid() == 0 && ::mknod(r("home/t/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
  if (!device) std::cout << "no device node in the tree: needs root\n";
  const auto ctx = WithCallerRoots(base::Background(), {r("home")});
  const std::string home = std::string("/") + kDev + "/home";
  auto keys = LocalCopy(ctx, {r("home/t")}, r("home"), home, "t2", app);
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->size(), 1u);
  auto closed = app.WaitClosed((*keys)[0].JobKey);
  ASSERT_TRUE(closed) << "the copy waited on a pipe or device";
  EXPECT_NE(closed->Err.find(fs::ErrSkipped().Text()), std::string::npos) << closed->Err;
  EXPECT_EQ(ReadFile(r("home/t2/f")), "f");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(r("home/t2/pipe"))));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(r("home/t2/zero"))));
  auto lonely = LocalCopy(ctx, {r("home/lonely")}, r("home"), home, "copied", app);
  ASSERT_FALSE(lonely);
  EXPECT_TRUE(lonely.error().Is(fs::ErrSkipped())) << lonely.error().Text();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(r("home/copied"))));
}

// A move across volumes whose source cannot be removed (an immutable file)
// keeps it, leaves the whole copy, and fails the job naming what stayed.
TEST(LocalJobs, ImmutableSourceStaysAndFailsTheMove) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs and make a file immutable";
  Root r;
  stdfs::create_directories(r("vol"));
  if (::mount("tmpfs", r("vol").c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{r("vol")};
  auto immutable = [](const std::string& p, bool on) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  };
  WriteFile(r("home/stuck.txt"), "s");
  WriteFile(r("home/t/stuck"), "t");
  if (!immutable(r("home/stuck.txt"), true) || !immutable(r("home/t/stuck"), true)) {
    GTEST_SKIP() << "cannot make a file immutable here";
  }
  JobsApp app;
  const auto ctx = WithCallerRoots(base::Background(), {r("home"), r("vol")});
  const std::string vol = std::string("/") + kDev + "/vol";
  for (const char* name : {"stuck.txt", "t"}) {
    SCOPED_TRACE(name);
    auto keys = LocalMove(ctx, {r(std::string("home/") + name)}, r("vol"), vol, "", app);
    ASSERT_TRUE(keys) << keys.error().Text();
    ASSERT_EQ(keys->size(), 1u);
    auto closed = app.WaitClosed((*keys)[0].JobKey);
    ASSERT_TRUE(closed);
    EXPECT_NE(closed->Err.find(fs::ErrSourceStayed().Text()), std::string::npos) << closed->Err;
  }
  immutable(r("home/stuck.txt"), false);
  immutable(r("home/t/stuck"), false);
  EXPECT_EQ(ReadFile(r("home/stuck.txt")), "s");
  EXPECT_EQ(ReadFile(r("home/t/stuck")), "t");
  EXPECT_EQ(ReadFile(r("vol/stuck.txt")), "s");
  EXPECT_EQ(ReadFile(r("vol/t/stuck")), "t");
}

// Copy and move jobs sync every file before its rename and its folder after
// it, ahead of any source removal; a moved link's new link is on disk
// before the old one goes. Moves cross into a tmpfs (as root).
TEST(LocalJobs, SyncOrder) {
  Root r;
  JobsApp app;
  WriteFile(r("home/a.txt"), "a");
  WriteFile(r("home/t/x"), "x");
  WriteFile(r("home/t/sub/y"), "y");
  WriteFile(r("home/m.txt"), "m");
  WriteFile(r("home/mt/z"), "z");
  stdfs::create_symlink("a.txt", r("home/ln"));
  stdfs::create_directories(r("vol"));
  const bool mounted = ::geteuid() == 0 && ::mount("tmpfs", r("vol").c_str(), "tmpfs", 0, "size=4m") == 0;
  struct Unmount {
    bool on;
    std::string p;
    ~Unmount() {
      if (on) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount{mounted, r("vol")};
  const auto ctx = WithCallerRoots(base::Background(), {r("home"), r("vol")});
  tests::durable::Recorder rec;
  auto wait = [&](const base::Result<api::FileJobKeys>& keys) {
    ASSERT_TRUE(keys) << keys.error().Text();
    for (const auto& k : *keys) {
      auto closed = app.WaitClosed(k.JobKey);
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->Err, "");
    }
  };
  const std::string home = std::string("/") + kDev + "/home";
  wait(LocalCopy(ctx, {r("home/a.txt")}, r("home"), home, "b.txt", app));
  wait(LocalCopy(ctx, {r("home/t")}, r("home"), home, "t2", app));
  if (mounted) {
    const std::string vol = std::string("/") + kDev + "/vol";
    wait(LocalMove(ctx, {r("home/m.txt")}, r("vol"), vol, "", app));
    wait(LocalMove(ctx, {r("home/mt")}, r("vol"), vol, "", app));
    wait(LocalMove(ctx, {r("home/ln")}, r("vol"), vol, "", app));
    EXPECT_EQ(ReadFile(r("vol/mt/z")), "z");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(r("home/ln"))));
  } else {
    std::cout << "moves across volumes skipped: needs root to mount a tmpfs\n";
  }
  EXPECT_EQ(ReadFile(r("home/t2/sub/y")), "y");
  EXPECT_EQ(rec.Faults(), std::vector<std::string>{});
  EXPECT_GE(rec.Count(fs::DurableStep::kSyncFile), mounted ? 5u : 3u);
  // m.txt, mt/z and the link.
  if (mounted) {
    EXPECT_GE(rec.Count(fs::DurableStep::kRemoveSource), 3u);
  }
}

// Whether any regular file below dir (links not followed) holds needle.
bool AnyFileHolds(const std::string& dir, const std::string& needle) {
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (stdfs::is_regular_file(it->symlink_status()) &&
        ReadFile(it->path().string()).find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A folder inside the root is exchanged again and again with a link that
// leads out of it while compress and extract jobs name places in it (as a
// source, as the archive and as the destination; the other way round as
// the archive extracted): each job works inside the root or fails, nothing
// outside is read into an archive or extracted, nothing outside is
// written; once the swapping stops the same paths work.
TEST(LocalJobs, ArchiveJobsThroughASwappedFolderStayInside) {
  Root r;
  JobsApp app;
  WriteFile(r("out/a.txt"), "OUTSIDE a");
  WriteFile(r("out/secret"), "OUTSIDE secret");
  WriteFile(r("mk/leaked.txt"), "OUTSIDE z");
  ASSERT_TRUE(utils::Archive({r("mk/leaked.txt")}, r("out/z.zip")));
  WriteFile(r("home/d/a.txt"), "inside a");
  WriteFile(r("home/src/x"), "inside x");
  ASSERT_TRUE(utils::Archive({r("home/src/x")}, r("home/d/z.zip")));
  ASSERT_TRUE(utils::Archive({r("home/src/x")}, r("home/z.zip")));
  stdfs::create_directory_symlink(r("out"), r("home/lnk"));
  const auto outBefore = Tree(r("out"));
  const std::string zipOut = ReadFile(r("out/z.zip"));
  const auto ctx = WithCallerRoots(base::Background(), {r("home")});

  // One job; true when it ended in success. Waits for its end, so that
  // nothing runs on after the checks.
  auto run = [&](const std::string& name, auto start) {
    auto s = start("/" + std::string(kDev) + "/" + name);
    auto closed = app.WaitClosed("rsync:/" + std::string(kDev) + "/" + name, 120s);
    EXPECT_TRUE(closed) << name << " never ended";
    return s && closed && closed->Err.empty();
  };
  auto compress = [&](const std::string& name, std::vector<std::string> sources, const std::string& archive) {
    return run(name, [&](const std::string& dp) { return CompressJob(ctx, sources, archive, dp, app); });
  };
  auto extract = [&](const std::string& name, const std::string& archive, const std::string& dest) {
    return run(name, [&](const std::string& dp) { return DecompressJob(ctx, archive, dest, dp, "", app); });
  };

  constexpr int kRounds = 30;
  int ok = 0;
  std::vector<std::string> archives;
  {
    tests::durable::Swapper swapper(r("home/d"), r("home/lnk"));
    for (int i = 0; i < kRounds; ++i) {
      const std::string n = std::to_string(i);
      // The source in the swapped folder, the swapped folder itself as the
      // source, and the archive made in the swapped folder.
      if (compress("c" + n + "a", {r("home/d/a.txt")}, r("home/ca" + n + ".zip"))) {
        ++ok;
        archives.push_back(r("home/ca" + n + ".zip"));
      }
      if (compress("c" + n + "b", {r("home/d")}, r("home/cb" + n + ".zip"))) {
        ++ok;
        archives.push_back(r("home/cb" + n + ".zip"));
      }
      if (compress("c" + n + "c", {r("home/src/x")}, r("home/d/cc" + n + ".zip"))) ++ok;
      // The archive in the swapped folder, and the destination in it.
      if (extract("x" + n + "a", r("home/d/z.zip"), r("home/xa" + n))) ++ok;
      if (extract("x" + n + "b", r("home/z.zip"), r("home/d/xb" + n))) ++ok;
    }
    std::cout << ok << " of " << 5 * kRounds << " jobs succeeded over " << swapper.Swaps() << " swaps\n";
  }
  // Every archive made holds only what lies inside: unpacked (by path, away
  // from the swapping) nothing from outside shows.
  for (size_t i = 0; i < archives.size(); ++i) {
    const std::string check = r("check/" + std::to_string(i));
    (void)utils::unarchiveHasTopFolder(archives[i], check, "", true, false);
    EXPECT_FALSE(AnyFileHolds(check, "OUTSIDE")) << archives[i];
  }
  EXPECT_FALSE(AnyFileHolds(r("home"), "OUTSIDE"));
  EXPECT_EQ(Tree(r("out")), outBefore);
  EXPECT_EQ(ReadFile(r("out/a.txt")), "OUTSIDE a");
  EXPECT_EQ(ReadFile(r("out/secret")), "OUTSIDE secret");
  EXPECT_EQ(ReadFile(r("out/z.zip")), zipOut);

  // The plain paths work once the folder stays put.
  ASSERT_TRUE(compress("final-c", {r("home/d/a.txt"), r("home/d/z.zip")}, r("home/d/final.zip")));
  ASSERT_TRUE(extract("final-x", r("home/d/final.zip"), r("home/d/final")));
  EXPECT_EQ(ReadFile(r("home/d/final/final/a.txt")), "inside a");
  ASSERT_TRUE(extract("final-y", r("home/d/z.zip"), r("home/d/y")));
  EXPECT_EQ(ReadFile(r("home/d/y/x")), "inside x");
  EXPECT_EQ(Tree(r("out")), outBefore);
}

// Compress and extract: a real error within the wait, a zip made and
// extracted (entries without one top folder go into a folder named after
// the archive), a pipe in an archive's place refused.
TEST(LocalJobs, CompressAndExtract) {
  Root r;
  JobsApp app;
  WriteFile(r("home/p/one.txt"), "1");
  WriteFile(r("home/p/two.txt"), "22");
  auto ctx = base::Background();

  auto bad = CompressJob(ctx, {r("home/p/one.txt")}, r("home/p.unknownext"), "/DEV1/home/p.unknownext", app);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(stdfs::exists(r("home/p.unknownext")) && stdfs::file_size(r("home/p.unknownext")) > 0);

  ASSERT_TRUE(CompressJob(ctx, {r("home/p/one.txt"), r("home/p/two.txt")}, r("home/p.zip"), "/DEV1/home/p.zip", app));
  ASSERT_TRUE(stdfs::exists(r("home/p.zip")));
  auto closed = app.WaitClosed("rsync:/DEV1/home/p.zip");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Err, "");
  EXPECT_EQ(closed->FromRelPath, "home/p.zip");

  stdfs::create_directories(r("home/out"));
  ASSERT_TRUE(DecompressJob(ctx, r("home/p.zip"), r("home/out"), "/DEV1/home/p.zip", "", app));
  EXPECT_EQ(ReadFile(r("home/out/p/one.txt")), "1");
  EXPECT_EQ(ReadFile(r("home/out/p/two.txt")), "22");

  auto missing = DecompressJob(ctx, r("home/none.zip"), r("home/out"), "/DEV1/home/none.zip", "", app);
  EXPECT_FALSE(missing);

  // A pipe named like an archive is refused, never opened to wait for a
  // writer.
  ASSERT_EQ(::mkfifo(r("home/pipe.zip").c_str(), 0644), 0);
  auto pipe = DecompressJob(ctx, r("home/pipe.zip"), r("home/out"), "/DEV1/home/pipe.zip", "", app);
  ASSERT_FALSE(pipe);
  EXPECT_TRUE(pipe.error().Is(fs::ErrSkipped())) << pipe.error().Text();
}

// A compress that has not ended after 8 seconds of the clock answers
// success and stays in the task list; it ends later in the background.
TEST(LocalJobs, CompressAnswersAfterEightSeconds) {
  Root r;
  JobsApp app;
  WriteFile(r("home/big.txt"), "b");
  base::ManualClock clock;
  // Every extension worker is busy: the compress waits in its queue.
  Blockers blockers(*app.RsyncManager(), easyrsync::RsyncTaskManager::kMaxWorkers[easyrsync::kJobTypeExtand]);
  auto ctx = base::Background();
  auto fut = std::async(std::launch::async, [&] {
    return CompressJob(ctx, {r("home/big.txt")}, r("home/big.zip"), "/DEV1/home/big.zip", app, clock);
  });
  ASSERT_TRUE(clock.WaitForTimers(1, kBound)) << "the compress never started its wait";
  clock.Advance(7s);
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(clock.Pending(), 0u);
  auto listed = app.RsyncManager()->GetJobByKey("rsync:/DEV1/home/big.zip");
  ASSERT_TRUE(listed) << listed.error().Text();
  blockers.release.Close();
  auto closed = app.WaitClosed("rsync:/DEV1/home/big.zip");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Err, "");
  EXPECT_TRUE(stdfs::exists(r("home/big.zip")));
}

}  // namespace
}  // namespace quillora::device
