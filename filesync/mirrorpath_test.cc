/*
 * Checks how mirror paths become database keys, cache names and time paths, then runs
 * MirrorPathProcess against a scratch database. Key formats are compared with fixed strings,
 * because a changed format would no longer find records stored under the old one. The record tests
 * write through a SyncOps batch, so each batch is flushed, or its SyncOps destroyed, before the
 * result is read back. Tests that expect a certain calendar day set the time zone first.
 */
#include "filesync/mirrorpath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>

#include "filesync/testutil_test.h"

namespace quillora::filesync {
namespace {

using testing::Scratch;

MirrorPath Mp(std::string target, std::string dev = "dev", std::string root = "root", uint32_t icons = 6) {
  MirrorPath mp;
  mp.DeviceId = std::move(dev);
  mp.Root = std::move(root);
  mp.TargetPath = std::move(target);
  mp.IconVal = icons;
  return mp;
}

// Runs with the computer's zone set to tz.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied because setenv may invalidate the text getenv returned. tzset then
    // makes the C library's local time functions take up the new zone.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    // A variable that was not set before is removed again, since an empty TZ is not the same as
    // none.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(MirrorKeys, Vectors) {
  // Hashing no bytes leaves the FNV-1a 32 starting value. It appears twice in the next key, for
  // the empty token and for the empty target.
  EXPECT_EQ(hashKey(""), "811c9dc5");
  EXPECT_EQ(remotePathKey("sf2p:", "", Mp("")), "sf2p:811c9dc5 dev root:811c9dc5:");
  EXPECT_EQ(mirrorCacheName("", Mp("")), "mirrorc/dev-root-14695981039346656037.6");
  // FNV-1a 64 runs over the target, then on over the token.
  EXPECT_EQ(mirrorCacheName("a", Mp("", "d", "r", 2)), "mirrorc/d-r-12638187200555641996.2");
}

TEST(MirrorKeys, TargetPathsThatNameOneFolderShareRecords) {
  Scratch s;
  MirrorPathProcess plain(s.db, "tok", Mp("a/b"), s.cacher);
  // The spellings differ in a trailing, leading or doubled slash and a "." part; all must clean to
  // "a/b/", or one folder would get several sets of records.
  for (std::string t : {"a/b/", "/a//b", "a/./b/"}) {
    MirrorPathProcess other(s.db, "tok", Mp(t), s.cacher);
    EXPECT_EQ(other.GetRemote().TargetPath, "a/b/") << t;
    EXPECT_EQ(other.Key(), plain.Key()) << t;
    EXPECT_EQ(mirrorCacheName("tok", other.GetRemote()), mirrorCacheName("tok", plain.GetRemote())) << t;
  }
  MirrorPathProcess user2(s.db, "tok2", Mp("a/b"), s.cacher);
  EXPECT_NE(user2.Key(), plain.Key());
  MirrorPathProcess empty(s.db, "tok", Mp(""), s.cacher);
  EXPECT_EQ(empty.GetRemote().TargetPath, "");
}

TEST(MirrorKeys, TimePathUsesTheLocalDayAndHour) {
  ZoneGuard z("UTC-8");  // eight hours east
  // 01:30 local on 10 March 2024 is 17:30 UTC on the 9th.
  const int64_t early = 1710005400LL * 1000;
  // 01:30 is 5,400,000 ms into the local day, which is 005265c0 in hex.
  EXPECT_EQ(TimePath("a/b.jpg", early), "2024/03/10/005265c0 82e81028");
  // 08:00 local the same day sorts after it.
  const int64_t later = early + (6 * 3600 + 30 * 60) * 1000LL;
  // The fixed width of eight digits makes text order follow time order: 08:00 is 28,800,000 ms, or
  // 01b77400, which sorts after 005265c0.
  EXPECT_LT(TimePath("a/b.jpg", early), TimePath("a/b.jpg", later));
  // 5,400,999 ms is 005269a7, so milliseconds count. The 19 characters compared are 11 of date and
  // 8 of time.
  EXPECT_EQ(TimePath("a/b.jpg", early + 999).substr(0, 19), "2024/03/10/005269a7");
}

// LastFileName ignores one trailing slash, and a slash at the very start does not separate, so
// "/c" stays whole.
TEST(MirrorKeys, ParentsAndNames) {
  EXPECT_EQ(getParents("2024/03/10/x y"), (std::vector<std::string>{"2024/", "2024/03/", "2024/03/10/"}));
  EXPECT_TRUE(getParents("x").empty());
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"a/b/c", "c"}, {"a/b/", "b"}, {"c", "c"}, {"/c", "/c"}, {"2024/", "2024"}};
  for (auto& c : cases) EXPECT_EQ(LastFileName(c.in), c.want) << c.in;
}

TEST(MirrorKeys, ListingPathsAllowed) {
  // The NUL case passes its length, as the text would otherwise end at the NUL. The last literal
  // is split so that the hex escape does not swallow the "5b" after it.
  struct {
    std::string p;
    bool ok;
  } cases[] = {{"a", true},       {"a/b c.jpg", true}, {"", false},     {"/a", false},
               {"a/../b", false}, {"./a", false},      {"a//b", false}, {"a/", false},
               {std::string("a\0b", 3), false},       {"a\x01\xff" "5b", false}};
  for (auto& c : cases) EXPECT_EQ(listingPathAllowed(c.p), c.ok) << c.p;
}

