/*
 * Checks the snapshot reader from outside: a test writes a small snapshot into a temporary
 * directory, may spoil some bytes, opens it with NewDiskIndexer and compares the answers with what
 * went in. Snapshots come from MakeSnapshot or, for shapes it would not make, from headers and
 * records packed by hand. Where a write is expected, RawItem reads the item file itself. The order
 * of the entry list is the item order, so a position in the list serves as an item index.
 */
#include "fsindex/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "fsindex/snaptest_test.h"

namespace quillora::fsindex {
namespace {

using testing::D;
using testing::Ent;
using testing::F;
using testing::le64;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Made at the first call and shared by the tests; the static keeps the context alive behind the
// returned reference.
const base::ContextPtr& bg() {
  static const base::ContextPtr c = base::Background();
  return c;
}

// Bytes [off, off+len) of a file replaced.
void Patch(const std::string& path, int64_t off, const std::string& bytes) {
  // The bytes are replaced one for one, so the file keeps its length and a size check at open does
  // not hide the spoiled field. The offset counts from the start of the file, header included.
  std::string s = ReadAll(path);
  s.replace(static_cast<size_t>(off), bytes.size(), bytes);
  WriteAll(path, s);
}

// Reads item i straight from item.bin: 40 bytes each after a 24-byte header, so item 2 starts at
// byte 104. It bypasses the indexer and shows what has reached the file, not what still waits in
// memory.
DiskSnapshotItem RawItem(const std::string& dir, int64_t i) {
  return *DiskSnapshotItem::Unpack(ReadAll(dir + "/item.bin").substr(24 + 40 * i, 40));
}

// Collects key paths, in which a directory ends with "/". Release comes last because it is the
// step that writes the marks of an iteration stopped early.
std::vector<std::string> Iterate(FsIndexer& d, const std::string& prefix, bool ignoreChecker = false) {
  std::vector<std::string> out;
  auto it = d.Iterator(bg(), prefix, ignoreChecker);
  while (it->Next()) out.push_back(it->Path());
  it->Release();
  return out;
}

// docs/, docs/a.txt, docs/sub/, docs/sub/b.txt, photos/, photos/p.jpg,
// photos2/, photos2/q.jpg, z.txt in walk order.
std::vector<Ent> Tree() {
  std::vector<Ent> v = {D("docs"),   F("docs/a.txt"), D("docs/sub"), F("docs/sub/b.txt"), D("photos"),
                        F("photos/p.jpg"), D("photos2"), F("photos2/q.jpg"), F("z.txt")};
  // Moves z.txt ahead of the folders, so it becomes item 0 and docs item 1. Tests that take an
  // index into this list as an item index depend on the snapshot being written in the same order.
  testing::WalkOrder(v);
  return v;
}

TEST(ReaderOpen, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    const char* want;  // error text
  } cases[] = {
      {"no name file", [](auto& d) { unlink((d + "/name.bin").c_str()); }, "No such file"},
      {"no item file", [](auto& d) { unlink((d + "/item.bin").c_str()); }, "No such file"},
      // Checked before any header is read: the name magic is wrong as well.
      {"item size", [](auto& d) { WriteAll(d + "/item.bin", ReadAll(d + "/item.bin").substr(0, 24) + std::string(41, 'x'));
                                  // The 41 bytes after the item header are not a whole number of
                                  // 40-byte items.
                                  Patch(d + "/name.bin", 0, "fsname21"); }, "total item error"},
      {"item shorter than a header", [](auto& d) { WriteAll(d + "/item.bin", "fsname21"); }, "total item error"},
      {"name header cut", [](auto& d) { WriteAll(d + "/name.bin", "fsitem21"); }, "unexpected EOF"},
      {"name magic", [](auto& d) { Patch(d + "/name.bin", 0, "fsname21"); }, "name magic error"},
      {"name not ready", [](auto& d) { Patch(d + "/name.bin", 20, std::string("\1\0\0\0", 4)); }, "file not ready"},
      {"item magic", [](auto& d) { Patch(d + "/item.bin", 0, "fsitem21"); }, "item magic error"},
      {"item count", [](auto& d) { Patch(d + "/item.bin", 8, le64(3)); }, "total item not match"},
      {"item not ready", [](auto& d) { Patch(d + "/item.bin", 20, std::string("\1\0\0\0", 4)); }, "file not ready"},
      {"no time index", [](auto& d) { unlink((d + "/idx.ts").c_str()); }, "No such file"},
      {"time index size", [](auto& d) { WriteAll(d + "/idx.ts", ReadAll(d + "/idx.ts") + "x"); }, "ts total error"},
      {"time magic", [](auto& d) { Patch(d + "/idx.ts", 0, "fsasc321"); }, "time magic error"},
      {"no asc index", [](auto& d) { unlink((d + "/idx.asc").c_str()); }, "No such file"},
      {"asc size", [](auto& d) { WriteAll(d + "/idx.asc", ReadAll(d + "/idx.asc").substr(0, 30)); }, "name total error"},
      {"asc magic", [](auto& d) { Patch(d + "/idx.asc", 0, "fsdesc21"); }, "name magic error"},
      {"no desc index", [](auto& d) { unlink((d + "/idx.desc").c_str()); }, "No such file"},
      {"desc size", [](auto& d) { WriteAll(d + "/idx.desc", ReadAll(d + "/idx.desc") + "12345678"); }, "name total error"},
      {"desc magic", [](auto& d) { Patch(d + "/idx.desc", 0, "fsasc321"); }, "name magic error"},
  };
  for (const auto& c : cases) {
    TempDir t;
    ASSERT_TRUE(testing::MakeSnapshot(t.path(), {D("docs"), F("docs/a.txt")}));
    c.spoil(t.path());
    auto d = NewDiskIndexer(t.path(), nullptr);
    ASSERT_FALSE(d) << c.name;
    EXPECT_NE(d.error().Text().find(c.want), std::string::npos) << c.name << ": " << d.error().Text();
    // Compared by value as well, because a caller tells an unfinished snapshot from a damaged one
    // by this error and not by its text.
    if (std::string_view(c.want) == "file not ready") {
      EXPECT_TRUE(d.error() == ErrFileNotReady()) << c.name;
    }
  }
}

// Two headers with a count of 0 and nothing after them make a complete snapshot. No idx file is
// written here, so open must not ask for one, and the searches must succeed with no entries
// instead of failing.
TEST(ReaderOpen, CompleteSnapshotWithoutItemsNeedsNoIndexFiles) {
  TempDir t;
  WriteAll(t.Join("item.bin"), FileHeader{"fsname21", 0, 1, 0}.Pack());
  WriteAll(t.Join("name.bin"), FileHeader{"fsitem21", 0, 1, 0}.Pack());
  auto d = NewDiskIndexer(t.path(), nullptr);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE((*d)->Stat(bg(), "x").error().Is(base::ErrNotExist()));
  FsQueryInfo q;
  q.AscText = "x";
  FsFrom from;
  FsQueryResult res;
  EXPECT_TRUE((*d)->QueryByName(bg(), q, from, res));
  EXPECT_TRUE((*d)->QueryByTime(bg(), q, from, res));
  EXPECT_TRUE(res.Entries.empty());
  EXPECT_TRUE(Iterate(**d, "").empty());
}

// The step is the item count divided by kMaxSamples, rounded up, and the sample count is the items
// divided by the step, rounded up again. 16384 items still fit with step 1; one more gives step 2
// and 8193 samples; 40000 give step 3 and 13334 samples.
TEST(ReaderOpen, Sampling) {
  struct Case {
    int items;
    int64_t step;
    size_t samples;
  } cases[] = {{16384, 1, 16384}, {16385, 2, 8193}, {40000, 3, 13334}};
  for (const auto& c : cases) {
    TempDir t;
    std::vector<Ent> v;
    for (int i = 0; i < c.items; ++i) v.push_back(F("f" + std::to_string(i)));
    testing::WalkOrder(v);
    ASSERT_TRUE(testing::MakeSnapshot(t.path(), v));
    auto d = NewDiskIndexer(t.path(), nullptr);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->TotalItem(), c.items);
    EXPECT_EQ((*d)->IterCount(), c.step);
    EXPECT_EQ((*d)->Samples(), c.samples);
    // Every item is still found through the samples.
    for (int i : {0, 1, c.items / 2, c.items - 2, c.items - 1}) {
      // With 40000 items, item 39999 is itself a sample (13333 * 3) and item 39998 is not, so the
      // end of the range is tried both on a sample and between samples.
      EXPECT_TRUE((*d)->Stat(bg(), v[static_cast<size_t>(i)].path)) << i;
    }
  }
}

