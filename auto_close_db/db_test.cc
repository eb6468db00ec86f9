/*
 * Runs real databases in temporary folders through opening, repair, replacement, locking and
 * closing, and drives the getter from CreateObj with a counting fake in place of a database. Tests
 * that damage a database close it first, change its files directly and then reopen it through
 * OpenDb. MustOpen is the usual way in, and Siblings shows whether an open moved a folder aside,
 * which separates repair in place from replacement. Where a TempDir is used it is declared before
 * the handles, so they are destroyed before their folder is removed.
 */
#include "auto_close_db/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "auto_close_db/testdir_test.h"

namespace quillora::auto_close_db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, so searches in it just find nothing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream's destructor flushes and closes the file on return, so an OpenDb that follows sees
// the new bytes.
void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Keeps the length and replaces the content, so the damage shows up as bad bytes and not as a
// short file. The size is taken before WriteFile truncates.
void Smash(const fs::path& p) { WriteFile(p, std::string(fs::file_size(p), '\x5a')); }

// Looks at direct entries only, in no particular order; an empty suffix matches every entry,
// folders included.
std::vector<fs::path> FilesWithSuffix(const std::string& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // The size check must come first: for a name shorter than the suffix the unsigned subtraction
    // would wrap and compare would throw.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(e.path());
    }
  }
  return out;
}

// Names beside dir that start with dir's own name: where a broken database
// would have been moved.
std::vector<std::string> Siblings(const std::string& dir) {
  std::vector<std::string> out;
  fs::path d(dir);
  for (const auto& e : fs::directory_iterator(d.parent_path())) {
    std::string name = e.path().filename().string();
    // With dir ending in "db", the entry "db" itself is skipped and "db.broken-20231114-221320" is
    // reported.
    if (name != d.filename().string() && name.starts_with(d.filename().string())) out.push_back(name);
  }
  return out;
}

// EXPECT does not leave the function, so a failed open is recorded and null is returned; callers
// must assert on the pointer before using it.
std::unique_ptr<DbWrapper> MustOpen(const std::string& dir) {
  auto db = OpenDb(dir);
  EXPECT_TRUE(db.has_value()) << db.error().Text();
  return db ? std::move(*db) : nullptr;
}

TEST(OpenDbTest, MissingDirectoryGivesEmptyWorkingDatabase) {
  TempDir tmp;
  std::string dir = tmp.Join("db");
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::is_directory(dir));
  auto miss = db->Get("k");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(ErrNotFound()));
  // The explicit length 3 keeps the zero byte and the "x" after it; a plain literal would end at
  // "v" and not show that values are raw bytes.
  ASSERT_TRUE(db->Put("k", std::string("v\0x", 3)));
  EXPECT_EQ(db->Get("k").value(), std::string("v\0x", 3));
  EXPECT_TRUE(db->Has("k").value());
  EXPECT_FALSE(db->Has("j").value());
  ASSERT_TRUE(db->Delete("k"));
  ASSERT_TRUE(db->Delete("k"));  // a missing key is no error
  EXPECT_FALSE(db->Has("k").value());
  EXPECT_TRUE(db->GetProperty("leveldb.stats").has_value());
  EXPECT_FALSE(db->GetProperty("leveldb.nonsense").has_value());
  EXPECT_TRUE(db->Close());
}

