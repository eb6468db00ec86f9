/*
 * Exercises the cursor and query records, the write batch of an index run, and the snapshot file
 * formats with their clean-up. The record tests compare values in memory; the batch and clean-up
 * tests work on real files in a temporary directory. Several checks pin exact bytes, names or
 * limits that stored data depends on, so a failure there can mean that existing indexes would be
 * read differently.
 */
#include "fsindex/layer.h"

#include <gtest/gtest.h>

#include "fsindex/diskfile.h"
#include "fsindex/pathops.h"
#include "fsindex/snaptest_test.h"

namespace quillora::fsindex {
namespace {

// Each row gives a text, a page size and the expected cursor in member order: QueryType,
// MergeIndex, IgnoreCount, SubFrom, PageSize. An overflowing first number behaves like any other
// that does not parse, so every field stays at its default.
TEST(FsFrom, ToFsFromTable) {
  struct Case {
    const char* text;
    int64_t pageSize;
    FsFrom want;
  } cases[] = {
      {"1:2:3:abc", 10, {1, 2, 3, "abc", 10}},
      {"1:2:3:a:b:c", 10, {1, 2, 3, "a:b:c", 10}},  // ":" inside the fourth part
      {"2:1:x:abc", 10, {2, 1, 0, "", 10}},          // third number bad: the first two stay
      {"2:y:3:abc", 10, {2, 0, 0, "", 10}},
      {"1:2:3", 10, {0, 0, 0, "", 10}},  // fewer parts: the start
      {"", 0, {0, 0, 0, "", 20}},        // page size 0 becomes 20
      {"1:2:3:", -4, {1, 2, 3, "", 20}},
      {"+1:2:3:s", 5, {1, 2, 3, "s", 5}},
      {"1:-1:3:abc", 10, {0, 0, 0, "", 10}},  // a negative number: the start
      {"1:2:-7:abc", 10, {0, 0, 0, "", 10}},
      {"99999999999999999999:0:0:a", 10, {0, 0, 0, "", 10}},
  };
  for (const auto& c : cases) {
    FsFrom f = toFsFrom(c.text, c.pageSize);
    EXPECT_EQ(f.QueryType, c.want.QueryType) << c.text;
    EXPECT_EQ(f.MergeIndex, c.want.MergeIndex) << c.text;
    EXPECT_EQ(f.IgnoreCount, c.want.IgnoreCount) << c.text;
    EXPECT_EQ(f.SubFrom, c.want.SubFrom) << c.text;
    EXPECT_EQ(f.PageSize, c.want.PageSize) << c.text;
  }
  FsFrom f{3, 1, 4, "1_x:y", 20};
  EXPECT_EQ(f.String(), "3:1:4:1_x:y");
  // The colon inside SubFrom survives the round trip because parsing splits at the first three
  // colons and takes the rest as it is.
  FsFrom back = toFsFrom(f.String(), 20);
  EXPECT_EQ(back.String(), f.String());
}

TEST(FsQueryInfo, StringIsJsonByFieldName) {
  FsQueryInfo q;
  q.Ext = "jpg";
  q.Dir = "a/<b>/";
  q.AscText = "sun";
  q.SizeFrom = 524288;
  q.QueryType = 2;
  EXPECT_EQ(q.String(),
            R"({"IconType":255,"Ext":"jpg","Dir":"a/\u003cb\u003e/","AscText":"sun","DescText":"","RegexStr":"",)"
            R"("SizeFrom":524288,"QueryType":2})");
  EXPECT_EQ(q.Text(true), "sun");
  EXPECT_EQ(q.Text(false), "");
}

// Follows one batch past its limit: 4096 puts stay pending, and the delete that makes 4097 writes
// them all together and resets the count to 0.
TEST(IndexPathOps, BatchesOfAtMost4097Records) {
  testing::TempDir t;
  auto db = auto_close_db::OpenDb(t.Join("db"));
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->Put("old", "1"));
  auto ops = NewIndexPathOps(**db);
  ASSERT_TRUE(ops);
  ASSERT_TRUE((*db)->Put("late", "1"));  // after the run's snapshot
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE((*ops)->Put("k" + std::to_string(i), "v"));
  EXPECT_EQ((*ops)->batchSize, 4096);
  EXPECT_FALSE((*db)->Get("k0"));  // still pending
  ASSERT_TRUE((*ops)->Delete("old"));  // the 4097th record writes the batch
  EXPECT_EQ((*ops)->batchSize, 0);
  EXPECT_TRUE((*db)->Get("k4095"));
  EXPECT_FALSE((*db)->Get("old"));
  // Reads of the run go through its snapshot: its own writes and later ones
  // are not seen.
  auto ro = (*ops)->ReadOptions();
  // "old" is gone from the database but still visible here, since the snapshot dates from
  // NewIndexPathOps. "late" was put after that moment and stays hidden.
  EXPECT_TRUE((*db)->Get("old", &ro));
  EXPECT_FALSE((*db)->Get("k1", &ro));
  EXPECT_FALSE((*db)->Get("late", &ro));
  ASSERT_TRUE((*ops)->Put("last", "v"));
  ASSERT_TRUE((*ops)->Close());
  EXPECT_TRUE((*db)->Get("last"));
  EXPECT_TRUE((*ops)->Close());  // nothing left
  // A batch whose write fails reports it and is emptied.
  auto failing = NewIndexPathOps(**db);
  ASSERT_TRUE(failing);
  ASSERT_TRUE((*failing)->Put("x", "y"));
  // Closing the database first forces the pending write to fail, so the batch's own Close has an
  // error to report.
  ASSERT_TRUE((*db)->Close());
  auto st = (*failing)->Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(auto_close_db::ErrDbClosed()));
  EXPECT_EQ((*failing)->batchSize, 0);
  IndexPathOps empty;
  ASSERT_TRUE(empty.Put("x", "y"));
  EXPECT_TRUE(empty.Close());  // an empty batch record goes nowhere
}

