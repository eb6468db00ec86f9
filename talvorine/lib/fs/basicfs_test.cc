#include "talvorine/lib/fs/basicfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
