/*
 * Exercises the LevelDB backend through its public calls, on real stores in temporary directories.
 * The recovery tests damage or lock a store's files from outside, reopen it with OpenLevelDB, and
 * tell repair, replacement and refusal apart by the data that is left, the captured log lines and
 * the directories beside the store. The transaction tests compare what a transaction reads with
 * what the backend reads, which shows when a batch reached the store. Captured log lines are
 * shared by the whole process, so a test clears them before the open it wants to judge. Tests of a
 * blocking Close run it on a second thread.
 */
#include "talvorine/lib/db/backend/leveldb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "auto_close_db/testdir_test.h"
#include "talvorine/lib/db/backend/logcapture_test.h"

namespace talvorine::db::backend {
namespace {

namespace fs = std::filesystem;
using quillora::auto_close_db::testing::TempDir;
using testing::LogLines;

// The longest wait for something that should happen almost at once. It is generous so that a slow
// machine doesn't fail a test, and costs nothing on success because the waits end as soon as the
// event occurs.
constexpr auto kBound = std::chrono::seconds(20);

// Records a failure but doesn't end the test, since a fatal assertion can't be used in a function
// that returns a value. The caller gets null and must assert the pointer before using it.
BackendPtr MustOpen(const std::string& dir) {
  auto be = OpenLevelDB(dir, config::TuningSmall);
  EXPECT_TRUE(be) << be.error().Text();
  return be ? *be : nullptr;
}

// Uses the iterator up. Next comes before the first Key because a new iterator stands in front of
// its first entry.
std::vector<std::string> Keys(Iterator& it) {
  std::vector<std::string> out;
  while (it.Next()) out.emplace_back(it.Key());
  // Next gives false both at the end and on an error, so only this check tells a full list from
  // one cut short. The text after << is evaluated only on failure, when there is an error to read.
  EXPECT_TRUE(it.Error()) << it.Error().error().Text();
  return out;
}

// Finds what recovery may have left beside the store: names in the parent directory that begin
// with the store's own name but differ from it, such as "db.broken-..." for "db". Directory order
// is unspecified, so a caller expecting several names would have to sort them.
std::vector<std::string> Siblings(const std::string& dir) {
  std::vector<std::string> out;
  fs::path d(dir);
  for (const auto& e : fs::directory_iterator(d.parent_path())) {
    std::string name = e.path().filename().string();
    if (name != d.filename().string() && name.starts_with(d.filename().string())) out.push_back(name);
  }
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Truncates first, so shorter data leaves no tail of the old content. The stream is flushed and
// closed on return, before the caller reopens the store.
void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

TEST(LevelDBBackend, SingleOperationsAndErrorTexts) {
  TempDir tmp;
  auto be = MustOpen(tmp.Join("db"));
  ASSERT_TRUE(be);
  EXPECT_EQ(be->Location(), tmp.Join("db"));
  auto miss = be->Get("k");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(IsNotFound(miss.error()));
  EXPECT_EQ(miss.error().Text(), "key not found");
  // Storing an empty value must stay distinguishable from a missing key, which the Get above
  // reported as an error.
  ASSERT_TRUE(be->Put("k", ""));
  auto empty = be->Get("k");
  ASSERT_TRUE(empty);  // an empty value is a value
  EXPECT_EQ(*empty, "");
  ASSERT_TRUE(be->Delete("k"));
  // Deleting a key that is already gone succeeds.
  ASSERT_TRUE(be->Delete("k"));
  EXPECT_FALSE(be->Get("k"));
  EXPECT_TRUE(be->Compact());
  ASSERT_TRUE(be->Close());
  // A second Close is an error with the closed text, not a silent success.
  auto again = be->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "database is closed");
}

TEST(LevelDBBackend, PrefixAndRangeBounds) {
  TempDir tmp;
  auto be = MustOpen(tmp.Join("db"));
  ASSERT_TRUE(be);
  // The explicit length keeps the trailing zero byte; built from the literal alone, the string
  // would end before it.
  const std::string k1ff00("\x01\xff\xff\x00", 4);
  // Listed in the store's order, by unsigned bytes with a shorter key before its extensions, so
  // the same list serves as the expected result for the empty prefix.
  const std::vector<std::string> keys = {
      std::string("\x00", 1), "\x01", "\x01\xff", "\x01\xff\xff", k1ff00, "\x01\xff\xff\xff",
      "\x02", std::string("\x02\x00", 2), "\xff", "\xff\xff", "\xff\xff\xff"};
  for (const auto& k : keys) ASSERT_TRUE(be->Put(k, "v"));

  // The prefixes ending in 0xff test the upper bound. The first key past everything that starts
  // with 01 ff ff is 02, reached by dropping the ff bytes and raising the 01. For ff ff no such
  // key exists, so the iteration has to run to the end of the store.
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"\x01\xff\xff", {"\x01\xff\xff", k1ff00, "\x01\xff\xff\xff"}},
      {"\x01", {"\x01", "\x01\xff", "\x01\xff\xff", k1ff00, "\x01\xff\xff\xff"}},
      {"\xff\xff", {"\xff\xff", "\xff\xff\xff"}},
      {"", keys},
  };
  for (const auto& c : cases) {
    auto it = be->NewPrefixIterator(c.prefix);
    ASSERT_TRUE(it);
    EXPECT_EQ(Keys(**it), c.want);
  }
  // The start is included and the end is not: "\x01\xff" is returned and "\x02" is left out.
  auto r = be->NewRangeIterator("\x01\xff", "\x02");
  ASSERT_TRUE(r);
  EXPECT_EQ(Keys(**r), (std::vector<std::string>{"\x01\xff", "\x01\xff\xff", k1ff00, "\x01\xff\xff\xff"}));
  // An empty end means no upper bound, and in the next case an empty start means from the first
  // key.
  auto from = be->NewRangeIterator("\xff", "");
  EXPECT_EQ(Keys(**from), (std::vector<std::string>{"\xff", "\xff\xff", "\xff\xff\xff"}));
  auto upto = be->NewRangeIterator("", "\x01");
  EXPECT_EQ(Keys(**upto), (std::vector<std::string>{std::string("\x00", 1)}));
}

