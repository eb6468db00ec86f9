/*
 * Exercises file sets, snapshots, directory readers and the block finder on databases built by
 * DBFixture, mostly by writing through a FileSet and reading the result back through a snapshot
 * taken afterwards. Where a test needs a state the file set would not produce, it goes below it:
 * the Lowlevel's keyer builds the raw key and the entry is read or deleted directly. NativeForm
 * changes the name form around a test, and FailingWrites stands between a Lowlevel and its backend
 * to inject write errors. The last two tests also run a Supervisor on a second thread, because a
 * fatal database error shows as the end of its Serve call.
 */
#include "talvorine/lib/db/set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "talvorine/lib/db/dbtest_test.h"
#include "talvorine/lib/db/log.h"
#include "talvorine/lib/fs/fakefs.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::db {
namespace {

using namespace testing;

const std::string kFolder = "default";
// The two spellings look alike but differ in bytes, 5 against 6, so a bytewise comparison without
// normalising would take them for two files.
const std::string kNFC = "caf\xc3\xa9";   // "café" composed
const std::string kNFD = "cafe\xcc\x81";  // "café" decomposed

// Switches the native name form for one test.
class NativeForm {
 public:
  // The old form is read in the initialiser list, which runs before the body sets the new one. The
  // setting outlives this object, so the destructor puts it back even when an ASSERT leaves the
  // test early.
  explicit NativeForm(osutil::NameForm f) : old_(osutil::NativeNameForm()) { osutil::SetNativeNameForm(f); }
  ~NativeForm() { osutil::SetNativeNameForm(old_); }

 private:
  osutil::NameForm old_;
};

// Four records go in and two come out: the decomposed name gives way to the later composed one,
// and the record with the empty name does not come back.
TEST(FileSet, UpdateNormalisesNamesAndKeepsTheLastOfADuplicate) {
  DBFixture d;
  auto set = d.Set(kFolder);
  std::vector<protocol::FileInfo> in{File(kNFD, Ver({{1, 1}}), {1}), File("", Ver({{1, 1}})),
                                     File(kNFC, Ver({{1, 2}}), {2, 3}), File("b", Ver({{1, 1}}))};
  auto copy = in;
  // A named vector selects the const reference overload, so neither the normalising nor the
  // dropping of duplicates may show in the caller's list.
  set->Update(Local(), in);
  for (size_t i = 0; i < in.size(); i++) EXPECT_EQ(in[i], copy[i]);  // the caller's list is left alone
  auto snap = set->Snapshot().value();
  std::vector<std::pair<std::string, size_t>> got;
  snap->WithHave(Local(), [&](const FileIntf& f) {
    got.emplace_back(f.FileName(), f.AsFileInfo()->Blocks.size());
    return true;
  });
  // The walk follows key order, so "b" precedes "caf..." although it was handed in last. The 2 is
  // the block count of the later duplicate {2, 3}; keeping the first one would give 1.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, size_t>>{{"b", 0}, {kNFC, 2}}));
  EXPECT_EQ(snap->LocalSize().Files, 2);
  // The later record got the later sequence number.
  EXPECT_EQ(set->Sequence(Local()), 2);
}

// A temporary vector selects the overload that works on the records in place, where dropping
// entries while still looking for duplicates is easiest to get wrong. The version values 1, 2 and
// 3 tell which record survived.
TEST(FileSet, HandedOverUpdateKeepsTheLastOfSeveralDuplicates) {
  DBFixture d;
  auto set = d.Set(kFolder);
  // Three records of one name in both forms: the third still finds the second.
  set->Update(Local(), std::vector<protocol::FileInfo>{File(kNFC, Ver({{1, 1}}), {1}), File(kNFD, Ver({{1, 2}}), {2}),
                                                       File("", Ver({{1, 1}})), File(kNFC, Ver({{1, 3}}), {3})});
  auto snap = set->Snapshot().value();
  std::vector<std::pair<std::string, uint64_t>> got;
  snap->WithHave(Local(), [&](const FileIntf& f) {
    got.emplace_back(f.FileName(), f.FileVersion().Counters.at(0).Value);
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{kNFC, 3}}));
  // Dropped records use up no sequence number: four records in, one stored, sequence 1.
  EXPECT_EQ(set->Sequence(Local()), 1);
}

