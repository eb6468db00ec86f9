/*
 * Checks the merged index view first over in-memory layers and then over LevelDB layers and a
 * snapshot. The in-memory layer records the calls it gets and can be told to refuse or fail, so
 * the tests can see which layers were asked and in what order. Its iterator and its paged search
 * follow the same rules that MergeIndexer relies on: Next comes before the first entry, and a page
 * ends one entry past PageSize. The tests tell layers apart mostly by file size or by name.
 */
#include "fsindex/merge.h"

#include <gtest/gtest.h>

#include "auto_close_db/db.h"
#include "fsindex/leveldb.h"
#include "fsindex/pathops.h"
#include "fsindex/snaptest_test.h"
#include "fsindex/wrapper.h"

namespace quillora::fsindex {
namespace {

using testing::D;
using testing::Ent;
using testing::F;
using testing::Paths;
using testing::TempDir;

// A layer over a list of entries in walk order: searches page through the
// entries whose name starts with the asked text (SubFrom is a position).
class listLayer final : public FsIndexer {
 public:
  explicit listLayer(std::vector<Ent> v) : v_(std::move(v)) { testing::WalkOrder(v_); }
  base::Status Close() override {
    ++closed;
    return base::Ok();
  }
  base::Status Delete(const base::ContextPtr&, IndexPathOps*, const std::string& p) override {
    deleted.push_back(p);
    return deleteErr ? base::Fail(*deleteErr) : base::Ok();
  }
  base::Status IndexPath(const base::ContextPtr&, IndexPathOps*, const netfs::NetFileInfo& e) override {
    // Refusing with ErrNextIndex makes the merged view offer the entry to the layer before this
    // one.
    if (refuse) return base::Fail(ErrNextIndex());
    indexed.push_back(e.Path());
    return base::Ok();
  }
  FsIteratorPtr Iterator(const base::ContextPtr&, const std::string& dir, bool) override;
  base::Status QueryByName(const base::ContextPtr&, const FsQueryInfo& q, FsFrom& from,
                           FsQueryResult& res) override {
    ++queries;
    if (queryErr) return base::Fail(*queryErr);
    // An empty SubFrom, which the merged view leaves when it enters a layer, means position 0.
    size_t i = from.SubFrom.empty() ? 0 : std::stoul(from.SubFrom);
    // The count includes entries that earlier layers put into res, so a later layer only tops up
    // the page. With "<=" the loop stops at PageSize + 1 entries.
    for (; i < v_.size() && static_cast<int64_t>(res.Entries.size()) <= from.PageSize; ++i) {
      if (!fsPathName(v_[i].path).starts_with(q.AscText)) continue;
      res.Entries.push_back(v_[i].info());
      // Holds the position of the last entry returned, not the one after it, so the next page
      // begins with that entry again. With PageSize 2 the first page takes positions 0, 1 and 2
      // and leaves "2".
      from.SubFrom = std::to_string(i);
    }
    return base::Ok();
  }
  base::Status QueryByTime(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                           FsQueryResult& res) override {
    return QueryByName(ctx, q, from, res);
  }
  void SetReadonly(bool r) override { readonly = r; }
  base::Result<netfs::NetFileInfoPtr> Stat(const base::ContextPtr&, const std::string& p) override {
    for (const auto& e : v_) {
      if (e.path == p) return e.info();
    }
    // Tests set a separate text in one layer to see whose error the merged Stat returns.
    return base::Fail(statErr);
  }
  int32_t WriteCount() override { return static_cast<int32_t>(v_.size()); }

  std::vector<Ent> v_;
  std::vector<std::string> deleted, indexed;
  std::optional<base::Error> deleteErr, queryErr;
  base::Error statErr{"not here"};
  bool refuse = false, readonly = false;
  int queries = 0, closed = 0;
};

// Starts before its first entry: the first Next leaves i_ at 0 and only later calls raise it.
// Entry may be called only after Next has returned true, because it indexes v_ without a check.
class listIter final : public FsIterator {
 public:
  explicit listIter(std::vector<Ent> v) : v_(std::move(v)) {}
  netfs::NetFileInfoPtr Entry() override { return v_[i_].info(); }
  bool Eof() override { return eof_; }
  int Idx() override { return idx_; }
  bool Next() override {
    if (eof_) return false;
    if (started_) ++i_;
    started_ = true;
    if (i_ >= v_.size()) eof_ = true;
    // Path returns a reference to key_, so the text changes with each step; a caller that needs
    // the old path has to copy it.
    if (!eof_) key_ = v_[i_].key();
    return !eof_;
  }
  const std::string& Path() override { return key_; }
  void Release() override { eof_ = true; }
  void SetIdx(int i) override { idx_ = i; }

