/*
 * Runs the store against a real database and real files in a temporary directory, with a clock
 * that the tests move by hand, so ids and ages come out exact. The fixture registers one root,
 * "main", and most tests record actions or stars, then change files, roots or the clock and
 * compare the listings. Some read or write raw keys to pin the stored format or to plant a bad
 * record. Tests that need several independent histories open a new database for each case.
 */
#include "actionlvdb/actiondb.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <vector>

#include "auto_close_db/testdir_test.h"

namespace quillora::actionlvdb {
namespace {

namespace stdfs = std::filesystem;
using auto_close_db::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The map is public and the store shares this object, so a test can add or remove a root between
// calls. RootPaths returns a copy of the map as it stands, so the next lookup sees the change.
class Roots final : public RootResolver {
 public:
  std::map<std::string, sdkbase::message::DeviceRoot> roots;
  std::map<std::string, sdkbase::message::DeviceRoot> RootPaths() override { return roots; }
};

class ActionDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = auto_close_db::OpenDb(tmp_.Join("db"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    files_ = tmp_.Join("files");
    stdfs::create_directories(files_ + "/photos");
    sdkbase::message::DeviceRoot r;
    r.Name = "main";
    r.AbsPath = files_;
    roots_->roots["main"] = r;
    // Not the owner: db_ belongs to the fixture, and tests open further stores on the same
    // database.
    store_ = std::make_unique<UserActionDB>(db_.get(), roots_, "1A2B3C4D", "tok", false, clock_);
  }

  // Makes the file and records an action on it at the clock's time.
  void Add(const std::string& action, const std::string& rel, base::TimePoint at = {}) {
    std::string abs = files_ + "/" + rel;
    stdfs::create_directories(stdfs::path(abs).parent_path());
    // The file's content is its own relative path, so its size equals the length of that path.
    std::ofstream(abs) << rel;
    // The epoch value stands for "not given". A given time goes into the record only; the id still
    // comes from clock_.
    if (at == base::TimePoint{}) at = clock_.Now();
    ASSERT_TRUE(store_->AddRecent(action, "main", rel, abs, at));
  }

  std::vector<std::string> Paths(const std::vector<RecentAction>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.RootPath);
    return out;
  }

  // Members are destroyed in reverse order, so store_ goes before the db_ it points to, and both
  // go before the directory that holds the database.
  TempDir tmp_;
  std::string files_;
  std::unique_ptr<auto_close_db::DbWrapper> db_;
  std::shared_ptr<Roots> roots_ = std::make_shared<Roots>();
  // A multiple of ten, so each test starts on the first second of a tick and has nine more seconds
  // before the next one.
  base::ManualClock clock_{base::TimePoint(seconds(1700000000))};
  std::unique_ptr<UserActionDB> store_;
};

TEST(ActionIDTest, TickSequenceAndKeyBytes) {
  EXPECT_EQ(ActionID(1700000000, 1), 0x1FE80001u);
  // 2^64 - 0x1FE80001 is 0xFFFFFFFFE017FFFF, written high byte first.
  EXPECT_EQ(NegatedKey(0x1FE80001), std::string("\xff\xff\xff\xff\xe0\x17\xff\xff", 8));
  EXPECT_EQ(NegatedKey(0), std::string(8, '\0'));
  EXPECT_EQ(ActionID(1700000009, 2), 0x1FE80002u);
  EXPECT_EQ(ActionID(1700000010, 1), 0x1FE81001u);
  EXPECT_EQ(ActionID(1700000000, 4097), 0x1FE81001u);      // a busy tick runs on into the next
  // 10 * 2^19 seconds is tick 2^19, which the 19-bit mask turns into 0, leaving just the sequence.
  EXPECT_EQ(ActionID(int64_t(10) << 19, 1), 1u);            // the tick wraps after 2^19 ticks
}

// Keys of this user's stored actions.
size_t StoredActions(auto_close_db::DbWrapper& db) {
  // Reads the keys directly, so it also counts actions whose files do not exist, which the
  // listings would leave out.
  const std::string prefix = "actiondb-tok-action";
  size_t n = 0;
  auto it = db.NewIterator();
  for (bool ok = it->Seek(prefix); ok && it->Key().starts_with(prefix); ok = it->Next()) n++;
  return n;
}

// A new run in the same tick starts its sequence over; the ids already
// stored are skipped, not overwritten.
TEST_F(ActionDBTest, RestartInTheSameTickKeepsEarlierActions) {
  Add("view", "photos/a.jpg");
  Add("view", "photos/b.mp4");
  // The new store's sequence begins at 1 again. It finds 0x1FE80001 and 0x1FE80002 taken and
  // settles on 0x1FE80003. The kinds alternate, so the three actions form three groups.
  auto restarted = std::make_unique<UserActionDB>(db_.get(), roots_, "1A2B3C4D", "tok", false, clock_);
  std::ofstream(files_ + "/photos/c.jpg") << "c";
  ASSERT_TRUE(restarted->AddRecent("view", "main", "photos/c.jpg", files_ + "/photos/c.jpg", clock_.Now()));
  EXPECT_EQ(StoredActions(*db_), 3u);
  auto groups = restarted->FetchRecentActionGroups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->Entries.size(), 3u);
  EXPECT_EQ(groups->Entries[0].Id, 0x1FE80003u);
  EXPECT_EQ(Paths(groups->Entries[0].Entries), (std::vector<std::string>{"/main/photos/c.jpg"}));
  EXPECT_EQ(Paths(groups->Entries[2].Entries), (std::vector<std::string>{"/main/photos/a.jpg"}));
}

