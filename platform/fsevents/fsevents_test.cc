#include "platform/fsevents/fsevents.h"
#include "platform/fsevents/watchlimit_test.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillora::platform::fsevents {
namespace {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "fsevents-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    path_ = stdfs::canonical(path_).string();
  }
  ~TempDir() { stdfs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

void Touch(const std::string& p, std::string_view data = "x") { std::ofstream(p) << data; }

// Receives until an event for path carries all of flags. A missing event
// fails after a generous bound instead of hanging the suite.
bool Expect(EventQueue& q, const std::string& path, uint32_t flags) {
  for (;;) {
    auto ev = q.ReceiveFor(std::chrono::seconds(20));
    if (!ev) return false;
    if (ev->Path == path && (ev->Flags & flags) == flags) return true;
  }
}

struct Watching {
  explicit Watching(const std::string& root, SkipFunc skip = nullptr, size_t cap = 500)
      : q(std::make_shared<EventQueue>(cap)) {
    auto s = Watch(root + "/...", q, std::move(skip), AllItemEvents);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  }
  ~Watching() { Stop(q); }
  std::shared_ptr<EventQueue> q;
};

TEST(Fsevents, FileLifecycle) {
  TempDir d;
  Watching w(d.path());
  Touch(d / "a");
  EXPECT_TRUE(Expect(*w.q, d / "a", ItemCreated));
  Touch(d / "a", "more");
  EXPECT_TRUE(Expect(*w.q, d / "a", ItemModified));
  stdfs::rename(d / "a", d / "b");
  EXPECT_TRUE(Expect(*w.q, d / "a", ItemRenamed));
  EXPECT_TRUE(Expect(*w.q, d / "b", ItemRenamed));
  stdfs::remove(d / "b");
  EXPECT_TRUE(Expect(*w.q, d / "b", ItemRemoved));
}

TEST(Fsevents, NewDirectoryIsWatchedWithItsContents) {
  TempDir d;
  Watching w(d.path());
  // Made at once, before the watcher can have added the new directory.
  stdfs::create_directories(d / "s/t");
  Touch(d / "s/t/early");
  EXPECT_TRUE(Expect(*w.q, d / "s/t/early", ItemCreated));
  Touch(d / "s/t/late");
  EXPECT_TRUE(Expect(*w.q, d / "s/t/late", ItemCreated));
}

TEST(Fsevents, ExistingTreeAndMovedDirectories) {
  TempDir d;
  stdfs::create_directories(d / "x/y");
  Watching w(d.path());
  Touch(d / "x/y/f");
  EXPECT_TRUE(Expect(*w.q, d / "x/y/f", ItemCreated));
  stdfs::rename(d / "x", d / "z");
  EXPECT_TRUE(Expect(*w.q, d / "z", ItemRenamed));
  // The moved tree is watched under its new name.
  Touch(d / "z/y/g");
  EXPECT_TRUE(Expect(*w.q, d / "z/y/g", ItemCreated));
}

TEST(Fsevents, SkipFilterLeavesDirectoriesUnwatched) {
  TempDir d;
  stdfs::create_directories(d / "skip");
  const std::string skipped = d / "skip";
  Watching w(d.path(), [skipped](const std::string& p) { return p == skipped || p.starts_with(skipped + "/"); });
  Touch(d / "skip/f");
  Touch(d / "seen");
  auto ev = w.q->ReceiveFor(std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Path, d / "seen");
}

TEST(Fsevents, FullQueueDropsAndStopEnds) {
  TempDir d;
  Watching w(d.path(), nullptr, 1);
  for (int i = 0; i < 20; ++i) Touch(d / ("f" + std::to_string(i)));
  // The watcher never waits on the full queue; it must still stop at once.
  Stop(w.q);
  EXPECT_LE(w.q->Size(), 1u);
  Stop(w.q);  // a second stop is harmless
}

// A stream hands events to its function on the watch's own task, in the
// order they happened; once destroyed, it calls the function no more.
TEST(Fsevents, StreamDeliversInOrderOnItsTaskUntilDestroyed) {
  TempDir d;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // guarded by mu
  bool onCaller = false;          // guarded by mu
  const auto caller = std::this_thread::get_id();
  auto s = Open(
      d.path() + "/...",
      [&](EventInfo e) {
        std::lock_guard lk(mu);
        if (std::this_thread::get_id() == caller) onCaller = true;
        if (e.Flags & ItemCreated) seen.push_back(e.Path);
        cv.notify_all();
        return true;
      },
      nullptr, AllItemEvents);
  ASSERT_TRUE(s) << s.error().Text();
  for (const char* n : {"one", "two", "three"}) Touch(d / n);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return seen.size() >= 3; }))
        << "the three creations did not arrive";
    EXPECT_EQ(seen, (std::vector<std::string>{d / "one", d / "two", d / "three"}));
    EXPECT_FALSE(onCaller);
  }
  s->reset();
  size_t before = seen.size();
  Touch(d / "four");
  Touch(d / "five");
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.size(), before) << "called after the stream ended";
}

