// The recycle bin: key and path coding, the place of a deleted item, the
// listing of one root and of the whole device, restoring and clearing, over
// temporary roots.
#include "device/recycle.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/api/errors.h"
#include "easyrsync/localfs.h"
#include "easyrsync/mergedfs.h"
#include "easyrsync/wiretest.h"
#include "lib/fs/beneath.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/models/listing.h"
#include "tests/durable/swapper.h"
#include "utils/realpath.h"

namespace quillora::device {
namespace {

namespace api = app::api;
namespace stdfs = std::filesystem;
using easyrsync::wiretest::ReadFile;
using easyrsync::wiretest::TempDir;
using easyrsync::wiretest::WriteFile;

constexpr std::string_view kDev = "dev1";

// Whole seconds since the Unix epoch, so a case's time can be subtracted from kRecycleEpochUnix by
// hand to check the key it expects.
base::TimePoint Unix(int64_t s) { return base::TimePoint(std::chrono::seconds(s)); }
// 2025-01-01 00:00:00 UTC.
constexpr int64_t k2025 = 1735689600;

// For k2025, D is 6333126400 - 1735689600 = 4597436800. That is 1773 periods (hex 6ed) with
// 1820800 seconds over (hex 1bc880), which split into 1bc8 and 80. One second later D is one less,
// so the last pair becomes 7f and sorts before 80.
TEST(RecycleKey, NextPathTable) {
  RecycleUtil u;
  struct Step {
    int64_t t;
    // The steps share one coder and must run in this order. The last one goes back to k2025 and
    // gets 000 again, since the coder remembers the last second it served and no earlier ones.
    std::string want;
  };
  // Same second counts up; another second starts at 000 again.
  for (const Step& s : std::vector<Step>{{k2025, "6ed/1bc8/80000"},
                                         {k2025, "6ed/1bc8/80001"},
                                         {k2025, "6ed/1bc8/80002"},
                                         {k2025 + 1, "6ed/1bc8/7f000"},
                                         {k2025, "6ed/1bc8/80000"}}) {
    auto k = u.NextPath(Unix(s.t));
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_EQ(*k, s.want) << s.t;
  }
}

TEST(RecycleKey, CounterWrapsAt4095) {
  RecycleUtil u;
  std::string last;
  // Deletion i gets counter i % 4095, so the 4096 rounds hand out 0 to 4094 and then 0 once more.
  // A key is therefore not unique within a second, and toRecyclePath has to look for an item
  // already in the place.
  for (int i = 0; i < 4096; ++i) last = *u.NextPath(Unix(k2025));
  // The 4096th deletion of the second has counter 4095 % 4095 = 0.
  EXPECT_EQ(last, "6ed/1bc8/80000");
}

TEST(RecycleKey, TimesOutsideTheKeyAreRefused) {
  RecycleUtil u;
  // Uses up counter 000, so that the 80001 expected after the refusals shows that none of them
  // advanced or reset the counter.
  ASSERT_TRUE(u.NextPath(Unix(k2025)));
  // The reference time itself and 1834-04-04 01:46:40 UTC are the bounds.
  const int64_t lowest = kRecycleEpochUnix - 4096 * kRecyclePeriod + 1;
  // One second past the reference time makes D negative. One second below the lowest time makes D
  // exactly 4096 periods, which needs four hex digits where MMM has three.
  for (int64_t bad : {kRecycleEpochUnix + 1, lowest - 1, int64_t{-9000000000}, int64_t{9000000000}}) {
    auto k = u.NextPath(Unix(bad));
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().Text(), "recycle time out of range");
  }
  // A refused time leaves the counter of the last key alone.
  EXPECT_EQ(*u.NextPath(Unix(k2025)), "6ed/1bc8/80001");
  // D is 0 here, the smallest value and so the first in sort order. It also differs from the last
  // second served, which is why the counter is back at 000.
  EXPECT_EQ(*u.NextPath(Unix(kRecycleEpochUnix)), "000/0000/00000");
  // D is 4096 * 2592000 - 1, that is 4095 periods (fff) and 2591999 seconds (hex 278cff), the
  // largest value the key holds.
  EXPECT_EQ(*u.NextPath(Unix(lowest)), "fff/278c/ff000");
}

TEST(RecycleKey, EncodePathTable) {
  const std::string d100(100, 'd'), e100(100, 'e'), f100(100, 'f');
  struct Case {
    std::string path;
    RecycleEncoded want;
  };
  // L counts the path without its leading slash but with the inner ones and the name:
  // Documents/a/b.txt is 9 + 1 + 1 + 1 + 5 = 17. The name gets no length of its own, so an item at
  // the top of a root has L alone. In the long case, 300 bytes of folders, three slashes and one
  // byte of name make 304.
  for (const Case& c : std::vector<Case>{
           {"Documents/a/b.txt", {"17-9-1", "Documentsa", "b.txt"}},
           {"/Documents/a/b.txt", {"17-9-1", "Documentsa", "b.txt"}},
           {"/x.txt", {"5", "", "x.txt"}},
           // 300 bytes of folder names: two levels of 200 and 100 bytes.
           {d100 + "/" + e100 + "/" + f100 + "/n", {"304-100-100-100", d100 + e100 + "/" + f100, "n"}},
           // Exactly 200 bytes stay one level.
           {d100 + "/" + e100 + "/n", {"203-100-100", d100 + e100, "n"}},
       }) {
    EXPECT_EQ(RecycleUtil::EncodePath(c.path), c.want) << c.path;
  }
}

TEST(RecycleKey, RootPathRoundTrip) {
  const std::string d100(100, 'd'), e100(100, 'e'), f100(100, 'f');
  // Chunk levels are cut by bytes and not at element borders. The 250-byte element becomes levels
  // of 200 and 50 bytes and must come back as one element, and in a/b/c/d/e four elements share
  // the single level abcd.
  for (const std::string& p : std::vector<std::string>{"Documents/a/b.txt", "x.txt", "a/b/c/d/e", d100 + "/" + e100 + "/" + f100 + "/n",
                        std::string(250, 'z') + "/q", "dir with space/ü.txt"}) {
    auto enc = RecycleUtil::EncodePath(p);
    // An item from the top of a root has no chunk level, so the slash after the chunks is left out
    // with them. An empty level would put the name one place too deep.
    std::string bin = "6ed/1bc8/80000-" + enc.lengths + "/" + (enc.chunks.empty() ? "" : enc.chunks + "/") + enc.name;
    auto back = recycleToRootPath(bin);
    ASSERT_TRUE(back) << bin << ": " << back.error().Text();
    EXPECT_EQ(*back, p);
  }
}

TEST(RecycleKey, RecycleToRootPathTable) {
  struct Case {
    std::string bin;
    std::string want;  // the path, or the error text
    bool ok;
  };
  // The cases follow the order of the checks: the key levels, the container, its length fields,
  // the directory bytes, then the total. In the last two, cutting the directories out of the name
  // would give a/b/cd and a/bcde, both six bytes as L says. They still fail, because directory
  // bytes come from the chunk levels alone and there are none.
  for (const Case& c : std::vector<Case>{
           {"6ed/1bc8/80000-17-9-1/Documentsa/b.txt", "Documents/a/b.txt", true},
           {"6ed/1bc8/80000-5/x.txt", "x.txt", true},
           {"", "recycle path error", false},
           {"6ed", "recycle path error", false},
           {"/1bc8/80000-5/x.txt", "recycle path error", false},
           {"6ed/1bc8", "recycle path idx3 error", false},
           {"6ed/1bc8/80000-5", "recycle path idx3 error", false},
           {"6ed/1bc8//x.txt", "recycle path idx3 error", false},
           {"6ed/1bc8/80000-x/x.txt", "invalid length field \"x\"", false},
           {"6ed/1bc8/80000/x.txt", "invalid length field \"\"", false},
           {"6ed/1bc8/80000-6/x.txt", "recycle entry length not matched", false},
           // The lengths add up to more than the bytes there are.
           {"6ed/1bc8/80000-6-9/abcde", "recycle entry len not match", false},
           {"6ed/1bc8/80000-6-1-1/abcd", "recycle entry len not match", false},
           {"6ed/1bc8/80000-6-1/abcde", "recycle entry len not match", false},
       }) {
    auto r = recycleToRootPath(c.bin);
    if (c.ok) {
      ASSERT_TRUE(r) << c.bin << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.bin << " gave " << *r;
      // The text is compared and not just the failure, since it tells which check refused the
      // path.
      EXPECT_EQ(r.error().Text(), c.want) << c.bin;
    }
  }
}

TEST(RecycleKey, IsRecyclePathTable) {
  struct Case {
    std::string path;
    bool want;
  };
  // The bin's name counts only as the element directly below the root, and something must follow
  // it. A folder of the same name deeper in a root is ordinary data.
  for (const Case& c : std::vector<Case>{
           {"/dev1/home/.quillora_recycle/6ed", true},
           {"/dev1/home/.quillora_recycle/6ed/1bc8/x", true},
           {"/dev1/home/.quillora_recycle", false},
           {"/dev1/home/docs/.quillora_recycle/x", false},
           // A doubled slash is not cleaned here; the bin place refuses it.
           {"/dev1//home/.quillora_recycle/x", false},
           {"/dev1/home/a.txt", false},
       }) {
    EXPECT_EQ(isRecyclePath(c.path), c.want) << c.path;
  }
}

// Three roots in temporary folders, the merged file system of all but
// "cache", and a bin coder per root.
class RecycleFixture : public ::testing::Test {
 protected:
  // The folders in tmp_ bear the names of the roots, so a path such as home/x.txt is valid both
  // below the device and below tmp_. The helpers rely on this.
  RecycleFixture() {
    for (const char* r : {"home", "desktop", "cache"}) {
      stdfs::create_directories(tmp_ / r);
      sdkbase::message::DeviceRoot dr;
      dr.Name = r;
      dr.AbsPath = tmp_ / r;
      roots_[r] = dr;
    }
    std::map<std::string, netfs::NetFileSystemPtr> members;
    // "cache" stays out of the merged file system but is in roots_ and gets a coder. Deleting and
    // clearing work on it, while the device listing shows nothing of it.
    for (const char* r : {"home", "desktop"}) members[r] = easyrsync::NewLocalNetFileSystem(tmp_ / r, r);
    fs_ = *easyrsync::NewMergeNetFileSystem("", members);
    // The coders are made per root found in roots_, so the map has to be filled first.
    recycles_ = NewRecycleUtils(roots_);
    // env_ points at roots_ and recycles_ and does not copy them. Both are declared before it and
    // so outlive it. reachable is left empty, which opens every root.
    env_ = RecycleEnv{std::string(kDev), &roots_, &recycles_, fs_};
  }