// Two tables of keys a* and b*, written uncompressed so the test can tell
// them apart; then the b* table and the manifest are overwritten.
TEST(LevelDBBackend, CorruptedTableFileIsRepaired) {
  TempDir tmp;
  std::string dir = tmp.Join("db");
  {
    // Uses libleveldb directly because the test needs control over compression and over which keys
    // share a table.
    leveldb::Options opts;
    opts.create_if_missing = true;
    opts.compression = leveldb::kNoCompression;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(opts, dir, &raw).ok());
    // Closes the database at the end of the block, so its files are complete and its lock is free
    // before they are overwritten.
    std::unique_ptr<leveldb::DB> db(raw);
    for (int i = 0; i < 50; i++) ASSERT_TRUE(db->Put({}, "key-a" + std::to_string(i), "value-a").ok());
    // '~' sorts after the digits, so this range takes in key-a0 to key-a49. Compacting it moves
    // those keys from memory into a table before any b key is written, which keeps the two groups
    // in separate files.
    leveldb::Slice a0("key-a"), a1("key-a~");
    db->CompactRange(&a0, &a1);
    for (int i = 0; i < 50; i++) ASSERT_TRUE(db->Put({}, "key-b" + std::to_string(i), "value-b").ok());
    leveldb::Slice b0("key-b"), b1("key-b~");
    db->CompactRange(&b0, &b1);
  }
  int smashed = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    std::string data = ReadFile(e.path());
    bool table = name.ends_with(".ldb") && data.find("key-b") != std::string::npos;
    if (table) {
      ASSERT_EQ(data.find("key-a"), std::string::npos) << "fixture needs separate tables";
    }
    if (table || name.starts_with("MANIFEST-")) {
      // The file keeps its size and loses its content, so opening meets damaged data and not a
      // missing or shortened file.
      WriteFile(e.path(), std::string(data.size(), '\x5a'));
      smashed++;
    }
  }
  // One table and one manifest. Another count would mean the fixture has a different layout and
  // the checks below prove nothing.
  ASSERT_EQ(smashed, 2);

  LogLines::Get().Clear();
  auto be = MustOpen(dir);
  ASSERT_TRUE(be);
  // Repair rebuilds the store from the tables it can still read: the a keys survive, while the b
  // keys are lost and read as plainly not found instead of giving an error.
  EXPECT_EQ(be->Get("key-a7").value(), "value-a");
  EXPECT_TRUE(IsNotFound(be->Get("key-b7").error()));
  // With nothing set aside, the repair happened in place.
  EXPECT_TRUE(Siblings(dir).empty());
  EXPECT_FALSE(LogLines::Get().Has("Database corruption detected, unable to recover. Reinitializing..."));
}