// More than 4095 actions in one tick: none replaces another, and the newest
// still comes first.
TEST_F(ActionDBTest, BusyTickKeepsEveryAction) {
  const int n = 4100;
  for (int i = 0; i < n; i++) {
    // Alternating kinds keep every group to one action, so each add looks
    // at two stored actions only.
    std::string rel = "f" + std::to_string(i) + (i % 2 ? ".mp4" : ".jpg");
    // No file is created here: AddRecent compares paths and never checks the disk. The clock
    // stands still, so the ids run from sequence 1 to 4100, past the 4095 that fit in one tick.
    ASSERT_TRUE(store_->AddRecent("view", "main", rel, files_ + "/" + rel, clock_.Now()));
  }
  EXPECT_EQ(StoredActions(*db_), static_cast<size_t>(n));
  // FetchActions lists existing files only, so the newest one has to be made before it can show
  // up.
  std::ofstream(files_ + "/f4099.mp4") << "x";
  auto newest = store_->FetchActions(0, 1);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->Entries.size(), 1u);
  EXPECT_EQ(newest->Entries[0].RootPath, "/main/f4099.mp4");
  EXPECT_EQ(newest->Entries[0].Id, ActionID(1700000000, n));
  // The next tick skips the ids the busy one ran into.
  clock_.Advance(seconds(10));
  Add("view", "photos/next.jpg");
  // The new tick's first id equals sequence 4097 of the old tick. Sequences 4097 to 4100 are
  // taken, so the action gets 4101, which is n + 1.
  EXPECT_EQ(store_->FetchActions(0, 1)->Entries[0].Id, ActionID(1700000000, n + 1));
}

TEST_F(ActionDBTest, StoredKeyAndValue) {
  // The action is stamped 877 ms before the clock's time, which shows that the record keeps the
  // given time while the key follows the clock. The Id of 0 below shows that the id is stored in
  // the key alone.
  Add("view", "photos/a.jpg", base::TimePoint(milliseconds(1699999999123)));
  auto v = db_->Get(std::string("actiondb-tok-action") + NegatedKey(0x1FE80001));
  ASSERT_TRUE(v) << v.error().Text();
  sdkbase::message::UserRecentAction rec;
  ASSERT_TRUE(rec.Unmarshal(*v));
  EXPECT_EQ(rec.Id, 0u);
  EXPECT_EQ(rec.CreateTimeTick, 1699999999123);
  EXPECT_EQ(rec.Action, "view");
  EXPECT_EQ(rec.RootName, "main");
  EXPECT_EQ(rec.RelPath, "photos/a.jpg");
}