  std::string Abs(std::string_view rel) const { return tmp_ / std::string(rel); }
  // V("") gives "/dev1/", the device itself, which the tests use for the operations over the whole
  // device.
  static std::string V(std::string_view rest) { return "/" + std::string(kDev) + "/" + std::string(rest); }

  // What a delete without force does: the item moves to its bin place.
  std::string Recycle(std::string_view rest, int64_t t) {
    // Each call takes a counter from the root's coder, so two items of one root recycled at the
    // same t get 000 and 001.
    auto place = toRecyclePath(env_, V(rest), Unix(t));
    EXPECT_TRUE(place) << rest << ": " << place.error().Text();
    // ASSERT macros need a function returning void, so this helper records the failure with EXPECT
    // and leaves by hand before the place is used.
    if (!place) return "";
    // The place is a name and not yet a directory: rename creates no parents, so the levels must
    // exist before the move.
    stdfs::create_directories(place->dir);
    std::string from = utils::RealPathNormalize(tmp_.path(), rest);
    EXPECT_EQ(::rename(from.c_str(), (place->dir + "/" + place->name).c_str()), 0) << from;
    return place->dir + "/" + place->name;
  }

  void File(std::string_view rel, std::string_view data = "x") {
    stdfs::create_directories(stdfs::path(Abs(rel)).parent_path());
    WriteFile(Abs(rel), data);
  }