// CURRENT is broken, and repair cannot write its new manifest because the
// temporary name it needs is taken by a folder.
TEST(LevelDBBackend, UnrepairableStoreIsMovedAsideAndReplaced) {
  TempDir tmp;
  std::string dir = tmp.Join("db");
  {
    auto be = MustOpen(dir);
    ASSERT_TRUE(be);
    ASSERT_TRUE(be->Put("old", "data"));
    ASSERT_TRUE(be->Close());
  }
  // CURRENT holds the name of the active manifest and must end in a newline. This text doesn't, so
  // libleveldb reports corruption when opening.
  WriteFile(fs::path(dir) / "CURRENT", "garbage");
  fs::create_directory(fs::path(dir) / "000001.dbtmp");
  // A folder with something in it can't be removed by a plain unlink or rmdir, nor replaced by
  // renaming a file over it.
  WriteFile(fs::path(dir) / "000001.dbtmp" / "x", "x");

  LogLines::Get().Clear();
  // The fixed time makes the backup's name predictable: 1700000000 seconds is 2023-11-14 22:13:20
  // UTC, hence the suffix 20231114-221320 expected below.
  quillora::base::ManualClock clock(quillora::base::TimePoint(std::chrono::seconds(1700000000)));
  auto be = OpenLevelDB(dir, config::TuningSmall, clock);
  ASSERT_TRUE(be) << be.error().Text();
  EXPECT_TRUE(LogLines::Get().Has("Database corruption detected, unable to recover. Reinitializing..."));
  // The replacement starts empty, and the Put that follows shows it is usable.
  EXPECT_TRUE(IsNotFound((*be)->Get("old").error()));
  ASSERT_TRUE((*be)->Put("new", "1"));
  auto aside = Siblings(dir);
  ASSERT_EQ(aside, std::vector<std::string>{"db.broken-20231114-221320"});
  // The old directory was moved with its damaged files intact, so its data can still be examined.
  EXPECT_EQ(ReadFile(fs::path(tmp.path()) / aside[0] / "CURRENT"), "garbage");
}

// Another process holds the store's lock.
TEST(LevelDBBackend, StoreHeldByAnotherProcessIsLeftAlone) {
  TempDir tmp;
  std::string dir = tmp.Join("db");
  {
    auto be = MustOpen(dir);
    ASSERT_TRUE(be);
    ASSERT_TRUE(be->Put("k", "v"));
    ASSERT_TRUE(be->Close());
  }
  // The lock has to belong to another process because POSIX file locks don't conflict within one
  // process. The store was closed above so that the child can take it.
  quillora::auto_close_db::testing::ChildLockHolder holder(dir + "/LOCK");
  ASSERT_TRUE(holder.held());

  LogLines::Get().Clear();
  auto held = OpenLevelDB(dir, config::TuningSmall);
  ASSERT_FALSE(held);
  // The failure must name the lock and must not count as corruption; otherwise a store in use
  // elsewhere could be repaired or moved away under its owner.
  EXPECT_NE(held.error().Text().find("LOCK"), std::string::npos) << held.error().Text();
  EXPECT_FALSE(LogLines::Get().Has("Database corruption detected, unable to recover. Reinitializing..."));

  EXPECT_TRUE(holder.Release());
  EXPECT_TRUE(Siblings(dir).empty());
  // Once the lock is free the same directory opens again with its data, so the refused attempt
  // changed nothing.
  auto be = MustOpen(dir);
  ASSERT_TRUE(be);
  EXPECT_EQ(be->Get("k").value(), "v");
}