TEST(Reader, Stat) {
  TempDir t;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), {D("docs"), F("docs/a.txt", 1600000000000, 77), F("file")}));
  auto d = NewDiskIndexer(t.path(), nullptr);
  ASSERT_TRUE(d);
  // Both spellings find the directory, and the path handed back has no "/" at its end, unlike the
  // key paths of an iteration.
  for (const char* p : {"docs", "docs/"}) {
    auto s = (*d)->Stat(bg(), p);
    ASSERT_TRUE(s) << p;
    EXPECT_EQ((*s)->Path(), "docs");
    EXPECT_TRUE((*s)->IsDir());
  }
  auto f = (*d)->Stat(bg(), "docs/a.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Size(), 77);
  EXPECT_EQ((*f)->ModTime(), base::TimePoint(std::chrono::milliseconds(1600000000000)));
  EXPECT_TRUE((*d)->Stat(bg(), "file/").error().Is(base::ErrNotExist()));  // a file asked as a directory
  EXPECT_TRUE((*d)->Stat(bg(), "nothing").error().Is(base::ErrNotExist()));
  // A deleted entry is the not-exist error.
  ASSERT_TRUE((*d)->Delete(bg(), nullptr, "docs/a.txt"));
  EXPECT_TRUE((*d)->Stat(bg(), "docs/a.txt").error().Is(base::ErrNotExist()));
}