 private:
  std::vector<Ent> v_;
  std::string key_;
  size_t i_ = 0;
  bool started_ = false, eof_ = false;
  int idx_ = -1;
};

FsIteratorPtr listLayer::Iterator(const base::ContextPtr&, const std::string& dir, bool) {
  std::vector<Ent> sub;
  for (const auto& e : v_) {
    // The second test drops the asked directory itself: for "x/" the key "x/" has the prefix too,
    // but only "x/0" and its like belong to the result.
    if (e.key().starts_with(dir) && e.key() != dir) sub.push_back(e);
  }
  return std::make_unique<listIter>(sub);
}

std::vector<std::string> IterAll(FsIndexer& x, const std::string& dir, std::vector<int64_t>* sizes = nullptr) {
  auto it = x.Iterator(base::Background(), dir, true);
  std::vector<std::string> out;
  while (it->Next()) {
    out.push_back(it->Path());
    if (sizes) sizes->push_back(it->Entry()->Size());
  }
  // Next returning false has to go together with Eof, also for a walk that had no entries.
  EXPECT_TRUE(it->Eof());
  return out;
}

TEST(MergeView, IterationMergesInWalkOrderEachPathOnce) {
  // The third argument of F is the size, and here it equals the layer's number counted from 1, so
  // the sizes read back show which layer supplied each path.
  auto a = std::make_shared<listLayer>(std::vector<Ent>{F("b.txt", 1, 1), D("x"), F("x/1", 1, 1), F("z", 1, 1)});
  auto b = std::make_shared<listLayer>(
      std::vector<Ent>{F("a.txt", 1, 2), F("b.txt", 1, 2), D("x"), F("x/0", 1, 2), F("x/1", 1, 2), D("y")});
  auto c = std::make_shared<listLayer>(std::vector<Ent>{F("b.txt", 1, 3), F("x/1", 1, 3), F("x/2", 1, 3)});
  MergeIndexer m({a, b, c});
  std::vector<int64_t> sizes;
  EXPECT_EQ(IterAll(m, "", &sizes),
            (std::vector<std::string>{"a.txt", "b.txt", "z", "x/", "y/", "x/0", "x/1", "x/2"}));
  // A path held by several layers comes from the first of them.
  EXPECT_EQ(sizes, (std::vector<int64_t>{2, 1, 1, 0, 0, 2, 1, 3}));
  // The merged view adds the "/" to "x", and the directory's own entry is not part of the walk.
  EXPECT_EQ(IterAll(m, "x"), (std::vector<std::string>{"x/0", "x/1", "x/2"}));
  // The only iterator has no entry and is released before the merge, so the first Next works on an
  // empty queue.
  MergeIndexer empty({std::make_shared<listLayer>(std::vector<Ent>{})});
  EXPECT_TRUE(IterAll(empty, "").empty());
}

TEST(MergeView, PagesRunThroughTheLayersInTurn) {
  std::vector<Ent> va, vb;
  for (int i = 0; i < 5; ++i) va.push_back(F("a" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) vb.push_back(F("b" + std::to_string(i)));
  auto a = std::make_shared<listLayer>(va);
  auto b = std::make_shared<listLayer>(vb);
  MergeIndexer m({a, b});
  // The empty AscText is a prefix of each name, so the search covers all ten entries.
  FsQueryInfo q;
  FsFrom from;
  from.PageSize = 2;
  FsQueryResult res;
  ASSERT_TRUE(m.QueryByName(base::Background(), q, from, res));
  // The first layer fills the page: the second is never asked.
  EXPECT_EQ(Paths(res.Entries), (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(from.MergeIndex, 0);
  EXPECT_EQ(b->queries, 0);
  // The cursor stands at "a2", the extra entry of the last page, which therefore opens this one.
  // Layer a now gives three entries, one short of the four that fill the page, so b is asked from
  // its start and adds "b0".
  from.PageSize = 3;
  ASSERT_TRUE(m.QueryByName(base::Background(), q, from, res));
  // The first layer runs out: the page goes on from the next layer's start.
  EXPECT_EQ(Paths(res.Entries), (std::vector<std::string>{"a2", "a3", "a4", "b0"}));
  EXPECT_EQ(from.MergeIndex, 1);
  ASSERT_TRUE(m.QueryByName(base::Background(), q, from, res));
  EXPECT_EQ(Paths(res.Entries), (std::vector<std::string>{"b0", "b1", "b2", "b3"}));
  // Only "b3" and "b4" are left, too few for this page, so the cursor moves past the last layer to
  // 2.
  from.PageSize = 10;
  ASSERT_TRUE(m.QueryByName(base::Background(), q, from, res));
  EXPECT_EQ(Paths(res.Entries), (std::vector<std::string>{"b3", "b4"}));
  EXPECT_EQ(from.MergeIndex, 2);
  // Past the last layer: nothing, without error, the result untouched.
  ASSERT_TRUE(m.QueryByTime(base::Background(), q, from, res));
  EXPECT_EQ(res.Entries.size(), 2u);
  // A negative layer number starts at the first layer.
  FsFrom neg;
  neg.MergeIndex = -3;
  // Would start at "a4" if it were kept; the result below shows that it is cleared together with
  // the negative layer number.
  neg.SubFrom = "4";
  neg.PageSize = 1;
  ASSERT_TRUE(m.QueryByName(base::Background(), q, neg, res));
  EXPECT_EQ(Paths(res.Entries), (std::vector<std::string>{"a0", "a1"}));
  // A layer's error ends the page with the cursor at that layer.
  b->queryErr = base::Error("disk gone");
  FsFrom f2;
  f2.PageSize = 20;
  FsQueryResult r2;
  auto st = m.QueryByName(base::Background(), q, f2, r2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk gone");
  EXPECT_EQ(f2.MergeIndex, 1);
  // The five entries of layer a were collected before b failed and stay in the result.
  EXPECT_EQ(r2.Entries.size(), 5u);
}

TEST(MergeView, WritesDeletesStatAndClose) {
  auto a = std::make_shared<listLayer>(std::vector<Ent>{F("only-a", 1, 7)});
  auto b = std::make_shared<listLayer>(std::vector<Ent>{F("only-b", 1, 8)});
  a->refuse = b->refuse = true;
  b->statErr = base::Error("last layer says no");
  MergeIndexer m({a, b});
  // Both layers refuse, so the hand-over error itself reaches the caller.
  EXPECT_TRUE(m.IndexPath(base::Background(), nullptr, *F("n").info()).error().Is(ErrNextIndex()));
  a->refuse = false;
  // Layer b is asked first and still refuses, so the entry falls through to a.
  ASSERT_TRUE(m.IndexPath(base::Background(), nullptr, *F("n").info()));
  EXPECT_EQ(a->indexed, (std::vector<std::string>{"n"}));
  b->refuse = false;
  ASSERT_TRUE(m.IndexPath(base::Background(), nullptr, *F("n2").info()));
  EXPECT_EQ(b->indexed, (std::vector<std::string>{"n2"}));  // the last layer sees a write first
  a->deleteErr = base::Error("first fails");
  auto st = m.Delete(base::Background(), nullptr, "x");
  EXPECT_EQ(st.error().Text(), "first fails");
  EXPECT_EQ(b->deleted, (std::vector<std::string>{"x"}));  // every layer is tried
  // Layer a does not know the path, and its error is dropped once b answers.
  EXPECT_EQ((*m.Stat(base::Background(), "only-b"))->Size(), 8);
  // Neither layer knows the path; a's "not here" is replaced by the text of b, the last one asked.
  EXPECT_EQ(m.Stat(base::Background(), "none").error().Text(), "last layer says no");
  m.SetReadonly(true);
  EXPECT_TRUE(a->readonly && b->readonly);
  EXPECT_EQ(m.WriteCount(), 1);
  EXPECT_TRUE(m.Close());
  EXPECT_EQ(a->closed + b->closed, 2);
}

TEST(MergeView, ListIterator) {
  auto a = std::make_shared<listLayer>(
      std::vector<Ent>{D("d"), F("d/f1"), D("d/sub"), F("d/sub/deep"), F("d/\x01odd"), D("d/\x01x"), F("d/\x01x/in"),
                       F("top")});
  MergeIndexer m({a});
  // Runs the walk and returns the paths handed out. With stopAfter at -1 the size never matches,
  // so the walk is not cut short.
  auto collect = [&](const std::string& dir, bool rec, int stopAfter = -1) {
    std::vector<std::string> out;
    auto st = listIterator(base::Background(), m, dir, rec, [&](const base::ContextPtr&, const netfs::NetFileInfoPtr& e) {
      out.push_back(e->Path());
      // The lambda names no return type, so its returns must agree on one; the failure is wrapped
      // in base::Status for that.
      if (static_cast<int>(out.size()) == stopAfter) return base::Status(base::Fail(ErrBreak()));
      return base::Ok();
    });
    // Also holds when the callback stopped with ErrBreak, which must not come back as an error.
    EXPECT_TRUE(st);
    return out;
  };
  // In walk order the files of a directory come before its subdirectories, even though "\x01x"
  // sorts before "f1" as text. The entries inside the subdirectories follow later, which lets the
  // walk stop at the first of them.
  EXPECT_EQ(collect("d", false), (std::vector<std::string>{"d/\x01odd", "d/f1", "d/\x01x", "d/sub"}));
  // Two files, two subdirectories and one file in each of those make six; "d" itself is not
  // counted.
  EXPECT_EQ(collect("d/", true).size(), 6u);
  EXPECT_EQ(collect("", false), (std::vector<std::string>{"top", "d"}));
  EXPECT_EQ(collect("d", false, 1).size(), 1u);
  auto st = listIterator(base::Background(), m, "d", false,
                         [](const base::ContextPtr&, const netfs::NetFileInfoPtr&) { return base::Fail("stop here"); });
  EXPECT_EQ(st.error().Text(), "stop here");
}

// The real layers: a new LevelDB layer, the read-only one it supersedes and
// a snapshot.
TEST(MergeView, WriteRoutingOverRealLayers) {
  // Declared first and so destroyed last, after the database and the layers that use its
  // directory.
  TempDir t;
  auto db = auto_close_db::OpenDb(t.Join("db"));
  ASSERT_TRUE(db);
  std::vector<Ent> tree = {D("d", 1000), F("d/same", 1000), F("d/old", 1000), F("gone", 1000)};
  testing::WalkOrder(tree);
  ASSERT_TRUE(testing::MakeSnapshot(testing::SubDir(t, "1_1"), tree));
  auto snap = NewDiskWrapper(t.Join("1_1"), nullptr);
  ASSERT_TRUE(snap) << snap.error().Text();
  auto oldL = std::make_shared<LevelDBIndexer>(**db, "rn1", nullptr);
  auto newL = std::make_shared<LevelDBIndexer>(**db, "rn2", nullptr);
  {
    auto ops = NewIndexPathOps(**db);
    // The old layer has to get its entry before SetReadonly below, since it is expected to pass
    // writes on afterwards.
    ASSERT_TRUE(oldL->IndexPath(base::Background(), ops->get(), *F("d/fresh", 500).info()));
    ASSERT_TRUE((*ops)->Close());
  }
  oldL->SetReadonly(true);
  // The order matters both ways: writes are offered to the snapshot first and to newL last, while
  // reads prefer newL.
  MergeIndexer m({newL, oldL, *snap});
  auto ops = NewIndexPathOps(**db);
  ASSERT_TRUE(ops);
  ASSERT_TRUE(m.IndexPath(base::Background(), ops->get(), *F("d/same", 1000).info()));  // kept by the snapshot
  ASSERT_TRUE(m.IndexPath(base::Background(), ops->get(), *F("d/old", 2000, 55).info()));  // newer: the new layer
  ASSERT_TRUE(m.IndexPath(base::Background(), ops->get(), *F("d/fresh", 3000, 66).info()));
  ASSERT_TRUE(m.Delete(base::Background(), ops->get(), "gone"));
  ASSERT_TRUE((*ops)->Close());
  // Counts "d/old" and "d/fresh"; "d/same" was taken by the snapshot and did not get this far.
  EXPECT_EQ(newL->WriteCount(), 2);
  EXPECT_EQ(IterAll(*newL, ""), (std::vector<std::string>{"d/fresh", "d/old"}));
  std::vector<int64_t> sizes;
  // "gone" was in the snapshot's tree, so its absence shows that the delete took effect there too.
  EXPECT_EQ(IterAll(m, "", &sizes), (std::vector<std::string>{"d/", "d/fresh", "d/old", "d/same"}));
  // The 66 for "d/fresh" and the 55 for "d/old" come from the new layer, although older entries
  // exist in the layers behind it.
  EXPECT_EQ(sizes, (std::vector<int64_t>{0, 66, 55, 10}));
  EXPECT_EQ((*m.Stat(base::Background(), "d/old"))->Size(), 55);
  EXPECT_FALSE(m.Stat(base::Background(), "gone"));
  (void)m.Close();
}

}  // namespace
}  // namespace quillora::fsindex