// An error whose text mentions corruption but that is not the store's
// corruption kind (here: a path through a file named "corrupted") leads to
// no repair and touches nothing.
TEST(LevelDBBackend, OnlyCorruptionKindsLeadToRepair) {
  TempDir tmp;
  std::string blocker = tmp.Join("corrupted");
  WriteFile(blocker, "not a folder");
  LogLines::Get().Clear();
  // The parent of this path is a regular file, so the store's directory can't be created. The
  // error text carries the path and with it the word "corrupted".
  auto be = OpenLevelDB(blocker + "/db", config::TuningSmall);
  ASSERT_FALSE(be);
  EXPECT_NE(be.error().Text().find("corrupted"), std::string::npos) << be.error().Text();
  EXPECT_EQ(ReadFile(blocker), "not a folder");
  EXPECT_EQ(Siblings(blocker), std::vector<std::string>{});
  EXPECT_FALSE(LogLines::Get().Has("Database corruption detected, unable to recover. Reinitializing..."));
}

TEST(LevelDBBackend, CloseWaitsForReadTransactionAndRefusesLaterUse) {
  TempDir tmp;
  auto be = MustOpen(tmp.Join("db"));
  ASSERT_TRUE(be);
  ASSERT_TRUE(be->Put("a", "1"));
  auto rt = be->NewReadTransaction();
  ASSERT_TRUE(rt);
  // Unlike the read transaction, this iterator doesn't hold Close back, as the steps below show.
  auto it = be->NewPrefixIterator("");
  ASSERT_TRUE(it);

  auto closing = std::async(std::launch::async, [&] { return be->Close(); });
  // Closing has begun once new transactions are refused.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  // A probe that succeeds is a temporary, destroyed before the sleep, so the loop keeps no
  // transaction open itself.
  while (be->NewWriteTransaction()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "Close never began";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Refusal starts when Close begins, not when it finishes: new transactions and Compact already
  // fail while the old transaction is still being waited for.
  auto later = be->NewReadTransaction();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "database is closed");
  auto compact = be->Compact();
  ASSERT_FALSE(compact);
  EXPECT_TRUE(IsClosed(compact.error()));
  // Still waiting for the open transaction, which still reads.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ((*rt)->Get("a").value(), "1");
  (*rt)->Release();
  // Releasing the transaction is what lets Close return.
  ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready) << "Close did not return after the release";
  EXPECT_TRUE(closing.get());

  // After Close: single operations and new iterators fail; the iterator
  // taken before still holds the store.
  for (auto st : {be->Put("b", "2"), be->Delete("a")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsClosed(st.error()));
  }
  EXPECT_TRUE(IsClosed(be->Get("a").error()));
  // For iterators the closed state shows up late: creation succeeds, the first Next gives false,
  // and Error then holds the reason.
  auto after = be->NewPrefixIterator("");
  ASSERT_TRUE(after);  // never fails at creation
  EXPECT_FALSE((*after)->Next());
  EXPECT_TRUE(IsClosed((*after)->Error().error()));
  // The iterator made before Close still walks the store after it, because it keeps its own hold
  // on it.
  EXPECT_EQ(Keys(**it), std::vector<std::string>{"a"});
  EXPECT_EQ(be->Close().error().Text(), "database is closed");
  (*rt)->Release();  // twice is harmless
}