// Ids are made from the clock when stored: two in one 10-second tick, then
// one in the next; the walk meets the newest first and pages through them.
TEST_F(ActionDBTest, IdsAcrossTheTenSecondBoundaryAndPaging) {
  clock_.Advance(seconds(9));  // 1700000009, last second of the tick
  Add("view", "photos/1.jpg");
  Add("view", "photos/2.jpg");
  clock_.Advance(seconds(1));  // 1700000010, next tick
  Add("view", "photos/3.jpg");

  auto page = store_->FetchActions(0, 2);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Entries.size(), 2u);
  EXPECT_EQ(page->Entries[0].Id, 0x1FE81001u);
  EXPECT_EQ(page->Entries[0].RootPath, "/main/photos/3.jpg");
  EXPECT_EQ(page->Entries[1].Id, 0x1FE80002u);
  // Next names the first action not shown, and the following page starts on that action itself,
  // not after it.
  EXPECT_EQ(page->Next, 0x1FE80001u);

  auto rest = store_->FetchActions(page->Next, 2);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->Entries.size(), 1u);
  EXPECT_EQ(rest->Entries[0].Id, 0x1FE80001u);
  EXPECT_EQ(rest->Entries[0].Name, "1.jpg");
  EXPECT_EQ(rest->Entries[0].FileType, "file");
  EXPECT_EQ(rest->Entries[0].IconType, "image");
  // "photos/1.jpg" is 12 characters long, and Add writes the path as the content.
  EXPECT_EQ(rest->Entries[0].Size, "12");
  // A Next of 0 means the end. As a position 0 means the newest action, so a caller that passed it
  // on would start over.
  EXPECT_EQ(rest->Next, 0u);

  // With no room for entries the page is empty, yet Next still points at the newest action.
  auto none = store_->FetchActions(0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Entries.empty());
  EXPECT_EQ(none->Next, 0x1FE81001u);
}

TEST_F(ActionDBTest, GroupingRules) {
  base::TimePoint t0 = clock_.Now();
  struct Case {
    const char* name;
    std::string action2, rel2;
    base::Duration before;  // how much older the second action is
    size_t groups;
  };
  // The bound is 600000 ms and strict: 599000 ms apart joins, exactly 600000 does not. The
  // negative value stamps the older action 30 minutes after the newer one, and the two still join.
  std::vector<Case> cases = {
      {"9m59s apart", "view", "photos/o.jpg", minutes(9) + seconds(59), 1},
      {"10m apart", "view", "photos/o.jpg", minutes(10), 2},
      {"image and video", "view", "photos/o.mp4", seconds(1), 2},
      {"different actions", "upload", "photos/o.jpg", seconds(1), 2},
      {"older stamped later", "view", "photos/o.jpg", -minutes(30), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = auto_close_db::OpenDb(tmp.Join("db")).value();
    UserActionDB store(db.get(), roots_, "1A2B3C4D", "tok", false, clock_);
    // The second action of the case is stored first, so it has the lower id and is the older one
    // in the walk, whatever its time says. Both times derive from the fixed t0, so advancing the
    // clock does not alter the distance between them.
    for (auto [action, rel, at] : {std::tuple{c.action2, c.rel2, t0 - c.before},
                                   std::tuple{std::string("view"), std::string("photos/n.jpg"), t0}}) {
      std::ofstream(files_ + "/" + rel) << "x";
      ASSERT_TRUE(store.AddRecent(action, "main", rel, files_ + "/" + rel, at));
      clock_.Advance(seconds(1));
    }
    auto groups = store.FetchRecentActionGroups();
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->Entries.size(), c.groups);
  }
}

