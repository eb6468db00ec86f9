#include "talvorine/lib/fs/basicfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "talvorine/lib/fs/names.h"

namespace talvorine::fs {
namespace {

struct TempDir {
  std::string path;
  explicit TempDir(const char* base = "/tmp") {
    std::string t = std::string(base) + "/tvfs-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  void Write(const std::string& rel, const std::string& data) const { std::ofstream(path + "/" + rel) << data; }
};

TEST(Rooted, Table) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: "not a relative path"
  } cases[] = {
      {"a", "/r/a"},   {"/a", "/r/a"},   {"a/../b", "/r/b"}, {"", "/r"},      {".", "/r"},
      {"a/", "/r/a"},  {"/../a", "/r/a"}, {"../a", nullptr},  {"//a", nullptr}, {"a/../..", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Rooted(c.name, "/r");
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), "not a relative path");
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  auto e = Rooted("a", "");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "name is invalid, must not be empty");
}

TEST(BasicFilesystem, RootForms) {
  auto cwd = std::filesystem::current_path().string();
  EXPECT_EQ(NewBasicFilesystem("")->URI(), cwd);
  EXPECT_EQ(NewBasicFilesystem("/tmp/x/")->URI(), "/tmp/x");
  EXPECT_EQ(NewBasicFilesystem("/tmp/x")->URI(), "/tmp/x");
  EXPECT_EQ(NewBasicFilesystem("~")->URI(), Clean(GetHomeDir()));
  EXPECT_EQ(NewBasicFilesystem("~/sub")->URI(), Join(GetHomeDir(), "sub"));
  EXPECT_EQ(NewBasicFilesystem("rel")->URI(), cwd + "/rel");
}

TEST(BasicFilesystem, OperationsStayInRoot) {
  TempDir d;
  d.Write("a", "hello");
  auto fs = NewBasicFilesystem(d.path);
  auto st = fs->Stat("/a");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Size(), 5);
  EXPECT_TRUE((*st)->IsRegular());
  for (const char* bad : {"../a", "//a"}) {
    auto r = fs->Stat(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "not a relative path");
  }
  auto missing = fs->Lstat("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_TRUE(fs->Walk(".", nullptr).error().Is(ErrNotImplemented()));
}

TEST(BasicFilesystem, CreateTruncatesAndGlobIsRelative) {
  TempDir d;
  d.Write("x.txt", "old contents");
  d.Write("y.txt", "y");
  auto fs = NewBasicFilesystem(d.path);
  ::umask(022);
  auto f = fs->Create("x.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Name(), "x.txt");
  EXPECT_EQ((*(*f)->Stat())->Size(), 0);
  ASSERT_TRUE((*f)->Close());
  auto n = fs->Create("new");
  ASSERT_TRUE(n);
  EXPECT_EQ((*fs->Stat("new"))->Mode() & ModePerm, 0644u);  // 0666 less the mask
  auto g = fs->Glob("*.txt");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::vector<std::string>{"x.txt", "y.txt"}));
}

// The root is taken literally: a root holding pattern characters finds its
// own files and never a neighbour's.
TEST(BasicFilesystem, GlobTakesTheRootLiterally) {
  for (const char* root : {"x [1]", "r*", "q?", "back\\slash", "plain"}) {
    TempDir d;
    for (const char* dir : {"x 1", "rX", "qA", "backslash", "back\\slash", "plain", "r*", "q?", "x [1]"}) {
      std::filesystem::create_directory(d.path + "/" + dir);
      d.Write(std::string(dir) + "/v.txt", dir);
    }
    auto fs = NewBasicFilesystem(d.path + "/" + root);
    auto g = fs->Glob("*.txt");
    ASSERT_TRUE(g) << root;
    EXPECT_EQ(*g, std::vector<std::string>{"v.txt"}) << root;
    EXPECT_EQ(*fs->Glob("v.[a-z]xt"), std::vector<std::string>{"v.txt"}) << root;  // the pattern still is one
  }
}

TEST(BasicFilesystem, SameFileByInode) {
  TempDir d;
  d.Write("a", "x");
  ASSERT_EQ(::link((d.path + "/a").c_str(), (d.path + "/b").c_str()), 0);
  auto fs = NewBasicFilesystem(d.path);
  EXPECT_TRUE(fs->SameFile(*fs->Stat("a"), *fs->Stat("b")));
  d.Write("c", "x");
  EXPECT_FALSE(fs->SameFile(*fs->Stat("a"), *fs->Stat("c")));
}

