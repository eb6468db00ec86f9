/*
 * Tests the filesystem layers one at a time and stacked, against temporary directories on disk and
 * in-memory filesystems. Small wrappers and a map-backed database stand in for conditions that are
 * hard to get otherwise: junctions, coarse file times and mappings read per directory. The walk
 * tests compare the paths a callback saw; the modification-time tests set a time through the
 * stack, then check both the stored bytes and the time read back. The logging tests switch debug
 * facilities on the shared default logger, so they switch them off again before ending.
 */
#include "talvorine/lib/fs/layers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>

#include "talvorine/lib/fs/basicfs.h"
#include "talvorine/lib/fs/casefs.h"
#include "talvorine/lib/fs/fakefs.h"
#include "talvorine/lib/fs/logfs.h"
#include "talvorine/lib/fs/newfs.h"

namespace talvorine::fs {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // string and not a literal.
    std::string t = "/tmp/tvfs-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

using Visits = std::vector<std::string>;

// Records each call as "path" or "path!error".
WalkFunc Recorder(Visits& v, std::map<std::string, base::Error> results = {}) {
  // v is held by reference and must outlive the returned function. results is copied, because the
  // default argument is a temporary that is gone once Recorder returns.
  return [&v, results](const std::string& p, const FileInfoPtr&, const base::Error* err) -> base::Status {
    // The visit is recorded before the result is looked up, so a path that answers with an error
    // still appears in the list.
    v.push_back(err ? p + "!" + err->Text() : p);
    if (auto it = results.find(p); it != results.end()) return base::Fail(it->second);
    return base::Ok();
  };
}

// The link points at a directory that has a child, so following it would add "link/sub" to the
// visits.
TEST(Walk, SymlinkReportedNotEntered) {
  TempDir d;
  auto fs = NewFilesystem(FilesystemTypeBasic, d.path);
  ASSERT_TRUE(fs->MkdirAll("dir/sub", 0755));
  ASSERT_TRUE(fs->CreateSymlink("dir", "link"));
  Visits v;
  ASSERT_TRUE(fs->Walk(".", Recorder(v)));
  // The order in which a directory on disk is listed is not fixed, so the visits are sorted before
  // comparing.
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, (Visits{".", "dir", "dir/sub", "link"}));
}

