#include "talvorine/lib/db/lowlevel.h"

#include <gtest/gtest.h>

#include "talvorine/lib/db/dbtest_test.h"

namespace talvorine::db {
namespace {

using namespace testing;

const std::string kFolder = "default";

std::string Prefix(DBFixture& d, KeyType t) { return FolderKeyPrefix(d.ll->keyer(), t, kFolder).value(); }

// Block-map entries of the folder as (block hash number, name, index).
std::vector<std::tuple<int, std::string, uint32_t>> BlockMap(DBFixture& d) {
  std::vector<std::tuple<int, std::string, uint32_t>> out;
  for (const auto& [k, v] : Dump(*d.be, Prefix(d, KeyTypeBlock))) {
    int n = static_cast<uint8_t>(k[5]) | (static_cast<uint8_t>(k[6]) << 8);
    uint32_t idx = 0;
    for (char c : v) idx = (idx << 8) | static_cast<uint8_t>(c);
    out.emplace_back(n, k.substr(37), idx);
  }
  return out;
}

TEST(Lowlevel, LocalBlockMapEntries) {
  DBFixture d;
  auto set = d.Set(kFolder);
  // A repeated hash keeps the index of its last occurrence.
  set->Update(Local(), {File("a", Ver({{1, 1}}), {5, 6, 5})});
  EXPECT_EQ(BlockMap(d), (std::vector<std::tuple<int, std::string, uint32_t>>{{5, "a", 2}, {6, "a", 1}}));
  EXPECT_EQ(Dump(*d.be, Prefix(d, KeyTypeBlockListMap)).size(), 1u);

  // Invalid, blockless and empty records get a sequence entry but no block
  // entries.
  protocol::FileInfo inv = File("inv", Ver({{1, 1}}), {7});
  inv.LocalFlags = protocol::LocalFlagIgnored;
  protocol::FileInfo empty = File("empty", Ver({{1, 1}}), {8});
  empty.Size = 0;
  set->Update(Local(), {inv, File("dir", Ver({{1, 1}})), empty});
  EXPECT_EQ(BlockMap(d).size(), 2u);
  EXPECT_EQ(Dump(*d.be, Prefix(d, KeyTypeBlockListMap)).size(), 1u);
  EXPECT_EQ(Dump(*d.be, Prefix(d, KeyTypeSequence)).size(), 4u);

  // The same blocks in another order: a new list hash, old entries gone.
  set->Update(Local(), {File("a", Ver({{1, 2}}), {6, 5})});
  EXPECT_EQ(BlockMap(d), (std::vector<std::tuple<int, std::string, uint32_t>>{{5, "a", 1}, {6, "a", 0}}));
  auto lists = Dump(*d.be, Prefix(d, KeyTypeBlockListMap));
  ASSERT_EQ(lists.size(), 1u);
  auto h = protocol::BlocksHash(File("a", {}, {6, 5}).Blocks);
  EXPECT_EQ(lists[0].first.substr(5, 32), std::string(reinterpret_cast<const char*>(h.data()), 32));
  // The old sequence entry went with the old record.
  EXPECT_EQ(Dump(*d.be, Prefix(d, KeyTypeSequence)).size(), 4u);
}

TEST(Lowlevel, UnchangedBatchWritesNothing) {
  DBFixture d;
  auto set = d.Set(kFolder);
  std::vector<protocol::FileInfo> fs{File("a", Ver({{1, 1}}), Range(0, 5)), File("b", Ver({{1, 1}}))};
  set->Update(Local(), fs);
  set->Update(Dev(1), fs);
  auto before = Dump(*d.be, "");
  // Other sizes and blocks, same versions, flags and validity.
  fs[0].Blocks.pop_back();
  fs[1].Size = 99;
  set->Update(Local(), fs);
  set->Update(Dev(1), fs);
  EXPECT_EQ(Dump(*d.be, ""), before);
}

// The stored record's block list is gone. Its replacement removes the old
// record's sequence, block-map and count entries all the same, so the
// counts hold the name once.
TEST(Lowlevel, ReplacingRecordWithMissingBlockListRemovesItsEntries) {
  DBFixture d;
  auto set = d.Set(kFolder);
  set->Update(Local(), {File("a", Ver({{1, 1}}), Range(10, 5))});
  for (const auto& [k, v] : Dump(*d.be, std::string(1, char(KeyTypeBlockList)))) ASSERT_TRUE(d.be->Delete(k));

  set->Update(Local(), {File("a", Ver({{1, 2}}), Range(20, 4))});
  auto snap = set->Snapshot().value();
  Counts local = snap->LocalSize();
  EXPECT_EQ(local.Files, 1);
  EXPECT_EQ(local.Bytes, 4 * kTestBlockSize);
  EXPECT_EQ(snap->GlobalSize().Files, 1);
  EXPECT_EQ(Dump(*d.be, Prefix(d, KeyTypeSequence)).size(), 1u);
  auto bm = BlockMap(d);
  ASSERT_EQ(bm.size(), 4u);
  for (const auto& [n, name, idx] : bm) EXPECT_GE(n, 20);
  EXPECT_EQ(Dump(*d.be, Prefix(d, KeyTypeBlockListMap)).size(), 1u);
  auto [f, ok] = snap->Get(Local(), "a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(f.Blocks.size(), 4u);
  snap->Release();

  // The same with an unchanged version: the broken record is replaced too.
  set->Update(Dev(1), {File("b", LongVer(11))});
  auto vk = Dump(*d.be, std::string(1, char(KeyTypeVersion)));
  ASSERT_EQ(vk.size(), 1u);
  ASSERT_TRUE(d.be->Delete(vk[0].first));
  set->Update(Dev(1), {File("b", LongVer(11))});
  snap = set->Snapshot().value();
  EXPECT_EQ(snap->GlobalSize().Files, 2);
  auto [b, found] = snap->Get(Dev(1), "b");
  EXPECT_TRUE(found);
  EXPECT_EQ(CountKeys(*d.be, KeyTypeVersion), 1u);
}

TEST(Lowlevel, RemoteDeviceIDOfWrongLengthWritesNothing) {
  DBFixture d;
  auto set = d.Set(kFolder);
  auto before = Dump(*d.be, "");
  MetadataTracker meta(d.ll->keyer(), nullptr);
  std::vector<protocol::FileInfo> fs{File("a", Ver({{1, 1}}))};
  auto st = d.ll->UpdateRemoteFiles(kFolder, std::string(31, '\x01'), fs, meta);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeviceIDLength()));
  EXPECT_EQ(Dump(*d.be, ""), before);
}

TEST(Lowlevel, DroppingTheLocalDevice) {
  DBFixture d;
  auto set = d.Set(kFolder);
  set->Update(Local(), {File("a", Ver({{1, 1}}), Range(0, 5)), File("b", Ver({{1, 1}}), Range(10, 2))});
  set->Update(Dev(1), {File("a", Ver({{1, 1}}), Range(0, 5))});
  int64_t seq = set->Sequence(Local());
  set->Drop(Local());
  EXPECT_TRUE(Dump(*d.be, Prefix(d, KeyTypeBlock)).empty());
  EXPECT_TRUE(Dump(*d.be, Prefix(d, KeyTypeBlockListMap)).empty());
  // Sequence entries stay; the walk skips them.
  EXPECT_EQ(Dump(*d.be, Prefix(d, KeyTypeSequence)).size(), 2u);
  auto snap = set->Snapshot().value();
  int n = 0;
  snap->WithHaveSequence(0, [&](const FileIntf&) { return ++n > 0; });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(snap->LocalSize().Files, 0);
  EXPECT_EQ(snap->GlobalSize().Files, 1);  // Dev(1)'s "a"
  snap->Release();
  // The local sequence keeps growing.
  set->Update(Local(), {File("c", Ver({{1, 1}}))});
  EXPECT_EQ(set->Sequence(Local()), seq + 1);
  // A remote device's sequence goes back to 0.
  protocol::FileInfo z = File("z", Ver({{1, 1}}));
  z.Sequence = 42;
  set->Update(Dev(1), {z});
  EXPECT_EQ(set->Sequence(Dev(1)), 42);
  set->Drop(Dev(1));
  EXPECT_EQ(set->Sequence(Dev(1)), 0);
}

// Removing a device from a global list adds no need counts for the new
// global to other devices, so their needed bytes can still be those of the
// old global (kept as designed); a recount puts them right.
TEST(Lowlevel, NeedDriftAfterARemovalIsRepairedByARecount) {
  DBFixture d;
  auto set = d.Set(kFolder);
  protocol::FileInfo a = File("x", Ver({{1, 2}}), Range(0, 3));
  a.Sequence = 1;
  protocol::FileInfo b = File("x", Ver({{1, 1}}), {9});
  b.Sequence = 1;
  set->Update(Dev(1), {a});
  set->Update(Dev(2), {b});
  EXPECT_EQ(set->Snapshot().value()->NeedSize(Local()).Bytes, 3 * kTestBlockSize);
  set->Drop(Dev(1));
  auto snap = set->Snapshot().value();
  EXPECT_EQ(snap->GlobalSize().Bytes, kTestBlockSize);
  EXPECT_EQ(snap->NeedSize(Local()).Files, 1);
  EXPECT_EQ(snap->NeedSize(Local()).Bytes, 3 * kTestBlockSize);  // still the old global's
  snap->Release();
  ASSERT_TRUE(d.ll->GetMetaAndCheck(kFolder));
  EXPECT_EQ(d.Set(kFolder)->Snapshot().value()->NeedSize(Local()).Bytes, kTestBlockSize);
}

TEST(Lowlevel, IndexIDs) {
  DBFixture d;
  auto& k = d.ll->keyer();
  EXPECT_EQ(d.ll->GetIndexID(Dev(1).View(), kFolder).value(), 0u);
  ASSERT_TRUE(d.ll->SetIndexID(Dev(1).View(), kFolder, 0x1122334455667788));
  EXPECT_EQ(d.ll->GetIndexID(Dev(1).View(), kFolder).value(), 0x1122334455667788u);
  // A value that is not 8 bytes reads as 0.
  ASSERT_TRUE(d.be->Put(k.GenerateIndexIDKey("", Dev(2).View(), kFolder).value(), "short"));
  EXPECT_EQ(d.ll->GetIndexID(Dev(2).View(), kFolder).value(), 0u);

  // The folder's IDs go, and those of folders no longer in the index.
  ASSERT_TRUE(d.ll->SetIndexID(Dev(1).View(), "other", 5));
  ASSERT_TRUE(d.ll->SetIndexID(Dev(1).View(), "gone", 6));
  ASSERT_TRUE(d.ll->folder_idx().Delete("gone"));
  ASSERT_TRUE(d.ll->DropFolderIndexIDs(kFolder));
  auto left = Dump(*d.be, std::string(1, char(KeyTypeIndexID)));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(k.FolderFromIndexIDKey(left[0].first), std::optional<std::string>("other"));
  ASSERT_TRUE(d.ll->DropIndexIDs());
  EXPECT_EQ(CountKeys(*d.be, KeyTypeIndexID), 0u);
}

TEST(Lowlevel, DropFolderLeavesOtherFolders) {
  DBFixture d;
  auto a = d.Set("a");
  auto b = d.Set("b");
  for (auto* s : {a.get(), b.get()}) {
    s->Update(Local(), {File("x", Ver({{1, 1}}), Range(0, 5))});
    s->Update(Dev(1), {File("y", Ver({{1, 1}}))});
  }
  DropFolder(*d.ll, "a");
  EXPECT_EQ(d.ll->ListFolders(), std::vector<std::string>{"b"});
  auto snap = b->Snapshot().value();
  auto [f, ok] = snap->Get(Local(), "x");
  EXPECT_TRUE(ok);
  EXPECT_EQ(f.Blocks.size(), 5u);
  // Nothing keyed by folder a's number is left.
  for (uint8_t t : {0, 1, 2, 8, 9, 11, 12, 14}) {
    for (const auto& [k, v] : Dump(*d.be, std::string(1, char(t)))) {
      if (t == KeyTypeIndexID) {
        EXPECT_NE(d.ll->keyer().FolderFromIndexIDKey(k), std::optional<std::string>("a"));
      } else {
        EXPECT_EQ(k.substr(1, 4), FolderKeyPrefix(d.ll->keyer(), KeyTypeDevice, "b").value().substr(1, 4));
      }
    }
  }
}

TEST(Lowlevel, FailureFilterAndPathCleaning) {
  struct Case {
    std::string text;
    bool report;
    std::string cleaned;
  } cases[] = {
      {"open /home/u/.config/index-v0.14.0.db/000001.log: no such file or directory", false,
       "open x: no such file or directory"},
      {"write /a/b/index-v0.14.0.db/MANIFEST-000002: disk full", false, "write x: disk full"},
      {"read C:\\Users\\u\\index-v0.14.0.db\\000005.ldb: bad", false, "read x: bad"},
      {"open /home/u/notes.txt: no such file or directory", true, "open /home/u/notes.txt: no such file or directory"},
      {"open index-v0.14.0.db/000001.log: gone", true, "open index-v0.14.0.db/000001.log: gone"},
      {"no versions in global list", true, "no versions in global list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldReportFailure(base::Error(c.text)), c.report) << c.text;
    EXPECT_EQ(CleanDatabasePaths(c.text), c.cleaned) << c.text;
  }
}

}  // namespace
}  // namespace talvorine::db