TEST_F(ActionDBTest, SixteenGroupsAtMostAndTheLastHoldsOnlyItsNewest) {
  // Oldest first: two joined uploads (group 16 of the newest-first walk),
  // then 16 actions that alternate between "view" and "upload".
  Add("upload", "photos/g16b.jpg");
  Add("upload", "photos/g16a.jpg");
  // Neighbours differ in action, so each change starts a new group. With i = 15 the action is an
  // upload, so g15 also joins the two uploads stored before it.
  for (int i = 15; i >= 0; i--) Add(i % 2 == 0 ? "view" : "upload", "photos/g" + std::to_string(i) + ".jpg");
  // The 17 groups are: g0..g15 singles, then the g16 pair. Only 16 show.
  auto groups = store_->FetchRecentActionGroups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->Entries.size(), 16u);
  EXPECT_EQ(groups->Entries[0].Entries[0].RootPath, "/main/photos/g0.jpg");
  // The walk stops as soon as it opens the sixteenth group with g15, so the older uploads that
  // would join it are neither counted nor shown.
  const auto& last = groups->Entries[15];
  EXPECT_EQ(last.EntryCount, 1);
  ASSERT_EQ(last.Entries.size(), 1u);
  EXPECT_EQ(last.Entries[0].RootPath, "/main/photos/g15.jpg");
}

TEST_F(ActionDBTest, GroupShowsFourEntriesAndCountsTheRest) {
  for (int i = 0; i < 6; i++) Add("upload", "photos/p" + std::to_string(i) + ".jpg");
  stdfs::remove(files_ + "/photos/p4.jpg");  // among the four examined first
  auto groups = store_->FetchRecentActionGroups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->Entries.size(), 1u);
  const auto& g = groups->Entries[0];
  // Six actions less the missing p4. The check ends once p1 fills the fourth place, so p0 is
  // counted without being looked up.
  EXPECT_EQ(g.EntryCount, 5);
  EXPECT_EQ(Paths(g.Entries), (std::vector<std::string>{"/main/photos/p5.jpg", "/main/photos/p3.jpg",
                                                         "/main/photos/p2.jpg", "/main/photos/p1.jpg"}));
  EXPECT_EQ(g.Action, "upload");
  EXPECT_EQ(g.IconType, "image");
  EXPECT_EQ(g.Id, 0x1FE80006u);
  // A group's path starts with the device id and has no leading slash, unlike the entries' paths.
  EXPECT_EQ(g.RootPath, "1A2B3C4D/main/photos");
  EXPECT_EQ(g.Title, "0秒前图片上传");
}

TEST_F(ActionDBTest, GroupOfDeletedFilesDisappears) {
  Add("view", "gone.txt");
  clock_.Advance(minutes(1));
  Add("view", "photos/keep.mp4");
  // The group of gone.txt keeps no entries, so it is dropped as a whole instead of showing up with
  // a count of 0.
  stdfs::remove(files_ + "/gone.txt");
  auto groups = store_->FetchRecentActionGroups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->Entries.size(), 1u);
  EXPECT_EQ(groups->Entries[0].Title, "0秒前视频查看");
  EXPECT_EQ(groups->Entries[0].RootPath, "1A2B3C4D/main/photos");
  EXPECT_EQ(groups->Entries[0].EntryCount, 1);
}

TEST_F(ActionDBTest, FileInNewestGroupIsNotAddedTwice) {
  Add("view", "photos/a.jpg");
  Add("view", "photos/b.jpg");
  Add("upload", "photos/a.jpg");  // already in the newest group, whatever the action
  auto all = store_->FetchActions(0, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(Paths(all->Entries), (std::vector<std::string>{"/main/photos/b.jpg", "/main/photos/a.jpg"}));

  Add("view", "photos/c.mp4");  // a new group
  // The newest group is now c.mp4 alone, so a.jpg is stored again although an older action on it
  // still exists.
  Add("view", "photos/a.jpg");
  auto groups = store_->FetchRecentActionGroups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->Entries.size(), 3u);
  EXPECT_EQ(Paths(groups->Entries[0].Entries), (std::vector<std::string>{"/main/photos/a.jpg"}));
}