TEST(Reader, IterationUnderPrefix) {
  TempDir t;
  auto v = Tree();
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), v));
  auto d = NewDiskIndexer(t.path(), nullptr);
  ASSERT_TRUE(d);
  // The folder named by the prefix is not part of the result, only what lies under it.
  EXPECT_EQ(Iterate(**d, "docs/"), (std::vector<std::string>{"docs/a.txt", "docs/sub/", "docs/sub/b.txt"}));
  EXPECT_EQ(Iterate(**d, "photos/"), std::vector<std::string>{"photos/p.jpg"});
  EXPECT_TRUE(Iterate(**d, "nothing/").empty());
  std::vector<std::string> all;
  for (const auto& e : v) all.push_back(e.key());
  EXPECT_EQ(Iterate(**d, ""), all);
  // With nothing under the prefix, Eof holds before the first Next.
  auto it = (*d)->Iterator(bg(), "nothing/", false);
  EXPECT_TRUE(it->Eof());
}

// In a writable snapshot, IndexPath accepts an entry only when its time equals the stored one;
// otherwise it answers ErrNextIndex and the write belongs to another layer. The steps build on
// each other: a.txt is marked deleted by one and restored by a later one, so their order matters.
TEST(Reader, IndexPathRules) {
  TempDir t;
  const int64_t ms = 1600000000000;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), {F("a.txt", ms), F("b.txt", ms)}));
  auto d = NewDiskIndexer(t.path(), nullptr);
  ASSERT_TRUE(d);
  const std::string before = ReadAll(t.Join("item.bin"));
  // Unchanged: nothing written.
  EXPECT_TRUE((*d)->IndexPath(bg(), nullptr, *F("a.txt", ms).info()));
  // Comparing the whole file also shows that no other item was touched.
  EXPECT_EQ(ReadAll(t.Join("item.bin")), before);
  // Newer: the stale entry is marked and the write goes on.
  auto st = (*d)->IndexPath(bg(), nullptr, *F("a.txt", ms + 5).info());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == ErrNextIndex());
  EXPECT_TRUE(RawItem(t.path(), 0).GetDeleteFlag());
  EXPECT_TRUE((*d)->Stat(bg(), "a.txt").error().Is(base::ErrNotExist()));
  // Deleted with an older time: refused, nothing changes.
  EXPECT_TRUE((*d)->IndexPath(bg(), nullptr, *F("a.txt", ms + 5).info()).error() == ErrNextIndex());
  EXPECT_TRUE(RawItem(t.path(), 0).GetDeleteFlag());
  // Deleted with the same time: restored, with the new mode.
  Ent again = F("a.txt", ms);
  again.mode = 0600;
  EXPECT_TRUE((*d)->IndexPath(bg(), nullptr, *again.info()));
  EXPECT_FALSE(RawItem(t.path(), 0).GetDeleteFlag());
  EXPECT_EQ(RawItem(t.path(), 0).Mode, 0600u);
  EXPECT_TRUE((*d)->Stat(bg(), "a.txt"));
  // Not in the snapshot.
  EXPECT_TRUE((*d)->IndexPath(bg(), nullptr, *F("new.txt", ms).info()).error() == ErrNextIndex());
  // Read-only: refused.
  (*d)->SetReadonly(true);
  // b.txt has its stored time here, so without the read-only flag this call would succeed.
  EXPECT_TRUE((*d)->IndexPath(bg(), nullptr, *F("b.txt", ms).info()).error() == ErrNextIndex());
  EXPECT_TRUE((*d)->Delete(bg(), nullptr, "b.txt").error() == ErrNextIndex());
}