// Two tables, a* and b*, written without compression so the test can tell
// them apart; then the b* table and the manifest are overwritten.
TEST(OpenDbTest, RepairKeepsWhatSurvivesOfCorruptedTableAndManifest) {
  TempDir tmp;
  std::string dir = tmp.Join("db");
  {
    leveldb::Options opts;
    opts.create_if_missing = true;
    opts.compression = leveldb::kNoCompression;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(opts, dir, &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    for (int i = 0; i < 50; i++) ASSERT_TRUE(db->Put({}, "key-a" + std::to_string(i), "value-a").ok());
    // '~' sorts after the digits, so the range from "key-a" to "key-a~" takes in "key-a0" to
    // "key-a49" and none of the b keys.
    leveldb::Slice a0("key-a"), a1("key-a~");
    // Compacting now writes the a records out to a table before the first b record exists, which
    // is what keeps the two ranges in different files.
    db->CompactRange(&a0, &a1);
    for (int i = 0; i < 50; i++) ASSERT_TRUE(db->Put({}, "key-b" + std::to_string(i), "value-b").ok());
    leveldb::Slice b0("key-b"), b1("key-b~");
    db->CompactRange(&b0, &b1);
  }
  int smashed = 0;
  for (const auto& t : FilesWithSuffix(dir, ".ldb")) {
    std::string data = ReadFile(t);
    if (data.find("key-b") != std::string::npos) {
      // If both ranges shared a table, smashing it would destroy the a records too and the
      // survival check below would mean nothing.
      ASSERT_EQ(data.find("key-a"), std::string::npos) << "fixture needs the two ranges in separate tables";
      Smash(t);
      smashed++;
    }
  }
  // Exactly one table is lost, so the b records have no second copy in another table.
  ASSERT_EQ(smashed, 1);
  // The empty suffix lists the whole folder, since a manifest is recognised by how its name
  // begins, not how it ends.
  auto manifests = FilesWithSuffix(dir, "");
  for (const auto& m : manifests) {
    if (m.filename().string().starts_with("MANIFEST-")) Smash(m);
  }
  // The engine refuses it as it is.
  {
    leveldb::DB* raw = nullptr;
    leveldb::Status s = leveldb::DB::Open(leveldb::Options(), dir, &raw);
    // Shows that the damage really stops a plain open, so the success below is due to what OpenDb
    // does about it.
    ASSERT_TRUE(s.IsCorruption()) << s.ToString();
  }

  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  for (int i = 0; i < 50; i++) {
    auto v = db->Get("key-a" + std::to_string(i));
    ASSERT_TRUE(v) << i << ": " << v.error().Text();
    EXPECT_EQ(*v, "value-a");
  }
  // Records of the smashed table read as missing, not as corruption: a caller sees an ordinary
  // ErrNotFound() after repair.
  auto b = db->Get("key-b0");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(ErrNotFound()));
  ASSERT_TRUE(db->Put("after", "repair"));
  EXPECT_EQ(db->Get("after").value(), "repair");
  // No sibling means the folder was repaired in place and not set aside for an empty one.
  EXPECT_TRUE(Siblings(dir).empty());
}

// CURRENT is broken, and repair cannot write its new manifest because the
// temporary name it needs is taken by a folder.
TEST(OpenDbTest, UnrepairableDatabaseIsMovedAsideAndReplaced) {
  TempDir tmp;
  std::string dir = tmp.Join("db");
  {
    auto db = MustOpen(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put("old", "data"));
    ASSERT_TRUE(db->Close());
  }
  WriteFile(fs::path(dir) / "CURRENT", "garbage");
  fs::create_directory(fs::path(dir) / "000001.dbtmp");
  WriteFile(fs::path(dir) / "000001.dbtmp" / "x", "x");

  // A fixed clock makes the folder name predictable: 1700000000 seconds after the epoch is
  // 2023-11-14 22:13:20 UTC, which gives the suffix 20231114-221320 checked below.
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1700000000)));
  auto db = OpenDb(dir, clock);
  ASSERT_TRUE(db) << db.error().Text();
  // The record is gone from the live database, so this is a new one and not a repaired one.
  EXPECT_FALSE((*db)->Has("old").value());
  ASSERT_TRUE((*db)->Put("new", "1"));

  auto aside = Siblings(dir);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0], "db.broken-20231114-221320");
  fs::path old = fs::path(tmp.path()) / aside[0];
  // The broken CURRENT is still there, so the folder was moved with its damage and not rewritten
  // first.
  EXPECT_EQ(ReadFile(old / "CURRENT"), "garbage");
  // The old record is still somewhere among the files set aside.
  bool kept = false;
  for (const auto& e : fs::recursive_directory_iterator(old)) {
    // The type check skips folders such as 000001.dbtmp; the file inside it holds only "x" and
    // cannot produce a false match.
    if (e.is_regular_file() && ReadFile(e.path()).find("data") != std::string::npos) kept = true;
  }
  EXPECT_TRUE(kept);
}

TEST(OpenDbTest, DatabaseHeldByAnotherHandleIsLeftAlone) {
  TempDir tmp;
  std::string dir = tmp.Join("db");
  auto first = MustOpen(dir);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Put("k", "v"));

  // Same process, so fcntl locks alone would not conflict; LevelDB also keeps its own table of
  // locked files, and that refuses the second open.
  auto second = OpenDb(dir);
  ASSERT_FALSE(second);
  // A database in use must not be reported as a corrupted one: the first handle still reads its
  // record and no folder was moved.
  EXPECT_FALSE(second.error().Is(ErrCorrupted()));
  EXPECT_EQ(first->Get("k").value(), "v");
  EXPECT_TRUE(Siblings(dir).empty());

  ASSERT_TRUE(first->Close());
  auto again = MustOpen(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("k").value(), "v");
}