TEST_F(ActionDBTest, DeleteByGroupId) {
  Add("view", "photos/a.jpg");
  Add("view", "photos/b.jpg");
  Add("view", "photos/c.mp4");
  Add("view", "photos/d.mp4");
  // Position 0 sorts before the stored ids, so the walk starts at d.mp4, takes c.mp4 with it and
  // stops at the first image.
  ASSERT_TRUE(store_->DeleteByGroupId(0));  // the two videos
  auto groups = store_->FetchRecentActionGroups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->Entries.size(), 1u);
  EXPECT_EQ(groups->Entries[0].EntryCount, 2);
  // A group's Id is that of its newest action, so deleting from there removes all of it.
  ASSERT_TRUE(store_->DeleteByGroupId(groups->Entries[0].Id));
  groups = store_->FetchRecentActionGroups();
  ASSERT_TRUE(groups);
  EXPECT_TRUE(groups->Entries.empty());
  // Deleting from an empty store succeeds and writes nothing.
  ASSERT_TRUE(store_->DeleteByGroupId(0));
}

TEST_F(ActionDBTest, ActionsOnRemovedRootsAreSkipped) {
  Add("view", "photos/a.jpg");
  sdkbase::message::DeviceRoot other;
  other.Name = "other";
  other.AbsPath = files_;
  roots_->roots["other"] = other;
  std::ofstream(files_ + "/photos/o.jpg") << "o";
  ASSERT_TRUE(store_->AddRecent("view", "other", "photos/o.jpg", files_ + "/photos/o.jpg", clock_.Now()));
  // The record stays in the database; the missing root is noticed when listing. The skipped action
  // is the newest one, so this also shows that it does not end the walk.
  roots_->roots.erase("other");
  auto all = store_->FetchActions(0, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(Paths(all->Entries), (std::vector<std::string>{"/main/photos/a.jpg"}));
  EXPECT_EQ(store_->AbsPathFromRoot("other", "x").error().Text(), "not found");
  EXPECT_EQ(store_->AbsPathFromRoot("main", "photos/../a").value(), files_ + "/a");
}

TEST_F(ActionDBTest, UndecodableRecordFailsTheWalk) {
  Add("view", "photos/a.jpg");
  // Id 1 negates to the highest key used here, so a.jpg is decoded before the bad record is met.
  // The call still fails as a whole instead of returning the part already read.
  ASSERT_TRUE(db_->Put(std::string("actiondb-tok-action") + NegatedKey(1), std::string("\xff\xff", 2)));
  EXPECT_FALSE(store_->FetchActions(0, 10));
  EXPECT_FALSE(store_->FetchRecentActionGroups());
}

TEST_F(ActionDBTest, StarsPageInByteOrder) {
  for (int i = 0; i < 25; i++) {
    // The zero padding makes byte order match number order; without it "s10" would come before
    // "s2".
    std::string rel = "s" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt";
    std::ofstream(files_ + "/" + rel) << "x";
    ASSERT_TRUE(store_->AddStar("main", rel, "", clock_.Now()));
  }
  stdfs::create_directories(files_ + "/zdir");
  ASSERT_TRUE(store_->AddStar("main", "zdir", "", clock_.Now()));
  ASSERT_TRUE(store_->AddStar("main", "missing.txt", "", clock_.Now()));
  // Pins the stored star key: the prefix, then the root name, a slash and the path, with nothing
  // between prefix and root.
  EXPECT_TRUE(db_->Has("actiondb-tok-startmain/s00.txt").value());

  auto first = store_->FetchStars("", 0);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->Entries.size(), 20u);
  EXPECT_EQ(first->Entries[0].RootPath, "/main/s00.txt");
  EXPECT_EQ(first->Entries[0].Id, 0u);
  EXPECT_EQ(first->Entries[0].CreateTime, "0秒前");
  // The 21st listable star. 26 can be listed, 25 files and one directory, so 6 remain for the
  // second page.
  EXPECT_EQ(first->Next, "main/s20.txt");

  auto rest = store_->FetchStars(first->Next, 0);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->Entries.size(), 6u);  // s20..s24 and zdir; missing.txt is left out
  EXPECT_EQ(rest->Next, "");
  const auto& dir = rest->Entries.back();
  EXPECT_EQ(dir.RootPath, "/main/zdir");
  EXPECT_EQ(dir.FileType, "dir");
  EXPECT_EQ(dir.IconType, "dir");

  ASSERT_TRUE(store_->RemoveStar("main", "zdir"));
  EXPECT_EQ(store_->FetchStars(first->Next, 0)->Entries.size(), 5u);
}

