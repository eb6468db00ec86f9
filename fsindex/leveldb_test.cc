/*
 * Runs the LevelDB layer against a real database and checks it at three depths: the key texts, the
 * raw records, and the answers of Stat, iteration and the two searches. The fixture gives each
 * test a new database and a layer with prefix rn1. Changes are gathered in path ops, which are
 * closed before anything is read back. A stored entry takes two keys, one by path and one by time,
 * so the dump sizes expected below are twice the number of entries stored.
 */
#include "fsindex/leveldb.h"

#include <gtest/gtest.h>

#include <map>

#include "auto_close_db/db.h"
#include "fsindex/names.h"
#include "fsindex/pathops.h"
#include "fsindex/snaptest_test.h"
#include "sdkbase/message/fi.qpb.h"

namespace quillora::fsindex {
namespace {

using testing::D;
using testing::Ent;
using testing::F;
using testing::Paths;
using testing::SetChecker;
using testing::TempDir;

class LevelLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = auto_close_db::OpenDb(t.Join("db"));
    ASSERT_TRUE(d) << d.error().Text();
    db = std::move(*d);
    // With a null checker, entries that have no file behind them still count as present, so the
    // tests can index invented paths.
    layer = std::make_unique<LevelDBIndexer>(*db, "rn1", nullptr);
  }
  // Indexes the entries in one run.
  void Index(const std::vector<Ent>& v, LevelDBIndexer* l = nullptr) {
    // A second layer with another prefix can be passed in; it writes to the same database.
    if (!l) l = layer.get();
    auto ops = NewIndexPathOps(*db);
    ASSERT_TRUE(ops);
    // A failed ASSERT leaves only this helper, not the test that called it, and it needs a
    // function returning void. Remove returns a status, so it uses plain ifs.
    for (const auto& e : v) ASSERT_TRUE(l->IndexPath(base::Background(), ops->get(), *e.info())) << e.path;
    ASSERT_TRUE((*ops)->Close());
  }
  base::Status Remove(const std::string& p) {
    auto ops = NewIndexPathOps(*db);
    if (!ops) return base::Fail(ops.error());
    auto st = layer->Delete(base::Background(), ops->get(), p);
    // The ops are closed even when Delete failed, and then Delete's error is the one reported.
    auto cst = (*ops)->Close();
    return st ? cst : st;
  }
  // Every key of the database with its value.
  std::map<std::string, std::string> Dump() {
    std::map<std::string, std::string> m;
    auto it = db->NewIterator();
    for (bool ok = it->First(); ok; ok = it->Next()) m[std::string(it->Key())] = std::string(it->Value());
    return m;
  }
  std::vector<std::string> Iterate(const std::string& dir, FsIndexer* l = nullptr) {
    // The checker is not ignored here, so a layer that has one leaves out entries whose file is
    // gone.
    auto it = (l ? l : layer.get())->Iterator(base::Background(), dir, false);
    std::vector<std::string> out;
    while (it->Next()) out.push_back(it->Path());
    it->Release();
    return out;
  }

  // Members are destroyed in reverse order: the layer goes before the database it refers to, and
  // the database before the directory that holds it.
  TempDir t;
  std::unique_ptr<auto_close_db::DbWrapper> db;
  std::unique_ptr<LevelDBIndexer> layer;
};