TEST(MirrorPathProcess, LocalAddsAndRemoves) {
  ZoneGuard z("UTC");
  Scratch s;
  MirrorPathProcess mp(s.db, "tok", Mp("t"), s.cacher);
  auto ops = SyncOps::New(s.db);
  ASSERT_TRUE(ops);
  const int64_t t = 1710005400LL * 1000;
  ASSERT_TRUE(mp.AddPathFromLocal(**ops, "d/a.jpg", t, 10));
  ASSERT_TRUE((*ops)->Flush());
  EXPECT_EQ(mp.TotalCount(), 1);
  auto before = s.All();
  // Adding a path that is already listed changes nothing, even with another time and size, so the
  // count stays right and no second time entry appears.
  ASSERT_TRUE(mp.AddPathFromLocal(**ops, "d/a.jpg", t + 5000, 99));
  ASSERT_TRUE((*ops)->Flush());
  EXPECT_EQ(s.All(), before);
  EXPECT_EQ(mp.TotalCount(), 1);

  auto tfi = mp.TimeFs().Stat((*ops)->GetSnapshot(), TimePath("d/a.jpg", t));
  ASSERT_TRUE(tfi);
  // The time entry's name holds only a hash of the path; its Key leads back to the path itself.
  EXPECT_EQ(tfi->Key, "d/a.jpg");
  for (auto d : {"2024/", "2024/03/", "2024/03/09/"}) {
    auto dfi = mp.TimeFs().Stat((*ops)->GetSnapshot(), d);
    ASSERT_TRUE(dfi) << d;
    EXPECT_EQ(dfi->Mode, kModeDir);
    EXPECT_EQ(dfi->ModTime, 0u);
  }

  ASSERT_TRUE(mp.RemovePathFromLocal(**ops, "missing"));
  ASSERT_TRUE(mp.RemovePathFromLocal(**ops, "d/a.jpg"));
  ASSERT_TRUE((*ops)->Flush());
  EXPECT_EQ(mp.TotalCount(), 0);
  EXPECT_FALSE(mp.PathFs().Stat((*ops)->GetSnapshot(), "d/a.jpg"));
  EXPECT_FALSE(mp.TimeFs().Stat((*ops)->GetSnapshot(), TimePath("d/a.jpg", t)));
  EXPECT_TRUE(mp.TimeFs().Stat((*ops)->GetSnapshot(), "2024/03/09/"));  // emptied days stay

  // The directory entry goes in through PathFs directly and is stored as "sub/".
  // RemovePathFromLocal must refuse it instead of removing a whole subtree.
  SyncFi dir;
  dir.Mode = kModeDir;
  ASSERT_TRUE(mp.PathFs().AddPath(**ops, "sub", dir));
  ASSERT_TRUE((*ops)->Flush());
  EXPECT_EQ(mp.RemovePathFromLocal(**ops, "sub").error().Text(), "cannot remove dir");
}

TEST(MirrorPathProcess, StateCacheTickAndRemoval) {
  Scratch s;
  auto other = std::make_unique<MirrorPathProcess>(s.db, "tok", Mp("other"), s.cacher);
  MirrorPathProcess mp(s.db, "tok", Mp("t"), s.cacher);
  EXPECT_EQ(mp.loadState(), 0);
  {
    // There is no Flush here: the SyncOps destructor writes the batch at the end of this block,
    // before the records are read below.
    auto ops = SyncOps::New(s.db);
    ASSERT_TRUE(mp.AddPathFromLocal(**ops, "a.jpg", 1000, 1));
    ASSERT_TRUE(other->AddPathFromLocal(**ops, "a.jpg", 1000, 1));
  }
  // A cache file alone does not make a tick.
  std::string cp = mp.cachePath();
  ASSERT_FALSE(cp.empty());
  std::ofstream(cp) << "x";
  mp.setValid(true);
  // With a total of 0 the tick stays 0 although the file exists and is marked valid.
  mp.saveTotal(0);
  EXPECT_EQ(mp.cacheTick(), 0);
  mp.saveTotal(7);
  mp.saveThumbnailFrom("2024/");
  EXPECT_GT(mp.cacheTick(), 0);

  // A second object for the same folder, spelled with a slash, must read the state the first one
  // stored.
  MirrorPathProcess again(s.db, "tok", Mp("t/"), s.cacher);
  EXPECT_EQ(again.loadState(), 7);
  EXPECT_EQ(again.getThumbnailFrom(), "2024/");

  auto keep = s.All();
  mp.markRemoved();
  EXPECT_TRUE(mp.isRemoved());
  auto left = s.All();
  // Exactly the records of the removed mirror may vanish; those of the other target, with the same
  // user and device, must stay.
  for (auto& [k, v] : keep) {
    bool mine = k.starts_with("sf2p:" + mp.Key()) || k.starts_with("sf2t:" + mp.Key()) ||
                k.starts_with("sf2s:" + mp.Key());
    EXPECT_EQ(left.contains(k), !mine) << k;
  }
}

}  // namespace
}  // namespace quillora::filesync