TEST(BasicFilesystem, SymlinkAndModeText) {
  TempDir d;
  auto fs = NewBasicFilesystem(d.path);
  ASSERT_TRUE(fs->Mkdir("dir", 0755));
  ASSERT_TRUE(fs->CreateSymlink("dir", "link"));
  auto l = fs->Lstat("link");
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l)->IsSymlink());
  EXPECT_FALSE((*l)->IsRegular());
  EXPECT_EQ(*fs->ReadSymlink("link"), "dir");
  EXPECT_TRUE((*fs->Stat("link"))->IsDir());
  EXPECT_EQ(FileModeString((*fs->Lstat("dir"))->Mode()), "drwxr-xr-x");
  EXPECT_EQ(FileModeString(0644), "-rw-r--r--");
}

// ---- Watching ----

// The listing with its infos is what DirNames and Lstat give one by one,
// on disk and through a layer that changes what Lstat says.
TEST(BasicFilesystem, DirEntriesMatchNamesAndLstat) {
  TempDir d;
  ::mkdir((d.path + "/top").c_str(), 0755);
  d.Write("top/f", "abc");
  ::chmod((d.path + "/top/f").c_str(), 0640);
  ::mkdir((d.path + "/top/s").c_str(), 0700);
  ASSERT_EQ(::symlink("nowhere", (d.path + "/top/l").c_str()), 0);
  auto fs = NewBasicFilesystem(d.path);

  auto names = fs->DirNames("top");
  auto entries = fs->DirEntries("top");
  ASSERT_TRUE(names && entries);
  ASSERT_EQ(entries->size(), names->size());
  for (size_t i = 0; i < names->size(); ++i) {
    const auto& e = (*entries)[i];
    EXPECT_EQ(e.name, (*names)[i]);
    auto want = fs->Lstat("top/" + e.name);
    ASSERT_TRUE(want && e.info) << e.name;
    EXPECT_EQ((*e.info)->Name(), (*want)->Name());
    EXPECT_EQ((*e.info)->Mode(), (*want)->Mode()) << e.name;
    EXPECT_EQ((*e.info)->Size(), (*want)->Size()) << e.name;
    EXPECT_EQ((*e.info)->ModTime(), (*want)->ModTime()) << e.name;
    EXPECT_TRUE(fs->SameFile(*e.info, *want)) << e.name;
  }

  auto gone = fs->DirEntries("missing");
  auto gone_names = fs->DirNames("missing");
  ASSERT_FALSE(gone);
  ASSERT_FALSE(gone_names);
  EXPECT_EQ(gone.error().Text(), gone_names.error().Text());

  struct HidesF final : WrappingFilesystem {
    using WrappingFilesystem::WrappingFilesystem;
    base::Result<FileInfoPtr> Lstat(const std::string& n) override {
      if (n.ends_with("/f")) return base::Fail(PathError("lstat", n, ENOENT));
      return next_->Lstat(n);
    }
    WrapperType GetWrapperType() override { return WrapperError; }
  };
  HidesF layer(fs);
  auto through = layer.DirEntries("top");
  ASSERT_TRUE(through);
  for (const auto& e : *through) EXPECT_EQ(bool(e.info), e.name != "f") << e.name;
}

class AllowAll final : public Matcher {
 public:
  bool ShouldIgnore(std::string_view n) const override { return n.starts_with("ignored"); }
  bool SkipIgnoredDirs() const override { return true; }
};

// Reads until the wanted event; other events of the same changes (such as
// modifications after a create) may come first, ignored names never.
void Expect(const EventQueue& q, const Event& want) {
  for (;;) {
    auto r = q->ReceiveFor(std::chrono::seconds(20));
    ASSERT_TRUE(r) << "no event " << want.Name;
    ASSERT_FALSE(r->Name.starts_with("ignored"));
    if (*r == want) return;
  }
}

Event Next(const EventQueue& q) {
  auto r = q->ReceiveFor(std::chrono::seconds(20));
  EXPECT_TRUE(r) << "no event";
  return r ? *r : Event{};
}

