// The manager over real inotify watches: sharing counted in the kernel's
// own records, and the steal state under a lowered watch limit.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "file_event/filewatch.h"
#include "platform/fsevents/watchlimit_test.h"
#include "talvorine/lib/fs/basicfs.h"

namespace quillora::file_event {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using namespace platform::fsevents::testing;

constexpr auto kWait = 20s;

// Polls cond every 5 ms and evaluates it once more at the end, so cond must stand repeated
// evaluation. ASSERT_TRUE returns from the calling function, so this fits only functions returning
// void. The text in what is built only on failure and shows the state at that time.
#define WAIT_FOR(cond, what)                                       \
  do {                                                             \
    auto until_ = std::chrono::steady_clock::now() + kWait;        \
    while (!(cond) && std::chrono::steady_clock::now() < until_) { \
      std::this_thread::sleep_for(5ms);                            \
    }                                                              \
    ASSERT_TRUE(cond) << "timed out waiting for " << what;         \
  } while (0)

// The inotify watches this process holds, from /proc/self/fdinfo.
int InotifyWatches() {
  // The kernel writes one such line per watch into the fdinfo of an inotify descriptor, so
  // counting them over the open descriptors gives the total. It covers the whole process, which is
  // why the test compares it with a count taken before its manager exists.
  int n = 0;
  DIR* d = ::opendir("/proc/self/fdinfo");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    std::ifstream in(std::string("/proc/self/fdinfo/") + e->d_name);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("inotify wd:")) n++;
    }
  }
  ::closedir(d);
  return n;
}

class Tree {
 public:
  explicit Tree(std::initializer_list<const char*> dirs) {
    std::string tmpl = (stdfs::temp_directory_path() / "fwtree-XXXXXX").string();
    // mkdtemp fills in the X characters in place, hence the writable string. The root is made
    // canonical so that a symlinked temporary folder cannot make the test's paths differ from
    // resolved ones.
    root_ = stdfs::canonical(::mkdtemp(tmpl.data())).string();
    for (const char* d : dirs) stdfs::create_directories(root_ + "/" + d);
  }
  ~Tree() { stdfs::remove_all(root_); }
  std::string operator/(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

struct Sub {
  // Subscribes at once under a context of its own. Cancelling that context fires the done signal,
  // which ends the subscription without a call to RemoveWatch.
  explicit Sub(FileWatchManager& m, const std::string& path) : ch(std::make_shared<base::Queue<fs::Event>>(512)) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    info = m.AddWatch(DoneOf(ctx), path, zeroMatcher(), std::make_shared<eventSender>(ch), nullptr);
  }
  ~Sub() { cancel(); }
  // Receives until name arrives; false after the bound.
  bool Saw(const std::string& name) {
    // Names that do not match are consumed, so calls must ask for names in the order they arrive.
    // The bound holds for each receive, not for the whole call.
    for (;;) {
      auto e = ch->ReceiveFor(kWait);
      if (!e) return false;
      if (e->Name == name) return true;
    }
  }
  std::shared_ptr<base::Queue<fs::Event>> ch;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  FileWatchInfo info;
};

TEST(FileWatchInotify, NestedSubscribersAndEngineFoldersShareOneWatchPerFolder) {
  Tree t({"a/b/x", "a/c", "a/e1", "a/e2"});
  const int base = InotifyWatches();
  ASSERT_GE(base, 0);
  FileWatchManager m;
  InstallWatchHook(m);
  Sub ab(m, t / "a/b");
  Sub a(m, t / "a");
  Sub ac(m, t / "a/c");
  // The engine's folders subscribe through the hook of its file system.
  std::vector<std::unique_ptr<talvorine::fs::BasicFilesystem>> efs;
  std::vector<talvorine::fs::WatchQueues> eq;
  auto [ectx, ecancel] = base::WithCancel(base::Background());
  for (const char* f : {"a/e1", "a/e2"}) {
    efs.push_back(std::make_unique<talvorine::fs::BasicFilesystem>(t / f, std::vector<talvorine::fs::OptionPtr>{}));
    auto q = efs.back()->Watch(".", nullptr, ectx, false);
    ASSERT_TRUE(q) << q.error().Text();
    eq.push_back(*q);
  }
  // a, a/b, a/b/x, a/c, a/e1, a/e2: one watch each, all from /a's watch.
  WAIT_FOR(InotifyWatches() == base + 6, "one watch per folder, have " << InotifyWatches() - base);
  EXPECT_EQ(m.TopLevelPaths().size(), 1u);

  std::ofstream(t / "a/b/x/f") << "1";
  EXPECT_TRUE(a.Saw("b/x/f"));
  EXPECT_TRUE(ab.Saw("x/f"));
  std::ofstream(t / "a/e1/g") << "1";
  EXPECT_TRUE(a.Saw("e1/g"));
  auto ev = eq[0].events->ReceiveFor(kWait);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Name, "g");

