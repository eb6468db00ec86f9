#include "talvorine/lib/scanner/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "lib/base/io.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/protocol/vector.h"
#include "talvorine/lib/scanner/testutil_test.h"

namespace talvorine::scanner {
namespace {

using namespace testing;

Config Base(const fs::FilesystemPtr& f) {
  Config c;
  c.Folder = "default";
  c.Filesystem = f;
  c.Hashers = 2;
  c.ShortID = 42;
  c.ProgressTickIntervalS = -1;
  c.TempLifetime = std::chrono::hours(1);
  return c;
}

// Everything a walk delivers, in order; fails instead of waiting forever.
std::vector<ScanResult> Collect(ScanResults& r) {
  std::vector<ScanResult> out;
  for (;;) {
    auto x = r.Queue().ReceiveFor(kBound);
    if (!x) {
      EXPECT_TRUE(x.error().Is(base::ErrClosed())) << "the walk did not end";
      return out;
    }
    out.push_back(std::move(*x));
  }
}

// Names of records, and "path: error" of errors.
std::vector<std::string> Names(const std::vector<ScanResult>& rs, bool sorted = true) {
  std::vector<std::string> v;
  for (const auto& r : rs) v.push_back(r.Err ? r.Path + ": " + r.Err->Text() : r.File.Name);
  if (sorted) std::sort(v.begin(), v.end());
  return v;
}

std::vector<ScanResult> WalkAll(Config c) { return Collect(*Walk(base::Background(), std::move(c))); }

TEST(Walk, ReportsNewEntriesWithRecords) {
  TempDir d;
  d.Write("dir/file", "hello");
  d.Write("top", std::string(200 << 10, 'x'));
  ::chmod(d.Abs("top").c_str(), 0640);
  stdfs::create_symlink("dir/file", d.Abs("link"));
  ::mkfifo(d.Abs("pipe").c_str(), 0600);  // passed over
  auto res = WalkAll(Base(d.FS()));
  EXPECT_EQ(Names(res), (std::vector<std::string>{"dir", "dir/file", "link", "top"}));
  for (const auto& r : res) {
    ASSERT_FALSE(r.Err);
    const auto& f = r.File;
    EXPECT_EQ(f.ModifiedBy, 42u) << f.Name;
    EXPECT_EQ(protocol::CounterOf(f.Version, 42) > 0, true) << f.Name;
    if (f.Name == "top") {
      EXPECT_EQ(f.Type, protocol::FileInfoTypeFile);
      EXPECT_EQ(f.Size, 200 << 10);
      EXPECT_EQ(f.Permissions, 0640u);
      EXPECT_EQ(f.RawBlockSize, 128 << 10);
      EXPECT_EQ(f.Blocks.size(), 2u);
      EXPECT_EQ(f.BlocksHash.size(), 32u);
      auto st = stdfs::last_write_time(d.Abs("top"));
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::file_clock::to_sys(st).time_since_epoch())
                    .count();
      EXPECT_EQ(f.ModifiedS * 1000000000 + f.ModifiedNs, ns);
    } else if (f.Name == "link") {
      EXPECT_EQ(f.Type, protocol::FileInfoTypeSymlink);
      EXPECT_EQ(f.SymlinkTarget, "dir/file");
      EXPECT_TRUE(f.NoPermissions);
    } else if (f.Name == "dir") {
      EXPECT_EQ(f.Type, protocol::FileInfoTypeDirectory);
    }
  }
}

TEST(Walk, UnchangedEntriesAreSilent) {
  TempDir d;
  d.Write("a/b", "one");
  d.Write("c", "two");
  stdfs::create_symlink("c", d.Abs("l"));
  auto filer = std::make_shared<MapCurrentFiler>();
  auto cfg = Base(d.FS());
  cfg.CurrentFiler = filer;
  for (auto& r : WalkAll(cfg)) filer->Set(r.File);
  EXPECT_TRUE(WalkAll(cfg).empty());

  // New contents of the same size, time and permissions are not noticed.
  auto t = stdfs::last_write_time(d.Abs("c"));
  d.Write("c", "TWO");
  stdfs::last_write_time(d.Abs("c"), t);
  EXPECT_TRUE(WalkAll(cfg).empty());

  // A size change is; the new version builds on the old one.
  d.Write("c", "three");
  auto res = WalkAll(cfg);
  ASSERT_EQ(Names(res), std::vector<std::string>{"c"});
  auto old = filer->CurrentFile("c");
  EXPECT_EQ(protocol::Compare(res[0].File.Version, old->Version), protocol::OrderGreater);
}

TEST(Walk, ConflictingCurrentRecordKeepsOnlyOurCounter) {
  TempDir d;
  d.Write("f", "data");
  auto filer = std::make_shared<MapCurrentFiler>();
  protocol::FileInfo cur;
  cur.Name = "f";
  cur.Size = 1;
  cur.LocalFlags = protocol::LocalFlagIgnored;
  cur.Version.Counters.push_back(protocol::Counter());
  cur.Version.Counters[0].ID = 7;
  cur.Version.Counters[0].Value = 100;
  filer->Set(cur);
  auto cfg = Base(d.FS());
  cfg.CurrentFiler = filer;
  auto res = WalkAll(cfg);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(protocol::CounterOf(res[0].File.Version, 7), 0u);
  EXPECT_GT(protocol::CounterOf(res[0].File.Version, 42), 0u);
}

TEST(Walk, UnignoredPathBelowIgnoredDirectory) {
  TempDir d;
  d.Write("keep/x", "x");
  d.Write("keep/y", "y");
  d.Write("keep/z/w", "w");
  d.Write("other", "o");
  auto fsys = d.FS();
  auto m = ignore::New(fsys);
  base::StringReader text("!/keep/x\nkeep\n");
  ASSERT_TRUE(m->Parse(text, ".tvignore"));
  ASSERT_FALSE(m->SkipIgnoredDirs());
  auto cfg = Base(fsys);
  cfg.Matcher = m;
  auto res = WalkAll(cfg);
  EXPECT_EQ(Names(res), (std::vector<std::string>{"keep", "keep/x", "other"}));
  // The directory comes before what it holds.
  auto order = Names(res, false);
  EXPECT_LT(std::find(order.begin(), order.end(), "keep"), std::find(order.begin(), order.end(), "keep/x"));
}

// Answers by name from a map, and per directory through a filer that fails
// the test when asked about a name not directly inside its directory.
class DirMapFiler final : public CurrentFiler {
 public:
  explicit DirMapFiler(std::shared_ptr<MapCurrentFiler> m) : m_(std::move(m)) {}
  std::optional<protocol::FileInfo> CurrentFile(const std::string& name) override {
    by_name.push_back(name);
    return m_->CurrentFile(name);
  }
  std::unique_ptr<CurrentFiler> Dir(const std::string& dir) override {
    dirs.push_back(dir);
    return std::make_unique<One>(m_, dir);
  }
  // The walking task's; read once the walk is over.
  std::vector<std::string> by_name, dirs;