TEST(FileSet, NamesGoInAsNFCAndComeOutNative) {
  // Declared before the fixture, so it is destroyed after it and the NFD form holds until the
  // database is gone.
  NativeForm nfd(osutil::NameForm::NFD);
  DBFixture d;
  auto set = d.Set(kFolder);
  set->Update(Local(), {File("dir/" + kNFD, Ver({{1, 1}}), {1})});
  auto snap = set->Snapshot().value();
  // Either spelling must find the record, and the answer carries the native spelling rather than
  // the one asked with.
  for (const std::string& ask : {"dir/" + kNFD, "dir/" + kNFC}) {
    auto [f, ok] = snap->Get(Local(), ask);
    ASSERT_TRUE(ok);
    EXPECT_EQ(f.Name, "dir/" + kNFD);
    auto [g, gok] = snap->GetGlobal(ask);
    ASSERT_TRUE(gok);
    EXPECT_EQ(g.Name, "dir/" + kNFD);
  }
  std::vector<std::string> names;
  // The prefix is given without a trailing slash. No record exists for "dir" itself, so the one
  // name expected is the file inside it.
  snap->WithPrefixedGlobalTruncated("dir", [&](const FileIntf& f) {
    names.emplace_back(f.FileName());
    return true;
  });
  EXPECT_EQ(names, std::vector<std::string>{"dir/" + kNFD});
  // Stored in NFC.
  auto dk = d.ll->keyer().GenerateDeviceFileKey("", kFolder, Local().View(), "dir/" + kNFC).value();
  // Looks below the file set: the raw key built from the composed name must exist in the backend,
  // although the name was written and is read back decomposed.
  EXPECT_TRUE(d.be->Get(dk.b));
  // The block finder hands out the native form too.
  BlockFinder finder(d.ll);
  std::string found;
  EXPECT_TRUE(finder.Iterate({kFolder}, BlockHash(1), [&](std::string_view, std::string_view name, int32_t) {
    // Assigning to a std::string copies the name, since a view may not outlive the callback.
    found = name;
    return true;
  }));
  EXPECT_EQ(found, "dir/" + kNFD);
}

TEST(FileSet, IndexIDs) {
  DBFixture d;
  auto set = d.Set(kFolder);
  protocol::IndexID id = set->IndexID(Local());
  EXPECT_NE(id, 0u);
  // A second file set over the same Lowlevel must find the ID the first one stored instead of
  // drawing a new one. For a remote device, 0 means that no ID has been set.
  EXPECT_EQ(d.Set(kFolder)->IndexID(Local()), id);
  EXPECT_EQ(set->IndexID(Dev(1)), 0u);
  set->SetIndexID(Dev(1), 77);
  EXPECT_EQ(set->IndexID(Dev(1)), 77u);
}

TEST(FileSet, Misuse) {
  DBFixture d;
  DropDeltaIndexIDs(*d.ll);  // before any file set: allowed
  EXPECT_FALSE(d.ll->Failed());
  auto set = d.Set(kFolder);
  set->SetIndexID(Local(), 1);
  // An ASSERT, because the next line dereferences the recorded error.
  ASSERT_TRUE(d.ll->Failed());
  EXPECT_EQ(d.ll->FatalError()->Text(), "do not explicitly set index ID for local device");

  // A fresh database is needed for the second misuse: once an instance has failed, later
  // operations return as over a closed database.
  DBFixture d2;
  auto set2 = d2.Set(kFolder);
  DropDeltaIndexIDs(*d2.ll);
  ASSERT_TRUE(d2.ll->Failed());
  EXPECT_EQ(d2.ll->FatalError()->Text(), "DropDeltaIndexIDs must not be called after NewFileSet for the same Lowlevel");
}

TEST(FileSet, ClosedDatabaseEndsOperationsQuietly) {
  DBFixture d;
  auto set = d.Set(kFolder);
  set->Update(Local(), {File("a", Ver({{1, 1}}))});
  ASSERT_TRUE(d.be->Close());
  auto snap = set->Snapshot();
  ASSERT_FALSE(snap);
  EXPECT_TRUE(backend::IsClosed(snap.error()));
  // Closing is reported as a failure event when the snapshot cannot be made, yet it is not fatal:
  // Failed() is still false at the end of the test.
  EXPECT_EQ(d.ev->Failures(), std::vector<std::string>{"database is closed"});
  set->Update(Local(), {File("b", Ver({{1, 1}}))});
  set->Drop(Dev(1));
  set->SetIndexID(Dev(1), 5);
  // The local ID was nonzero while the database was open; 0 is the quiet answer after closing.
  EXPECT_EQ(set->IndexID(Local()), 0u);
  DropFolder(*d.ll, kFolder);
  EXPECT_FALSE(d.ll->Failed());
  d.be.reset();
}