TEST(Reader, DeleteMarksTheWholeSubtree) {
  TempDir t;
  auto v = Tree();
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), v));
  auto d = NewDiskIndexer(t.path(), nullptr);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Delete(bg(), nullptr, "photos"));  // a directory given without "/"
  for (size_t i = 0; i < v.size(); ++i) {
    // photos2 also starts with "photos", so the expected set needs the "/" in its prefix. A delete
    // that took its range from the bare name would mark photos2 too.
    bool want = v[i].path == "photos" || v[i].path.starts_with("photos/");
    EXPECT_EQ(RawItem(t.path(), static_cast<int64_t>(i)).GetDeleteFlag(), want) << v[i].path;
  }
  EXPECT_EQ(Iterate(**d, "photos2/"), std::vector<std::string>{"photos2/q.jpg"});
  ASSERT_TRUE((*d)->Delete(bg(), nullptr, "docs/"));
  EXPECT_TRUE(Iterate(**d, "docs/").empty());
  EXPECT_TRUE((*d)->Delete(bg(), nullptr, "nothing").error().Is(base::ErrNotExist()));
}

TEST(Reader, VanishedEntriesAreNeverYieldedAndGetMarked) {
  TempDir t;
  auto v = Tree();
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), v));
  auto checker = std::make_shared<testing::SetChecker>(v);
  for (const char* gone : {"docs/a.txt", "docs/sub", "docs/sub/b.txt"}) checker->Remove(gone);
  auto d = NewDiskIndexer(t.path(), checker);
  ASSERT_TRUE(d);
  // The entry an iteration starts on is checked as well.
  EXPECT_TRUE(Iterate(**d, "docs/").empty());
  for (const char* gone : {"docs/a.txt", "docs/sub/", "docs/sub/b.txt"}) {
    EXPECT_TRUE((*d)->Stat(bg(), gone).error().Is(base::ErrNotExist())) << gone;
  }
  // An early release marks what was found gone so far.
  checker->Remove("photos/p.jpg");
  checker->Remove("photos2");
  // Gives the item index of a path. Paths in v have no "/" at the end, even for directories.
  auto at = [&](const std::string& path) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i].path == path) return static_cast<int64_t>(i);
    }
    return int64_t{-1};
  };
  auto it = (*d)->Iterator(bg(), "", false);
  std::vector<std::string> got;
  // The four calls pass over the docs entries marked before, and the checker turns down
  // photos/p.jpg and photos2 on the way, so those two are waiting to be marked.
  for (int i = 0; i < 4 && it->Next(); ++i) got.push_back(it->Path());
  EXPECT_EQ(got, (std::vector<std::string>{"z.txt", "docs/", "photos/", "photos2/q.jpg"}));
  // Two waiting entries are far below kDeletingFlush, so nothing is on disk until Release.
  EXPECT_FALSE(RawItem(t.path(), at("photos2")).GetDeleteFlag());
  it->Release();
  EXPECT_TRUE(RawItem(t.path(), at("photos2")).GetDeleteFlag());
  EXPECT_TRUE(RawItem(t.path(), at("photos/p.jpg")).GetDeleteFlag());
  // A folder found gone does not take its children along: the checker still knows q.jpg, so its
  // entry stays.
  EXPECT_FALSE(RawItem(t.path(), at("photos2/q.jpg")).GetDeleteFlag());
  // Skipping the check yields what is stored and not marked.
  EXPECT_EQ(Iterate(**d, "photos2/", true), std::vector<std::string>{"photos2/q.jpg"});
}