// Another process holds the engine's lock.
TEST(OpenDbTest, DatabaseHeldByAnotherProcessIsLeftAlone) {
  TempDir tmp;
  std::string dir = tmp.Join("db");
  {
    // Opening once creates the LOCK file, which the child opens without creating it; Close then
    // frees the lock for the child to take.
    auto db = MustOpen(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put("k", "v"));
    ASSERT_TRUE(db->Close());
  }
  testing::ChildLockHolder holder(dir + "/LOCK");
  // Without the child's lock, the refusal below would prove nothing.
  ASSERT_TRUE(holder.held());

  auto held = OpenDb(dir);
  EXPECT_FALSE(held);
  // Release waits for the child to exit, which drops its lock, so the later open cannot race with
  // it.
  EXPECT_TRUE(holder.Release());

  EXPECT_TRUE(Siblings(dir).empty());
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Get("k").value(), "v");
}

TEST(DbWrapperTest, EveryOperationAfterCloseFailsWithClosed) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("k", "v"));
  ASSERT_TRUE(db->Close());
  // A second Close on the wrapper succeeds, unlike a second Close on the getter, which reports
  // "already closed".
  EXPECT_TRUE(db->Close());

  auto closed = [](const base::Status& s) { return !s && s.error().Is(ErrDbClosed()); };
  EXPECT_TRUE(closed(db->Put("k", "v")));
  EXPECT_TRUE(closed(db->Delete("k")));
  leveldb::WriteBatch batch;
  batch.Put("x", "y");
  EXPECT_TRUE(closed(db->Write(&batch)));
  auto get = db->Get("k");
  EXPECT_TRUE(!get && get.error().Is(ErrDbClosed()));
  auto has = db->Has("k");
  EXPECT_TRUE(!has && has.error().Is(ErrDbClosed()));
  auto prop = db->GetProperty("leveldb.stats");
  EXPECT_TRUE(!prop && prop.error().Is(ErrDbClosed()));
  auto snap = db->GetSnapshot();
  EXPECT_TRUE(!snap && snap.error().Is(ErrDbClosed()));
  // NewIterator has no error result of its own: it returns a usable object whose moves all fail
  // and whose Error() carries the reason.
  auto it = db->NewIterator();
  EXPECT_FALSE(it->First());
  EXPECT_FALSE(it->Seek("k"));
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(closed(it->Error()));
}

TEST(DbWrapperTest, IteratorRangeBatchAndSnapshot) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("db"));
  ASSERT_TRUE(db);
  leveldb::WriteBatch batch;
  for (std::string k : {"a", "b1", "b2", "b3", "c"}) batch.Put(k, "v" + k);
  ASSERT_TRUE(db->Write(&batch));

  // Taken before "b4" is written, so reads through it must not see that key.
  auto snap = db->GetSnapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(db->Put("b4", "late"));

  // The start is included and the limit is not: "b1" to "b4" fall inside, "a" and "c" outside.
  Range r{"b", "c"};
  leveldb::ReadOptions ro = (*snap)->Options();
  auto it = db->NewIterator(&r, &ro);
  std::vector<std::string> keys;
  for (bool ok = it->First(); ok; ok = it->Next()) keys.emplace_back(it->Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"b1", "b2", "b3"}));
  ASSERT_TRUE(it->Last());
  EXPECT_EQ(it->Key(), "b3");
  EXPECT_EQ(it->Value(), "vb3");
  // Seeking before the range lands on its first key, "b1", and not on "a".
  ASSERT_TRUE(it->Seek("a"));
  EXPECT_EQ(it->Key(), "b1");
  // "c" is the limit, so nothing is left to find; reaching the end is not an error, hence the good
  // status that follows.
  EXPECT_FALSE(it->Seek("c"));
  EXPECT_TRUE(it->Error());

  // Same range without the snapshot, so "b4" shows up; walking back from Last also checks that the
  // limit holds in reverse.
  auto live = db->NewIterator(&r);
  keys.clear();
  for (bool ok = live->Last(); ok; ok = live->Prev()) keys.emplace_back(live->Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"b4", "b3", "b2", "b1"}));
}

// An iterator taken before Close stays usable; the engine shuts after it.
TEST(DbWrapperTest, CloseLetsOpenIteratorsFinish) {
  TempDir tmp;
  std::string dir = tmp.Join("db");
  auto db = MustOpen(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("a", "1"));
  ASSERT_TRUE(db->Put("b", "2"));
  auto it = db->NewIterator();
  // Close reports success while the iterator is still open; the engine itself stays up until the
  // iterator is destroyed.
  ASSERT_TRUE(db->Close());
  ASSERT_TRUE(it->First());
  EXPECT_EQ(it->Key(), "a");
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "b");
  EXPECT_FALSE(OpenDb(dir));  // still held by the iterator
  // Dropping the last iterator lets the engine shut and free its lock, so the next open works.
  it.reset();
  auto again = MustOpen(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("b").value(), "2");
}

