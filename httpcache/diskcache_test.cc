// The month folders of the disk cache and the levels of the level cache,
// on a clock the tests set.
#include "httpcache/diskcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "httpcache/entryfile.h"
#include "lib/fs/filesystem.h"

namespace quillora::httpcache {
namespace {

namespace sfs = std::filesystem;

// A clock that shows what the test sets.
class SetClock final : public base::Clock {
 public:
  base::TimePoint Now() const override { return now; }
  // The two caches start no timers, so the empty pointer is never used.
  std::unique_ptr<base::Timer> AfterFunc(base::Duration, std::function<void()>) override { return nullptr; }
  base::TimePoint now;
};

// Noon of the 15th of a month, in UTC (the tests run with TZ=UTC).
base::TimePoint Mid(int year, int month) {
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0: March 2025 is 125 and 2. The middle of the
  // month leaves room for a test to add minutes without changing folders.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = 15;
  tm.tm_hour = 12;
  return base::TimePoint(std::chrono::seconds(timegm(&tm)));
}

// Gives each test a temporary folder and a clock of its own. The clock stands at the epoch until
// set, so a test picks its month before it uses a cache.
class CacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ by itself; tzset makes the new value count for the month
    // names.
    tzset();
  }
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so the template must be a writable array.
    char t[] = "/tmp/httpcache-test-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { sfs::remove_all(dir_); }