 private:
  class One final : public CurrentFiler {
   public:
    One(std::shared_ptr<MapCurrentFiler> m, std::string dir) : m_(std::move(m)), dir_(std::move(dir)) {}
    std::optional<protocol::FileInfo> CurrentFile(const std::string& name) override {
      size_t slash = name.rfind('/');
      std::string parent = slash == std::string::npos ? "." : name.substr(0, slash);
      EXPECT_EQ(parent, dir_) << "asked the directory " << dir_ << " about " << name;
      return m_->CurrentFile(name);
    }

   private:
    std::shared_ptr<MapCurrentFiler> m_;
    std::string dir_;
  };
  std::shared_ptr<MapCurrentFiler> m_;
};

// What a walk reports: each record's name, type, size and version, and the
// errors. A counter our own update set from the wall clock (seconds since
// 1970) shows as "now": two walks a second apart give the same report.
std::vector<std::string> Reported(const std::vector<ScanResult>& rs) {
  std::vector<std::string> v;
  for (const auto& r : rs) {
    if (r.Err) {
      v.push_back(r.Path + ": " + r.Err->Text());
      continue;
    }
    std::string ver;
    for (const auto& c : r.File.Version.Counters) {
      const bool clocked = c.Value > 1000000000;
      ver += std::to_string(c.ID) + ":" + (clocked ? std::string("now") : std::to_string(c.Value)) + ",";
    }
    v.push_back(r.File.Name + " " + std::to_string(int(r.File.Type)) + " " + std::to_string(r.File.Size) + " " + ver +
                " " + std::to_string(r.File.RawBlockSize));
  }
  std::sort(v.begin(), v.end());
  return v;
}

// Records read per directory give the same walk as records read by name:
// unchanged, changed and new entries (names missing from the records),
// ignored directories with an entry un-ignored below them, names around
// the '/' in sort order, walks of the whole folder and of subtrees.
TEST(Walk, RecordsReadPerDirectoryGiveTheSameWalk) {
  TempDir d;
  for (const char* f : {"a/x", "a/y", "a/b/c", "a!", "a b", "a0", "skip/keep", "skip/other", "skip/deep/z", "top"}) {
    d.Write(f, "one");
  }
  auto fsys = d.FS();
  auto matcher = ignore::New(fsys);
  base::StringReader text("!/skip/keep\nskip\n");
  ASSERT_TRUE(matcher->Parse(text, ".tvignore"));
  auto records = std::make_shared<MapCurrentFiler>();
  auto cfg = Base(fsys);
  cfg.Matcher = matcher;
  cfg.CurrentFiler = records;
  for (auto& r : WalkAll(cfg)) records->Set(r.File);
  // A record the walk builds on, a changed size, new entries and a record
  // whose file is gone.
  protocol::FileInfo older = *records->CurrentFile("a/b/c");
  protocol::Counter theirs;
  theirs.ID = 7;
  theirs.Value = 3;
  older.Version.Counters.push_back(theirs);
  older.Size = 99;
  records->Set(older);
  d.Write("a/y", "longer");
  d.Write("a/new", "n");
  d.Write("a/b/new", "n");
  d.Write("skip/keep2", "n");
  protocol::FileInfo ghost = *records->CurrentFile("top");
  ghost.Name = "a/ghost";
  records->Set(ghost);

  for (const std::vector<std::string>& subs :
       {std::vector<std::string>{}, {"a"}, {"a/y", "a/b"}, {"skip"}, {"a!", "top"}}) {
    auto by_name = cfg;
    by_name.Subs = subs;
    auto per_dir = by_name;
    auto filer = std::make_shared<DirMapFiler>(records);
    per_dir.CurrentFiler = filer;
    auto want = Reported(WalkAll(by_name));
    EXPECT_EQ(Reported(WalkAll(per_dir)), want) << ::testing::PrintToString(subs);
    if (subs.empty()) {
      // a/y, a/b/c, a/new and a/b/new; skip/keep2 stays ignored.
      EXPECT_EQ(want.size(), 4u) << ::testing::PrintToString(want);
      EXPECT_TRUE(filer->by_name.empty()) << ::testing::PrintToString(filer->by_name);
      std::sort(filer->dirs.begin(), filer->dirs.end());
      EXPECT_EQ(filer->dirs, (std::vector<std::string>{".", "a", "a/b", "skip"}));
    } else {
      // Only the roots of the walk are read by name.
      for (const auto& n : filer->by_name) {
        EXPECT_NE(std::find(subs.begin(), subs.end(), n), subs.end()) << n;
      }
    }
  }
}

TEST(Walk, TemporaryFilesByAge) {
  TempDir d;
  base::ManualClock clock;
  const auto now = clock.Now();
  struct Entry {
    const char* name;
    std::chrono::minutes age;
    bool kept;
  } entries[] = {
      {".zidov.old.tmp", std::chrono::minutes(120), false},
      {"sub/~zidov~old.tmp", std::chrono::minutes(61), false},
      {".zidov.tmp.123456789", std::chrono::minutes(120), false},  // an atomic writer's
      {".zidov.young.tmp", std::chrono::minutes(30), true},
      {".zidov.notes", std::chrono::minutes(600), true},  // the user's, not ours
      {"~zidov~notes", std::chrono::minutes(600), true},
      {".zidov.tmp.12ab", std::chrono::minutes(600), true},
  };
  for (const auto& e : entries) {
    d.Write(e.name, "t");
    d.SetMtime(e.name, now - e.age);
  }
  d.Mkdir(".zidov.dir.tmp");
  d.SetMtime(".zidov.dir.tmp", now - std::chrono::hours(10));
  auto cfg = Base(d.FS());
  cfg.Clock = &clock;
  auto res = WalkAll(cfg);
  EXPECT_EQ(Names(res), std::vector<std::string>{"sub"});  // never reported
  for (const auto& e : entries) EXPECT_EQ(d.Exists(e.name), e.kept) << e.name;
  EXPECT_TRUE(d.Exists(".zidov.dir.tmp"));  // only files go
}

TEST(IsEngineTempFile, Forms) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {".zidov.a.tmp", true},       {"d/.zidov.a.tmp", true},     {"~zidov~a.tmp", true},
      {".zidov.tmp.1", true},       {".zidov.tmp.123456789", true}, {".zidov.notes", false},
      {".zidov..tmp", false},       {".zidov.tmp.", false},        {".zidov.tmp.1a", false},
      {"~zidov~", false},           {"a.tmp", false},              {"d/.zidov.x.tmp/y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEngineTempFile(c.name), c.want) << c.name;
}

// Restores the native name form after a test.
struct NameFormSetting {
  osutil::NameForm saved = osutil::NativeNameForm();
  explicit NameFormSetting(osutil::NameForm f) { osutil::SetNativeNameForm(f); }
  ~NameFormSetting() { osutil::SetNativeNameForm(saved); }
};

TEST(Walk, NormalizesNamesInBothForms) {
  const std::string nfc = "caf\u00e9", nfd = "cafe\u0301";
  struct Case {
    osutil::NameForm form;
    std::string on_disk, native;
  } cases[] = {
      {osutil::NameForm::NFD, nfc, nfd},
      {osutil::NameForm::NFC, nfd, nfc},
  };
  for (const auto& c : cases) {
    NameFormSetting setting(c.form);
    SCOPED_TRACE(c.form == osutil::NameForm::NFD ? "NFD" : "NFC");
    {
      // Renamed into the native form and reported under it.
      TempDir d;
      d.Write(c.on_disk, "x");
      auto cfg = Base(d.FS());
      cfg.AutoNormalize = true;
      EXPECT_EQ(Names(WalkAll(cfg)), std::vector<std::string>{c.native});
      EXPECT_TRUE(d.Exists(c.native));
      EXPECT_FALSE(d.Exists(c.on_disk));
    }
    {
      // Left alone when the folder does not normalise.
      TempDir d;
      d.Write(c.on_disk, "x");
      auto cfg = Base(d.FS());
      auto res = WalkAll(cfg);
      ASSERT_EQ(res.size(), 1u);
      ASSERT_TRUE(res[0].Err);
      EXPECT_EQ(res[0].Path, c.on_disk);
      EXPECT_EQ(res[0].Err->Text(), "normalizing path: item is not in the correct UTF8 normalization form");
      EXPECT_TRUE(d.Exists(c.on_disk));
    }
    {
      // Both forms present as separate files: a conflict, nothing renamed.
      TempDir d;
      d.Write(c.on_disk, "x");
      d.Write(c.native, "y");
      auto cfg = Base(d.FS());
      cfg.AutoNormalize = true;
      std::vector<std::string> want{
          c.native, c.on_disk + ": normalizing path: item has UTF8 encoding conflict with another item"};
      std::sort(want.begin(), want.end());
      EXPECT_EQ(Names(WalkAll(cfg)), want);
      EXPECT_TRUE(d.Exists(c.on_disk));
    }
  }
}

// A name that a pattern ignores is skipped whatever Unicode form it has
// on disk and the pattern has, before it is hashed, reported or renamed.
TEST(Walk, IgnoredNamesInEitherUnicodeForm) {
  const std::string nfc = "caf\u00e9", nfd = "cafe\u0301";
  for (auto form : {osutil::NameForm::NFC, osutil::NameForm::NFD}) {
    NameFormSetting setting(form);
    for (const auto& disk : {nfc, nfd}) {
      for (const auto& pattern : {nfc, nfd}) {
        SCOPED_TRACE(::testing::Message() << "native " << (form == osutil::NameForm::NFD ? "NFD" : "NFC")
                                          << ", disk " << (disk == nfc ? "NFC" : "NFD") << ", pattern "
                                          << (pattern == nfc ? "NFC" : "NFD"));
        TempDir d;
        d.Write(disk + "/f", "x");
        d.Write(disk + ".txt", "y");
        d.Write("keep", "k");
        auto fsys = d.FS();
        auto m = ignore::New(fsys);
        base::StringReader r(pattern + "\n" + pattern + ".txt\n");
        ASSERT_TRUE(m->Parse(r, ".tvignore"));
        auto cfg = Base(fsys);
        cfg.Matcher = m;
        cfg.AutoNormalize = true;
        EXPECT_EQ(Names(WalkAll(cfg)), std::vector<std::string>{"keep"});
        EXPECT_TRUE(d.Exists(disk + ".txt")) << "an ignored file was renamed";
      }
    }
  }
}

TEST(Walk, LinksAreReportedNotFollowed) {
  TempDir d;
  d.Write("real/f", "x");
  stdfs::create_directory_symlink("real", d.Abs("link"));
  EXPECT_EQ(Names(WalkAll(Base(d.FS()))), (std::vector<std::string>{"link", "real", "real/f"}));

  // A subtree reached through a link is not walked; one reached directly is.
  auto cfg = Base(d.FS());
  cfg.Subs = {"link/f", "real/f"};
  EXPECT_EQ(Names(WalkAll(cfg)), std::vector<std::string>{"real/f"});
  cfg.Subs = {"link"};
  EXPECT_EQ(Names(WalkAll(cfg)), std::vector<std::string>{"link"});
}

TEST(Walk, ErrorsBecomeResultsAndTheWalkGoesOn) {
  TempDir d;
  d.Write("good", "g");
  d.Write("bad", "b");
  d.Write("bad\xff", "n");
  auto hook = std::make_shared<HookFS>(d.FS());
  base::Error boom("disk on fire");
  hook->open_error = [&](const std::string& n) -> std::optional<base::Error> {
    if (n == "bad") return boom;
    return std::nullopt;
  };
  auto res = WalkAll(Base(hook));
  EXPECT_EQ(Names(res), (std::vector<std::string>{"bad: hashing: disk on fire",
                                                  "bad\xff: scan: item is not in UTF8 encoding", "good"}));
  for (const auto& r : res) {
    if (r.Path == "bad") {
      EXPECT_TRUE(r.Err->Is(boom));
    }
  }
}

TEST(Walk, InternalAndIgnoredNamesAreSkipped) {
  TempDir d;
  d.Write(".tvignore", "*.o\n");
  d.Write(".tvversions/old", "v");
  d.Write("a.o", "o");
  d.Write("a.c", "c");
  d.Write("sub/.tvignore", "not internal below the top");
  auto fsys = d.FS();
  auto m = ignore::New(fsys);
  ASSERT_TRUE(m->Load(".tvignore"));
  auto cfg = Base(fsys);
  cfg.Matcher = m;
  EXPECT_EQ(Names(WalkAll(cfg)), (std::vector<std::string>{"a.c", "sub", "sub/.tvignore"}));
}

TEST(WalkWithoutHashing, RecordsWithoutBlocksAndKeptBlockSize) {
  TempDir d;
  d.Write("small", "abc");
  // A sparse file that grew from 100 MiB to 300 MiB keeps its 128 KiB blocks.
  { std::ofstream(d.Abs("big")); }
  stdfs::resize_file(d.Abs("big"), 300 << 20);
  auto filer = std::make_shared<MapCurrentFiler>();
  protocol::FileInfo old;
  old.Name = "big";
  old.Size = 100 << 20;
  filer->Set(old);
  auto cfg = Base(d.FS());
  cfg.CurrentFiler = filer;
  auto res = Collect(*WalkWithoutHashing(base::Background(), cfg));
  ASSERT_EQ(Names(res), (std::vector<std::string>{"big", "small"}));
  for (const auto& r : res) {
    EXPECT_TRUE(r.File.Blocks.empty());
    if (r.File.Name == "big") {
      EXPECT_EQ(r.File.Size, 300 << 20);
      EXPECT_EQ(r.File.RawBlockSize, 128 << 10);
    } else {
      EXPECT_EQ(r.File.Size, 3);
    }
  }
}

TEST(Walk, CancelClosesTheQueue) {
  TempDir d;
  for (int i = 0; i < 50; ++i) d.Write("d" + std::to_string(i % 5) + "/f" + std::to_string(i), "x");
  for (int mode : {-1, 0}) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto cfg = Base(d.FS());
    cfg.ProgressTickIntervalS = mode;
    auto walk = Walk(ctx, cfg);
    auto first = walk->Queue().ReceiveFor(kBound);
    ASSERT_TRUE(first) << first.error().Text();
    cancel();
    auto rest = Collect(*walk);
    EXPECT_LT(rest.size(), 54u);  // cut short, and the queue closed
  }
  // Dropping an unread walk ends it too.
  auto cfg = Base(d.FS());
  auto walk = Walk(base::Background(), cfg);
  ASSERT_TRUE(walk->Queue().ReceiveFor(kBound));
  walk.reset();
}