TEST(DbWrapperTest, ConcurrentWritersAndReaders) {
  TempDir tmp;
  auto db = MustOpen(tmp.Join("db"));
  ASSERT_TRUE(db);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the threads run; db can be shared
    // by reference because all threads are joined before it goes away.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        std::string k = std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(db->Put(k, k));
        ASSERT_EQ(db->Get(k).value(), k);
      }
    });
  }
  for (auto& t : ts) t.join();
  auto it = db->NewIterator();
  int n = 0;
  for (bool ok = it->First(); ok; ok = it->Next()) n++;
  // 4 threads times 200 keys; the thread number in each key keeps them distinct, so a lower count
  // means lost writes.
  EXPECT_EQ(n, 800);
}

// Has no content because the tests compare only its address.
class Thing final : public Closable {};

// The counters are atomic because Close may run on another thread while the test reads them.
// creates counts attempts, failed ones included.
class CountingFuncs final : public ObjFuncs {
 public:
  std::atomic<int> creates{0}, closes{0}, fail_next{0};
  base::Status CloseObj(Closable&) override {
    closes++;
    return base::Ok();
  }
  base::Result<std::shared_ptr<Closable>> Create() override {
    creates++;
    if (fail_next > 0) {
      fail_next--;
      return base::Fail("no thing");
    }
    return std::make_shared<Thing>();
  }
};

// A handle held until the program's exit is closed by a static's
// destructor, after the function-local statics made later than its holder
// are gone (the registry of handles among them, when the holder came
// first). Under the sanitizer a use of the destroyed registry ends the
// child with an error instead of a clean exit.
TEST(OpenDbDeathTest, HandleClosedAtExitByAnEarlierStatic) {
  // A fresh process, where no database was opened yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Statics are destroyed in reverse order of construction, so the holder, built first, goes last.
  // std::exit runs its destructor, the step under test; std::_Exit skips it, and codes 2 and 3
  // mark a failed setup.
  EXPECT_EXIT(
      {
        struct Holder {
          std::string dir;
          std::unique_ptr<DbWrapper> db;
          ~Holder() {
            if (db) (void)db->Close();
            db.reset();
            std::error_code ec;
            fs::remove_all(dir, ec);
          }
        };
        static Holder holder;  // made before the process's first database
        std::string tmpl = (fs::temp_directory_path() / "qdb-exit-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::_Exit(2);
        holder.dir = tmpl;
        auto db = OpenDb(holder.dir + "/db");
        if (!db) std::_Exit(3);
        holder.db = std::move(*db);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ObjGetterTest, CloseWithoutObjectSaysAlreadyClosed) {
  auto funcs = std::make_shared<CountingFuncs>();
  auto g = CreateObj(funcs);
  auto st = g->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "already closed");
  EXPECT_EQ(funcs->creates, 0);
  EXPECT_EQ(funcs->closes, 0);
  // Close is final even when it had nothing to close: a later LockObj is refused and no object is
  // made.
  auto l = g->LockObj();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(base::ErrClosedPipe()));
}

TEST(ObjGetterTest, FailedCreateIsTriedAgainAndObjectIsShared) {
  auto funcs = std::make_shared<CountingFuncs>();
  funcs->fail_next = 1;
  auto g = CreateObj(funcs);
  auto first = g->LockObj();
  // A failed LockObj leaves no hold, so only the two successful calls below are paired with
  // UnlockObj.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "no thing");
  auto a = g->LockObj();
  ASSERT_TRUE(a);
  auto b = g->LockObj();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  // One failed attempt and one success; the second successful LockObj reused the object.
  EXPECT_EQ(funcs->creates, 2);
  g->UnlockObj();
  g->UnlockObj();
  EXPECT_TRUE(g->Close());
  EXPECT_EQ(funcs->closes, 1);
  auto again = g->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already closed");
  EXPECT_EQ(funcs->closes, 1);
}

TEST(ObjGetterTest, CloseWaitsForOutstandingHolds) {
  auto funcs = std::make_shared<CountingFuncs>();
  auto g = CreateObj(funcs);
  // The returned pointer is dropped at once, yet the hold lasts until UnlockObj is called.
  ASSERT_TRUE(g->LockObj());
  std::thread closer([&] { EXPECT_TRUE(g->Close()); });
  // Close has begun once new holds are refused.
  while (g->LockObj()) {
    // A hold won before Close began must be given back, or the closer would wait for it forever.
    g->UnlockObj();
    std::this_thread::yield();
  }
  // The first hold is still out, so the object must not be closed yet, although new holds are
  // already refused.
  EXPECT_EQ(funcs->closes, 0);
  // Gives back the last hold; only then can the closer finish and the join return.
  g->UnlockObj();
  closer.join();
  EXPECT_EQ(funcs->closes, 1);
}

}  // namespace
}  // namespace quillora::auto_close_db