// A star on a root the user no longer has is left out; the stars around it
// are listed and paged as before.
TEST_F(ActionDBTest, StarOnRemovedRootIsLeftOut) {
  for (std::string rel : {"a.txt", "b.txt", "c.txt"}) {
    std::ofstream(files_ + "/" + rel) << "x";
    ASSERT_TRUE(store_->AddStar("main", rel, "", clock_.Now()));
  }
  ASSERT_TRUE(store_->AddStar("gone", "a.txt", "", clock_.Now()));  // sorts before "main"
  ASSERT_TRUE(store_->AddStar("main", "b.txt.old", "", clock_.Now()));
  // '/' sorts before 'x', so every "main/" key comes before "mainx/", and this star is passed over
  // after c.txt.
  ASSERT_TRUE(store_->AddStar("mainx", "z.txt", "", clock_.Now()));  // a root removed after it was starred
  auto first = store_->FetchStars("", 2);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Paths(first->Entries), (std::vector<std::string>{"/main/a.txt", "/main/b.txt"}));
  // b.txt.old lies between b.txt and c.txt but was never created on disk. Next skips it and names
  // the next star that can be listed.
  EXPECT_EQ(first->Next, "main/c.txt");
  auto rest = store_->FetchStars(first->Next, 2);
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(Paths(rest->Entries), (std::vector<std::string>{"/main/c.txt"}));
  EXPECT_EQ(rest->Next, "");
}