  std::vector<std::string> Names(const api::FileEntries& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.Name);
    return out;
  }

  base::ContextPtr ctx_ = base::Background();
  TempDir tmp_;
  api::RootMap roots_;
  netfs::NetFileSystemPtr fs_;
  RecycleMap recycles_;
  RecycleEnv env_;
};

TEST_F(RecycleFixture, PlaceOfTheSpecVector) {
  // The path has 17 bytes with directories of 9 and 1, hence 17-9-1, and the two names run
  // together as Documentsa.
  auto p = toRecyclePath(env_, V("home/Documents/a/b.txt"), Unix(k2025));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->dir, Abs("home/.quillora_recycle/6ed/1bc8/80000-17-9-1/Documentsa"));
  EXPECT_EQ(p->name, "b.txt");
  // An item at the top of a root has no chunk level.
  p = toRecyclePath(env_, V("home/x.txt"), Unix(k2025));
  // Nothing was moved to the first place, yet this one has counter 001: asking for a place already
  // uses up a counter.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->dir, Abs("home/.quillora_recycle/6ed/1bc8/80001-5"));
  EXPECT_EQ(p->name, "x.txt");
}

TEST_F(RecycleFixture, PlaceRefusals) {
  struct Case {
    std::string path;
    int64_t t;
    std::string err;
  };
  // The doubled slash is refused here although isRecyclePath does not recognise it. The time
  // -5000000000 gives D = 11333126400, more than the 10616832000 seconds that 4096 periods cover.
  for (const Case& c : std::vector<Case>{
           {V("home/.quillora_recycle/6ed/x"), k2025, "remove recycle directly"},
           {V("home//.quillora_recycle/6ed/x"), k2025, "remove recycle directly"},
           {V("home"), k2025, api::ErrNotSupported().Text()},
           {V(""), k2025, api::ErrNotSupported().Text()},
           {V("nope/a.txt"), k2025, base::ErrNotExist().Text()},
           {V("home/a.txt"), kRecycleEpochUnix + 5, "recycle time out of range"},
           {V("home/a.txt"), -5000000000, "recycle time out of range"},
       }) {
    auto p = toRecyclePath(env_, c.path, Unix(c.t));
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error().Text(), c.err) << c.path;
  }
  // Without bin coders there is no place.
  RecycleEnv none = env_;
  none.recycles = nullptr;
  EXPECT_TRUE(toRecyclePath(none, V("home/a.txt"), Unix(k2025)).error().Is(base::ErrNotExist()));
}

