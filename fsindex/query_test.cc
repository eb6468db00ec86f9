/*
 * Runs the time and name queries of a DiskIndexer against small snapshots written to a temporary
 * directory. Open builds the snapshot and opens it; Page runs one query and returns the paths in
 * the order delivered. The query moves the FsFrom cursor it is given, so a second Page with the
 * same cursor asks for the next page, and a test that wants to start over makes a new one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "fsindex/reader.h"
#include "fsindex/snaptest_test.h"

namespace quillora::fsindex {
namespace {

using testing::D;
using testing::Ent;
using testing::F;
using testing::Paths;
using testing::TempDir;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
constexpr int64_t kDay = 86400000;

// The entries may be listed in whatever order suits the test, as the copy goes through WalkOrder
// first. After a failed open the failure is recorded and the result is null.
std::shared_ptr<DiskIndexer> Open(const TempDir& t, std::vector<Ent> v, FsCheckerPtr checker = nullptr) {
  testing::WalkOrder(v);
  EXPECT_TRUE(testing::MakeSnapshot(t.path(), v));
  auto d = NewDiskIndexer(t.path(), std::move(checker));
  EXPECT_TRUE(d) << d.error().Text();
  return d ? *d : nullptr;
}

std::vector<std::string> Page(DiskIndexer& d, bool byName, const FsQueryInfo& q, FsFrom& from) {
  FsQueryResult res;
  auto st = byName ? d.QueryByName(base::Background(), q, from, res) : d.QueryByTime(base::Background(), q, from, res);
  EXPECT_TRUE(st) << st.error().Text();
  return Paths(res.Entries);
}

TEST(TimeQuery, AllTypesStartWithTypeZeroAtThePresent) {
  TempDir t;
  const int64_t now = NowMs();
  // Type comes before time: old.jpg, two days old, is expected ahead of song.mp3, one day old.
  auto d = Open(t, {D("future", now + kDay), D("past", now - kDay), F("soon.jpg", now + kDay),
                    F("old.jpg", now - 2 * kDay), F("song.mp3", now - kDay)});
  FsQueryInfo q;
  FsFrom from;
  // Folders (type 0) dated in the future are not delivered; later types are,
  // newest first.
  EXPECT_EQ(Page(*d, false, q, from), (std::vector<std::string>{"past", "soon.jpg", "old.jpg", "song.mp3"}));
  // Asked for alone, type 1 starts at the present as well, so soon.jpg, a day ahead, drops out.
  q.IconType = 1;
  FsFrom f2;
  EXPECT_EQ(Page(*d, false, q, f2), std::vector<std::string>{"old.jpg"});
}

TEST(TimeQuery, PagesRepeatOnlyTheLastEntry) {
  TempDir t;
  std::vector<Ent> v;
  // 45 images, several sharing a time.
  for (int i = 0; i < 45; ++i) v.push_back(F("p" + std::to_string(i) + ".jpg", 1600000000000 + (i / 4) * 1000));
  auto d = Open(t, v);
  FsQueryInfo q;
  q.IconType = 1;
  FsFrom from;
  // A full page holds one entry more than PageSize, and the next page opens with it: entries 1 to
  // 21, 21 to 41 and 41 to 45 give sizes 21, 21 and 5. Entry 21 shares its time with the three
  // before it, so the time alone could not tell where to resume.
  from.PageSize = 20;
  std::vector<std::string> all;
  auto p1 = Page(*d, false, q, from);
  ASSERT_EQ(p1.size(), 21u);
  auto p2 = Page(*d, false, q, from);
  ASSERT_EQ(p2.size(), 21u);
  EXPECT_EQ(p2.front(), p1.back());
  auto p3 = Page(*d, false, q, from);
  ASSERT_EQ(p3.size(), 5u);
  EXPECT_EQ(p3.front(), p2.back());
  std::set<std::string> seen(p1.begin(), p1.end());
  seen.insert(p2.begin(), p2.end());
  seen.insert(p3.begin(), p3.end());
  EXPECT_EQ(seen.size(), 45u);
  // Newest first.
  EXPECT_TRUE(p1.front().starts_with("p4")) << p1.front();
}

TEST(TimeQuery, SubstringPhaseLeavesOutWhatTheNamePhaseGave) {
  TempDir t;
  auto d = Open(t, {F("sunrise.txt"), F("mysun.txt"), F("asunb.txt"), F("sun"), F("other.txt")});
  FsQueryInfo q;
  // The same text reversed, for matching the ends of names. sunrise.txt and sun start with the
  // text and mysun.txt ends with it before the extension, so they belong to the name phase;
  // asunb.txt has it only in the middle.
  q.AscText = "sun";
  q.DescText = "nus";
  q.RegexStr = ".*sun.*";
  q.QueryType = 3;
  FsFrom from;
  EXPECT_EQ(Page(*d, false, q, from), std::vector<std::string>{"asunb.txt"});
  // In a directory the same rule holds (the directory scan answers).
  TempDir t2;
  auto d2 = Open(t2, {D("x"), F("x/sunrise.txt"), F("x/mysun.txt"), F("x/asunb.txt")});
  q.Dir = "x/";
  FsFrom f2;
  EXPECT_EQ(Page(*d2, false, q, f2), std::vector<std::string>{"x/asunb.txt"});
}

TEST(TimeQuery, DirectoryScanInPathOrder) {
  TempDir t;
  // The times run against the expected order: a/sub/c.txt has the latest time of the files under
  // a/ and still comes last.
  auto d = Open(t, {D("a"), F("a/z.txt", 1), F("a/b.txt", 5), D("a/sub"), F("a/sub/c.txt", 9), F("other.txt", 7)});
  FsQueryInfo q;
  q.Dir = "a/";
  FsFrom from;
  EXPECT_EQ(Page(*d, false, q, from), (std::vector<std::string>{"a/b.txt", "a/z.txt", "a/sub", "a/sub/c.txt"}));
}

TEST(TimeQuery, MalformedCursors) {
  TempDir t;
  auto d = Open(t, {F("a.txt")});
  FsQueryInfo q;
  for (const char* sub : {"x123", "1zz", "1-"}) {
    FsFrom from;
    from.SubFrom = sub;
    FsQueryResult res;
    auto st = d->QueryByTime(base::Background(), q, from, res);
    EXPECT_FALSE(st) << sub;
    EXPECT_TRUE(res.Entries.empty());
  }
}

TEST(NameQuery, BothTextsDeliverEachNameOnce) {
  TempDir t;
  // Sunsun.txt both starts and ends with the text but is expected once, among the names matched
  // from the start. Its place after sunrise.txt shows an order that ignores case.
  auto d = Open(t, {F("Sunsun.txt"), F("sunrise.txt"), F("mysun.txt"), F("other.txt"), F("sun.jpg"), D("sunny")});
  FsQueryInfo q;
  q.AscText = "sun";
  q.DescText = "nus";
  q.QueryType = 2;
  FsFrom from;
  EXPECT_EQ(Page(*d, true, q, from),
            (std::vector<std::string>{"sun.jpg", "sunny", "sunrise.txt", "Sunsun.txt", "mysun.txt"}));
  q.Ext = "txt";
  FsFrom f2;
  EXPECT_EQ(Page(*d, true, q, f2), (std::vector<std::string>{"sunrise.txt", "Sunsun.txt", "mysun.txt"}));
  // The extension is compared whole: a name that merely ends with it has none.
  TempDir t3;
  auto d3 = Open(t3, {F("suntxt"), F("sun.txt")});
  FsFrom f3;
  EXPECT_EQ(Page(*d3, true, q, f3), std::vector<std::string>{"sun.txt"});
}

TEST(NameQuery, Cursors) {
  TempDir t;
  std::vector<Ent> v;
  // These 30 names match from the start, the next 30 only at their end. The first page stops
  // inside the ascending pass; the second opens with the ten ascending names from the repeated one
  // on and then runs into the descending pass.
  for (int i = 0; i < 30; ++i) v.push_back(F("sun" + std::to_string(i % 3) + ".x" + std::to_string(i)));
  for (int i = 0; i < 30; ++i) v.push_back(F("my" + std::to_string(i) + "sun.y"));
  auto d = Open(t, v);
  FsQueryInfo q;
  q.AscText = "sun";
  q.DescText = "nus";
  FsFrom from;
  from.PageSize = 20;
  auto p1 = Page(*d, true, q, from);
  ASSERT_EQ(p1.size(), 21u);
  EXPECT_TRUE(from.SubFrom.starts_with("0_")) << from.SubFrom;
  auto p2 = Page(*d, true, q, from);
  EXPECT_EQ(p2.front(), p1.back());
  EXPECT_TRUE(from.SubFrom.starts_with("1_")) << from.SubFrom;  // the page ended in the descending pass
  // A "1_" cursor resumes the descending pass directly.
  FsFrom desc = from;
  auto p3 = Page(*d, true, q, desc);
  EXPECT_EQ(p3.front(), p2.back());
  for (const auto& p : p3) EXPECT_TRUE(p.starts_with("my")) << p;
  std::set<std::string> all(p1.begin(), p1.end());
  all.insert(p2.begin(), p2.end());
  all.insert(p3.begin(), p3.end());
  EXPECT_EQ(all.size(), 60u);
  // A cursor without "_" starts afresh; one with a bad number fails.
  FsFrom fresh;
  fresh.PageSize = 20;
  fresh.SubFrom = "abc";
  EXPECT_EQ(Page(*d, true, q, fresh), p1);
  FsFrom bad;
  bad.SubFrom = "x_sun";
  FsQueryResult res;
  EXPECT_FALSE(d->QueryByName(base::Background(), q, bad, res));
}

TEST(Queries, VanishedFilesAreSkippedAndMarked) {
  TempDir t;
  std::vector<Ent> v = {F("sun1.jpg", 3), F("sun2.jpg", 2), F("sun3.jpg", 1)};
  auto checker = std::make_shared<testing::SetChecker>(v);
  auto d = Open(t, v, checker);
  // Removed after the snapshot was written, so the snapshot still lists sun2.jpg and only the
  // checker knows it is gone.
  checker->Remove("sun2.jpg");
  FsQueryInfo q;
  q.AscText = "sun";
  FsFrom from;
  EXPECT_EQ(Page(*d, true, q, from), (std::vector<std::string>{"sun1.jpg", "sun3.jpg"}));
  // Marked on disk when the search returned.
  auto item = DiskSnapshotItem::Unpack(testing::ReadAll(t.Join("item.bin")).substr(24 + 40, 40));
  // The bytes read start behind a 24-byte header and one 40-byte item for sun1.jpg, so this is the
  // second item, sun2.jpg.
  EXPECT_TRUE(item->GetDeleteFlag());
  FsQueryInfo tq;
  tq.IconType = 1;
  FsFrom f2;
  EXPECT_EQ(Page(*d, false, tq, f2), (std::vector<std::string>{"sun1.jpg", "sun3.jpg"}));
  // Live sizes decide the size minimum.
  tq.SizeFrom = 11;
  FsFrom f3;
  EXPECT_TRUE(Page(*d, false, tq, f3).empty());
}

}  // namespace
}  // namespace quillora::fsindex