TEST(Fsevents, MissingRootFails) {
  TempDir d;
  auto q = std::make_shared<EventQueue>(10);
  EXPECT_FALSE(Watch(d / "missing/...", q, nullptr, AllItemEvents));
  Stop(q);
}

// A buffer of raw inotify records.
class RawBuffer {
 public:
  RawBuffer& Add(int wd, uint32_t mask, std::string_view name = "") {
    inotify_event ev{};
    ev.wd = wd;
    ev.mask = mask;
    ev.len = name.empty() ? 0 : static_cast<uint32_t>((name.size() + 1 + 15) / 16 * 16);
    size_t at = buf_.size();
    buf_.resize(at + sizeof ev + ev.len, '\0');
    std::memcpy(buf_.data() + at, &ev, sizeof ev);
    std::memcpy(buf_.data() + at + sizeof ev, name.data(), name.size());
    return *this;
  }
  const std::string& data() const { return buf_; }

 private:
  std::string buf_;
};

TEST(FseventsTranslator, Table) {
  std::vector<std::string> got;
  Translator t("/r", {[&](std::string p, uint32_t f) { got.push_back(p + " " + std::to_string(f)); },
                      [&](const std::string& d) { got.push_back("new " + d); },
                      [&](const std::string& d) { got.push_back("gone " + d); }});
  t.SetDir(1, "/r");
  t.SetDir(2, "/r/sub");
  RawBuffer b;
  b.Add(1, IN_CREATE, "a")
      .Add(2, IN_MODIFY, "b")
      .Add(1, IN_ATTRIB, "a")
      .Add(1, IN_DELETE, "a")
      .Add(1, IN_MOVED_FROM, "c")
      .Add(1, IN_MOVED_TO, "d")
      .Add(1, IN_CREATE | IN_ISDIR, "n")
      .Add(1, IN_MOVED_FROM | IN_ISDIR, "sub")
      .Add(2, IN_DELETE_SELF)  // reported by the parent already
      .Add(1, IN_DELETE_SELF)  // the root itself
      .Add(9, IN_CREATE, "unknown-wd")
      .Add(-1, IN_Q_OVERFLOW)
      .Add(2, IN_IGNORED);
  t.Handle(b.data().data(), b.data().size());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "/r/a 256", "/r/sub/b 4096", "/r/a 4096", "/r/a 512", "/r/c 2048", "/r/d 2048",
                     "/r/n 256", "new /r/n", "/r/sub 2048", "gone /r/sub", "/r 512", "/r 5"}));
  EXPECT_EQ(t.DirOf(2), nullptr);
}

TEST(FseventsTranslator, DirsBelowIsSeparatorAware) {
  Translator t("/r", {});
  t.SetDir(1, "/r");
  t.SetDir(2, "/r/a/b");
  t.SetDir(3, "/r/a/bc");
  t.SetDir(4, "/r/a/b/c");
  auto below = t.DirsBelow("/r/a/b");
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below, (std::vector<int>{2, 4}));
}


// Exit codes: 0 passed, kNoUserNamespaces skipped, others name the step.
int LimitReportedUnder4Watches(const std::string& dir) {
  auto at = [&](std::string_view rel) { return dir + "/" + std::string(rel); };
  if (!testing::SetWatchLimit(4)) return testing::kNoUserNamespaces;
  auto q = std::make_shared<EventQueue>(100);
  // One watch of four for the small tree; its fifth folder does not fit.
  if (!Watch(at("small/..."), q, nullptr, AllItemEvents)) return 3;
  for (const char* n : {"a", "b", "c", "d"}) stdfs::create_directories(at(std::string("small/") + n));
  bool seen = false;
  for (;;) {
    auto ev = q->ReceiveFor(std::chrono::seconds(20));
    if (!ev) break;
    if (ev->Flags & WatchLimitReached) {
      seen = true;
      break;
    }
  }
  if (!seen) return 4;
  auto q2 = std::make_shared<EventQueue>(100);
  auto s = Watch(at("big/..."), q2, nullptr, AllItemEvents);
  if (s) return 1;
  if (!s.error().Text().starts_with(kWatchLimitText)) return 2;
  Stop(q);
  return 0;
}

// A tree larger than the watch limit is not watched in part: the start
// fails with the limit's text; a folder made later past the limit is
// reported with the limit flag.
TEST(Fsevents, WatchLimitIsReportedNotSwallowed) {
  testing::RunBodyInFreshStart(LimitReportedUnder4Watches);
  TempDir d;
  for (int i = 0; i < 8; i++) stdfs::create_directories(d / ("big/d" + std::to_string(i)));
  stdfs::create_directories(d / "small");
  int rc = testing::RunInOwnUserNamespace(d.path());
  if (rc == testing::kNoUserNamespaces) GTEST_SKIP() << "no user namespaces here: the watch limit cannot be lowered";
  EXPECT_EQ(rc, 0) << "failed at step " << rc;
}

}  // namespace
}  // namespace quillora::platform::fsevents