// 17000 vanished entries exceed kDeletingFlush (16384) by 616. Item 16383 is the last of the first
// batch. Release is not called before the bits are read, so item 16999 shows that reaching the end
// writes the remainder too.
TEST(Reader, ManyVanishedEntriesAreFlushedAtOnce) {
  TempDir t;
  std::vector<Ent> v;
  for (int i = 0; i < 17000; ++i) v.push_back(F("f" + std::to_string(i)));
  testing::WalkOrder(v);
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), v));
  // A checker that knows no path makes every entry count as vanished, so a single Next walks the
  // whole snapshot.
  auto checker = std::make_shared<testing::SetChecker>(std::vector<Ent>{});
  auto d = NewDiskIndexer(t.path(), checker);
  ASSERT_TRUE(d);
  auto it = (*d)->Iterator(bg(), "", false);
  EXPECT_FALSE(it->Next());
  // Every entry was found gone; the bits are on disk.
  for (int64_t i : {int64_t{0}, int64_t{16383}, int64_t{16999}}) EXPECT_TRUE(RawItem(t.path(), i).GetDeleteFlag()) << i;
}

// Damaged snapshots: every way a record can point wrong gives "snapshot
// damaged" at open or in the operation, never a crash or a hang.
TEST(ReaderDamage, RecordsPointingWrong) {
  // The patch positions follow from the layout. An item holds its name offset at byte 8; a name
  // record is parent offset, item index, name and zero byte. "docs/" takes 8 + 8 + 5 + 1 = 22
  // bytes, so the record of docs/a.txt starts at name offset 22. Writing 22 there makes it its own
  // parent, and 40 points it forward.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
  } cases[] = {
      {"item's name offset past the name file", [](auto& d) { Patch(d + "/item.bin", 24 + 40 * 1 + 8, le64(1 << 20)); }},
      {"item's name offset negative", [](auto& d) { Patch(d + "/item.bin", 24 + 40 * 2 + 8, le64(-5)); }},
      {"parent offset pointing at itself", [](auto& d) { Patch(d + "/name.bin", 24 + 22, le64(22)); }},
      {"parent offset pointing forward", [](auto& d) { Patch(d + "/name.bin", 24 + 22, le64(40)); }},
      {"parent offset past the file", [](auto& d) { Patch(d + "/name.bin", 24 + 22, le64(1 << 30)); }},
      {"time index past the items", [](auto& d) { Patch(d + "/idx.ts", 24 + 8, le64(99)); }},
      {"name index past the names", [](auto& d) { Patch(d + "/idx.asc", 24 + 8, le64(1 << 20)); }},
      {"name without its zero byte",
       [](auto& d) { WriteAll(d + "/name.bin", ReadAll(d + "/name.bin").substr(0, ReadAll(d + "/name.bin").size() - 1)); }},
  };
  for (const auto& c : cases) {
    TempDir t;
    ASSERT_TRUE(testing::MakeSnapshot(t.path(), {D("docs"), F("docs/a.txt"), F("docs/b.txt")}));
    c.spoil(t.path());
    bool sawDamage = false;
    // The damage may show at open or in a later call, so one sighting is enough. Other errors,
    // such as not-exist for "x", do not count.
    auto note = [&](const base::Error& e) { sawDamage = sawDamage || e.Is(ErrSnapshotDamaged()); };
    auto d = NewDiskIndexer(t.path(), nullptr);
    if (!d) {
      note(d.error());
    } else {
      for (const char* p : {"docs/a.txt", "docs/b.txt", "docs", "x"}) {
        if (auto s = (*d)->Stat(bg(), p); !s) note(s.error());
      }
      (void)Iterate(**d, "");
      // Stat and iteration go by the name and item files, so a wrong entry in idx.ts or idx.asc
      // may show only in these two searches.
      for (int qt : {0, 1}) {
        FsQueryInfo q;
        q.AscText = "a";
        q.DescText = "b";
        FsFrom from;
        FsQueryResult res;
        auto st = qt == 0 ? (*d)->QueryByTime(bg(), q, from, res) : (*d)->QueryByName(bg(), q, from, res);
        if (!st) note(st.error());
      }
    }
    EXPECT_TRUE(sawDamage) << c.name;
  }
}