TEST(SnapshotFiles, ItemRecord) {
  DiskSnapshotItem it{7, 22, 1234, static_cast<uint64_t>(-5), netfs::kModeDir | 0755, 0};
  it.SetFileIcon(5);
  it.SetDeleteFlag(true);
  // The delete flag is bit 0 and the icon sits above it: 5 shifted left by one is 10, plus 1 gives
  // 0xB. Clearing the flag leaves 0xA.
  EXPECT_EQ(it.Flag, 0xBu);
  EXPECT_TRUE(it.IsDir());
  std::string b = it.Pack();
  ASSERT_EQ(b.size(), 40u);
  auto back = DiskSnapshotItem::Unpack(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ParentIndex, 7);
  EXPECT_EQ(back->NamePos, 22);
  EXPECT_EQ(back->FileSize, 1234u);
  // The time is held unsigned, so a moment before 1970 must come back with its sign intact.
  EXPECT_EQ(back->ModTimeMillis(), -5);
  EXPECT_EQ(back->GetFileIcon(), 5);
  EXPECT_TRUE(back->GetDeleteFlag());
  back->SetDeleteFlag(false);
  EXPECT_EQ(back->Flag, 0xAu);
  // One byte short of the 40-byte record must give an error, not a partly filled item.
  EXPECT_EQ(DiskSnapshotItem::Unpack(b.substr(0, 39)).error().Text(), "error unpack disk snapshot item");
}

TEST(SnapshotFiles, DirectoryNames) {
  // Both numbers are lower-case hexadecimal: 26 is 1a, and 2035 is 7f3 (7*256 + 15*16 + 3).
  EXPECT_EQ(indexDayDirName(26, 2035), "1a_7f3");
  struct Case {
    const char* name;
    bool ok;
    int64_t idx, day;
  } cases[] = {
      {"1a_7f3", true, 26, 2035}, {"5", true, 5, 0},         {"5_zz", true, 5, 0},
      {"0_7f3", false, 0, 0},     {"a_b_c", false, 0, 0},    {"leveldb", false, 0, 0},
      {"100000000_1", false, 0, 0},  // more than 32 bits
  };
  for (const auto& c : cases) {
    auto f = parseIndexDayFileName(c.name);
    ASSERT_EQ(f.has_value(), c.ok) << c.name;
    if (f) {
      EXPECT_EQ(f->Idx, c.idx) << c.name;
      EXPECT_EQ(f->Day, c.day) << c.name;
      EXPECT_EQ(f->Name, c.name);
    }
  }
}

TEST(SnapshotFiles, RetiringKeepsForeignFiles) {
  testing::TempDir t;
  for (const auto& sub : {"1_1", "2_1"}) {
    std::string d = testing::SubDir(t, sub);
    for (const char* f : {"item.bin", "name.bin", "idx.ts", "idx.asc", "idx.desc", "asc-0.trie"}) {
      testing::WriteAll(d + "/" + f, "x");
    }
  }
  testing::WriteAll(t.Join("2_1/notes.txt"), "mine");
  ASSERT_TRUE(RemoveSnapshotFiles(t.Join("1_1")));
  EXPECT_FALSE(testing::Exists(t.Join("1_1")));
  ASSERT_TRUE(RemoveSnapshotFiles(t.Join("2_1")));
  EXPECT_TRUE(testing::Exists(t.Join("2_1/notes.txt")));
  EXPECT_FALSE(testing::Exists(t.Join("2_1/item.bin")));
  EXPECT_FALSE(testing::Exists(t.Join("2_1/asc-0.trie")));
  EXPECT_FALSE(RemoveSnapshotFiles(t.Join("missing")));
}

}  // namespace
}  // namespace quillora::fsindex