// Put and Delete never write the batch, however large it grows: what a
// caller puts between two checkpoints (one file record with its index
// entries and counts) reaches the store whole or not at all. A checkpoint
// writes it; releasing keeps what checkpoints wrote and drops the rest.
// The transaction's reads see its snapshot.
TEST(LevelDBBackend, OnlyCheckpointsAndCommitWriteTheBatch) {
  TempDir tmp;
  auto be = MustOpen(tmp.Join("db"));
  ASSERT_TRUE(be);
  // 3000 values of 1 KiB come to about 46 times kCheckpointBytes, so a Put that wrote on size
  // alone would be noticed.
  const std::string value(1024, 'x');
  auto dropped = be->NewWriteTransaction();
  ASSERT_TRUE(dropped);
  // Counting from 1000 gives names of equal length, big1000 to big3999, so the first and last Put
  // are easy to probe.
  for (int i = 0; i < 3000; i++) ASSERT_TRUE((*dropped)->Put("big" + std::to_string(1000 + i), value));
  ASSERT_TRUE((*dropped)->Delete("big1000"));
  EXPECT_TRUE(IsNotFound(be->Get("big1000").error())) << "a Put wrote part of a 3 MiB batch";
  (*dropped)->Release();
  EXPECT_TRUE(IsNotFound(be->Get("big3999").error()));

  auto tx = be->NewWriteTransaction();
  ASSERT_TRUE(tx);
  for (int i = 0; i < 3000; i++) ASSERT_TRUE((*tx)->Put("big" + std::to_string(1000 + i), value));
  EXPECT_TRUE(IsNotFound(be->Get("big1000").error()));
  // The batch is far over the threshold, so this checkpoint writes it whole; the first and last
  // keys are then visible through the backend.
  ASSERT_TRUE((*tx)->Checkpoint());
  EXPECT_EQ(be->Get("big1000").value(), value);
  EXPECT_EQ(be->Get("big3999").value(), value);
  ASSERT_TRUE((*tx)->Put("pending", "p"));
  ASSERT_TRUE((*tx)->Checkpoint());  // below 64 KiB: nothing written
  EXPECT_TRUE(IsNotFound(be->Get("pending").error()));
  // The transaction goes on reading the snapshot from its creation, so it sees neither what its
  // checkpoint wrote nor what it still has pending.
  EXPECT_TRUE(IsNotFound((*tx)->Get("big1000").error()));
  EXPECT_TRUE(IsNotFound((*tx)->Get("pending").error()));
  (*tx)->Release();
  EXPECT_EQ(be->Get("big3999").value(), value);
  EXPECT_TRUE(IsNotFound(be->Get("pending").error()));
  // Close waits for open transactions, so its return shows that both releases gave up their hold.
  ASSERT_TRUE(be->Close());  // no count left behind
}

TEST(LevelDBBackend, CheckpointWritesFrom64KiB) {
  TempDir tmp;
  auto be = MustOpen(tmp.Join("db"));
  ASSERT_TRUE(be);
  auto tx = be->NewWriteTransaction();
  ASSERT_TRUE(tx);
  // The values alone are 70 * 1024 = 71680 bytes, above the threshold of 65536.
  for (int i = 0; i < 70; i++) ASSERT_TRUE((*tx)->Put("k" + std::to_string(i), std::string(1024, 'y')));
  ASSERT_TRUE((*tx)->Checkpoint());
  EXPECT_TRUE(be->Get("k69"));
  // After the checkpoint the batch holds just this small delete, which Commit writes whatever its
  // size.
  ASSERT_TRUE((*tx)->Delete("k0"));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_TRUE(IsNotFound(be->Get("k0").error()));
  (*tx)->Release();  // after Commit: changes nothing
  ASSERT_TRUE(be->Close());
}