  // /a's last subscriber leaves: its nested paths are watched on their own.
  a.cancel();
  // The four are a/b, a/c, a/e1 and a/e2. Five inotify watches remain below, since only that of a
  // itself goes: a/b/x is still covered by the watch of a/b.
  WAIT_FOR(m.TopLevelPaths().size() == 4u, "the nested paths to be top-level");
  WAIT_FOR(InotifyWatches() == base + 5, "the nested watches, have " << InotifyWatches() - base);
  std::ofstream(t / "a/b/h") << "1";
  EXPECT_TRUE(ab.Saw("h"));

  ecancel();
  ab.cancel();
  ac.cancel();
  WAIT_FOR(m.WatchTasks() == 0, "every watch to end");
  WAIT_FOR(InotifyWatches() == base, "every inotify watch to be released");
  // The hook outlives the test and refers to the local manager, so it is removed before m is
  // destroyed.
  talvorine::fs::ClearWatchHookForTest();
}

// Exit codes of the child: 0 passed, 77 skipped, others name the failed step.
int StealUnderTheRealLimit(const std::string& root) {
  // Joins paths as Tree does but owns nothing: the folder belongs to the Tree of the calling test,
  // which removes it.
  struct {
    std::string root;
    std::string operator/(std::string_view rel) const { return root + "/" + std::string(rel); }
  } t{root};
  // The tree has nine folders, big and d0 to d7, so six watches cannot cover big but do cover d0,
  // a single folder.
  if (!SetWatchLimit(6)) return kNoUserNamespaces;
  base::ManualClock clock;
  FileWatchOptions o;
  o.clock = &clock;
  FileWatchManager m(o);
  auto wait = [](auto cond) {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  };
  Sub d0(m, t / "big/d0");
  Sub big(m, t / "big");
  if (!wait([&] { return m.StolenPaths().size() == 1; })) return 1;
  if (!m.IsWatchingError(t / "big")) return 2;
  if (m.IsWatchingError(t / "big/d0")) return 3;
  // The subtree is watched in its place.
  if (!wait([&] { return m.TopLevelPaths() == std::vector<std::string>{t / "big/d0/"}; })) return 4;
  // d0 may be listed as top-level before its system watch runs, and a file written too early goes
  // unseen. Each round therefore writes a new file and waits 200 ms for an event.
  for (int i = 0;; i++) {
    std::ofstream(t / ("big/d0/f" + std::to_string(i))) << "1";
    auto e = d0.ch->ReceiveFor(200ms);
    if (e) break;
    if (i > 100) return 5;
  }
  // The limit raised: the next retry gives the tree back.
  if (!SetWatchLimit(1000)) return 6;
  // The retry timer has to be set before the clock moves, or the 60 s would pass without reaching
  // it.
  if (!clock.WaitForTimers(1, kWait)) return 11;
  clock.Advance(60s);
  if (!wait([&] { return m.StolenPaths().empty(); })) return 7;
  if (m.IsWatchingError(t / "big")) return 8;
  if (!wait([&] { return m.TopLevelPaths() == std::vector<std::string>{t / "big/"}; })) return 9;
  for (int i = 0;; i++) {
    std::ofstream(t / ("big/d3/g" + std::to_string(i))) << "1";
    auto e = big.ch->ReceiveFor(200ms);
    // d3 has no subscriber of its own, so only the watch of the whole tree can report it; other
    // events are skipped.
    if (e && e->Name.starts_with("d3/g")) break;
    if (i > 100) return 10;
  }
  return 0;
}

TEST(FileWatchInotify, WatchLimitStealsTheLargeTreeAndARetryGivesItBack) {
  RunBodyInFreshStart(StealUnderTheRealLimit);
  Tree t({"big/d0", "big/d1", "big/d2", "big/d3", "big/d4", "big/d5", "big/d6", "big/d7"});
  int rc = RunInOwnUserNamespace(t.root());
  if (rc == kNoUserNamespaces) GTEST_SKIP() << "no user namespaces here: the watch limit cannot be lowered";
  EXPECT_EQ(rc, 0) << "failed at step " << rc;
}

}  // namespace
}  // namespace quillora::file_event