TEST(Watch, HookGetsResolvedPathAndItsQueuesAreReturned) {
  TempDir d;
  std::filesystem::create_directory(d.path + "/real");
  std::filesystem::create_directory_symlink(d.path + "/real", d.path + "/via");
  auto ev = std::make_shared<base::Queue<Event>>(512);
  auto er = std::make_shared<base::Queue<base::Error>>(1);
  std::string seen;
  SetWatchHook([&](const base::ContextPtr&, const std::string& path, MatcherPtr) -> base::Result<WatchQueues> {
    seen = path;
    return WatchQueues{ev, er};
  });
  auto fs = NewBasicFilesystem(d.path + "/via");
  auto r = fs->Watch(".", std::make_shared<AllowAll>(), base::Background(), false);
  ClearWatchHookForTest();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->events, ev);
  EXPECT_EQ(r->errors, er);
  char buf[PATH_MAX];
  ASSERT_NE(::realpath((d.path + "/real").c_str(), buf), nullptr);
  EXPECT_EQ(seen, std::string(buf) + "/...");
}

TEST(Watch, BuiltinWatcherReportsRemoveAndNonRemove) {
  TempDir d;
  auto fs = NewBasicFilesystem(d.path);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto r = fs->Watch(".", std::make_shared<AllowAll>(), ctx, false);
  ASSERT_TRUE(r) << r.error().Text();
  d.Write("ignored.txt", "x");  // skipped by the matcher
  d.Write("f", "x");
  Expect(r->events, Event{"f", NonRemove});
  ASSERT_EQ(::unlink((d.path + "/f").c_str()), 0);
  Expect(r->events, Event{"f", Remove});
  ASSERT_EQ(::rename((d.path + "/ignored.txt").c_str(), (d.path + "/moved").c_str()), 0);
  Expect(r->events, Event{"moved", Remove});  // both sides of a rename count as removals
  std::filesystem::create_directory(d.path + "/sub");
  Expect(r->events, Event{"sub", NonRemove});
  // Files in a new directory are watched too (the watch on it may race
  // the first write, so write until an event arrives).
  std::optional<Event> inner;
  for (int i = 0; i < 50 && !inner; i++) {
    d.Write("sub/g" + std::to_string(i), "x");
    while (auto got = r->events->ReceiveFor(std::chrono::milliseconds(200))) {
      if (got->Name.starts_with("sub/g")) {
        inner = *got;
        break;
      }
    }
  }
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->Type, NonRemove);
  cancel();
  watch::JoinAll();
}