TEST(LevelDBBackend, HooksRunAtEveryFlushAndAFailureKeepsTheBatchOut) {
  TempDir tmp;
  auto be = MustOpen(tmp.Join("db"));
  ASSERT_TRUE(be);
  int runs = 0;
  // The hook writes through the transaction it is given, so its entry joins the batch about to be
  // flushed. The stored number tells which run wrote it.
  CommitHook count = [&](WriteTransaction& t) -> base::Status {
    runs++;
    return t.Put("meta", std::to_string(runs));
  };
  auto tx = be->NewWriteTransaction({count});
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Put("a", "1"));
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(be->Get("meta").value(), "1");
  EXPECT_EQ(be->Get("a").value(), "1");

  // An empty batch is not written, but the hooks still run (and their writes
  // then go in).
  auto empty = be->NewWriteTransaction({count});
  ASSERT_TRUE((*empty)->Commit());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(be->Get("meta").value(), "2");

  bool first_ran = false;
  CommitHook first = [&](WriteTransaction&) -> base::Status {
    first_ran = true;
    return base::Ok();
  };
  // Puts an entry before failing, to show that a failed commit also drops what the hooks
  // themselves added.
  CommitHook fail = [](WriteTransaction& t) -> base::Status {
    (void)t.Put("from-failing-hook", "x");
    return base::Fail("hook says no");
  };
  CommitHook never = [&](WriteTransaction&) -> base::Status {
    ADD_FAILURE() << "a hook after the failing one ran";
    return base::Ok();
  };
  // Hooks run in the order given and stop at the first failure: the first one runs, the second
  // fails and the third must not be reached.
  auto bad = be->NewWriteTransaction({first, fail, never});
  ASSERT_TRUE(bad);
  ASSERT_TRUE((*bad)->Put("b", "2"));
  // The hook's own error comes back unchanged from Commit, and nothing of the batch is written.
  auto st = (*bad)->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "hook says no");
  EXPECT_TRUE(first_ran);
  EXPECT_TRUE(IsNotFound(be->Get("b").error()));
  EXPECT_TRUE(IsNotFound(be->Get("from-failing-hook").error()));
  // Released all the same: Close does not wait for it.
  auto closing = std::async(std::launch::async, [&] { return be->Close(); });
  ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready) << "the failed commit kept its counts";
  EXPECT_TRUE(closing.get());
}

TEST(LevelDBBackend, TransactionIteratorsReadTheSnapshot) {
  TempDir tmp;
  auto be = MustOpen(tmp.Join("db"));
  ASSERT_TRUE(be);
  ASSERT_TRUE(be->Put("p/1", "a"));
  auto rt = be->NewReadTransaction();
  ASSERT_TRUE(rt);
  // Both changes come after the transaction's snapshot, so its iterator must still find p/1 and
  // must not find p/2.
  ASSERT_TRUE(be->Put("p/2", "b"));
  ASSERT_TRUE(be->Delete("p/1"));
  auto it = (*rt)->NewPrefixIterator("p/");
  ASSERT_TRUE(it);
  ASSERT_TRUE((*it)->Next());
  EXPECT_EQ((*it)->Key(), "p/1");
  EXPECT_EQ((*it)->Value(), "a");
  EXPECT_FALSE((*it)->Next());
  (*it)->Release();
  // Next on a released iterator gives false.
  EXPECT_FALSE((*it)->Next());
  auto live = be->NewPrefixIterator("p/");
  EXPECT_EQ(Keys(**live), std::vector<std::string>{"p/2"});
}

TEST(LevelDBBackend, CompactEverythingOverrideOpens) {
  TempDir tmp;
  ::setenv("TVDEBUG_CompactEverything", "1", 1);
  // The variable is read while opening, so it must be set before this call. It is removed before
  // the assertion so that a failed open can't leave it set for later tests.
  auto be = OpenLevelDB(tmp.Join("db"), config::TuningAuto);
  ::unsetenv("TVDEBUG_CompactEverything");
  ASSERT_TRUE(be);
  ASSERT_TRUE((*be)->Put("k", "v"));
  ASSERT_TRUE((*be)->Close());
}

}  // namespace
}  // namespace talvorine::db::backend