TEST(Snapshot, LookupsAndCounts) {
  DBFixture d;
  auto set = d.Set(kFolder);
  protocol::FileInfo changed = File("ro", Ver({{1, 1}}), {1});
  // The flag makes "ro" count as a local file but keeps it out of the global state, so the other
  // device does not need it.
  changed.LocalFlags = protocol::LocalFlagReceiveOnlyChanged;
  set->Update(Local(), {File("a", Ver({{1, 1}}), {2, 3}), changed});
  protocol::FileInfo r = File("a", Ver({{1, 1}}), {2, 3});
  // A remote record keeps the sequence number it arrives with, while local ones are numbered on
  // storing. Hence 9 for the device and 2 for the two local files below.
  r.Sequence = 9;
  set->Update(Dev(1), {r, File("n", Ver({{2, 1}}), {4})});
  auto snap = set->Snapshot().value();

  // An unknown name gives an empty list and must not be fatal, which the Failed() check below
  // confirms.
  EXPECT_TRUE(snap->DebugGlobalVersions("nothing").RawVersions.empty());
  // Both devices hold "a" at the same version, so they share one entry in the version list while
  // Availability names two devices.
  EXPECT_EQ(snap->DebugGlobalVersions("a").RawVersions.size(), 1u);
  EXPECT_EQ(snap->Availability("a").size(), 2u);
  EXPECT_FALSE(d.ll->Failed());

  Counts local = snap->LocalSize();
  EXPECT_EQ(local.Files, 2);
  // Two blocks of "a" and one of "ro" make three.
  EXPECT_EQ(local.Bytes, 3 * kTestBlockSize);
  EXPECT_EQ(local.DeviceID, std::string(protocol::ZeroDeviceID().View()));
  EXPECT_EQ(local.LocalFlags, protocol::LocalFlagReceiveOnlyChanged);
  EXPECT_EQ(local.Sequence, 2);
  EXPECT_EQ(snap->ReceiveOnlyChangedSize().Files, 1);
  EXPECT_EQ(snap->GlobalSize().Files, 2);  // "a" and "n"; "ro" is invalid
  // The local side lacks "n". The other device lacks nothing, as "ro" is not part of the global
  // state.
  EXPECT_EQ(snap->NeedSize(Local()).Files, 1);
  EXPECT_EQ(snap->NeedSize(Dev(1)).Files, 0);
  EXPECT_EQ(snap->Sequence(Dev(1)), 9);
  EXPECT_EQ(snap->RemoteSequence(), 9);
  // The local device is left out of the list although it has records.
  EXPECT_EQ(set->ListDevices(), std::vector<protocol::DeviceID>{Dev(1)});

  // The counts copy does not follow later updates.
  set->Update(Local(), {File("c", Ver({{1, 1}}))});
  EXPECT_EQ(snap->LocalSize().Files, 2);
  std::vector<std::string> need;
  // The need walk reads the snapshot's own transaction, so it still finds "n" after the update
  // above.
  snap->WithNeedTruncated(Local(), [&](const FileIntf& f) {
    need.emplace_back(f.FileName());
    return true;
  });
  EXPECT_EQ(need, std::vector<std::string>{"n"});
}