// Pages of stars, followed by their "next" until it is empty, list every
// listable star once and in order, whether the relative paths were stored
// bare or with the leading slash the explorer keeps, and across stars that
// are left out.
TEST_F(ActionDBTest, PagingThroughStarsListsEachOnce) {
  struct Case {
    const char* name;
    // With "/" the key holds "main//f05.txt" while the entry shows "/main/f05.txt". A Next built
    // from the shown path would be "main/f05.txt", which sorts after all the "main//" keys, so the
    // remaining stars would be lost.
    std::string lead;  // before each relative path as stored
    int limit;
  };
  const std::vector<Case> cases = {
      {"bare, pages of 3", "", 3},
      {"leading slash, pages of 3", "/", 3},
      {"leading slash, pages of 1", "/", 1},
      {"leading slash, default page", "/", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = auto_close_db::OpenDb(tmp.Join("db")).value();
    UserActionDB store(db.get(), roots_, "1A2B3C4D", "tok", false, clock_);
    std::vector<std::string> want;
    for (int i = 0; i < 23; i++) {
      std::string rel = fmt::format("f{:02}.txt", i);
      if (i % 5 == 2) {
        // Starred, then gone: left out of every page.
        ASSERT_TRUE(store.AddStar("main", c.lead + "gone" + rel, "", clock_.Now()));
      }
      std::ofstream(files_ + "/" + rel) << "x";
      ASSERT_TRUE(store.AddStar("main", c.lead + rel, "", clock_.Now()));
      want.push_back("/main/" + rel);
    }
    ASSERT_TRUE(store.AddStar("gone", c.lead + "a.txt", "", clock_.Now()));
    std::vector<std::string> got;
    std::string next;
    // The limit ends the test if Next ever fails to move on. The longest case, pages of 1, needs
    // 23 pages.
    for (int page = 0; page < 30; page++) {
      auto p = store.FetchStars(next, c.limit);
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_LE(p->Entries.size(), static_cast<size_t>(c.limit == 0 ? 20 : c.limit));
      for (const auto& e : p->Entries) got.push_back(e.RootPath);
      if (p->Next.empty()) break;
      EXPECT_FALSE(p->Entries.empty());
      next = p->Next;
    }
    EXPECT_EQ(got, want);
  }
}

// The same for recent actions: pages of one group follow "next" to its end.
TEST_F(ActionDBTest, PagingThroughActionsListsEachOnce) {
  for (int i = 0; i < 9; i++) Add("upload", fmt::format("photos/p{}.jpg", i));
  // p4 is recorded and then removed, so it sits inside the group. Paging has to step over it
  // without a gap, a repeat or an early end.
  stdfs::remove(files_ + "/photos/p4.jpg");
  std::vector<std::string> want;
  for (int i = 8; i >= 0; i--) {
    if (i != 4) want.push_back(fmt::format("/main/photos/p{}.jpg", i));
  }
  for (int limit : {1, 2, 3}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> got;
    uint64_t next = 0;
    for (int page = 0; page < 20; page++) {
      // Each page begins with no previous action, so grouping starts afresh at next; all nine
      // uploads join, so the pages stay within one group.
      auto p = store_->FetchActions(next, limit);
      ASSERT_TRUE(p) << p.error().Text();
      for (const auto& e : p->Entries) got.push_back(e.RootPath);
      if (p->Next == 0) break;
      next = p->Next;
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(ActionDBTest, OtherUsersDoNotMix) {
  Add("view", "photos/a.jpg");
  ASSERT_TRUE(store_->AddStar("main", "photos/a.jpg", "", clock_.Now()));
  // "tok" is the start of "tok2", but the '-' after the token keeps the two prefixes apart.
  UserActionDB other(db_.get(), roots_, "1A2B3C4D", "tok2", false, clock_);
  EXPECT_TRUE(other.FetchActions(0, 10)->Entries.empty());
  EXPECT_TRUE(other.FetchStars("", 0)->Entries.empty());
  EXPECT_TRUE(other.FetchRecentActionGroups()->Entries.empty());
}

TEST_F(ActionDBTest, CloseLeavesASharedDatabaseOpen) {
  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(db_->Put("k", "v"));
  // The same database, this time with dbowner set: closing this store closes it, so the write
  // below has to fail, while the one after store_->Close() succeeded.
  UserActionDB owner(db_.get(), roots_, "1A2B3C4D", "tok", true, clock_);
  ASSERT_TRUE(owner.Close());
  EXPECT_FALSE(db_->Put("k", "v"));
}

TEST(ModelsTest, ReplyShapes) {
  RecentActionListResponse r;
  RecentAction e;
  e.FileType = "file";
  e.Id = 7;
  e.RootPath = "/main/a<b>.jpg";
  r.Entries.push_back(e);
  EXPECT_EQ(r.ToJson(), R"({"result":{"entries":[{"fileType":"file","id":7,"rootPath":"/main/a\u003cb\u003e.jpg"}]}})");
  r.Next = 3;
  r.Envelope.Success = 1;
  EXPECT_EQ(nlohmann::json::parse(r.ToJson())["result"]["next"], 3);

  RecentActionGroupListResponse g;
  EXPECT_EQ(g.ToJson(), R"({"result":{"entries":[]}})");
  RecentActionGroup grp;
  grp.Action = "view";
  g.Entries.push_back(grp);
  // A group differs from an entry here: its empty and zero fields are written out, including an
  // empty entries array.
  EXPECT_EQ(g.ToJson(),
            R"({"result":{"entries":[{"action":"view","entries":[],"entryCount":0,"iconType":"","id":0,"rootPath":"","title":""}]}})");

  StarActionListResponse s;
  s.Next = "main/x";
  EXPECT_EQ(s.ToJson(), R"({"result":{"entries":[],"next":"main/x"}})");
}

}  // namespace
}  // namespace quillora::actionlvdb