TEST_F(RecycleFixture, TakenPlaceIsNeverReplaced) {
  // An item left by an earlier run (its counter restarted at 0) holds 000.
  File("home/.quillora_recycle/6ed/1bc8/80000-5/x.txt", "older");
  // With 000 and 001 both taken the search has to go on past one retry. A rename onto either file
  // would silently replace it, so the check must come before the move.
  File("home/.quillora_recycle/6ed/1bc8/80001-5/x.txt", "old");
  File("home/x.txt", "new");
  std::string placed = Recycle("home/x.txt", k2025);
  EXPECT_EQ(placed, Abs("home/.quillora_recycle/6ed/1bc8/80002-5/x.txt"));
  EXPECT_EQ(ReadFile(placed), "new");
  EXPECT_EQ(ReadFile(Abs("home/.quillora_recycle/6ed/1bc8/80000-5/x.txt")), "older");
  EXPECT_EQ(ReadFile(Abs("home/.quillora_recycle/6ed/1bc8/80001-5/x.txt")), "old");
}

TEST_F(RecycleFixture, ListsOneRootAndTheDeviceNewestFirst) {
  File("home/Documents/a/b.txt", "bbb");
  File("home/x.txt");
  File("desktop/d.txt");
  File("cache/c.txt");
  File("home/dir/inner/f");
  // The items are recycled out of time order and across roots, so the expected order can only come
  // from the keys. The "cache" item is the newest of all and would head the device listing if it
  // were shown.
  Recycle("home/Documents/a/b.txt", k2025);
  Recycle("desktop/d.txt", k2025 + 10);
  Recycle("home/x.txt", k2025 + 20);
  Recycle("home/dir", k2025 + 5);
  Recycle("cache/c.txt", k2025 + 30);
  // Foreign things in a bin never show and never fail a listing.
  stdfs::create_directories(Abs("home/.quillora_recycle/abc"));
  stdfs::create_directories(Abs("home/.quillora_recycle/6ed/1bc8/nodash"));
  // The container has a well-formed name, but its lengths cannot be met: the level below has two
  // bytes where a directory of three is announced.
  stdfs::create_directories(Abs("home/.quillora_recycle/6ed/1bc8/7f000-99-3/zz"));
  File("home/.quillora_recycle/stray.txt");

  auto all = ListRecycles(ctx_, env_, V(""));
  ASSERT_TRUE(all) << all.error().Text();
  // A deleted folder is one record. What lies inside it, here inner/f, is not listed.
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"/home/x.txt", "/desktop/d.txt", "/home/dir",
                                                   "/home/Documents/a/b.txt"}));
  const auto& b = all->back();
  EXPECT_EQ(b.DisplayName, "b.txt");
  // RootPath is where the item lies now, starting with the root's name, while Name is where it
  // came from. Putting the device in front of RootPath gives the path that RestoreRecycle takes.
  EXPECT_EQ(b.RootPath, "/home/.quillora_recycle/6ed/1bc8/80000-17-9-1/Documentsa/b.txt");
  EXPECT_EQ(b.Size, "3");
  EXPECT_EQ(b.FileType, "file");
  EXPECT_TRUE(b.Readonly);
  EXPECT_EQ((*all)[2].FileType, "dir");
  EXPECT_EQ((*all)[2].Rights[0], 'd');

  auto home = ListRecycles(ctx_, env_, V("home"));
  ASSERT_TRUE(home);
  EXPECT_EQ(Names(*home), (std::vector<std::string>{"/home/x.txt", "/home/dir", "/home/Documents/a/b.txt"}));

  EXPECT_TRUE(ListRecycles(ctx_, env_, "/other/home").error().Is(api::ErrDeviceNotMatched()));
  EXPECT_TRUE(ListRecycles(ctx_, env_, "/").error().Is(api::ErrDeviceNotMatched()));
  EXPECT_TRUE(ListRecycles(ctx_, env_, V("nope")).error().Is(base::ErrNotExist()));
  // The path is cleaned before the root is looked up, so this lists desktop, which still holds its
  // one item.
  auto empty = ListRecycles(ctx_, env_, V("desktop/../desktop"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(Names(*empty), std::vector<std::string>{"/desktop/d.txt"});
}

TEST_F(RecycleFixture, LongPathGoesThroughTwoChunkLevelsAndBack) {
  const std::string rel = std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(100, 'f') + "/n";
  File("home/" + rel, "deep");
  std::string placed = Recycle("home/" + rel, k2025);
  EXPECT_EQ(placed, Abs("home/.quillora_recycle/6ed/1bc8/80000-304-100-100-100/" + std::string(100, 'd') +
                        std::string(100, 'e') + "/" + std::string(100, 'f') + "/n"));
  // With the source folders gone, the restore has to make all three again from the lengths and
  // chunk levels.
  stdfs::remove_all(Abs("home/" + std::string(100, 'd')));
  auto l = ListRecycles(ctx_, env_, V("home"));
  ASSERT_TRUE(l);
  ASSERT_EQ(Names(*l), std::vector<std::string>{"/home/" + rel});
  ASSERT_TRUE(RestoreRecycle(ctx_, env_, {"/" + std::string(kDev) + (*l)[0].RootPath}));
  EXPECT_EQ(ReadFile(Abs("home/" + rel)), "deep");
}

TEST_F(RecycleFixture, DeviceListingStopsAt200) {
  for (int i = 0; i < 130; ++i) {
    File("home/h" + std::to_string(i));
    File("desktop/d" + std::to_string(i));
    // Home items lie on even seconds and desktop items on odd ones, so the merge must alternate
    // between the two bins. Place n of the listing has offset 259 - n: place 0 is d129 and place
    // 199 is offset 60, which is h30.
    Recycle("home/h" + std::to_string(i), k2025 + 2 * i);
    Recycle("desktop/d" + std::to_string(i), k2025 + 2 * i + 1);
  }
  auto all = ListRecycles(ctx_, env_, V(""));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ((*all)[0].Name, "/desktop/d129");
  EXPECT_EQ((*all)[1].Name, "/home/h129");
  EXPECT_EQ((*all)[199].Name, "/home/h30");
  // A single root shows every item.
  EXPECT_EQ(ListRecycles(ctx_, env_, V("home"))->size(), 130u);
}

TEST_F(RecycleFixture, RestoreRecreatesTheFolderAndPrunesTheBin) {
  File("home/Documents/a/b.txt", "bbb");
  std::string placed = Recycle("home/Documents/a/b.txt", k2025);
  // Moving the file left its folders behind empty. They are removed so that the restore has to
  // create them.
  stdfs::remove_all(Abs("home/Documents"));
  auto rec = ListRecycles(ctx_, env_, V("home"));
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->size(), 1u);
  auto r = RestoreRecycle(ctx_, env_, {"/" + std::string(kDev) + (*rec)[0].RootPath});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadFile(Abs("home/Documents/a/b.txt")), "bbb");
  EXPECT_FALSE(stdfs::exists(placed));
  // The bin's emptied levels go; the bin directory stays.
  EXPECT_FALSE(stdfs::exists(Abs("home/.quillora_recycle/6ed")));
  EXPECT_TRUE(stdfs::exists(Abs("home/.quillora_recycle")));
}