// A directory's records read in one pass answer every name exactly as a
// read by name does: names around the '/' in key order ("a!", "a/b/c",
// "a/b0"), both Unicode forms, records with blocks or versions stored
// apart, a record whose block list is gone, deleted and ignored records,
// names missing from the database and names outside the directory, asked
// for once and again.
TEST(Snapshot, DirRecordsAnswerAsGetByName) {
  for (auto form : {osutil::NameForm::NFC, osutil::NameForm::NFD}) {
    // Set inside the loop, before the fixture, so each pass writes and reads under one form and
    // restores the old one at its end.
    NativeForm native(form);
    DBFixture d;
    auto set = d.Set(kFolder);
    auto dir = [](std::string name) {
      protocol::FileInfo f = File(std::move(name), Ver({{1, 1}}));
      f.Type = protocol::FileInfoTypeDirectory;
      return f;
    };
    protocol::FileInfo deleted = File("a/del", Ver({{1, 2}}));
    deleted.Deleted = true;
    protocol::FileInfo ignored = File("a/ign", Ver({{1, 1}}), {3});
    ignored.LocalFlags = protocol::LocalFlagIgnored;
    protocol::FileInfo gone = File("a/gone", Ver({{1, 1}}), Range(40, 5));
    set->Update(Local(), {dir("a"), File("a b", Ver({{1, 1}}), {1}), File("a!", Ver({{1, 1}})), File("a0", Ver({{1, 1}})),
                          dir("a/b"), File("a/b/c", Ver({{1, 1}}), {2}), File("a/b!", Ver({{1, 1}})),
                          File("a/b0", Ver({{1, 1}})), File("a/" + kNFD, Ver({{1, 3}}), {4}),
                          File("a/big", Ver({{1, 1}}), Range(10, 5)), File("a/long", LongVer(12), {5}), deleted,
                          ignored, gone, File("z/deep/er/x", Ver({{1, 1}}))});
    // A block list removed behind the record's back: by name the record is absent.
    protocol::FileInfo stored = set->Snapshot().value()->Get(Local(), "a/gone").first;
    // Without a hash there would be no separate block list to delete, and the case of the lost
    // list would go untested.
    ASSERT_FALSE(stored.BlocksHash.empty());
    ASSERT_TRUE(d.ll->Delete(d.ll->keyer().GenerateBlockListKey("", stored.BlocksHash).b));

    // Taken after the deletion: a snapshot is a read transaction, so an earlier one would still
    // see the block list.
    auto snap = set->Snapshot().value();
    const std::vector<std::string> names{".", "a", "a b", "a!", "a0", "a/b", "a/b/c", "a/b!", "a/b0", "a/" + kNFC,
                                         "a/" + kNFD, "a/big", "a/long", "a/del", "a/ign", "a/gone", "a/missing",
                                         "b", "z", "z/deep", "z/deep/er", "z/deep/er/x", "a/b/missing"};
    int found = 0, answered = 0;
    // "." and "" both mean the top; "z" has no record directly inside it, only a deeper one;
    // "missing" has none at all and must still give a reader.
    for (const char* dirname : {".", "", "a", "a/b", "z/deep/er", "z", "missing"}) {
      auto dr = snap->Dir(Local(), dirname);
      ASSERT_NE(dr, nullptr);
      // The first round asks without the snapshot where the pass can
      // answer; the second asks for names whose records were handed over.
      for (int round = 0; round < 2; ++round) {
        for (const auto& n : names) {
          auto want = snap->Get(Local(), n);
          auto read = round == 0 ? dr->GetRead(n) : std::nullopt;
          answered += read.has_value();
          // When GetRead gives nullopt, Get must still answer the same name by reading the
          // snapshot.
          auto got = read ? std::move(*read) : dr->Get(n);
          EXPECT_EQ(got.second, want.second) << "dir " << dirname << " name " << n << " round " << round;
          EXPECT_EQ(got.first, want.first) << "dir " << dirname << " name " << n << " round " << round;
          found += got.second;
        }
      }
    }
    // Guards against an empty success: the comparisons would also hold if both sides found
    // nothing. One form makes 7 x 23 x 2 = 322 lookups.
    EXPECT_GT(found, 60);
    // Plain records of the directory read come without the snapshot.
    EXPECT_GT(answered, 20);
    EXPECT_FALSE(d.ll->Failed());
    // A released snapshot gives no directory reader.
    snap->Release();
    EXPECT_EQ(snap->Dir(Local(), "a"), nullptr);
  }
}

