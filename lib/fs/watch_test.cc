/*
 * Tests how raw file system events under a root become named events, errors and an orderly end. A
 * fake watcher plays back a prepared list of raw events, either into the raw queue or straight to
 * a callback on a thread of its own, and records how it was started and stopped. A helper starts
 * the watch in its constructor and offers the same event and error queues for both forms, so one
 * test body can loop over them. The raw events must therefore be in place before that helper is
 * built. The last test uses the platform's watcher on real files.
 */
#include "lib/fs/watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "lib/fs/basicfs.h"

namespace quillora::fs {
namespace {

namespace stdfs = std::filesystem;
using fsevents::EventInfo;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "watch-XXXXXX").string();
    // mkdtemp writes the final name into tmpl. The path is made canonical because tests compare it
    // with the path the watch hands to the watcher, which has its symlinks resolved.
    path_ = stdfs::canonical(::mkdtemp(tmpl.data())).string();
  }
  ~TempDir() { stdfs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

class FakeWatcher final : public RawWatcher {
 public:
  // Fills the raw queue before it returns, even when it is set to fail. The result of TrySend is
  // dropped, so events beyond the queue's capacity are lost, which the tests of a full queue build
  // on.
  Status Start(std::string_view path, std::shared_ptr<fsevents::EventQueue> q, fsevents::SkipFunc skip,
               uint32_t events) override {
    started = std::string(path);
    this->skip = std::move(skip);
    this->events = events;
    raw = q;
    for (auto& e : preload) q->TrySend(e);
    if (fail) return base::Fail(*fail);
    return base::Ok();
  }
  void Stop(const std::shared_ptr<fsevents::EventQueue>&) override { ++stops; }
  // The direct form: the preloaded events are handed to f on a task of the
  // stream's own, as the platform watcher does.
  Result<std::unique_ptr<fsevents::Stream>> Open(std::string_view path, fsevents::EventFunc f, fsevents::SkipFunc skip,
                                                 uint32_t events) override {
    started = std::string(path);
    this->skip = std::move(skip);
    this->events = events;
    // A failed Open makes no stream, so stops does not rise, unlike a failed Start, which the
    // watch may still follow with Stop.
    if (fail) return base::Fail(*fail);
    return std::unique_ptr<fsevents::Stream>(std::make_unique<FakeStream>(preload, std::move(f), stops));
  }

  struct FakeStream final : fsevents::Stream {
    // The thread may call f before the constructor returns. It works on its own copies of the
    // events and f and touches no member.
    FakeStream(std::vector<EventInfo> evs, fsevents::EventFunc f, std::atomic<int>& stops)
        : stops_(stops), task_([evs = std::move(evs), f = std::move(f)] {
            for (const auto& e : evs) f(e);
          }) {}
    // The join comes first: destroying a joinable thread would terminate the program, and the
    // count then also says that no call of f is still running.
    ~FakeStream() override {
      task_.join();
      ++stops_;
    }
    // Refers to the watcher's counter, so the FakeWatcher must outlive the stream; tests declare
    // it before Running.
    std::atomic<int>& stops_;
    std::thread task_;
  };

  std::vector<EventInfo> preload;
  std::optional<Error> fail;
  std::string started;
  fsevents::SkipFunc skip;
  uint32_t events = 0;
  std::shared_ptr<fsevents::EventQueue> raw;
  std::atomic<int> stops{0};
};

// Compares the whole relative name, so ignoring "tmp" does not ignore "tmp/x".
class IgnoreExact final : public Matcher {
 public:
  IgnoreExact(std::string name, bool skipDirs) : name_(std::move(name)), skip_(skipDirs) {}
  bool ShouldIgnore(std::string_view n) const override { return n == name_; }
  bool SkipIgnoredDirs() const override { return skip_; }

 private:
  std::string name_;
  bool skip_;
};

// Waits up to 20 seconds. On a timeout the test is marked failed and a placeholder comes back, so
// callers can read the fields without a check.
Event Next(const WatchQueues& w) {
  auto ev = w.events->ReceiveFor(std::chrono::seconds(20));
  EXPECT_TRUE(ev);
  return ev ? *ev : Event{"<none>", EventType::NonRemove};
}

// The two forms of a watch: queues read by a watch task, or a sink called
// on the watcher's task (here filling queues of its own).
enum class Form { Queues, Direct };
constexpr Form kForms[] = {Form::Queues, Form::Direct};
const char* FormName(Form f) { return f == Form::Queues ? "queues" : "direct"; }

struct Running {
  explicit Running(const std::string& root, RawWatcher& fw, std::string_view name = ".",
                   std::shared_ptr<const Matcher> m = std::make_shared<IgnoreExact>("<nothing>", false),
                   Form form = Form::Queues, std::string target = "") {
    // An empty target means the root itself; the symlink test passes a link instead.
    if (target.empty()) target = root;
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    // The direct form gets no context: cancel does not reach it, and it ends when stream is reset.
    // w.done stays unset here.
    if (form == Form::Direct) {
      w.events = std::make_shared<base::Queue<Event>>(10000);
      w.errors = std::make_shared<base::Queue<Error>>(10);
      // The lambdas hold their own shared pointers to the queues. A full queue fails the test
      // instead of blocking the watcher's thread.
      WatchSink sink{[q = w.events](Event e) { EXPECT_TRUE(q->TrySend(std::move(e))); },
                     [q = w.errors](Error e) { EXPECT_TRUE(q->TrySend(std::move(e))); }};
      auto r = WatchTreeTo(fw, WatchTarget{FilesystemTypeBasic, target, target}, name, std::move(m), std::move(sink));
      EXPECT_TRUE(r) << (r ? "" : r.error().Text());
      if (r) stream = std::move(*r);
      return;
    }
    auto r = WatchTree(fw, WatchTarget{FilesystemTypeBasic, target, target}, name, std::move(m), ctx);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (r) w = *r;
  }
  ~Running() { End(); }
  // Ends the watch and waits for its task.
  void End() {
    cancel();
    if (w.done) w.done->Wait();
    stream.reset();
  }
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  WatchQueues w;
  WatchStream stream;
};

TEST(Watch, RawFlagsBecomeTypes) {
  for (Form form : kForms) {
    TempDir d;
    FakeWatcher fw;
    fw.preload = {{d / "a/b.txt", 0x100},      {d / "a/b.txt", 0x200}, {d / "old", 0x800},
                  {d / "both", 0x100 | 0x200}, {d.path(), 0x1000},     {d / "m", 0x1000}};
    Running r(d.path(), fw, ".", std::make_shared<IgnoreExact>("<nothing>", false), form);
    EXPECT_EQ(fw.started, d.path() + "/...");
    // The sum of the four flags used above: 0x100 + 0x200 + 0x800 + 0x1000 = 0x1B00.
    EXPECT_EQ(fw.events, 0x1B00u);
    EXPECT_FALSE(fw.skip);  // SkipIgnoredDirs is false
    // Same order as the raw events, with the repeated name kept. 0x100 and 0x200 together count as
    // a removal, and the root itself gets the empty name.
    std::vector<std::pair<std::string, EventType>> want = {
        {"a/b.txt", EventType::NonRemove}, {"a/b.txt", EventType::Remove}, {"old", EventType::Remove},
        {"both", EventType::Remove},       {"", EventType::NonRemove},     {"m", EventType::NonRemove}};
    for (const auto& [name, type] : want) {
      auto ev = Next(r.w);
      EXPECT_EQ(ev.Name, name) << FormName(form);
      EXPECT_EQ(ev.Type, type) << name << " " << FormName(form);
    }
  }
}

TEST(Watch, FullRawQueueBecomesOneEventForTheName) {
  TempDir d;
  FakeWatcher fw;
  // Exactly as many events as the raw queue's size constant, all queued before Start returns. None
  // of the f names may arrive; a single event for the watched name stands for them.
  for (size_t i = 0; i < kWatchRawQueue; ++i) fw.preload.push_back({d / ("f" + std::to_string(i)), 0x100});
  Running r(d.path(), fw);
  auto ev = Next(r.w);
  EXPECT_EQ(ev.Name, ".");
  EXPECT_EQ(ev.Type, EventType::NonRemove);
  // Sent only after the overflow event was received, so it is not part of the backlog that event
  // replaced.
  fw.raw->Send({d / "after", 0x100});
  EXPECT_EQ(Next(r.w).Name, "after");
}

TEST(Watch, LostEventsNoticeActsAsOverflow) {
  for (Form form : kForms) {
    TempDir d;
    FakeWatcher fw;
    fw.preload = {{d / "x", 0x100}, {d.path(), fsevents::MustScanSubDirs | fsevents::KernelDropped}, {d / "y", 0x100}};
    Running r(d.path(), fw, "sub/..", std::make_shared<IgnoreExact>("<nothing>", false), form);
    EXPECT_EQ(Next(r.w).Name, "x") << FormName(form);
    EXPECT_EQ(Next(r.w).Name, "sub/..") << FormName(form);  // the name given to Watch
    if (form == Form::Direct) {
      EXPECT_EQ(Next(r.w).Name, "y");  // nothing queued to drop
    }
  }
}

TEST(Watch, OutsideRootIsAnErrorAndEnds) {
  for (Form form : kForms) {
    TempDir d;
    FakeWatcher fw;
    // A sibling whose name starts with the root's text is still outside.
    fw.preload = {{d.path() + "c/file", 0x100}, {d / "later", 0x100}};
    Running r(d.path(), fw, ".", std::make_shared<IgnoreExact>("<nothing>", false), form);
    auto err = r.w.errors->ReceiveFor(std::chrono::seconds(20));
    ASSERT_TRUE(err) << FormName(form);
    EXPECT_TRUE(err->Is(ErrWatchEventOutsideRoot()));
    EXPECT_NE(err->Text().find("path==" + d.path() + "c/file"), std::string::npos) << err->Text();
    // Waits before End cancels anything, which shows that the error alone ended the watch.
    if (form == Form::Queues) r.w.done->Wait();
    r.End();
    // End must not add a second stop to the one the error caused.
    EXPECT_EQ(fw.stops.load(), 1) << FormName(form);
    EXPECT_FALSE(r.w.events->TryReceive()) << "an event after the error, " << FormName(form);
    // The end of a watch does not close the queue, so readers cannot use closing as the signal.
    EXPECT_FALSE(r.w.events->Closed());
  }
}

// A folder made later that the system could not watch ends the watch with
// the watch-limit error, also when the notice sits in a queue that was
// found full.
TEST(Watch, WatchLimitNoticeIsAnErrorAndEnds) {
  struct Case {
    Form form;
    bool full;
  } cases[] = {{Form::Queues, false}, {Form::Queues, true}, {Form::Direct, false}};
  for (const auto& c : cases) {
    TempDir d;
    FakeWatcher fw;
    if (c.full) {
      // One event short of the size, so the notice takes the last place: with a size of 4, f0 to
      // f2 and then the notice. The event named "after" no longer fits.
      for (size_t i = 0; i + 1 < kWatchRawQueue; ++i) fw.preload.push_back({d / ("f" + std::to_string(i)), 0x100});
    }
    fw.preload.push_back({d / "new", fsevents::WatchLimitReached});
    fw.preload.push_back({d / "after", 0x100});
    Running r(d.path(), fw, ".", std::make_shared<IgnoreExact>("<nothing>", false), c.form);
    auto err = r.w.errors->ReceiveFor(std::chrono::seconds(20));
    ASSERT_TRUE(err) << "full=" << c.full << " " << FormName(c.form);
    EXPECT_TRUE(err->Text().starts_with(fsevents::kWatchLimitText)) << err->Text();
    EXPECT_NE(err->Text().find(d / "new"), std::string::npos) << err->Text();
    if (c.form == Form::Queues) r.w.done->Wait();
    r.End();
    if (c.form == Form::Direct) {
      EXPECT_FALSE(r.w.events->TryReceive()) << "an event after the error";
    }
  }
}

TEST(Watch, IgnoredNamesNeverArrive) {
  for (Form form : kForms) {
    for (bool skipDirs : {false, true}) {
      TempDir d;
      FakeWatcher fw;
      fw.preload = {{d / "tmp", 0x100}, {d / "tmp/x", 0x100}};
      Running r(d.path(), fw, ".", std::make_shared<IgnoreExact>("tmp", skipDirs), form);
      // "tmp" was raised first, so getting "tmp/x" first shows that "tmp" was dropped.
      EXPECT_EQ(Next(r.w).Name, "tmp/x") << FormName(form);
      EXPECT_EQ(static_cast<bool>(fw.skip), skipDirs);
      if (skipDirs) {
        // The skip function takes absolute paths, unlike the matcher, which sees names relative to
        // the root.
        EXPECT_TRUE(fw.skip(d / "tmp"));
        EXPECT_FALSE(fw.skip(d / "tmp/x"));
        EXPECT_TRUE(fw.skip(d.path() + "x"));  // outside
      }
    }
  }
}

TEST(Watch, CancelWhileSendingEndsWithoutSending) {
  TempDir d;
  FakeWatcher fw;
  fw.preload = {{d / "a", 0x100}};
  Running r(d.path(), fw);
  // Nothing has read from the events queue yet, so the watch may be waiting to hand over "a"; the
  // cancel has to end that wait too.
  r.cancel();
  r.w.done->Wait();
  EXPECT_EQ(fw.stops.load(), 1);
  EXPECT_FALSE(r.w.events->TryReceive());
  EXPECT_FALSE(r.w.events->Closed());
}

TEST(Watch, RefusedNamesAndFailedStarts) {
  TempDir d;
  FakeWatcher fw;
  auto ctx = base::Background();
  auto m = std::make_shared<IgnoreExact>("<nothing>", false);
  auto sink = WatchSink{[](Event) {}, [](Error) {}};
  auto r = WatchTree(fw, WatchTarget{0, d.path(), d.path()}, "../x", m, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not a relative path");
  auto direct = WatchTreeTo(fw, WatchTarget{0, d.path(), d.path()}, "../x", m, sink);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text(), "not a relative path");
  // Both refusals came before the watcher was asked to start.
  EXPECT_TRUE(fw.started.empty());

  // The fake never looks at the disk and is not yet set to fail, so this failure comes from the
  // watch's own handling of the path.
  EXPECT_FALSE(WatchTree(fw, WatchTarget{0, d / "missing", d / "missing"}, ".", m, ctx));
  EXPECT_FALSE(WatchTreeTo(fw, WatchTarget{0, d / "missing", d / "missing"}, ".", m, sink));

  fw.fail = Error("no watches left");
  r = WatchTree(fw, WatchTarget{0, d.path(), d.path()}, ".", m, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no watches left");
  // The queue form calls Stop even after a failed Start. The refused calls above added nothing.
  EXPECT_EQ(fw.stops.load(), 1);
  direct = WatchTreeTo(fw, WatchTarget{0, d.path(), d.path()}, ".", m, sink);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text(), "no watches left");
}

TEST(Watch, SymlinkedRootGivesRelativeNames) {
  for (Form form : kForms) {
    TempDir d;
    stdfs::create_directories(d / "real");
    stdfs::create_directory_symlink(d / "real", d / "link");
    FakeWatcher fw;
    fw.preload = {{d / "real/f", 0x100}};
    Running r(d.path(), fw, ".", std::make_shared<IgnoreExact>("<nothing>", false), form, d / "link");
    // The link is resolved before the watcher starts, so raw paths under "real" match the root and
    // come out as "f".
    EXPECT_EQ(fw.started, d / "real/...");
    EXPECT_EQ(Next(r.w).Name, "f") << FormName(form);
  }
}

TEST(RelativeToRoot, Table) {
  struct Case {
    const char* path;
    const char* root;
    // No value means outside the root, while an empty string means the root itself. "/a/bc" shares
    // the text of "/a/b" but is outside, and the root "/" must not cost "x/y" its first letter.
    std::optional<std::string> want;
  } cases[] = {
      {"/a/b/c", "/a/b", "c"}, {"/a/b", "/a/b", ""},        {"/a/bc", "/a/b", std::nullopt},
      {"/x", "/a/b", std::nullopt}, {"/x/y", "/", "x/y"},   {"/", "/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeToRoot(c.path, c.root), c.want) << c.path << " " << c.root;
}

// The real watcher under a basic file system, and in the direct form.
TEST(BasicWatch, TemporaryFolder) {
  for (Form form : kForms) {
    TempDir d;
    stdfs::create_directories(d / "a");
    BasicFilesystem fs(d.path());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    WatchQueues w;
    std::optional<Running> direct;
    if (form == Form::Queues) {
      auto r = fs.Watch(".", std::make_shared<IgnoreExact>("<nothing>", false), ctx, true);
      ASSERT_TRUE(r);
      w = *r;
    } else {
      direct.emplace(d.path(), PlatformWatcher(), ".", std::make_shared<IgnoreExact>("<nothing>", false), form);
      w = direct->w;
    }
    // Passes over other events, since a real watcher may report more than the test names. Skipped
    // events are gone, so the calls must follow the expected order.
    auto expect = [&](const std::string& name, EventType type) {
      for (;;) {
        auto ev = w.events->ReceiveFor(std::chrono::seconds(20));
        if (!ev) return false;
        if (ev->Name == name && ev->Type == type) return true;
      }
    };
    std::ofstream(d / "a/b.txt") << "x";
    EXPECT_TRUE(expect("a/b.txt", EventType::NonRemove)) << FormName(form);
    stdfs::rename(d / "a/b.txt", d / "a/c.txt");
    EXPECT_TRUE(expect("a/b.txt", EventType::Remove));
    // A rename reports both names as removed. Taking this event here keeps it from being mistaken
    // for the real removal checked next.
    EXPECT_TRUE(expect("a/c.txt", EventType::Remove));
    stdfs::remove(d / "a/c.txt");
    EXPECT_TRUE(expect("a/c.txt", EventType::Remove));
    stdfs::create_directories(d / "n/m");
    // Written at once into folders made after the watch began, so new folders must be picked up
    // without losing a file already inside.
    std::ofstream(d / "n/m/inner") << "x";
    EXPECT_TRUE(expect("n/m/inner", EventType::NonRemove)) << FormName(form);
    // Ends the queue form only; the direct one has a context of its own and ends with the reset
    // below.
    cancel();
    if (w.done) w.done->Wait();
    direct.reset();
  }
}

}  // namespace
}  // namespace quillora::fs
