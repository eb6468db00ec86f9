/*
 * Exercises the path-keyed listing store and its write batch against a real database in a
 * temporary folder, with a fresh Scratch for each test. Writes wait in the batch until a Flush,
 * which also renews the snapshot that lookups read. A test that wants to see its own writes
 * therefore flushes first and then asks the ops for the snapshot again. Several tests rely on the
 * opposite and check what an older snapshot still shows.
 */
#include "filesync/syncfs.h"

#include <gtest/gtest.h>

#include "filesync/testutil_test.h"

namespace quillora::filesync {
namespace {

using testing::Scratch;

// Mode is left untouched, so the record carries no directory bit; that is how the tests tell it
// from Dir().
SyncFi File(uint64_t size, std::string name = "") {
  SyncFi fi;
  fi.FileSize = size;
  fi.Name = std::move(name);
  return fi;
}
SyncFi Dir() {
  SyncFi fi;
  fi.Mode = kModeDir;
  return fi;
}

// Drains the iterator from where it stands. Next runs before the first Path, so an iterator
// already advanced once yields only the entries after that one.
std::vector<std::string> Paths(SyncFsIterator& it) {
  std::vector<std::string> out;
  while (it.Next()) out.push_back(it.Path());
  return out;
}

TEST(SyncFsPath, DirectoryStoredWithSlashAndFoundWithout) {
  Scratch s;
  SyncFsPath fs(s.db, "p:");
  auto ops = SyncOps::New(s.db);
  ASSERT_TRUE(ops);
  // The path has no trailing slash, but the record has the directory bit, so the entry has to end
  // up under the key of "d/".
  ASSERT_TRUE(fs.AddPath(**ops, "d", Dir()));
  ASSERT_TRUE((*ops)->Flush());
  auto fi = fs.Stat((*ops)->GetSnapshot(), "d");
  ASSERT_TRUE(fi) << fi.error().Text();
  EXPECT_EQ(fi->Mode, kModeDir);
  EXPECT_TRUE(s.db->Has(fs.KeyOf("d/")).value_or(false));
  auto missing = fs.Stat((*ops)->GetSnapshot(), "nothere/");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
  EXPECT_TRUE(fs.Stat((*ops)->GetSnapshot(), "").error().Is(base::ErrNotExist()));
}

TEST(SyncFsPath, PutSeenOnlyAfterFlush) {
  Scratch s;
  SyncFsPath fs(s.db, "p:");
  auto ops = SyncOps::New(s.db);
  ASSERT_TRUE(ops);
  ASSERT_TRUE(fs.AddPath(**ops, "a", File(1)));
  // The snapshot dates from New, and the record is still pending in the batch, so the lookup must
  // miss it.
  EXPECT_FALSE(fs.Stat((*ops)->GetSnapshot(), "a"));
  ASSERT_TRUE((*ops)->Flush());
  EXPECT_TRUE(fs.Stat((*ops)->GetSnapshot(), "a"));
}

TEST(SyncFsPath, RemoveDirIfEmptyAnswersHasChildUntilFlush) {
  Scratch s;
  SyncFsPath fs(s.db, "p:");
  auto ops = SyncOps::New(s.db);
  ASSERT_TRUE(fs.AddPath(**ops, "d/", Dir()));
  ASSERT_TRUE(fs.AddPath(**ops, "d/x", File(1)));
  ASSERT_TRUE(fs.AddPath(**ops, "f", File(1)));
  ASSERT_TRUE((*ops)->Flush());
  // A file named f exists, but the call looks for a directory entry, so the answer is "not exist"
  // and not "not dir".
  EXPECT_TRUE(fs.RemoveDirIfEmpty(**ops, "f").error().Is(base::ErrNotExist()));
  ASSERT_TRUE(fs.AddPath(**ops, "g/", File(1)));  // a directory key without the directory bit
  ASSERT_TRUE((*ops)->Flush());
  EXPECT_EQ(fs.RemoveDirIfEmpty(**ops, "g").error().Text(), "not dir");
  ASSERT_TRUE(fs.RemovePath(**ops, "d/x"));
  // The removal of d/x is only pending. The child check reads the ops' snapshot, which still holds
  // d/x, so d counts as non-empty until the Flush below.
  EXPECT_EQ(fs.RemoveDirIfEmpty(**ops, "d").error().Text(), "has child");
  ASSERT_TRUE((*ops)->Flush());
  EXPECT_TRUE(fs.RemoveDirIfEmpty(**ops, "d"));
  EXPECT_FALSE(fs.Stat((*ops)->GetSnapshot(), "d/"));
  EXPECT_TRUE(fs.RemoveDirIfEmpty(**ops, "d").error().Is(base::ErrNotExist()));
}

TEST(SyncFsPath, IteratorOrderForwardAndBackward) {
  Scratch s;
  SyncFsPath fs(s.db, "p:");
  auto ops = SyncOps::New(s.db);
  {
    auto it = fs.Iterator((*ops)->GetSnapshot(), "");
    EXPECT_FALSE(it->Next());
    EXPECT_TRUE(it->Eof());
    // Release must tolerate a second call, also on an iterator that never had an entry.
    it->Release();
    it->Release();
  }
  // Added out of order on purpose, so the expected order can only come from the keys.
  ASSERT_TRUE(fs.AddPath(**ops, "d/x", File(1)));
  ASSERT_TRUE(fs.AddPath(**ops, "d/", Dir()));
  ASSERT_TRUE(fs.AddPath(**ops, "f", File(1)));
  ASSERT_TRUE(fs.AddPath(**ops, "d/e/y", File(1)));
  ASSERT_TRUE(fs.AddPath(**ops, "d/z", File(1)));
  ASSERT_TRUE((*ops)->Flush());
  // Entries directly in a folder come before those of its subfolders: d/z precedes d/e/y, and the
  // top-level f precedes d/. Plain byte order would give d/, d/e/y, d/x, d/z, f.
  std::vector<std::string> fwd = {"f", "d/", "d/x", "d/z", "d/e/y"};
  auto it = fs.Iterator((*ops)->GetSnapshot(), "");
  EXPECT_EQ(Paths(*it), fwd);
  auto rit = fs.ReverseIterator((*ops)->GetSnapshot(), "");
  std::vector<std::string> back(fwd.rbegin(), fwd.rend());
  EXPECT_EQ(Paths(*rit), back);
  // The directory's own entry "d/" is not part of its listing. The reverse case below passes "d"
  // without the slash and must cover the same range.
  auto sub = fs.Iterator((*ops)->GetSnapshot(), "d/");
  EXPECT_EQ(Paths(*sub), (std::vector<std::string>{"d/x", "d/z", "d/e/y"}));
  auto rsub = fs.ReverseIterator((*ops)->GetSnapshot(), "d");
  EXPECT_EQ(Paths(*rsub), (std::vector<std::string>{"d/e/y", "d/z", "d/x"}));
}

TEST(SyncFsPath, IteratorKeepsItsSnapshotAfterFlush) {
  Scratch s;
  SyncFsPath fs(s.db, "p:");
  auto ops = SyncOps::New(s.db);
  for (auto p : {"a", "b", "c"}) ASSERT_TRUE(fs.AddPath(**ops, p, File(1)));
  ASSERT_TRUE((*ops)->Flush());
  auto it = fs.Iterator((*ops)->GetSnapshot(), "");
  ASSERT_TRUE(it->Next());
  ASSERT_TRUE(fs.RemovePath(**ops, "b"));
  ASSERT_TRUE(fs.AddPath(**ops, "bb", File(1)));
  ASSERT_TRUE((*ops)->Flush());  // lets the iterator's snapshot go from the ops
  std::vector<std::string> rest = Paths(*it);
  // The removed b still appears and the new bb does not, because the iterator reads the snapshot
  // it was created with.
  EXPECT_EQ(rest, (std::vector<std::string>{"b", "c"}));
}

TEST(SyncFsPath, WalkFromStart) {
  Scratch s;
  SyncFsPath fs(s.db, "p:");
  auto ops = SyncOps::New(s.db);
  for (auto p : {"a", "b", "c"}) ASSERT_TRUE(fs.AddPath(**ops, p, File(1)));
  ASSERT_TRUE((*ops)->Flush());
  std::vector<std::string> seen;
  auto walk = [&](std::string_view from) {
    seen.clear();
    return fs.Walk((*ops)->GetSnapshot(), from, [&](const std::string& p, const SyncFi&) {
      seen.push_back(p);
      return base::Ok();
    });
  };
  // The start path itself is included when it exists.
  ASSERT_TRUE(walk("b"));
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
  // A start beyond the last entry is no error; the callback is just not called.
  ASSERT_TRUE(walk("zzz"));
  EXPECT_TRUE(seen.empty());
  // This goes straight to the database and not through the ops, so the ops' snapshot cannot show
  // it and the test takes one of its own.
  ASSERT_TRUE(s.db->Put(fs.KeyOf("d"), "\xff\xff"));  // not a record
  auto snap = s.db->GetSnapshot();
  ASSERT_TRUE(snap);
  SnapshotRef ref(std::move(*snap));
  seen.clear();
  EXPECT_FALSE(fs.Walk(ref, "", [&](const std::string& p, const SyncFi&) {
    seen.push_back(p);
    return base::Ok();
  }));
  // The walk fails at d, but a, b and c sort before it and were already handed to the callback.
  EXPECT_EQ(seen.size(), 3u);
}

TEST(SyncFsPath, ReadonlyRefusesWrites) {
  Scratch s;
  SyncFsPath fs(s.db, "p:");
  auto ops = SyncOps::New(s.db);
  ASSERT_TRUE(fs.AddPath(**ops, "d/", Dir()));
  ASSERT_TRUE((*ops)->Flush());
  fs.SetReadonly(true);
  EXPECT_EQ(fs.AddPath(**ops, "a", File(1)).error().Text(), "next index");
  EXPECT_EQ(fs.RemovePath(**ops, "a").error().Text(), "next index");
  // Here d exists and is empty, so only the read-only state can refuse this call; the same call
  // succeeds once the state is lifted.
  EXPECT_EQ(fs.RemoveDirIfEmpty(**ops, "d").error().Text(), "next index");
  EXPECT_EQ(fs.RemoveAll(**ops).error().Text(), "next index");
  EXPECT_EQ(fs.WriteCount(), 0);
  fs.SetReadonly(false);
  EXPECT_TRUE(fs.AddPath(**ops, "a", File(1)));
  EXPECT_TRUE(fs.RemoveDirIfEmpty(**ops, "d"));
}

TEST(SyncOps, BatchWrittenAfterMoreThan4096) {
  Scratch s;
  auto ops = SyncOps::New(s.db);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE((*ops)->Put("k" + std::to_string(i), "v"));
    // At i == 4095 exactly 4096 records are pending, which does not yet exceed kMaxBatch. The
    // fallback true makes a failed read fail the check as well.
    if (i == 4095) {
      EXPECT_FALSE(s.db->Has("k0").value_or(true));
    }
  }
  EXPECT_TRUE(s.db->Has("k0").value_or(false));
  // The record at i == 4096 is the 4097th and triggers the write, leaving 5000 - 4097 = 903
  // pending.
  EXPECT_EQ((*ops)->Pending(), 903);
  EXPECT_FALSE(s.db->Has("k4999").value_or(true));
  ASSERT_TRUE((*ops)->Close());
  EXPECT_TRUE(s.db->Has("k4999").value_or(false));
}

TEST(SyncOps, NoSnapshotIsAnErrorNotAnExit) {
  Scratch s;
  // A closed database cannot give a snapshot, so New has to return that error.
  ASSERT_TRUE(s.db->Close());
  auto ops = SyncOps::New(s.db);
  ASSERT_FALSE(ops);
  EXPECT_NE(ops.error().Text().find("GetSnapshot failed"), std::string::npos);
}

TEST(SyncFsPath, RemoveAllStaysInsideItsPrefix) {
  Scratch s;
  SyncFsPath a(s.db, "p:1:");
  SyncFsPath b(s.db, "p:2:");
  auto ops = SyncOps::New(s.db);
  // Both stores use the same path in one database and share one batch; only the prefix keeps their
  // keys apart.
  ASSERT_TRUE(a.AddPath(**ops, "x", File(1)));
  ASSERT_TRUE(b.AddPath(**ops, "x", File(1)));
  ASSERT_TRUE((*ops)->Flush());
  ASSERT_TRUE(a.RemoveAll(**ops));
  ASSERT_TRUE((*ops)->Flush());
  EXPECT_FALSE(a.Stat((*ops)->GetSnapshot(), "x"));
  EXPECT_TRUE(b.Stat((*ops)->GetSnapshot(), "x"));
}

}  // namespace
}  // namespace quillora::filesync