TEST(BlockFinder, FoldersInTheOrderGiven) {
  DBFixture d;
  d.Set("one")->Update(Local(), {File("x", Ver({{1, 1}}), {7, 8})});
  d.Set("two")->Update(Local(), {File("y", Ver({{1, 1}}), {9, 7})});
  BlockFinder finder(d.ll);
  // A callback that would accept any match still gives false when no file holds the block.
  EXPECT_FALSE(finder.Iterate({"one", "two"}, BlockHash(99), [](auto, auto, auto) { return true; }));
  std::vector<std::tuple<std::string, std::string, int32_t>> seen;
  // Returning false keeps the search going, so both folders are visited, in the order of the list
  // and not of creation. Block 7 is second in "y" (index 1) and first in "x" (index 0).
  EXPECT_FALSE(finder.Iterate({"two", "one"}, BlockHash(7), [&](std::string_view f, std::string_view n, int32_t i) {
    seen.emplace_back(f, n, i);
    return false;
  }));
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, int32_t>>{{"two", "y", 1}, {"one", "x", 0}}));
  EXPECT_EQ(finder.String().rfind("BlockFinder@0x", 0), 0u);
}

TEST(FileSet, MtimeFSKeepsItsRecordsInTheFolder) {
  DBFixture d;
  auto s = NewFileSet(kFolder, fs::NewFakeFilesystem("/mtimes-test"), d.ll).value();
  auto mfs = s->MtimeFS();
  // Stops here on null, so that the unwrapping below has a filesystem to search for the
  // modification-time layer.
  ASSERT_NE(mfs, nullptr);
  EXPECT_NE(fs::UnwrapFilesystem(mfs, fs::WrapperMtime), nullptr);
}

// A backend whose write transactions fail their puts with a given error.
class FailingWrites final : public backend::Backend {
 public:
  explicit FailingWrites(backend::BackendPtr next) : next_(std::move(next)) {}
  // Empty lets writes through. The value is copied when a write transaction opens, so a change
  // affects later transactions and not one already open.
  std::optional<std::string> fail;

  base::Result<std::string> Get(std::string_view key) override { return next_->Get(key); }
  base::Result<backend::IteratorPtr> NewPrefixIterator(std::string_view p) override {
    return next_->NewPrefixIterator(p);
  }
  base::Result<backend::IteratorPtr> NewRangeIterator(std::string_view a, std::string_view b) override {
    return next_->NewRangeIterator(a, b);
  }
  base::Status Close() override { return next_->Close(); }
  base::Status Compact() override { return next_->Compact(); }
  base::Status Delete(std::string_view key) override { return next_->Delete(key); }
  // Puts made directly on the backend are passed on even while fail is set; the injected error
  // applies to puts inside a write transaction.
  base::Status Put(std::string_view key, std::string_view value) override { return next_->Put(key, value); }
  std::string Location() const override { return next_->Location(); }
  base::Result<backend::ReadTransactionPtr> NewReadTransaction() override { return next_->NewReadTransaction(); }
  base::Result<backend::WriteTransactionPtr> NewWriteTransaction(std::vector<backend::CommitHook> hooks) override {
    auto t = next_->NewWriteTransaction(std::move(hooks));
    if (!t) return t;
    return backend::WriteTransactionPtr(new Tx(std::move(*t), fail));
  }

 private:
  class Tx final : public backend::WriteTransaction {
   public:
    Tx(backend::WriteTransactionPtr t, std::optional<std::string> fail) : t_(std::move(t)), fail_(std::move(fail)) {}
    base::Result<std::string> Get(std::string_view key) override { return t_->Get(key); }
    base::Result<backend::IteratorPtr> NewPrefixIterator(std::string_view p) override {
      return t_->NewPrefixIterator(p);
    }
    base::Result<backend::IteratorPtr> NewRangeIterator(std::string_view a, std::string_view b) override {
      return t_->NewRangeIterator(a, b);
    }
    void Release() override { t_->Release(); }
    base::Status Put(std::string_view key, std::string_view value) override {
      // The put fails before reaching the real transaction. Reads, deletes and commits are still
      // forwarded, so an update runs normally up to its first put.
      if (fail_) return base::Fail(*fail_);
      return t_->Put(key, value);
    }
    base::Status Delete(std::string_view key) override { return t_->Delete(key); }
    base::Status Checkpoint() override { return t_->Checkpoint(); }
    base::Status Commit() override { return t_->Commit(); }

   private:
    backend::WriteTransactionPtr t_;
    std::optional<std::string> fail_;
  };
  backend::BackendPtr next_;
};