TEST_F(RecycleFixture, RestoreOntoATakenPathKeepsBoth) {
  File("home/x.txt", "deleted");
  std::string placed = Recycle("home/x.txt", k2025);
  File("home/x.txt", "newer");
  File("home/d/f", "deleted dir");
  // Same root and same second as x.txt, so this item gets counter 001 and a container of its own.
  std::string placedDir = Recycle("home/d", k2025);
  File("home/d/g", "newer dir");
  std::string bin1 = placed.substr(Abs("home").size());
  std::string bin2 = placedDir.substr(Abs("home").size());
  // Both a file and a folder are tried, as a plain rename treats them differently: it replaces an
  // existing file but fails on a folder that is not empty.
  auto r = RestoreRecycle(ctx_, env_, {V("home" + bin1), V("home" + bin2)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrExist())) << r.error().Text();
  EXPECT_EQ(ReadFile(Abs("home/x.txt")), "newer");
  EXPECT_EQ(ReadFile(placed), "deleted");
  EXPECT_EQ(ReadFile(Abs("home/d/g")), "newer dir");
  EXPECT_EQ(ReadFile(placedDir + "/f"), "deleted dir");
}

TEST_F(RecycleFixture, RestoreRefusals) {
  File("home/x.txt");
  std::string placed = Recycle("home/x.txt", k2025);
  struct Case {
    std::string path;
    std::string err;
  };
  // Only a path inside a root's bin can be restored. The bin itself and ordinary paths are
  // refused, and the container ending in -9 fails because x.txt has five bytes. The last case has
  // no leading slash and so names no device.
  for (const Case& c : std::vector<Case>{
           {V("home/docs/x"), "not recycle item"},
           {V("home/.quillora_recycle"), "not recycle item"},
           {V("home/.quillora_recycle/6ed/1bc8/80000-9/x.txt"), "recycle entry length not matched"},
           {V("home"), "not recycle item"},
           {V(""), api::ErrNotSupported().Text()},
           {V("nope/.quillora_recycle/a/b/c-1/x"), base::ErrNotExist().Text()},
           {"/other/home/.quillora_recycle/a", api::ErrDeviceNotMatched().Text()},
           {"home", api::ErrEmptyPath().Text()},
       }) {
    auto r = RestoreRecycle(ctx_, env_, {c.path});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.err) << c.path;
  }
  // Every path is tried; the first error is answered.
  std::string good = V("home" + placed.substr(Abs("home").size()));
  auto r = RestoreRecycle(ctx_, env_, {V("home/docs/x"), good});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not recycle item");
  // The good path came after the bad one and was restored all the same, so an error from
  // RestoreRecycle does not mean that nothing was moved.
  EXPECT_TRUE(stdfs::exists(Abs("home/x.txt")));
}