TEST_F(LevelLayer, KeyVectors) {
  // Ends each directory name that has something below it. The digit before a name is 1 for a file,
  // 3 for a directory itself and 5 for a directory passed through, so files sort first, then
  // directories, then their contents. It is a string of its own because a digit written straight
  // after \xff would be read as part of the escape.
  const std::string sep = "\x01\xff";
  EXPECT_EQ(levelPathKey("rn1", "a.txt"), "rn1p:1a.txt");
  EXPECT_EQ(levelPathKey("rn1", "docs/"), "rn1p:3docs");
  EXPECT_EQ(levelPathKey("rn1f", "docs/x/a.jpg"), "rn1fp:5docs" + sep + "5x" + sep + "1a.jpg");
  EXPECT_EQ(levelPathKey("rn2", "docs/x/"), "rn2p:5docs" + sep + "3x");
  // The literal is split after \x01 because the "a" of a.jpg is a hex digit and would join the
  // escape.
  EXPECT_EQ(levelTimeKey("rn1", 1, 1, "a.jpg"), std::string("rn1t:1208faa7e3aa\x01") + "a.jpg");
  // The extension's case does not matter, and the directory flag outweighs the extension.
  EXPECT_EQ(levelIcon("a.JPG", false), 1);
  EXPECT_EQ(levelIcon("a.jpg", true), 0);

  Index({D("docs", 1600000000000), F("docs/a.jpg", 1600000001000, 300)});
  auto m = Dump();
  ASSERT_EQ(m.size(), 4u);
  const std::string tk = "rn1t:1" + modTimeToString(1600000001000) + "\x01" + "docs/a.jpg";
  ASSERT_TRUE(m.count(tk));
  // The second entry of the run: id 1, 4 bytes little-endian.
  EXPECT_EQ(m[tk], std::string("\x01\x00\x00\x00", 4));
  ASSERT_TRUE(m.count("rn1t:0" + modTimeToString(1600000000000) + "\x01" + "docs/"));
  const std::string pk = "rn1p:5docs" + sep + "1a.jpg";
  ASSERT_TRUE(m.count(pk));
  sdkbase::message::LevelFi fi;
  ASSERT_TRUE(fi.Unmarshal(m[pk]));
  // The record under the path key carries the same id as the value of the time key.
  EXPECT_EQ(fi.Id, 1u);
  EXPECT_EQ(fi.FileSize, 300u);
  EXPECT_EQ(fi.ModTime, 1600000001000u);
  EXPECT_EQ(fi.Mode, 0644u);
  EXPECT_TRUE(m.count("rn1p:3docs"));
}

TEST_F(LevelLayer, WriteCountAndUnchangedTimes) {
  Index({F("a.txt", 1000), F("b.txt", 1000)});
  // The count is of entries stored, not of writes: rewriting a.txt below leaves it at 2, and only
  // the new path c.txt raises it to 3.
  EXPECT_EQ(layer->WriteCount(), 2);
  auto before = Dump();
  Index({F("a.txt", 1000)});  // unchanged: nothing written
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(layer->WriteCount(), 2);
  Index({F("a.txt", 5000, 99)});  // changed: one time key, the new one
  EXPECT_EQ(layer->WriteCount(), 2);
  auto m = Dump();
  // Two files with two keys each. The time is part of the time key, so storing 5000 without
  // removing the key for 1000 would leave a fifth key and list a.txt twice by time.
  EXPECT_EQ(m.size(), 4u);
  const std::string icon = std::to_string(levelIcon("a.txt", false));
  EXPECT_TRUE(m.count("rn1t:" + icon + modTimeToString(5000) + "\x01" + "a.txt"));
  EXPECT_FALSE(m.count("rn1t:" + icon + modTimeToString(1000) + "\x01" + "a.txt"));
  auto st = layer->Stat(base::Background(), "a.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Size(), 99);
  Index({F("c.txt", 1000)});
  EXPECT_EQ(layer->WriteCount(), 3);
}

TEST_F(LevelLayer, SubtreeDeleteByPathWithoutSlash) {
  // dir.txt and dirx begin with the same letters as dir but lie outside it. Removing dir takes
  // dir, dir/a, dir/sub and dir/sub/b, so 7 entries become 3.
  Index({D("dir"), F("dir/a"), D("dir/sub"), F("dir/sub/b"), F("dir.txt"), D("dirx"), F("dirx/c")});
  ASSERT_EQ(layer->WriteCount(), 7);
  ASSERT_TRUE(Remove("dir"));
  EXPECT_EQ(layer->WriteCount(), 3);
  // Iteration shows only the path keys. Those hold no slash, so a search of the dump for "dir/"
  // can hit only time keys.
  EXPECT_EQ(Iterate(""), (std::vector<std::string>{"dir.txt", "dirx/", "dirx/c"}));
  // Nothing of the subtree stays among the time keys either.
  for (const auto& [k, v] : Dump()) EXPECT_EQ(k.find("dir/"), std::string::npos) << k;
  // Removing a path that is not stored succeeds and must not lower the count.
  ASSERT_TRUE(Remove("missing"));
  ASSERT_TRUE(Remove("missing/"));
  EXPECT_EQ(layer->WriteCount(), 3);
}

TEST_F(LevelLayer, StatAndTheRootHasNoEntry) {
  Index({D("docs", 7000)});
  auto s = layer->Stat(base::Background(), "docs");  // found in its "/" form
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->IsDir());
  EXPECT_EQ((*s)->Path(), "docs");
  EXPECT_TRUE(layer->Stat(base::Background(), "nope").error().Is(base::ErrNotExist()));
  for (const char* root : {"", ".", "/"}) {
    auto ops = NewIndexPathOps(*db);
    ASSERT_TRUE(ops);
    // Each spelling of the root is refused by IndexPath, while Delete reports success but removes
    // nothing: the two keys of docs are still there after the loop.
    EXPECT_FALSE(layer->IndexPath(base::Background(), ops->get(), *D(root).info())) << root;
    EXPECT_TRUE(layer->Delete(base::Background(), ops->get(), root)) << root;
    ASSERT_TRUE((*ops)->Close());
    EXPECT_FALSE(layer->Stat(base::Background(), root)) << root;
  }
  EXPECT_EQ(Dump().size(), 2u);
}