  // Puts a file on disk behind the cache's back. The temporary stream closes at the end of the
  // statement, so the content is there when the cache looks.
  void Write(const std::string& rel, const std::string& content) {
    sfs::create_directories(sfs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << content;
  }
  // A missing file reads as an empty string; where that matters, Exists tells the two apart.
  std::string Read(const std::string& rel) {
    std::ifstream in(dir_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& rel) { return sfs::exists(dir_ + "/" + rel); }
  // Every file below the cache folder, relative and sorted.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : sfs::recursive_directory_iterator(dir_)) {
      // Folders are left out, so an expected empty list allows for month folders that remain
      // without entries.
      if (!e.is_directory()) out.push_back(sfs::relative(e.path(), dir_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads from the current position, and a read error ends it like the end of the file, so a
  // failure shows up as shorter content.
  static std::string ReadAll(api::HttpFile& f) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = f.Read(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  std::string dir_;
  SetClock clock_;
};

TEST_F(CacheTest, MonthNames) {
  struct Case {
    base::TimePoint t;
    int months;
    std::string want;
  };
  // The cases cross a year's end in both directions. The longest, March 2025 less 27, is 2025 * 12
  // + 2 - 27 = 24275, which is year 2022 with 11 left over, so December.
  for (const Case& c : {Case{Mid(2025, 1), 0, "2025-01"}, Case{Mid(2025, 1), -1, "2024-12"},
                        Case{Mid(2025, 2), -2, "2024-12"}, Case{Mid(2025, 2), -5, "2024-09"},
                        Case{Mid(2024, 12), 1, "2025-01"}, Case{Mid(2025, 3), -27, "2022-12"},
                        Case{Mid(2000, 1), -13, "1998-12"}}) {
    EXPECT_EQ(yearAdd(c.t, c.months), c.want) << c.want;
  }
  EXPECT_EQ(yearSubOne(Mid(2025, 1)), "2024-12");
  EXPECT_EQ(yearMonth(Mid(2025, 7)), "2025-07");
}

TEST_F(CacheTest, RefreshRemovesOneOldMonthAtATimeNewestFirst) {
  DiskCache c(dir_, clock_);
  clock_.now = Mid(2025, 2);
  for (const char* m : {"2024-09", "2024-11", "2025-01", "2024-08"}) Write(std::string(m) + "/k", "x");
  // 2024-12, two months back, is missing, so the first folder found is 2024-11.
  EXPECT_TRUE(c.Refresh());
  EXPECT_FALSE(Exists("2024-11"));
  EXPECT_TRUE(Exists("2024-09"));
  EXPECT_TRUE(c.Refresh());
  EXPECT_FALSE(Exists("2024-09"));
  // The previous month stays; six months back is past what Refresh looks at.
  EXPECT_FALSE(c.Refresh());
  EXPECT_EQ(Files(), (std::vector<std::string>{"2024-08/k", "2025-01/k"}));
}

TEST_F(CacheTest, RefreshLooksAtTheFourMonthsBeforeThePreviousNewestFirst) {
  DiskCache c(dir_, clock_);
  clock_.now = Mid(2025, 2);
  for (const char* m : {"2024-08", "2024-09", "2024-10", "2024-11", "2024-12", "2025-01", "2025-02"}) {
    Write(std::string(m) + "/k", "x");
  }
  // With all four candidates present, four calls each take exactly one, and the fifth finds
  // nothing although three folders remain.
  for (const char* gone : {"2024-12", "2024-11", "2024-10", "2024-09"}) {
    EXPECT_TRUE(c.Refresh()) << gone;
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_FALSE(c.Refresh());
  EXPECT_EQ(Files(), (std::vector<std::string>{"2024-08/k", "2025-01/k", "2025-02/k"}));
}

TEST_F(CacheTest, AnEntryMovesForwardWhenReadTheNextMonthOnly) {
  DiskCache c(dir_, clock_);
  clock_.now = Mid(2025, 3);
  auto w = c.Set("pics/a.jpg");
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write("jpeg bytes"));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(Files(), std::vector<std::string>{"2025-03/pics/a.jpg"});

  // One month on, the current folder has no entry, so Get renames March's file into April and
  // opens it there.
  clock_.now = Mid(2025, 4);
  auto f = c.Get("pics/a.jpg");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(ReadAll(**f), "jpeg bytes");
  EXPECT_EQ(Files(), std::vector<std::string>{"2025-04/pics/a.jpg"});

  // In June only June and May are searched; the April file is out of reach though Refresh has not
  // run.
  clock_.now = Mid(2025, 6);
  auto gone = c.Get("pics/a.jpg");
  ASSERT_FALSE(gone);
  // The error is that of opening the June path, the first one Get met.
  EXPECT_TRUE(gone.error().Is(base::ErrNotExist())) << gone.error().Text();
  EXPECT_FALSE(c.GetForPath("pics/a.jpg"));
}

TEST_F(CacheTest, APreviousEntryThatIsNoFileIsNotTaken) {
  DiskCache c(dir_, clock_);
  clock_.now = Mid(2025, 4);
  Write("2025-03/empty.jpg", "");
  sfs::create_directories(dir_ + "/2025-03/folder.jpg");
  // The empty file fails on its size and the folder on its type, both with the same text.
  for (const char* key : {"empty.jpg", "folder.jpg"}) {
    auto f = c.Get(key);
    ASSERT_FALSE(f) << key;
    EXPECT_EQ(f.error().Text(), "cache file type not match") << key;
  }
  // The refusal comes before the rename, so the empty file has not moved.
  EXPECT_TRUE(Exists("2025-03/empty.jpg"));
  EXPECT_FALSE(Exists("2025-04/empty.jpg"));
}

TEST_F(CacheTest, PathsForWritersOfTheirOwn) {
  DiskCache c(dir_, clock_);
  clock_.now = Mid(2025, 4);
  Write("2025-03/old.mp4", "frame");
  Write("2025-03/seen.mp4", "seen");
  // GetForPath moves nothing.
  EXPECT_EQ(*c.GetForPath("seen.mp4"), dir_ + "/2025-03/seen.mp4");
  // SetForPath brings a previous entry along and makes the folder.
  EXPECT_EQ(c.SetForPath("old.mp4"), dir_ + "/2025-04/old.mp4");
  EXPECT_EQ(Read("2025-04/old.mp4"), "frame");
  // Neither month has this key, so only the folder is made; the file is left to the caller.
  EXPECT_EQ(c.SetForPath("new/clip.mp4"), dir_ + "/2025-04/new/clip.mp4");
  EXPECT_TRUE(sfs::is_directory(dir_ + "/2025-04/new"));
  EXPECT_EQ(*c.GetForPath("old.mp4"), dir_ + "/2025-04/old.mp4");
  c.Delete("old.mp4");
  // This entry still lies in March, so the call shows that Delete reaches the previous month too.
  c.Delete("seen.mp4");
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

TEST_F(CacheTest, ClearTakesTheLastSixMonths) {
  DiskCache c(dir_, clock_);
  clock_.now = Mid(2025, 9);
  Write("2025-01/k", "eight months back");
  // From September, Clear reaches back to April; January is eight months away, and with no other
  // folder there the result is false.
  EXPECT_FALSE(c.Clear());
  EXPECT_TRUE(Exists("2025-01/k"));
  Write("2025-09/k", "now");
  Write("2025-04/k", "five back");
  EXPECT_TRUE(c.Clear());
  EXPECT_EQ(Files(), std::vector<std::string>{"2025-01/k"});
}

TEST_F(CacheTest, SizeIsWalkedAtMostEveryEightMinutes) {
  DiskCache c(dir_, clock_);
  clock_.now = Mid(2025, 5);
  Write("2025-05/a", std::string(1000, 'a'));
  Write("2025-04/b", std::string(24, 'b'));
  int64_t size = 0;
  // 1000 + 24 bytes, summed over two month folders.
  ASSERT_TRUE(c.CacheSize(size));
  EXPECT_EQ(size, 1024);
  Write("2025-05/c", std::string(1000, 'c'));
  // Seven minutes is under the limit of eight, so the new file does not show yet.
  clock_.now += std::chrono::minutes(7);
  ASSERT_TRUE(c.CacheSize(size));
  EXPECT_EQ(size, 1024);
  // Nine minutes after the first walk the total is measured again: 1024 + 1000.
  clock_.now += std::chrono::minutes(2);
  ASSERT_TRUE(c.CacheSize(size));
  EXPECT_EQ(size, 2024);
  // A walk that fails keeps the older measurement.
  DiskCache missing(dir_ + "/nope", clock_);
  EXPECT_FALSE(missing.CacheSize(size));
}

TEST_F(CacheTest, AWriterInstallsWholeOwnerOnlyEntries) {
  DiskCache c(dir_, clock_);
  clock_.now = Mid(2025, 5);
  auto w = c.Set("k/v");
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write("first"));
  // Until it is closed only the temporary file is there, named by a UUID.
  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(files[0].starts_with("2025-05/k/") && files[0].ends_with(".syn")) << files[0];
  // The prefix "2025-05/k/" is 10 characters long, a UUID in text form 36 and ".syn" 4, which is
  // also the sum checked below.
  const std::string uuid = files[0].substr(10, 36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? uuid[i] == '-' : std::isxdigit(static_cast<unsigned char>(uuid[i])) != 0) << uuid;
  }
  // The character at index 14 is the version digit; 4 stands for a random UUID.
  EXPECT_EQ(uuid[14], '4') << uuid;
  EXPECT_EQ(files[0].size(), 10u + 36u + 4u) << files[0];
  // It reads back what it holds.
  ASSERT_TRUE((*w)->Seek(0, base::Whence::kStart));
  EXPECT_EQ(ReadAll(**w), "first");
  auto st = (*w)->Stat();
  ASSERT_TRUE(st);
  // The size is known before Close: "first" has 5 bytes.
  EXPECT_EQ((*st)->Size(), 5);
  ASSERT_TRUE((*w)->Close());
  struct stat s;
  ASSERT_EQ(::stat((dir_ + "/2025-05/k/v").c_str(), &s), 0);
  // Read and write for the owner, nothing for group and others.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  // A discarded writer leaves the entry as it was.
  auto d = c.Set("k/v");
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Write("second"));
  (*d)->Discard();
  // The list holds the entry alone, so Discard has removed its temporary file as well.
  EXPECT_EQ(Files(), std::vector<std::string>{"2025-05/k/v"});
  EXPECT_EQ(Read("2025-05/k/v"), "first");
}

TEST_F(CacheTest, KeysStayInsideTheCache) {
  // The cache sits one folder below dir_, so that keys climbing out would still land where Files
  // sees them: cache/2025-05/../../escape would be dir_/escape.
  DiskCache c(dir_ + "/cache", clock_);
  clock_.now = Mid(2025, 5);
  for (const char* key : {"../../escape", "/abs/key", "a/../../../b"}) {
    auto w = c.Set(key);
    ASSERT_TRUE(w) << key;
    ASSERT_TRUE((*w)->Write("x"));
    ASSERT_TRUE((*w)->Close());
  }
  // The three keys clean to "escape", "abs/key" and "b", all below the month folder.
  for (const std::string& f : Files()) EXPECT_TRUE(f.starts_with("cache/2025-05/")) << f;
}

TEST_F(CacheTest, ADiskCacheHasNoLevels) {
  DiskCache c(dir_, clock_);
  clock_.now = Mid(2025, 5);
  c.AddCache("a/", "L1");
  c.RemoveCache("a/");
  // Had the level been taken, the path would lie under L1 instead of the month.
  EXPECT_EQ(c.SetForPath("a/b"), dir_ + "/2025-05/a/b");
}

TEST_F(CacheTest, LevelsHoldTheirKeysOutsideTheMonths) {
  levelCache c(dir_, clock_);
  clock_.now = Mid(2025, 5);
  c.AddCache("a/", "L1");
  c.AddCache("a/b/", "L2");
  // Both prefixes begin the key, and the shorter comes first, so the last element is the level
  // that decides.
  auto levels = c.getCacheLevels("a/b/c.jpg");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].prefix, "a/");
  EXPECT_EQ(levels[1].path, dir_ + "/L2/a/b/c.jpg");
  EXPECT_EQ(c.SetForPath("a/b/c.jpg"), dir_ + "/L2/a/b/c.jpg");
  // No prefix begins this key, so it falls back to the month cache.
  EXPECT_EQ(c.SetForPath("z/c.jpg"), dir_ + "/2025-05/z/c.jpg");

  // From a shallower level to the deepest.
  Write("L1/a/b/c.jpg", "thumb");
  auto f = c.Get("a/b/c.jpg");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(ReadAll(**f), "thumb");
  // The file was moved and not copied: L1 no longer lists it.
  EXPECT_EQ(Files(), std::vector<std::string>{"L2/a/b/c.jpg"});
  // From the month folders.
  Write("2025-04/a/b/d.jpg", "month");
  // April is the previous month here. On a level GetForPath moves the entry, where the plain disk
  // cache would return its April path.
  EXPECT_EQ(*c.GetForPath("a/b/d.jpg"), dir_ + "/L2/a/b/d.jpg");
  EXPECT_EQ(Read("L2/a/b/d.jpg"), "month");
  auto missing = c.Get("a/b/none.jpg");
  ASSERT_FALSE(missing);
  // moveToLevel found the key nowhere and reports it as not existing, the same kind of error as a
  // miss in the month cache.
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist())) << missing.error().Text();

  // Registered twice: the first removal keeps the level.
  c.AddCache("a/b/", "L2");
  // The count goes from 2 to 1 here, and the next removal takes it to 0 and drops the level.
  c.RemoveCache("a/b/");
  EXPECT_EQ(c.getCacheLevels("a/b/c.jpg").size(), 2u);
  c.RemoveCache("a/b/");
  EXPECT_EQ(c.getCacheLevels("a/b/c.jpg").size(), 1u);
  // Dropping L2 moved its two entries to the remaining level under the same relative paths.
  EXPECT_EQ(Files(), (std::vector<std::string>{"L1/a/b/c.jpg", "L1/a/b/d.jpg"}));
  // Without a level left the entries go.
  c.Delete("a/b/d.jpg");
  // Only c.jpg is left in L1 by now; with no other level to take it, it is deleted along with the
  // folder.
  c.RemoveCache("a/");
  EXPECT_EQ(Files(), std::vector<std::string>{});
  // The same key now resolves to the month folder.
  EXPECT_EQ(c.SetForPath("a/b/c.jpg"), dir_ + "/2025-05/a/b/c.jpg");
  // A prefix that was never registered is ignored.
  c.RemoveCache("never/");
}

}  // namespace
}  // namespace quillora::httpcache