TEST_F(RecycleFixture, ClearTable) {
  File("home/a");
  File("desktop/b");
  File("cache/c");
  Recycle("home/a", k2025);
  Recycle("desktop/b", k2025);
  Recycle("cache/c", k2025);
  // Clearing empties the bin of the named root and keeps the directory itself; other roots are
  // untouched.
  ASSERT_TRUE(ClearRecycle(ctx_, env_, V("home")));
  EXPECT_TRUE(stdfs::is_empty(Abs("home/.quillora_recycle")));
  EXPECT_FALSE(stdfs::is_empty(Abs("desktop/.quillora_recycle")));
  // The device clears every root, "cache" included; the bins stay.
  ASSERT_TRUE(ClearRecycle(ctx_, env_, V("")));
  for (const char* r : {"home", "desktop", "cache"}) {
    EXPECT_TRUE(stdfs::is_directory(Abs(std::string(r) + "/.quillora_recycle"))) << r;
    EXPECT_TRUE(stdfs::is_empty(Abs(std::string(r) + "/.quillora_recycle"))) << r;
  }
  // A bin never made is no error; unknown roots and other devices are.
  stdfs::remove_all(Abs("home/.quillora_recycle"));
  EXPECT_TRUE(ClearRecycle(ctx_, env_, V("home")));
  EXPECT_TRUE(ClearRecycle(ctx_, env_, V("nope")).error().Is(base::ErrNotExist()));
  EXPECT_TRUE(ClearRecycle(ctx_, env_, "/other").error().Is(api::ErrDeviceNotMatched()));
}