TEST_F(LevelLayer, ReadonlyAnswersButTakesNothing) {
  Index({F("a.jpg", 1000), D("d")});
  layer->SetReadonly(true);
  // A read-only layer reports 0 although its entries remain; the true count of 2 returns once it
  // is writable again.
  EXPECT_EQ(layer->WriteCount(), 0);
  auto ops = NewIndexPathOps(*db);
  ASSERT_TRUE(ops);
  EXPECT_TRUE(layer->IndexPath(base::Background(), ops->get(), *F("b").info()).error().Is(ErrNextIndex()));
  EXPECT_TRUE(layer->Delete(base::Background(), ops->get(), "a.jpg").error().Is(ErrNextIndex()));
  ASSERT_TRUE((*ops)->Close());
  EXPECT_TRUE(layer->Stat(base::Background(), "a.jpg"));
  EXPECT_EQ(Iterate(""), (std::vector<std::string>{"a.jpg", "d/"}));
  FsQueryInfo q;
  FsFrom from;
  FsQueryResult res;
  ASSERT_TRUE(layer->QueryByTime(base::Background(), q, from, res));
  EXPECT_EQ(res.Entries.size(), 2u);
  layer->SetReadonly(false);
  EXPECT_EQ(layer->WriteCount(), 2);
}

TEST_F(LevelLayer, IterationOrderAndDirectoryRange) {
  // A name that starts below a blank is visited too.
  std::vector<Ent> v = {D("a"), F("a/\x02odd"), F("a/z"), D("a/b"), F("a/b/c"), F("a b"), F("b"), D("ab"), F("ab/x")};
  // Indexed before the list is put into walk order, so the order that comes back is the work of
  // the keys and not of insertion.
  Index(v);
  testing::WalkOrder(v);
  std::vector<std::string> want;
  for (const auto& e : v) want.push_back(e.key());
  EXPECT_EQ(Iterate(""), want);
  // The directory itself is not part of its own range, and neither are its neighbours "a b" and
  // "ab/x". The trailing slash is optional.
  EXPECT_EQ(Iterate("a"), (std::vector<std::string>{"a/\x02odd", "a/z", "a/b/", "a/b/c"}));
  EXPECT_EQ(Iterate("a/b/"), (std::vector<std::string>{"a/b/c"}));
  EXPECT_TRUE(Iterate("zz/").empty());
}

TEST_F(LevelLayer, LiveCheckSkipsAndRemovesGoneEntries) {
  std::vector<Ent> v = {F("keep.txt", 1000), F("gone.txt", 2000), D("d", 3000), F("d/x.txt", 4000)};
  auto checker = std::make_shared<SetChecker>(v);
  LevelDBIndexer l(*db, "rn2", checker);
  Index(v, &l);
  checker->Remove("gone.txt");
  checker->Remove("d/x.txt");
  EXPECT_EQ(Iterate("", &l), (std::vector<std::string>{"keep.txt", "d/"}));
  // Queued, not yet removed: an iteration that runs to its end leaves them
  // to the next search or early release.
  EXPECT_EQ(Dump().size(), 8u);
  // The key of gone.txt sorts before that of keep.txt, so this one step meets the gone entry again
  // before it returns keep.txt. The count of 2 below shows that it is still taken off only once.
  auto early = l.Iterator(base::Background(), "", false);
  ASSERT_TRUE(early->Next());
  early->Release();
  // The checker is ignored this time, so a gone entry would show up if it were still stored.
  auto it = l.Iterator(base::Background(), "", true);
  std::vector<std::string> raw;
  while (it->Next()) raw.push_back(it->Path());
  EXPECT_EQ(raw, (std::vector<std::string>{"keep.txt", "d/"}));
  EXPECT_EQ(l.WriteCount(), 2);
  EXPECT_EQ(Dump().size(), 4u);
  // A search meets a gone entry, skips it and removes it when it returns.
  checker->Remove("keep.txt");
  FsQueryInfo q;
  q.AscText = "k";
  q.QueryType = 1;
  FsFrom from;
  FsQueryResult res;
  ASSERT_TRUE(l.QueryByName(base::Background(), q, from, res));
  EXPECT_TRUE(res.Entries.empty());
  // Only the two keys of d/ are left.
  EXPECT_EQ(Dump().size(), 2u);
}

