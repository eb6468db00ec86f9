/*
 * Runs the transaction layer against the fixture's database and compares two views of the outcome:
 * the raw bytes in the backend and what a read transaction hands back. Records go in through a
 * committed write transaction or a file set. Where a test needs a state that normal writes do not
 * give, it puts or deletes keys in the backend directly, and only then opens the read transaction
 * that has to cope with it. Names turns a walk into a list that can be compared. The last test
 * covers FileInfoBatch alone, without a database.
 */
#include "talvorine/lib/db/transactions.h"

#include <gtest/gtest.h>

#include <functional>

#include "talvorine/lib/db/dbtest_test.h"
#include "talvorine/lib/db/fileinfobatch.h"

namespace talvorine::db {
namespace {

using namespace testing;

const std::string kFolder = "default";

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do not
// fit a function that returns one. The transaction is moved out of the result, and the caller owns
// it and must commit it.
std::unique_ptr<ReadWriteTransaction> Write(DBFixture& d) {
  auto t = d.ll->NewReadWriteTransaction();
  EXPECT_TRUE(t);
  return std::move(*t);
}
std::unique_ptr<ReadOnlyTransaction> Read(DBFixture& d) {
  auto t = d.ll->NewReadOnlyTransaction();
  EXPECT_TRUE(t);
  return std::move(*t);
}

// Stores f for device with its global list entry.
void Store(DBFixture& d, const protocol::DeviceID& dev, const protocol::FileInfo& f) {
  // Record and list entry share one transaction, so a reader opened after the commit finds both.
  // The WithGlobal checks below depend on the second part, the WithHave checks on the first.
  auto t = Write(d);
  auto dk = d.ll->keyer().GenerateDeviceFileKey("", kFolder, dev.View(), f.Name).value();
  ASSERT_TRUE(t->PutFile(dk.b, f));
  auto gk = d.ll->keyer().GenerateGlobalVersionKey("", kFolder, f.Name).value();
  std::string buf;
  ASSERT_TRUE(t->UpdateGlobal(gk.b, buf, kFolder, dev.View(), f, nullptr));
  ASSERT_TRUE(t->Commit());
}

// The callback always returns true, so the walk is never cut short from here. An error is reported
// as a test failure, and the names gathered before it are still returned.
std::vector<std::string> Names(const std::function<base::Status(const Iterator&)>& walk) {
  std::vector<std::string> out;
  auto st = walk([&](const FileIntf& f) {
    out.emplace_back(f.FileName());
    return true;
  });
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

TEST(Transactions, BlockListsAndVersionsStoredApartAboveTheirCutoffs) {
  struct Case {
    int blocks;
    int counters;
    // These flags describe the raw stored record. blocks_inline is also true for zero blocks,
    // where it means only that no separate block list key is expected.
    bool blocks_inline, blocks_hash, version_apart;
  } cases[] = {
      {0, 1, true, false, false},   // no blocks, no hash
      {3, 10, true, true, false},   // 3 blocks inline with their hash; 10 counters inline
      {4, 11, false, true, true},   // 4 blocks and 11 counters apart
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.blocks << " blocks, " << c.counters << " counters");
    // A new database for each case, so the key counts below come from this one record.
    DBFixture d;
    protocol::FileInfo f = File("a", LongVer(c.counters), Range(0, c.blocks));
    auto dk = d.ll->keyer().GenerateDeviceFileKey("", kFolder, Local().View(), "a").value();
    auto t = Write(d);
    ASSERT_TRUE(t->PutFile(dk.b, f));
    ASSERT_TRUE(t->Commit());

    // Decoding the backend's bytes by hand skips the step that fills in what is stored apart. With
    // 4 blocks and 11 counters both lists are therefore empty here and only their digests are set.
    protocol::FileInfo raw;
    ASSERT_TRUE(raw.Unmarshal(d.be->Get(dk.b).value()));
    EXPECT_EQ(raw.Blocks.size(), c.blocks_inline ? size_t(c.blocks) : 0u);
    EXPECT_EQ(!raw.BlocksHash.empty(), c.blocks_hash);
    EXPECT_EQ(!raw.VersionHash.empty(), c.version_apart);
    EXPECT_EQ(raw.Version.Counters.empty(), c.version_apart);
    EXPECT_EQ(CountKeys(*d.be, KeyTypeBlockList), c.blocks_inline ? 0u : 1u);
    EXPECT_EQ(CountKeys(*d.be, KeyTypeVersion), c.version_apart ? 1u : 0u);

    // Read back whole, and truncated with the version only.
    auto r = Read(d);
    auto full = r->GetFileByKey(dk.b).value();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->Blocks.size(), size_t(c.blocks));
    EXPECT_TRUE(protocol::Equal(full->Version, f.Version));
    // A truncated read still has to fetch a version that is stored apart: in the third case all 11
    // counters must come back, although the raw record holds none.
    auto trunc = r->GetFileTrunc(dk.b, true).value();
    ASSERT_TRUE(trunc);
    EXPECT_TRUE(protocol::Equal(trunc->FileVersion(), f.Version));
  }
}

TEST(Transactions, StoredBlockDigestIsTheBlocksOwn) {
  // Whatever digest a record brings (a peer's, a stale one, none), the
  // stored one is computed from its blocks, and a version digest goes.
  const protocol::FileInfo base = File("a", Ver({{1, 1}}), Range(0, 2));
  // Computed independently of PutFile from the same two blocks. The record's field is a string,
  // hence the copy of the raw bytes.
  const auto h = protocol::BlocksHash(base.Blocks);
  const std::string right(reinterpret_cast<const char*>(h.data()), h.size());
  struct Case {
    const char* name;
    std::function<void(protocol::FileInfo&)> change;
  } cases[] = {
      {"right digest", [&](protocol::FileInfo& f) { f.BlocksHash = right; }},
      {"no digest", [](protocol::FileInfo& f) { f.BlocksHash.clear(); }},
      {"foreign digest", [](protocol::FileInfo& f) { f.BlocksHash = std::string(32, 'x'); }},
      {"short digest", [&](protocol::FileInfo& f) { f.BlocksHash = right.substr(0, 31); }},
      {"stale version digest", [&](protocol::FileInfo& f) {
         f.BlocksHash = right;
         f.VersionHash = "v";
       }},
      {"digest without blocks", [](protocol::FileInfo& f) {
         f.Blocks.clear();
         f.BlocksHash = std::string(32, 'x');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DBFixture d;
    protocol::FileInfo f = base;
    c.change(f);
    // Copied after the change and before the write, so that a PutFile that corrected the digest in
    // the caller's own record would show up.
    const protocol::FileInfo given = f;
    auto dk = d.ll->keyer().GenerateDeviceFileKey("", kFolder, Local().View(), "a").value();
    auto t = Write(d);
    ASSERT_TRUE(t->PutFile(dk.b, f));
    ASSERT_TRUE(t->Commit());
    EXPECT_EQ(f, given);  // the caller's record is left alone
    protocol::FileInfo raw;
    ASSERT_TRUE(raw.Unmarshal(d.be->Get(dk.b).value()));
    EXPECT_EQ(raw.BlocksHash, f.Blocks.empty() ? std::string() : right);
    // The version has a single counter and stays inline, so a stored version digest would point to
    // an entry that was never written.
    EXPECT_TRUE(raw.VersionHash.empty());
    EXPECT_EQ(raw.Blocks, f.Blocks);
  }
}

// Five blocks are enough to be stored apart, under a key made from their digest. The test fills
// that key beforehand with bytes that are no block list; if PutFile wrote the list again, they
// would be gone.
TEST(Transactions, StoredBlockListIsNotWrittenAgain) {
  DBFixture d;
  protocol::FileInfo f = File("a", Ver({{1, 1}}), Range(0, 5));
  auto h = protocol::BlocksHash(f.Blocks);
  // The key takes the digest but neither folder nor device, so records with the same blocks share
  // one entry.
  auto bk = d.ll->keyer().GenerateBlockListKey("", std::string(reinterpret_cast<const char*>(h.data()), 32));
  ASSERT_TRUE(d.be->Put(bk.b, "sentinel"));
  auto t = Write(d);
  ASSERT_TRUE(t->PutFile(d.ll->keyer().GenerateDeviceFileKey("", kFolder, Local().View(), "a").value().b, f));
  ASSERT_TRUE(t->Commit());
  EXPECT_EQ(d.be->Get(bk.b).value(), "sentinel");
}

TEST(Transactions, RecordWithMissingBlockListReadsAsAbsent) {
  DBFixture d;
  Store(d, Local(), File("a", Ver({{1, 1}}), Range(0, 5)));
  // Takes away every stored block list but leaves the file record, which now refers to a digest
  // that leads nowhere.
  for (const auto& [k, v] : Dump(*d.be, std::string(1, char(KeyTypeBlockList)))) ASSERT_TRUE(d.be->Delete(k));
  auto dk = d.ll->keyer().GenerateDeviceFileKey("", kFolder, Local().View(), "a").value();
  auto r = Read(d);
  auto full = r->GetFileTrunc(dk.b, false);
  // Two separate checks: the read itself succeeds, and the optional inside it is empty.
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_FALSE(*full);
  // A truncated read needs no block list.
  EXPECT_TRUE(r->GetFileTrunc(dk.b, true).value());
  // The indirection error keeps its cause.
  auto raw = d.be->Get(dk.b).value();
  // The same bytes as above, but decoded directly. Here the missing list surfaces as an error,
  // where GetFileTrunc turned it into an absent record.
  auto un = r->UnmarshalTrunc(raw, false);
  ASSERT_FALSE(un);
  EXPECT_TRUE(IsBlocksIndirectionError(un.error()));
  EXPECT_TRUE(backend::IsNotFound(un.error()));
  EXPECT_EQ(un.error().Text(), "filling Blocks: key not found");
}

TEST(Transactions, WithHavePrefixTakesTheNameAndWhatIsUnderIt) {
  DBFixture d;
  // "docs2" and "docs2/x" begin with the same letters as the prefix but do not lie under it, so a
  // plain string comparison would wrongly take them in. "doc" is shorter than the prefix.
  for (const char* n : {"doc", "docs", "docs/a", "docs/b/c", "docs2", "docs2/x", "e"}) {
    Store(d, Local(), File(n, Ver({{1, 1}})));
  }
  auto r = Read(d);
  for (std::string prefix : {"docs", "docs/"}) {
    SCOPED_TRACE(prefix);
    auto names = Names([&](const Iterator& fn) { return r->WithHave(kFolder, Local().View(), prefix, true, fn); });
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs/a", "docs/b/c"}));
    auto globals = Names([&](const Iterator& fn) { return r->WithGlobal(kFolder, prefix, true, fn); });
    EXPECT_EQ(globals, (std::vector<std::string>{"docs", "docs/a", "docs/b/c"}));
  }
  EXPECT_EQ(Names([&](const Iterator& fn) { return r->WithHave(kFolder, Local().View(), "", true, fn); }).size(), 7u);
  // Stopping early is no error.
  int seen = 0;
  // The callback returns true for the first record and false for the second, so two of the seven
  // are seen and the status is still good.
  EXPECT_TRUE(r->WithHave(kFolder, Local().View(), "", false, [&](const FileIntf&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

TEST(Transactions, WithHaveSequenceSkipsEntriesWithoutRecordAndPassesMismatches) {
  DBFixture d;
  auto set = d.Set(kFolder);
  // The set numbers the records in order: "a" gets sequence 1 and "b" gets 2.
  set->Update(Local(), {File("a", Ver({{1, 1}})), File("b", Ver({{1, 1}}))});
  auto& k = d.ll->keyer();
  // Sequence 7 names a record that does not exist; sequence 9 names "a",
  // whose own sequence is 1.
  ASSERT_TRUE(d.be->Put(k.GenerateSequenceKey("", kFolder, 7).value().b,
                        k.GenerateDeviceFileKey("", kFolder, Local().View(), "gone").value().b));
  ASSERT_TRUE(d.be->Put(k.GenerateSequenceKey("", kFolder, 9).value().b,
                        k.GenerateDeviceFileKey("", kFolder, Local().View(), "a").value().b));
  auto r = Read(d);
  std::vector<std::pair<std::string, int64_t>> got;
  ASSERT_TRUE(r->WithHaveSequence(kFolder, 0, [&](const FileIntf& f) {
    got.emplace_back(f.FileName(), f.SequenceNo());
    return true;
  }));
  // The walk meets keys 1, 2, 7 and 9. Key 7 has no record and is passed over; key 9 leads to "a",
  // which reports its own sequence 1 and not the 9 of the key.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"b", 2}, {"a", 1}}));
  got.clear();
  ASSERT_TRUE(r->WithHaveSequence(kFolder, 2, [&](const FileIntf& f) {
    got.emplace_back(f.FileName(), f.SequenceNo());
    return true;
  }));
  // The start is inclusive: from 2 on come "b" and, through key 9, "a" again.
  EXPECT_EQ(got.size(), 2u);
}

TEST(Transactions, AllInvalidGlobalIsTheFirstInvalidRecordAndNeededByNoOne) {
  DBFixture d;
  auto set = d.Set(kFolder);
  // One block here and two in the other record, so the file size tells which of them was returned
  // as the global.
  protocol::FileInfo a = File("x", Ver({{1, 2}}), Range(0, 1));
  a.RawInvalid = true;
  protocol::FileInfo b = File("x", Ver({{1, 1}}), Range(0, 2));
  b.RawInvalid = true;
  set->Update(Dev(1), {a});
  set->Update(Dev(2), {b});
  auto r = Read(d);
  std::string buf;
  auto g = r->GetGlobal(buf, kFolder, "x", false).value();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->IsInvalid());
  EXPECT_EQ(g->FileSize(), kTestBlockSize);  // Dev(1)'s, the newer
  EXPECT_TRUE(r->Availability(kFolder, "x").value().empty());
  // Covers devices without the file, the holder of the global version and a holder of an older
  // one. An invalid global is needed by none of them.
  for (const auto& dev : {Local(), Dev(1), Dev(2), Dev(3)}) {
    EXPECT_TRUE(Names([&](const Iterator& fn) { return r->WithNeed(kFolder, dev.View(), true, fn); }).empty());
  }
}

TEST(Transactions, NeedRule) {
  // v2 follows v1, while c counts under another ID and is concurrent with both.
  protocol::Vector v1 = Ver({{1, 1}}), v2 = Ver({{1, 2}}), c = Ver({{2, 1}});
  auto entry = [](protocol::Vector v, bool deleted, bool invalid) {
    return NewFileVersion(Dev(1).View(), v, invalid, deleted);
  };
  // A missing entry makes a file needed but not a deletion, since there is nothing to delete. Once
  // the device has an older version, the deletion is needed too.
  struct Case {
    const char* what;
    FileVersion g;
    bool have;
    protocol::Vector v;
    bool need;
  } cases[] = {
      {"no entry, file", entry(v2, false, false), false, {}, true},
      {"no entry, deletion", entry(v2, true, false), false, {}, false},
      {"older entry, deletion", entry(v2, true, false), true, v1, true},
      {"equal entry", entry(v2, false, false), true, v2, false},
      {"newer entry", entry(v1, false, false), true, v2, false},
      {"older entry", entry(v2, false, false), true, v1, true},
      {"concurrent entry", entry(v2, false, false), true, c, true},
      {"invalid global", entry(v2, false, true), false, {}, false},
      {"versionless global", entry({}, false, false), false, {}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(Need(k.g, k.have, k.v), k.need) << k.what;
}

TEST(Transactions, IterationErrors) {
  DBFixture d;
  auto& k = d.ll->keyer();
  // A stored empty list ends the remote need walk; a need entry without a
  // list is skipped by the local one.
  ASSERT_TRUE(d.be->Put(k.GenerateGlobalVersionKey("", kFolder, "empty").value().b, ""));
  ASSERT_TRUE(d.be->Put(k.GenerateNeedFileKey("", kFolder, "nolist").value().b, ""));
  auto r = Read(d);
  // Walking for a remote device goes over the global lists and so runs into the empty one.
  auto st = r->WithNeed(kFolder, Dev(1).View(), true, [](const FileIntf&) { return true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoVersions()));
  EXPECT_TRUE(Names([&](const Iterator& fn) { return r->WithNeedLocal(kFolder, true, fn); }).empty());
  // A device ID of 31 bytes.
  st = r->WithNeedIteratingGlobal(kFolder, std::string(31, 'x'), true, [](const FileIntf&) { return true; });
  ASSERT_FALSE(st);
  // The empty list is still stored, yet this error comes instead of ErrNoVersions, so the ID's
  // length is judged before any list.
  EXPECT_TRUE(st.error().Is(ErrDeviceIDLength()));
  // A list whose global device has no record.
  FileVersion fv = NewFileVersion(Dev(4).View(), Ver({{1, 1}}), false, false);
  VersionList vl;
  vl.RawVersions.push_back(fv);
  ASSERT_TRUE(d.be->Put(k.GenerateGlobalVersionKey("", kFolder, "orphan").value().b, vl.Marshal()));
  // Opened after the orphan was stored, so the check does not depend on whether the earlier
  // transaction sees later writes.
  auto r2 = Read(d);
  std::string buf;
  auto g = r2->GetGlobal(buf, kFolder, "orphan", true);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(ErrEntryFromGlobalMissing()));
}

TEST(FileInfoBatch, FullAtRecordsOrBytes) {
  std::vector<size_t> flushed;
  bool fail = false;
  FileInfoBatch b([&](const std::vector<protocol::FileInfo>& fs) -> base::Status {
    if (fail) return base::Fail("refused");
    flushed.push_back(fs.size());
    return base::Ok();
  });
  // One short of the limit of 1000 records, and far below the byte limit. FlushIfFull then
  // succeeds without calling the function.
  for (int i = 0; i < 999; i++) b.Append(File("f" + std::to_string(i), Ver({{1, 1}})));
  EXPECT_FALSE(b.Full());
  ASSERT_TRUE(b.FlushIfFull());
  EXPECT_TRUE(flushed.empty());
  b.Append(File("last", Ver({{1, 1}})));
  EXPECT_TRUE(b.Full());
  // A failed flush keeps the records.
  fail = true;
  EXPECT_FALSE(b.FlushIfFull());
  EXPECT_EQ(b.Len(), 1000u);
  fail = false;
  ASSERT_TRUE(b.FlushIfFull());
  EXPECT_EQ(flushed, std::vector<size_t>{1000});
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Size(), 0);

  // Fewer, larger records: full once 256000 encoded bytes are held.
  protocol::FileInfo big = File("big", Ver({{1, 1}}));
  // Two targets alone make 2 x 127990 = 255980 bytes. The last 20 up to 256000 come from the other
  // encoded fields, so the size must count whole records.
  big.SymlinkTarget = std::string(127990, 'x');
  b.Append(big);
  EXPECT_FALSE(b.Full());
  b.Append(big);
  EXPECT_GE(b.Size(), 256000);
  EXPECT_TRUE(b.Full());
  // Calling an empty std::function would throw, so an empty batch must return before it gets
  // there.
  EXPECT_TRUE(FileInfoBatch(nullptr).Flush());  // empty: nothing to call
}

}  // namespace
}  // namespace talvorine::db