// A watch whose context is never cancelled still runs while the process
// exits: its loop must not reach a logger the exit already destroyed.
TEST(WatchDeathTest, ProcessExitsCleanlyWhileAWatchIsBusy) {
  // The child runs in a fresh copy of the program: forked from this
  // threaded one, it could inherit an allocator lock some other thread held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir d;
  EXPECT_EXIT(
      {
        auto fs = NewBasicFilesystem(d.path);
        auto r = fs->Watch(".", std::make_shared<AllowAll>(), base::Background(), false);
        if (!r) std::_Exit(3);
        std::thread([ev = r->events] {
          while (ev->Receive()) {
          }
        }).detach();
        std::thread([p = d.path] {
          for (int i = 0;; i++) std::ofstream(p + "/f" + std::to_string(i % 64)) << i;
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Watch, OverflowSendsWatchedNameOnce) {
  auto backend = std::make_shared<base::Queue<watch::PlatformEvent>>(watch::kBackendCapacity);
  for (size_t i = 0; i < watch::kBackendCapacity; i++) ASSERT_TRUE(backend->TrySend({"/r/x" + std::to_string(i)}));
  auto out = std::make_shared<base::Queue<Event>>(0);
  auto errs = std::make_shared<base::Queue<base::Error>>(0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> stops{0};
  std::thread loop([&, c = ctx] {
    watch::RunLoop(c, ".", {"/r"}, "/r", "/r", nullptr, backend, out, errs, [&] { stops++; });
  });
  EXPECT_EQ(Next(out), (Event{".", NonRemove}));
  ASSERT_TRUE(backend->TrySend({"/r/after", false, true}));
  EXPECT_EQ(Next(out), (Event{"after", Remove}));
  cancel();
  loop.join();
  EXPECT_EQ(stops.load(), 1);
}

// A receiver that stopped reading must not keep the loop alive once the
// context ends, also when the blocked send is the overflow notice.
TEST(Watch, OverflowSendEndsWithTheContext) {
  auto backend = std::make_shared<base::Queue<watch::PlatformEvent>>(watch::kBackendCapacity);
  for (size_t i = 0; i < watch::kBackendCapacity; i++) ASSERT_TRUE(backend->TrySend({"/r/x" + std::to_string(i)}));
  auto out = std::make_shared<base::Queue<Event>>(0);  // nobody reads it
  auto errs = std::make_shared<base::Queue<base::Error>>(0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  std::atomic<int> stops{0};
  std::promise<void> ended;
  std::thread loop([&, c = ctx] {
    watch::RunLoop(c, ".", {"/r"}, "/r", "/r", nullptr, backend, out, errs, [&] { stops++; });
    ended.set_value();
  });
  bool returned = ended.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) (void)out->ReceiveFor(std::chrono::seconds(10));  // unblock it, so the test can end
  loop.join();
  EXPECT_TRUE(returned) << "the loop stayed blocked in its overflow send after the context ended";
  EXPECT_EQ(stops.load(), 1);
}

// Counts the matcher's calls per first letter of the name; the filter of
// the inotify thread and the loop both ask it.
class CountingMatcher final : public Matcher {
 public:
  bool ShouldIgnore(std::string_view n) const override {
    if (n.starts_with("a")) a++;
    if (n.starts_with("b")) b++;
    return false;
  }
  bool SkipIgnoredDirs() const override { return true; }
  mutable std::atomic<int> a{0}, b{0};
};

bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// The shutdown path: events overflow while the receiver has stopped
// reading, then the context ends; JoinAll must come back.
TEST(Watch, JoinAllEndsAfterOverflowWithStoppedReceiver) {
  TempDir d;
  auto fs = NewBasicFilesystem(d.path);
  auto m = std::make_shared<CountingMatcher>();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto r = fs->Watch(".", m, ctx, false);
  ASSERT_TRUE(r) << r.error().Text();
  auto touch = [&](const std::string& n) {
    int fd = ::open((d.path + "/" + n).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  // "a" passes the filter and the loop, which then waits for a receiver.
  touch("a");
  ASSERT_TRUE(WaitUntil([&] { return m->a.load() >= 2; })) << "the loop never saw the first event";
  // Fill the backend queue behind the blocked loop: once the filter has
  // seen 501 names, 500 of them were queued.
  for (int i = 0; i < 600; i++) touch("b" + std::to_string(i));
  ASSERT_TRUE(WaitUntil([&] { return m->b.load() > static_cast<int>(watch::kBackendCapacity); }))
      << "only " << m->b.load() << " events reached the filter";
  // Take the one event; the loop finds its queue full and sends the
  // overflow notice, which nobody reads any more.
  auto first = r->events->ReceiveFor(std::chrono::seconds(20));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Event{"a", NonRemove}));
  cancel();
  std::promise<void> joined;
  std::thread joiner([&] {
    watch::JoinAll();
    joined.set_value();
  });
  bool done = joined.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!done) (void)r->events->ReceiveFor(std::chrono::seconds(10));  // unblock it, so the test can end
  joiner.join();
  EXPECT_TRUE(done) << "JoinAll hung on a watch loop blocked in its overflow send";
}

TEST(Watch, EventOutsideRootEndsWatchWithError) {
  auto backend = std::make_shared<base::Queue<watch::PlatformEvent>>(watch::kBackendCapacity);
  ASSERT_TRUE(backend->TrySend({"/elsewhere/x"}));
  auto out = std::make_shared<base::Queue<Event>>(0);
  auto errs = std::make_shared<base::Queue<base::Error>>(0);
  std::thread loop([&] {
    watch::RunLoop(base::Background(), ".", {"/r/"}, "/r", "/r", nullptr, backend, out, errs, [] {});
  });
  auto e = errs->ReceiveFor(std::chrono::seconds(20));
  loop.join();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Text().starts_with(
      "Watching for changes encountered an event outside of the filesystem root: f.root==/r, roots==[/r/], "
      "path==/elsewhere/x."));
}

TEST(Watch, UnrootedChecked) {
  EXPECT_EQ(*watch::UnrootedChecked("/r", {"/r//"}, "/r"), ".");
  EXPECT_EQ(*watch::UnrootedChecked("/r/a/b", {"/r"}, "/r"), "a/b");
  EXPECT_FALSE(watch::UnrootedChecked("/rx/a", {"/r"}, "/r"));
}

TEST(EventType, Texts) {
  EXPECT_EQ(EventTypeString(Merge(NonRemove, Remove)), "mixed");
  EXPECT_EQ(EventTypeString(Remove), "remove");
  EXPECT_EQ(FilesystemTypeString(FilesystemType(7)), "unknown");
  EXPECT_EQ(FilesystemTypeFromText("fake"), FilesystemTypeFake);
  EXPECT_EQ(FilesystemTypeFromText("other"), FilesystemTypeBasic);
}

}  // namespace
}  // namespace talvorine::fs