TEST_F(LevelLayer, NamePagesHoldPageSizePlusOne) {
  std::vector<Ent> v;
  for (int i = 0; i < 7; ++i) v.push_back(F("sun" + std::to_string(i) + ".jpg", 1000 + i));
  v.push_back(F("moon.jpg"));
  v.push_back(D("sunny"));
  v.push_back(F("sunny/sun9.txt"));
  Index(v);
  FsQueryInfo q;
  q.AscText = "sun";
  q.QueryType = 1;
  FsFrom from;
  // The search moves this cursor forward, so the same object is passed for every page.
  from.PageSize = 3;
  std::vector<std::string> all;
  std::vector<std::vector<std::string>> pages;
  // The bound ends the test if the cursor ever stops moving.
  for (int i = 0; i < 10; ++i) {
    FsQueryResult res;
    ASSERT_TRUE(layer->QueryByName(base::Background(), q, from, res));
    pages.push_back(Paths(res.Entries));
    // A full page has one entry more than PageSize. The nine matches come as sun0 to sun3, sun3 to
    // sun6, then sun6, sunny and sunny/sun9.txt; that last page has three and ends the loop.
    if (static_cast<int64_t>(res.Entries.size()) <= from.PageSize) break;
  }
  ASSERT_GE(pages.size(), 3u);
  EXPECT_EQ(pages[0], (std::vector<std::string>{"sun0.jpg", "sun1.jpg", "sun2.jpg", "sun3.jpg"}));
  EXPECT_EQ(pages[1].front(), "sun3.jpg");  // the last of a page starts the next
  std::vector<std::string> joined = pages[0];
  for (size_t i = 1; i < pages.size(); ++i) joined.insert(joined.end(), pages[i].begin() + 1, pages[i].end());
  EXPECT_EQ(joined, (std::vector<std::string>{"sun0.jpg", "sun1.jpg", "sun2.jpg", "sun3.jpg", "sun4.jpg", "sun5.jpg",
                                              "sun6.jpg", "sunny", "sunny/sun9.txt"}));
  // Directories, extensions, the folder and a pattern.
  struct Case {
    // Text and patterns are held against the name without its extension: "9nus" is sun9 reversed,
    // and "n[0-2]$" matches sun0.jpg. Icon type 0 is a real filter for directories, not a wish for
    // all types. A pattern that does not compile gives an empty result, not an error.
    const char* name;
    FsQueryInfo q;
    std::vector<std::string> want;
  } cases[] = {
      {"dir ext", {.Ext = "dir", .AscText = "sun", .QueryType = 1}, {"sunny"}},
      {"jpg ext", {.Ext = "jpg", .AscText = "sun", .QueryType = 1}, {"sun0.jpg", "sun1.jpg", "sun2.jpg", "sun3.jpg",
                                                                     "sun4.jpg", "sun5.jpg", "sun6.jpg"}},
      {"folder", {.Dir = "sunny/", .AscText = "sun", .QueryType = 1}, {"sunny/sun9.txt"}},
      {"icon", {.IconType = 0, .AscText = "s", .QueryType = 1}, {"sunny"}},
      {"stem ends", {.DescText = "9nus", .QueryType = 1}, {"sunny/sun9.txt"}},
      {"regex", {.RegexStr = "n[0-2]$", .QueryType = 1}, {"sun0.jpg", "sun1.jpg", "sun2.jpg"}},
      {"bad regex", {.RegexStr = "(", .QueryType = 1}, {}},
  };
  for (auto& c : cases) {
    // A new cursor for each case, since a search changes the one it is given.
    FsFrom f;
    FsQueryResult res;
    ASSERT_TRUE(layer->QueryByName(base::Background(), c.q, f, res)) << c.name;
    EXPECT_EQ(Paths(res.Entries), c.want) << c.name;
  }
}