// A store error inside a file set ends the engine instance it belongs to
// through the supervisor, with exit status 1 and a message without the
// database's file path; the process goes on.
TEST(FileSet, StoreErrorEndsTheEngineInstanceWithStatus1) {
  DBFixture d;
  auto faulty = std::make_shared<FailingWrites>(d.be);
  auto ll = NewLowlevel(faulty, d.ev, {WithClock(d.clock)}).value();
  // Creating the set stores a local index ID, so the error is armed only after this. The null
  // filesystem suffices because MtimeFS is not called.
  auto set = NewFileSet(kFolder, nullptr, ll).value();

  svcutil::Supervisor app("app", svcutil::SpecWithDebugLogger(LogPtr()));
  app.Add(ll);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Serve blocks until the instance ends, hence the extra thread. The context is copied by an init
  // capture because a C++17 lambda cannot capture a structured binding by name.
  auto served = std::async(std::launch::async, [&app, ctx = ctx] { return app.Serve(ctx); });

  faulty->fail = "write " + d.dir() + "/000005.log: no space left on device";
  set->Update(Local(), {File("a", Ver({{1, 1}}))});
  // Bounded, since get() on an instance that never ended would wait forever.
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the instance did not end";
  base::Status st = served.get();
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(svcutil::ExitStatusOf(st.error()), svcutil::ExitStatus::Error);
  // The path of the log file inside the database directory has been replaced by "x"; the rest of
  // the text is unchanged.
  EXPECT_EQ(st.error().Text(), "write x: no space left on device");
  EXPECT_FALSE(std::filesystem::exists(ll->NeedsRepairPath()));  // not a consistency error

  // Later operations do nothing.
  faulty->fail.reset();
  set->Update(Local(), {File("b", Ver({{1, 1}}))});
  auto snap = set->Snapshot().value();
  EXPECT_FALSE(snap->Get(Local(), "b").second);
}

// A global list that names a record that is gone: the read is fatal, the
// database is marked for repair, and the next open repairs it and removes
// the mark.
TEST(FileSet, InconsistentGlobalMarksForRepairUntilTheNextOpen) {
  DBFixture d;
  auto set = d.Set(kFolder);
  set->Update(Dev(1), {File("a", Ver({{1, 1}})), File("b", Ver({{1, 1}}))});
  // Deletes the device's record straight from the backend, leaving the global list pointing at it.
  // "b" stays intact, to show later that the repair spares sound entries.
  ASSERT_TRUE(d.be->Delete(d.ll->keyer().GenerateDeviceFileKey("", kFolder, Dev(1).View(), "a").value().b));
  // No slash before the suffix: the marker lies beside the database directory, not inside it.
  std::string marker = d.dir() + ".needsrepair";
  ASSERT_EQ(d.ll->NeedsRepairPath(), marker);

  svcutil::Supervisor app("app", svcutil::SpecWithDebugLogger(LogPtr()));
  app.Add(d.ll);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = std::async(std::launch::async, [&app, ctx = ctx] { return app.Serve(ctx); });
  auto snap = set->Snapshot().value();
  auto [f, ok] = snap->GetGlobal("a");
  // The caller just sees an absent file; the error itself travels through the supervisor.
  EXPECT_FALSE(ok);
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the instance did not end";
  base::Status st = served.get();
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(svcutil::ExitStatusOf(st.error()), svcutil::ExitStatus::Error);
  EXPECT_EQ(st.error().Text(), "device present in global list but missing as device/fileinfo entry");
  EXPECT_TRUE(std::filesystem::exists(marker));
  // The snapshot holds a read transaction and the set shares the old Lowlevel, so both are let go
  // before the fixture reopens the database.
  snap.reset();
  set.reset();

  d.Reopen();
  EXPECT_FALSE(std::filesystem::exists(marker));
  set = d.Set(kFolder);
  snap = set->Snapshot().value();
  // The repair removed "a" from the global list, so the same lookup that was fatal before now
  // simply finds nothing, and the global count drops to 1.
  EXPECT_FALSE(snap->GetGlobal("a").second);
  EXPECT_TRUE(snap->GetGlobal("b").second);
  EXPECT_EQ(snap->GlobalSize().Files, 1);
  EXPECT_FALSE(d.ll->Failed());
}

}  // namespace
}  // namespace talvorine::db