// Clearing never removes what a link leads to: a bin that is a link
// leading out of its root is refused, a link inside the bin goes itself.
TEST_F(RecycleFixture, ClearNeverFollowsLinksOut) {
  File("outside/keep.txt", "keep");  // not a root
  stdfs::create_directories(Abs("home/.quillora_recycle"));
  // Removing this link must take away the link's own entry. Descending through it would delete
  // keep.txt.
  stdfs::create_directory_symlink(Abs("outside"), Abs("home/.quillora_recycle/to_outside"));
  File("home/.quillora_recycle/item/f", "binned");
  ASSERT_TRUE(ClearRecycle(ctx_, env_, V("home")));
  EXPECT_TRUE(stdfs::is_empty(Abs("home/.quillora_recycle")));
  EXPECT_EQ(ReadFile(Abs("outside/keep.txt")), "keep");

  stdfs::create_directory_symlink(Abs("outside"), Abs("desktop/.quillora_recycle"));
  auto out = ClearRecycle(ctx_, env_, V("desktop"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(api::ErrForbidden())) << out.error().Text();
  // Asked for by name, the linked bin answers forbidden. The clearing of the whole device passes
  // over it and still succeeds.
  EXPECT_TRUE(ClearRecycle(ctx_, env_, V("")));
  EXPECT_EQ(ReadFile(Abs("outside/keep.txt")), "keep");
  EXPECT_TRUE(stdfs::is_symlink(Abs("desktop/.quillora_recycle")));
}

// A level of the bin swapped for a link that leads out, again and again,
// while the emptied levels above an item are removed: the levels go while
// they are folders of the bin, and nothing where the link leads is removed.
TEST_F(RecycleFixture, EmptiedLevelsAreNeverRemovedThroughASwappedLink) {
  const std::string levels = "1bc8/80000-3/d";
  // The same empty folders exist where the link leads, so a removal that resolved the path through
  // the link would succeed there and be noticed.
  stdfs::create_directories(Abs("outside/" + levels));
  stdfs::create_directories(Abs("home/.quillora_recycle/6ed"));
  File("home/.quillora_recycle/6ed/keep");  // the swapped level itself stays
  stdfs::create_directory_symlink(Abs("outside"), Abs("home/lnk"));
  // The swapped level is reached through this descriptor wherever it is.
  fs::UniqueFd level(::open(Abs("home/.quillora_recycle/6ed").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(level);
  fs::RootDir root(Abs("home"));
  int removed = 0;
  {
    tests::durable::Swapper swapper(Abs("home/.quillora_recycle/6ed"), Abs("home/lnk"));
    for (int i = 0; i < 300; ++i) {
      // Parents come first, as mkdirat makes one level at a time. EEXIST is expected after a round
      // that removed nothing.
      for (const auto& e : {"1bc8", "1bc8/80000-3", "1bc8/80000-3/d"}) {
        ASSERT_TRUE(::mkdirat(level.Get(), e, 0755) == 0 || errno == EEXIST) << e;
      }
      // The item x does not exist and need not: the function works on the folders above it. It
      // stops at 6ed, which keep holds non-empty.
      recycleRemoveEmptyParent(root, ".quillora_recycle/6ed/" + levels + "/x");
      struct stat st;
      if (::fstatat(level.Get(), "1bc8", &st, AT_SYMLINK_NOFOLLOW) != 0) ++removed;
      ASSERT_TRUE(stdfs::is_directory(Abs("outside/" + levels))) << "removed through the link, round " << i;
    }
  }
  // At least one round must have removed the real levels. Without this the test would also pass if
  // the function did nothing at all.
  EXPECT_GT(removed, 0);
  EXPECT_TRUE(stdfs::exists(Abs("home/.quillora_recycle/6ed/keep")));
}

TEST_F(RecycleFixture, UnreachableRootsAreAbsent) {
  File("home/a");
  File("desktop/b");
  std::string a = Recycle("home/a", k2025);
  Recycle("desktop/b", k2025);
  // Set after the items are recycled, since toRecyclePath too treats an unreachable root as
  // absent.
  env_.reachable = [](std::string_view root) { return root == "desktop"; };
  auto all = ListRecycles(ctx_, env_, V(""));
  ASSERT_TRUE(all);
  EXPECT_EQ(Names(*all), std::vector<std::string>{"/desktop/b"});
  EXPECT_TRUE(ListRecycles(ctx_, env_, V("home")).error().Is(base::ErrNotExist()));
  EXPECT_TRUE(RestoreRecycle(ctx_, env_, {V("home" + a.substr(Abs("home").size()))}).error().Is(base::ErrNotExist()));
  EXPECT_TRUE(toRecyclePath(env_, V("home/z"), Unix(k2025)).error().Is(base::ErrNotExist()));
  EXPECT_TRUE(ClearRecycle(ctx_, env_, V("home")).error().Is(base::ErrNotExist()));
  // Clearing the device succeeds although home is out of reach, and home's item is still there
  // afterwards.
  ASSERT_TRUE(ClearRecycle(ctx_, env_, V("")));
  EXPECT_TRUE(stdfs::exists(a));
  EXPECT_TRUE(stdfs::is_empty(Abs("desktop/.quillora_recycle")));
}

TEST_F(RecycleFixture, CanceledDeviceListingEnds) {
  // 40 items are far more than the 8 places of a lister's queue, so a lister that ignored the
  // cancel would block on a full queue and its join would hang.
  for (int i = 0; i < 40; ++i) {
    File("home/h" + std::to_string(i));
    Recycle("home/h" + std::to_string(i), k2025 + i);
  }
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  // The listers end instead of blocking on their full queues.
  auto all = ListRecycles(ctx, env_, V(""));
  ASSERT_TRUE(all);
  // How many records get through before the cancel is noticed is a matter of timing, so just the
  // upper bound is checked. A canceled listing answers with what it has and not with an error.
  EXPECT_LE(all->size(), 40u);
}

}  // namespace
}  // namespace quillora::device