TEST(Walk, ProgressEventsOnTheClock) {
  TempDir d;
  d.Write("empty", "");
  base::ManualClock clock;
  auto hub = events::NewLogger();
  auto [hctx, hcancel] = base::WithCancel(base::Background());
  std::thread serving([&, c = hctx] { (void)hub->Serve(c); });
  auto sub = hub->Subscribe(events::FolderScanProgress);

  // Hashing is held until a progress tick was seen.
  Gate gate;
  auto hook = std::make_shared<HookFS>(d.FS());
  hook->on_open = [&](const std::string&) { gate.Wait(); };
  auto cfg = Base(hook);
  cfg.Clock = &clock;
  cfg.ProgressTickIntervalS = 0;  // every 2 s
  cfg.EventLogger = hub;
  auto walk = Walk(base::Background(), cfg);
  ASSERT_TRUE(gate.WaitForWaiters(1));
  // The tick timer and the rate meter's are armed once hashing started.
  for (int i = 0; i < 2000 && clock.Pending() < 2; ++i) std::this_thread::sleep_for(1ms);
  clock.Advance(std::chrono::seconds(2));
  auto ev = sub->Poll(kBound);
  ASSERT_TRUE(ev) << ev.error().Text();
  auto* data = dynamic_cast<const events::MapData*>(ev->Data.get());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::get<std::string>(data->values.at("folder")), "default");
  EXPECT_EQ(std::get<int64_t>(data->values.at("current")), 0);
  EXPECT_EQ(std::get<int64_t>(data->values.at("total")), 1);  // one more than the bytes
  EXPECT_EQ(std::get<double>(data->values.at("rate")), 0.0);
  gate.Open();
  EXPECT_EQ(Names(Collect(*walk)), std::vector<std::string>{"empty"});
  walk.reset();
  EXPECT_EQ(clock.Pending(), 0u);  // ticker and meter stopped

  // Without progress reporting no timer is armed and no event comes.
  cfg.ProgressTickIntervalS = -1;
  cfg.Filesystem = d.FS();
  EXPECT_EQ(Names(WalkAll(cfg)), std::vector<std::string>{"empty"});
  EXPECT_EQ(clock.Pending(), 0u);
  auto none = sub->Poll(std::chrono::milliseconds(50));
  EXPECT_FALSE(none);
  sub->Unsubscribe();
  hcancel();
  serving.join();
}

TEST(ByteCounter, MovingAverageOnTheClock) {
  base::ManualClock clock;
  ByteCounter c(clock);
  c.Update(5000);
  c.Update(5000);
  EXPECT_EQ(c.Total(), 10000);
  EXPECT_EQ(c.Rate(), 0.0);
  clock.Advance(kRateTick);
  EXPECT_DOUBLE_EQ(c.Rate(), 2000.0);  // the first tick is taken as it is
  clock.Advance(kRateTick);            // nothing hashed for 5 s
  const double alpha = 1 - std::exp(-5.0 / 60.0);
  EXPECT_DOUBLE_EQ(c.Rate(), 2000.0 * (1 - alpha));
  c.Close();
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace talvorine::scanner