TEST(Walk, MissingStartCallsOnceWithError) {
  TempDir d;
  auto fs = NewFilesystem(FilesystemTypeBasic, d.path);
  int calls = 0;
  // The callback gets the error with a null info and answers Ok; that answer, not the lookup
  // error, becomes the result of Walk.
  auto r = fs->Walk("nope", [&](const std::string& p, const FileInfoPtr& info, const base::Error* err) {
    calls++;
    EXPECT_EQ(p, "nope");
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(err && IsNotExist(*err));
    return base::Status(base::Ok());
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 1);
}

TEST(Walk, SkipDirectoryRules) {
  // In-memory tree with one level so the listing order does not matter.
  auto mem = NewFakeFilesystem("/walk-skip?content=true");
  ASSERT_TRUE(mem->MkdirAll("a/b", 0755));
  ASSERT_TRUE(mem->Create("a/f"));
  ASSERT_TRUE(mem->MkdirAll("z", 0755));
  auto fs = NewWalkFilesystem(mem);
  // skip_at is the one path where the callback answers ErrSkipDir. For "a/f" nothing is asserted
  // about "a/b", since whether it is visited depends on which of the two is listed first.
  struct Case {
    const char* name;
    std::string skip_at;
    bool want_ok;
    std::vector<std::string> must_have, must_not;
  } cases[] = {
      {"skip dir", "a", true, {"z"}, {"a/b", "a/f"}},
      {"skip file skips its siblings, walk goes on after", "a/f", true, {"z"}, {}},
      {"skip at start returns success for a directory", ".", true, {"."}, {"a", "z"}},
  };
  for (const auto& c : cases) {
    Visits v;
    auto r = fs->Walk(".", Recorder(v, {{c.skip_at, base::ErrSkipDir()}}));
    EXPECT_EQ(bool(r), c.want_ok) << c.name;
    for (auto& m : c.must_have) EXPECT_NE(std::find(v.begin(), v.end(), m), v.end()) << c.name << " " << m;
    for (auto& m : c.must_not) EXPECT_EQ(std::find(v.begin(), v.end(), m), v.end()) << c.name << " " << m;
  }
  // A file's skip in the start directory of the walk reaches the caller.
  auto flat = NewFakeFilesystem("/walk-skip-flat");
  // In the table the skip from "a/f" is absorbed at "a", one level below the start. Here no
  // directory lies between the file and the start.
  ASSERT_TRUE(flat->Create("only"));
  Visits v;
  auto r = NewWalkFilesystem(flat)->Walk(".", Recorder(v, {{"only", base::ErrSkipDir()}}));
  // "only" is a file in ".", which is the start: the skip ends the walk.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrSkipDir()));
}

// Reports the junctions option, so the walk layer checks for loops.
class Junctions final : public WrappingFilesystem {
 public:
  using WrappingFilesystem::WrappingFilesystem;
  // Replaces the option list of the wrapped filesystem instead of adding to it.
  std::vector<OptionPtr> Options() override { return {OptionJunctionsAsDirs()}; }
  WrapperType GetWrapperType() override { return WrapperNone; }
};

TEST(Walk, LoopDetectionWithJunctions) {
  // The in-memory filesystem's SameFile compares name, time, mode and
  // owner: a/a made like a stands for a junction back to it.
  auto mem = NewFakeFilesystem("/walk-loop");
  ASSERT_TRUE(mem->MkdirAll("a/a/inner", 0755));
  auto t = base::TimePoint(std::chrono::seconds(1600000000));
  // Both directories are named "a" with mode 0755, so giving them one time makes SameFile hold.
  // "inner" differs by name and would not count as a loop.
  ASSERT_TRUE(mem->Chtimes("a", t, t));
  ASSERT_TRUE(mem->Chtimes("a/a", t, t));

  Visits with;
  ASSERT_TRUE(NewWalkFilesystem(std::make_shared<Junctions>(mem))->Walk("a", Recorder(with)));
  // a/a is visited normally first and then again with the error, and its contents are not entered.
  // The recorder answers Ok to the error, so Walk succeeds.
  EXPECT_EQ(with, (Visits{"a", "a/a", "a/a!infinite filesystem recursion detected"}));

  Visits without;
  ASSERT_TRUE(NewWalkFilesystem(mem)->Walk("a", Recorder(without)));
  EXPECT_EQ(without, (Visits{"a", "a/a", "a/a/inner"}));
}

// ---- Modification times ----

class MapDB final : public MtimeDatabase {
 public:
  std::map<std::string, std::string> kv;
  bool listing = false;  // answers DirBytes
  std::vector<std::string> reads;  // "dir/" per DirBytes, the key per Bytes
  base::Result<std::optional<KeyValues>> DirBytes(const std::string& dir) override {
    // Gives the same answer as the base class and records no read, so the caller has to fall back
    // to Bytes.
    if (!listing) return std::optional<KeyValues>();
    reads.push_back(dir + "/");
    KeyValues out;
    for (const auto& [k, v] : kv) {
      // The parent is everything before the last slash: "d/e/w" gives "d/e", and "a" gives ".".
      // Comparing whole parents keeps "d/e/w" and "d!/v" out of the listing of "d". The map's
      // order supplies the key order the interface asks for.
      size_t slash = k.rfind('/');
      std::string parent = slash == std::string::npos ? "." : k.substr(0, slash);
      if (parent == dir) out.emplace_back(k, v);
    }
    return std::optional<KeyValues>(std::move(out));
  }
  base::Result<std::optional<std::string>> Bytes(const std::string& k) override {
    reads.push_back(k);
    auto it = kv.find(k);
    // A missing key is a success holding nullopt, which callers must tell apart from a failed
    // read.
    if (it == kv.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Status Delete(const std::string& k) override {
    kv.erase(k);
    return base::Ok();
  }
  base::Status PutBytes(const std::string& k, std::string_view v) override {
    kv[k] = std::string(v);
    return base::Ok();
  }
};

// Stores times rounded down to whole seconds, like a coarse file system.
class CoarseTimes final : public WrappingFilesystem {
 public:
  using WrappingFilesystem::WrappingFilesystem;
  base::Status Chtimes(const std::string& n, base::TimePoint a, base::TimePoint m) override {
    // 1700000000.5 s reaches the next layer as 1700000000 s. Only the modification time is
    // rounded.
    return next_->Chtimes(n, a, std::chrono::floor<std::chrono::seconds>(m));
  }
  WrapperType GetWrapperType() override { return WrapperNone; }
};

// Sets the process time zone to UTC for one scope, so that the offsets LocalTime puts into
// mappings do not depend on the machine.
struct UtcZone {
  std::string old;
  bool had;
  UtcZone() {
    const char* tz = std::getenv("TZ");
    had = tz != nullptr;
    // Copied, because the setenv call below may invalidate the pointer from getenv. had keeps an
    // unset variable distinct from an empty one.
    if (had) old = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~UtcZone() {
    if (had) ::setenv("TZ", old.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
};

TEST(MtimeFS, RoundTripWithExactStoredBytes) {
  UtcZone utc;
  TempDir d;
  auto db = std::make_shared<MapDB>();
  auto fs = NewMtimeFS(std::make_shared<CoarseTimes>(NewFilesystem(FilesystemTypeBasic, d.path)), db);
  ASSERT_TRUE(fs->Create("f"));
  // The half second is what CoarseTimes drops, which forces a mapping to be stored.
  auto want = base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(500));
  ASSERT_TRUE(fs->Chtimes("f", want, want));

  // Real 1700000000 s, virtual 1700000000.5 s, both at offset 0 (local = UTC).
  const std::string real_bytes("\x01\x00\x00\x00\x0e\xdc\xe5\xe8\x00\x00\x00\x00\x00\x00\x00", 15);
  // The length is given because the literals contain zero bytes, which would otherwise end the
  // string early.
  const std::string virt_bytes("\x01\x00\x00\x00\x0e\xdc\xe5\xe8\x00\x1d\xcd\x65\x00\x00\x00", 15);
  // Checked first, since operator[] on the next line would insert an empty value for a missing
  // key.
  ASSERT_EQ(db->kv.count("f"), 1u);
  // The real time comes first, then the virtual one. Both hold 1700000000 + kUnixToInternal =
  // 63835596800 seconds and differ only in the nanoseconds, 0 against 500000000.
  EXPECT_EQ(db->kv["f"], real_bytes + virt_bytes);

  EXPECT_EQ((*fs->Stat("f"))->ModTime(), want);
  EXPECT_EQ((*fs->Lstat("f"))->ModTime(), want);
  auto of = fs->Open("f");
  ASSERT_TRUE(of);
  EXPECT_EQ((*(*of)->Stat())->ModTime(), want);
  auto m = GetMtimeMapping(fs, "f");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Virtual.t, want);

  // Changed on disk: the new real time shows.
  auto later = base::TimePoint(std::chrono::seconds(1700000100));
  // Goes to the disk directly, past the stack, so the stored mapping still names 1700000000 as the
  // real time and no longer matches.
  timespec ts[2] = {{1700000100, 0}, {1700000100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d.path + "/f").c_str(), ts, 0), 0);
  EXPECT_EQ((*fs->Stat("f"))->ModTime(), later);

  // A time the disk keeps exactly removes the mapping.
  ASSERT_TRUE(fs->Chtimes("f", later, later));
  EXPECT_EQ(db->kv.count("f"), 0u);
}

TEST(MtimeFS, WalkAndMissingMappings) {
  UtcZone utc;
  auto db = std::make_shared<MapDB>();
  auto mem = NewFakeFilesystem("/mtime-walk");
  // The walk layer sits below the modification-time layer and hands up infos with disk times, so
  // the virtual time has to be applied on the way to the callback.
  auto fs = NewMtimeFS(NewWalkFilesystem(std::make_shared<CoarseTimes>(mem)), db);
  ASSERT_TRUE(fs->Create("g"));
  auto m = GetMtimeMapping(fs, "g");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Real, ZonedTime{});
  auto want = base::TimePoint(std::chrono::seconds(1600000000) + std::chrono::nanoseconds(7));
  ASSERT_TRUE(fs->Chtimes("g", want, want));
  // Starts at the epoch, so a walk that never reaches "g" fails the comparison below.
  base::TimePoint seen{};
  ASSERT_TRUE(fs->Walk(".", [&](const std::string& p, const FileInfoPtr& i, const base::Error*) {
    if (p == "g") seen = i->ModTime();
    return base::Status(base::Ok());
  }));
  EXPECT_EQ(seen, want);
  // A stored value that cannot be decoded makes Stat fail instead of falling back to the disk's
  // time.
  db->kv["g"] = "garbage";
  EXPECT_FALSE(fs->Stat("g"));
  auto e = GetMtimeMapping(mem, "g");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "failed to unwrap");
}

// A walk reads the mappings of each listed directory once and applies them
// exactly as reads by name do: matching, stale and undecodable mappings,
// names without one, names around the '/' in key order, a case-checking
// layer in the stack, and walks from the top and from a subdirectory.
TEST(MtimeFS, WalkReadsMappingsPerDirectoryAsByName) {
  UtcZone utc;
  auto mem = NewFakeFilesystem("/mtime-dirs?insens=true");
  for (const char* dir : {"d", "d/e", "d!"}) ASSERT_TRUE(mem->MkdirAll(dir, 0755));
  // '!' sorts before '/' and '0' after it, so "d!/v" and "d0" lie on either side of the names
  // under "d/". "d/e/w" lies among them without being directly inside "d".
  for (const char* f : {"a", "a b", "d/x", "d/y", "d/z", "d/e/w", "d!/v", "d0"}) ASSERT_TRUE(mem->Create(f));
  // Taken from the in-memory filesystem itself, so a mapping built with it matches until the file
  // changes.
  auto real = [&](const std::string& name) { return LocalTime((*mem->Lstat(name))->ModTime()); };
  auto virt = LocalTime(base::TimePoint(std::chrono::seconds(1500000000)));
  std::map<std::string, std::string> kv{
      {"a", EncodeMtimeMapping({real("a"), virt})},
      {"d/x", EncodeMtimeMapping({real("d/x"), virt})},
      {"d/e/w", EncodeMtimeMapping({real("d/e/w"), virt})},
      {"d!/v", EncodeMtimeMapping({real("d!/v"), virt})},
      {"d", EncodeMtimeMapping({real("d"), virt})},
      // The file changed since: the disk's time shows.
      {"d/y", EncodeMtimeMapping({LocalTime(base::TimePoint(std::chrono::seconds(1))), virt})},
      {"d/z", "garbage"},
      {"gone/q", EncodeMtimeMapping({real("a"), virt})},
  };
  using Visits = std::vector<std::string>;
  auto walk = [&](bool listing, const std::string& root, std::vector<std::string>* reads) {
    auto db = std::make_shared<MapDB>();
    db->kv = kv;
    db->listing = listing;
    auto stack = NewMtimeFS(NewWalkFilesystem(NewCaseFilesystem(mem)), db);
    Visits v;
    EXPECT_TRUE(stack->Walk(root, [&](const std::string& p, const FileInfoPtr& i, const base::Error* err) {
      // Path, time and error text go into one string, so comparing the lists also compares
      // failures. -1 stands for a null info.
      v.push_back(p + " " + std::to_string(i ? i->ModTime().time_since_epoch().count() : -1) + " " +
                  (err ? err->Text() : ""));
      return base::Status(base::Ok());
    }));
    if (reads) {
      *reads = db->reads;
      std::sort(reads->begin(), reads->end());
    }
    return v;
  };
  // "d/x" is a file, which covers a start that has no directory to list.
  for (const std::string root : {".", "d", "d/x"}) {
    std::vector<std::string> reads;
    Visits by_name = walk(false, root, nullptr);
    Visits by_dir = walk(true, root, &reads);
    EXPECT_EQ(by_dir, by_name) << root;
    if (root == ".") {
      // Four directories counting the top, eight files and the marker.
      EXPECT_EQ(by_dir.size(), 13u) << ::testing::PrintToString(by_dir);  // with the fake filesystem's marker
      // The root by name, then one read per listed directory.
      EXPECT_EQ(reads, (std::vector<std::string>{".", "./", "d!/", "d/", "d/e/"}));
      // 1500000000 s in nanoseconds; the trailing space is followed by an empty error text.
      EXPECT_NE(std::find(by_dir.begin(), by_dir.end(), "d/x 1500000000000000000 "), by_dir.end());
      auto z = std::find_if(by_dir.begin(), by_dir.end(), [](const std::string& s) { return s.starts_with("d/z "); });
      ASSERT_NE(z, by_dir.end());
      EXPECT_NE(z->find("Time.UnmarshalBinary"), std::string::npos) << *z;
    }
  }
}

TEST(TimeBinary, ZonesAndVersions) {
  ZonedTime utc{base::TimePoint(std::chrono::seconds(0)), 0, true};
  auto b = MarshalTime(utc);
  EXPECT_EQ(b.size(), 15u);
  // The offset follows 1 version, 8 seconds and 4 nanosecond bytes, hence position 13. UTC is
  // stored as -1, two 0xff bytes.
  EXPECT_EQ(b.substr(13), std::string("\xff\xff", 2));
  EXPECT_EQ(*UnmarshalTime(b), utc);
  // 3630 s is 60 minutes and 30 seconds. Whole minutes cannot hold that, so version 2 adds a
  // sixteenth byte.
  ZonedTime odd{base::TimePoint(std::chrono::seconds(10)), 3600 + 30, false};
  auto b2 = MarshalTime(odd);
  EXPECT_EQ(b2.size(), 16u);
  EXPECT_EQ(b2[0], 2);
  EXPECT_EQ(*UnmarshalTime(b2), odd);
  EXPECT_FALSE(UnmarshalTime(b.substr(0, 14)));
}

// ---- Error filesystem, construction, logging ----

TEST(NewFilesystem, UnknownTypeGivesErrorFilesystem) {
  // Construction itself does not fail; the error waits until the first call such as Stat.
  auto fs = NewFilesystem(FilesystemType(7), "/some/where");
  EXPECT_EQ(fs->GetWrapperType(), WrapperWalk);
  EXPECT_EQ(fs->Type(), 7);
  EXPECT_EQ(fs->URI(), "/some/where");
  auto st = fs->Stat("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "filesystem with type unknown does not exist.");
  EXPECT_EQ(fs->Underlying()->GetWrapperType(), WrapperError);
}

TEST(NewFilesystem, StackingFollowsDebugFacilities) {
  auto& l = logger::Default();
  FsLog();
  auto kinds = [](FilesystemPtr fs) {
    std::vector<int> k;
    // Follows Underlying until it is null, listing the outermost layer first.
    for (; fs; fs = fs->Underlying()) k.push_back(fs->GetWrapperType());
    return k;
  };
  l.SetDebug("fs", false);
  l.SetDebug("walkfs", false);
  EXPECT_EQ(kinds(NewFilesystem(FilesystemTypeBasic, "/tmp")), (std::vector<int>{WrapperWalk, WrapperNone}));
  l.SetDebug("fs", true);
  auto logged = NewFilesystem(FilesystemTypeBasic, "/tmp");
  EXPECT_EQ(kinds(logged), (std::vector<int>{WrapperLog, WrapperWalk, WrapperNone}));
  // With walkfs on, the logging layer moves below the walk layer, where it sees the calls a walk
  // makes.
  l.SetDebug("walkfs", true);
  EXPECT_EQ(kinds(NewFilesystem(FilesystemTypeBasic, "/tmp")),
            (std::vector<int>{WrapperWalk, WrapperLog, WrapperNone}));
  l.SetDebug("walkfs", false);
  // A new layer goes below the logging layer, which stays outermost.
  auto wrapped = NewMtimeFS(logged, std::make_shared<MapDB>());
  EXPECT_EQ(kinds(wrapped), (std::vector<int>{WrapperLog, WrapperMtime, WrapperWalk, WrapperNone}));
  l.SetDebug("fs", false);
}

TEST(LogFilesystem, LinesAndPassThrough) {
  TempDir d;
  auto& l = logger::Default();
  std::vector<std::string> lines;
  // The handler captures nothing and stays registered after the test, so it reaches the current
  // list through this static pointer. It is cleared before lines goes out of scope.
  static std::vector<std::string>* sink = nullptr;
  sink = &lines;
  static bool added = false;
  if (!added) {
    l.AddHandler(logger::LevelDebug, [](logger::LogLevel, const std::string& m) {
      if (sink) sink->push_back(m);
    });
    added = true;
  }
  FsLog();
  l.SetDebug("fs", true);
  auto fs = NewLogFilesystem(NewBasicFilesystem(d.path));
  ASSERT_TRUE(fs->Mkdir("a", 0755));
  auto r = fs->Remove("missing");
  ASSERT_FALSE(r);
  // Giving a directory to its present owner needs no privileges.
  ASSERT_TRUE(fs->Lchown("a", int(::getuid()), int(::getgid())));
  (void)fs->SameFile(nullptr, nullptr);
  l.SetDebug("fs", false);
  sink = nullptr;
  // Four calls were made, but Lchown and SameFile are passed on without a line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("unknown basic {} Mkdir a -rwxr-xr-x <nil>", d.path));
  EXPECT_EQ(lines[1], fmt::format("unknown basic {} Remove missing {}", d.path, r.error().Text()));
}

}  // namespace
}  // namespace talvorine::fs