// Both snapshots must fail at open already: it resolves the paths of the sampled items, and with
// so few items the step is 1 and each item is a sample.
TEST(ReaderDamage, ChainsTooLongOrNamesTooLong) {
  {
    // A path 4,100 folders deep has a parent chain past the limit.
    TempDir t;
    std::string names;
    int64_t parent = -1;
    for (int i = 0; i < 4100; ++i) {
      int64_t off = static_cast<int64_t>(names.size());
      // Each record takes 8 + 8 + 2 + 1 = 19 bytes and names the one before it as parent, so the
      // last folder starts at 4099 * 19 = 77881. The links all point backwards, which leaves the
      // length of the chain, over kMaxChain (4096), as the one thing wrong.
      names += le64(parent) + le64(0) + "d/" + std::string(1, '\0');
      parent = off;
    }
    DiskSnapshotItem item{0, static_cast<int64_t>(names.size()), 1, 1600000000000, 0644, 0};
    names += le64(parent) + le64(0) + "f.txt" + std::string(1, '\0');
    // The folders exist as name records only; the single item, f.txt, is enough to make the reader
    // climb the whole chain.
    WriteAll(t.Join("name.bin"), FileHeader{"fsitem21", 1, 1, 0}.Pack() + names);
    WriteAll(t.Join("item.bin"), FileHeader{"fsname21", 1, 1, 0}.Pack() + item.Pack());
    WriteAll(t.Join("idx.ts"), FileHeader{"fstime21", 0, 1, 1}.Pack() + le64(0));
    WriteAll(t.Join("idx.asc"), FileHeader{"fsasc321", 0, 1, 1}.Pack() + le64(item.NamePos));
    WriteAll(t.Join("idx.desc"), FileHeader{"fsdesc21", 0, 1, 1}.Pack() + le64(item.NamePos));
    auto d = NewDiskIndexer(t.path(), nullptr);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(ErrSnapshotDamaged())) << d.error().Text();
  }
  {
    // A name record longer than the read buffer.
    TempDir t;
    ASSERT_TRUE(testing::MakeSnapshot(t.path(), {F("a.txt"), F("b.txt")}));
    std::string names = ReadAll(t.Join("name.bin"));
    // 5000 characters do not fit into kNameBuffer (4096). The record has its zero byte and a valid
    // parent, so only its length can be refused.
    std::string longRec = le64(-1) + le64(1) + std::string(5000, 'x') + std::string(1, '\0');
    // b.txt's record (after a.txt's 22 bytes) becomes the long one.
    WriteAll(t.Join("name.bin"), names.substr(0, 24 + 22) + longRec);
    auto d = NewDiskIndexer(t.path(), nullptr);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(ErrSnapshotDamaged())) << d.error().Text();
  }
}

}  // namespace
}  // namespace quillora::fsindex