TEST_F(LevelLayer, TimePagesNewestFirstWithinOneIcon) {
  std::vector<Ent> v;
  for (int i = 0; i < 6; ++i) v.push_back(F("p" + std::to_string(i) + ".jpg", 1000 + i));
  for (int i = 0; i < 4; ++i) v.push_back(F("m" + std::to_string(i) + ".mp4", 5000 + i));
  v.push_back(D("album", 9999));
  Index(v);
  FsQueryInfo q;
  // The clips and the album are newer than all the pictures, so they would come first if time were
  // compared before type.
  q.IconType = 1;
  FsFrom from;
  from.PageSize = 2;
  std::vector<std::string> joined;
  for (int i = 0; i < 10; ++i) {
    FsQueryResult res;
    ASSERT_TRUE(layer->QueryByTime(base::Background(), q, from, res));
    auto p = Paths(res.Entries);
    if (i == 0) {
      EXPECT_EQ(p.size(), 3u);
    }
    for (size_t j = joined.empty() ? 0 : 1; j < p.size(); ++j) joined.push_back(p[j]);
    if (static_cast<int64_t>(res.Entries.size()) <= from.PageSize) break;
  }
  EXPECT_EQ(joined, (std::vector<std::string>{"p5.jpg", "p4.jpg", "p3.jpg", "p2.jpg", "p1.jpg", "p0.jpg"}));
  // A cursor that names another type stays inside the asked one.
  FsFrom other;
  // A cursor is the icon digit, the time text and the path, without the 01 byte that a time key
  // has before the path.
  other.SubFrom = "2" + modTimeToString(5003) + "m3.mp4";
  FsQueryResult res;
  ASSERT_TRUE(layer->QueryByTime(base::Background(), q, other, res));
  for (const auto& e : res.Entries) EXPECT_TRUE(e->Path().ends_with(".jpg")) << e->Path();
  // All types: by type number, each newest first.
  FsQueryInfo all;
  FsFrom f;
  f.PageSize = 100;
  FsQueryResult r2;
  ASSERT_TRUE(layer->QueryByTime(base::Background(), all, f, r2));
  auto p = Paths(r2.Entries);
  ASSERT_EQ(p.size(), 11u);
  EXPECT_EQ(p[0], "album");
  EXPECT_EQ(p[1], "p5.jpg");
  // The album is at 0 and the six pictures at 1 to 6, so m3.mp4 follows at 7 although it is newer
  // than all of them.
  EXPECT_EQ(p[7], "m3.mp4");
  FsFrom bad;
  // The type digit is valid, but what follows is too short for the 11-digit time text.
  bad.SubFrom = "1abc";
  FsQueryResult r3;
  auto st = layer->QueryByTime(base::Background(), q, bad, r3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "error from");
  EXPECT_TRUE(r3.Entries.empty());
}

TEST_F(LevelLayer, TimeSearchFilters) {
  Index({D("docs", 100), F("docs/report.pdf", 200), F("docs/sunny.pdf", 300), F("other.pdf", 400)});
  struct Case {
    // With query type 3, AscText works the other way round: docs/sunny.pdf, which begins with
    // "sun", is dropped and the rest stay. docs comes first there in spite of its oldest time,
    // because directories have the lowest icon digit.
    const char* name;
    FsQueryInfo q;
    std::vector<std::string> want;
  } cases[] = {
      {"folder", {.Dir = "docs/"}, {"docs/sunny.pdf", "docs/report.pdf"}},
      {"ext dir", {.Ext = "dir"}, {"docs"}},
      {"substring phase leaves name matches out", {.AscText = "sun", .QueryType = 3}, {"docs", "other.pdf",
                                                                                         "docs/report.pdf"}},
      {"regex", {.RegexStr = "port"}, {"docs/report.pdf"}},
      {"size", {.SizeFrom = 11}, {"docs"}},
  };
  for (auto& c : cases) {
    FsFrom f;
    FsQueryResult res;
    ASSERT_TRUE(layer->QueryByTime(base::Background(), c.q, f, res)) << c.name;
    EXPECT_EQ(Paths(res.Entries), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillora::fsindex
