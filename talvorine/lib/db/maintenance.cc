// The handle's housekeeping: the indirection garbage collection, loading
// and recounting a folder's counts with the folder checks before a recount,
// and the repair marker.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "lib/base/queue.h"
#include "lib/base/quote.h"
#include "talvorine/lib/db/bloom.h"
#include "talvorine/lib/db/failure.h"
#include "talvorine/lib/db/log.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/db/namespaced.h"
#include "talvorine/lib/util/utils.h"

namespace talvorine::db {

namespace {

std::string_view LocalID() { return protocol::LocalViewDeviceID().View(); }
std::string_view GlobalID() { return protocol::GlobalViewDeviceID().View(); }

// Callers use this once the context is known to have ended. Err() may hold nothing, and
// ErrCanceled then stands in, so that the caller has an error to return in either case.
base::Error ContextErr(const base::ContextPtr& ctx) {
  auto e = ctx->Err();
  return e ? *e : base::ErrCanceled();
}

base::Error Wrapf(std::string_view words, const base::Error& e) { return base::Wrap(words, e); }

}  // namespace

// ---- time records ----

void Lowlevel::RecordTime(std::string_view key) {
  // The time is kept in whole Unix seconds and taken from clock_, the clock TimeUntil compares it
  // with, so a clock set through WithClock governs both.
  auto kv = NewMiscDataNamespace(db_);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  (void)kv.PutInt64(key, now);
}

// Returns how long it is until interval has passed since the time stored under key, and zero once
// it has. With a record of 1000 and an interval of 13 hours (46800 s) the due time is 47800: at
// 40000 the result is 7800 s, at 50000 it is zero. A record that is missing or cannot be read
// counts as second 0, so with a present-day clock the work is due at once.
base::Duration Lowlevel::TimeUntil(std::string_view key, base::Duration interval) {
  auto kv = NewMiscDataNamespace(db_);
  int64_t secs = 0;
  if (auto v = kv.Int64(key); v && v->found) secs = v->value;
  base::TimePoint due = base::TimePoint(std::chrono::seconds(secs)) + interval;
  base::Duration d = due - clock_->Now();
  return d > base::Duration::zero() ? d : base::Duration::zero();
}

// ---- indirection GC ----

base::Status Lowlevel::GCRunner(const base::ContextPtr& ctx) {
  // Both callbacks only put a token in this queue and the loop does the work, so the collection
  // runs on the thread that called GCRunner and not inside a timer or context callback. TrySend
  // keeps those callbacks from waiting for a collection in progress.
  base::Queue<bool> wake(4);  // true: the timer; false: the context ended
  uint64_t watch = ctx->Done().OnClose([&wake] { wake.TrySend(false); });
  // On a database without a time record TimeUntil gives zero, and the floor turns that into 60
  // seconds. If the last run ended 3 hours ago, the default interval leaves 10 hours and the floor
  // has no effect.
  auto timer = clock_->AfterFunc(std::max(TimeUntil(kIndirectGCTimeKey, indirect_gc_interval_), kGCFirstDelay),
                                 [&wake] { wake.TrySend(true); });
  base::Status result = base::Ok();
  while (wake.Receive()) {
    // A timer token can be queued ahead of the one for the end of the context, so the context is
    // tested again before a long collection starts.
    if (ctx->Done().Closed()) {
      result = base::Fail(ContextErr(ctx));
      break;
    }
    // A failed collection is logged and does not end the runner. The time is recorded for it as
    // well, so the next attempt comes after the usual interval and not in a tight loop.
    if (auto st = GCIndirect(ctx); !st) Log().Warnln("Database indirection GC failed:", st.error().Text());
    RecordTime(kIndirectGCTimeKey);
    timer->Reset(TimeUntil(kIndirectGCTimeKey, indirect_gc_interval_));
  }
  timer->Stop();
  // The registered callback refers to the local queue, so it has to be removed before this
  // function returns.
  ctx->Done().RemoveOnClose(watch);
  return result;
}

namespace {

// Sweep fills these through references. The remaining counts also set the filter size of the next
// run.
struct GCCounts {
  int64_t discarded_blocks = 0, remaining_blocks = 0, discarded_versions = 0, remaining_versions = 0;
};

// Walks the hash-keyed entries under prefix, deleting those the filter
// does not hold. A key whose hash is not 32 bytes long cannot be named by
// any record and goes too.
base::Status Sweep(backend::Reader& from, ReadWriteTransaction& t, char prefix, const BloomFilter& filter,
                   const base::ContextPtr& ctx, int64_t& remaining, int64_t& discarded) {
  // Entries are read through from while the deletions go into t, so the walk may use another view
  // of the database than the transaction that deletes.
  auto it = from.NewPrefixIterator(std::string(1, prefix));
  if (!it) return base::Fail(it.error());
  while ((*it)->Next()) {
    if (ctx->Done().Closed()) return base::Fail(ContextErr(ctx));
    std::string_view hash = (*it)->Key().substr(1);
    // A Bloom filter can report a hash it was never given but does not miss one that was added. A
    // wrong hit therefore only keeps an unused entry until a later run, while an entry that some
    // record names is kept.
    if (hash.size() == 32 && filter.Has(hash)) {
      remaining++;
      continue;
    }
    if (auto st = t.Delete((*it)->Key()); !st) return st;
    // Checkpoint after each deletion gives the transaction the chance to write out what it has
    // gathered, so a large sweep need not hold all its deletions in one batch.
    if (auto st = t.Checkpoint(); !st) return st;
    discarded++;
  }
  // Next() also returns false on a read error, so the end of the loop alone does not prove that
  // the whole prefix was seen.
  auto st = (*it)->Error();
  (*it)->Release();
  return st;
}

}  // namespace

// Mark and sweep: the first walk collects the hashes that file records name, then two sweeps
// delete the block lists and version vectors whose hash was not collected. Writers must stay out
// for the whole run, because a record written after the first walk could name an entry that the
// sweep then deletes. That is why the lock is held exclusively.
base::Status Lowlevel::GCIndirect(const base::ContextPtr& ctx) {
  std::unique_lock gc(*gc_mut_);
  if (Log().DebugEnabled()) Log().Debugln("Started database GC");

  GCCounts c;
  std::atomic<bool> announced{false};
  auto progress = clock_->AfterFunc(kGCAnnounceAfter, [&announced, ctx] {
    if (ctx->Done().Closed()) return;
    announced = true;
    Log().Infoln("Database GC started - many Talvorine operations will be unresponsive until it's finished");
  });

  // The work sits in a lambda so that each early return still reaches the code below it, which
  // stops the announcement timer.
  auto run = [&]() -> base::Status {
    auto t = NewReadWriteTransaction();
    if (!t) return base::Fail(t.error());
    ReadWriteTransaction& tx = **t;
    // The filters are sized by what the previous run kept, with a floor of 100000 keys. If that
    // run kept 250000 block lists and 40000 versions, both filters are now sized for 250000. The
    // first run has no count yet and uses the floor.
    uint64_t cap = static_cast<uint64_t>(std::max(gc_key_count_, kGCMinFilterKeys));
    BloomFilter blocks(cap), versions(cap);

    auto it = tx.Raw().NewPrefixIterator(std::string(1, static_cast<char>(KeyTypeDevice)));
    if (!it) return base::Fail(it.error());
    while ((*it)->Next()) {
      if (ctx->Done().Closed()) return base::Fail(ContextErr(ctx));
      IndirectionHashesOnly hashes;
      // A record that does not decode ends the run before anything has been deleted. Skipping it
      // would leave its hashes out of the filters, and the sweeps could then delete lists it still
      // needs.
      if (auto st = hashes.Unmarshal((*it)->Value()); !st) return st;
      // Hashes of another length name no stored entry (a damaged record).
      if (hashes.BlocksHash.size() == 32) blocks.Add(hashes.BlocksHash);
      if (hashes.VersionHash.size() == 32) versions.Add(hashes.VersionHash);
    }
    // This check has to come before the sweeps: a walk cut short by a read error would leave the
    // filters incomplete, and entries still in use would look unused.
    if (auto st = (*it)->Error(); !st) return st;
    (*it)->Release();

    if (auto st = Sweep(tx.Raw(), tx, KeyTypeBlockList, blocks, ctx, c.remaining_blocks, c.discarded_blocks); !st) {
      return st;
    }
    // Versions are walked on the database itself.
    if (auto st = Sweep(*db_, tx, KeyTypeVersion, versions, ctx, c.remaining_versions, c.discarded_versions); !st) {
      return st;
    }
    gc_key_count_ = std::max(c.remaining_blocks, c.remaining_versions);
    if (auto st = tx.Commit(); !st) return st;
    if (Log().DebugEnabled()) Log().Debugf("Finished GC, starting compaction (discarded/remaining: {}/{} blocks, {}/{} versions)",
                 c.discarded_blocks, c.remaining_blocks, c.discarded_versions, c.remaining_versions);
    // Compaction follows the commit so that it can reclaim the space of the deleted entries. If it
    // fails, the run is reported as failed although the deletions are already committed.
    return db_->Compact();
  };
  base::Status st = run();
  progress->Stop();
  // The closing message is only given when the opening one was, so a short collection logs neither
  // of them at info level.
  if (announced && st && !ctx->Done().Closed()) {
    Log().Infof("Database GC done (discarded/remaining: {}/{} blocks, {}/{} versions)", c.discarded_blocks,
                c.remaining_blocks, c.discarded_versions, c.remaining_versions);
  }
  return st;
}

// ---- counts ----

base::Result<std::unique_ptr<MetadataTracker>> Lowlevel::LoadMetadataTracker(std::string_view folder) {
  // Returns the stored counts when they pass each check below, and otherwise recounts. The cheap
  // sequence checks come first and the walk over all the folder's records last. A database error
  // during a check is returned and does not lead to a recount. The recount takes gc_mut_ shared,
  // so the caller must not hold it exclusively.
  auto meta = std::make_unique<MetadataTracker>(*keyer_, ev_logger_, *clock_);
  // A recount takes the highest sequence among the local records. The one
  // stored counts name (trusted or not) was handed out already and may
  // have reached peers with a record dropped since, so it never goes back.
  auto recount = [&](int64_t handed_out) -> base::Result<std::unique_ptr<MetadataTracker>> {
    auto fresh = GetMetaAndCheck(folder);
    // If the recount finds 40 as the highest local sequence and the stored counts said 42, the
    // tracker is raised to 42. RecalcMeta has committed its counts by then, so a raised number
    // needs a transaction of its own to be stored. Without a raise there is nothing more to write.
    if (!fresh || !(*fresh)->RaiseSequence(LocalID(), handed_out)) return fresh;
    auto t = NewReadWriteTransaction();
    if (!t) return base::Fail(Wrapf("recalculating metadata", t.error()));
    if (auto st = (*fresh)->ToDB((*t)->RawWrite(), folder); !st) {
      return base::Fail(Wrapf("recalculating metadata", st.error()));
    }
    if (auto st = (*t)->Commit(); !st) return base::Fail(Wrapf("recalculating metadata", st.error()));
    return fresh;
  };
  if (auto st = meta->FromDB(*db_, folder); !st) {
    if (st.error().Is(ErrInconsistentCounts())) {
      Log().Infof("Stored folder metadata for {} is inconsistent; recalculating", base::Quote(folder));
    } else {
      Log().Infof("No stored folder metadata for {}; recalculating", base::Quote(folder));
    }
    // Counts that did not decode leave the tracker empty (sequence 0).
    return recount(meta->Sequence(LocalID()));
  }

  // The stored local sequence against the sequence index, both ways: no
  // record may be newer than the counts (records written after the counts
  // last were), and the counts' own sequence must have its entry (counts
  // written with a record that never was). An update writes the entry in
  // the same batch as the counts that name it.
  int64_t cur_seq = meta->Sequence(LocalID());
  // The block below ends the read transaction before a recount starts writing.
  bool newer = false, ahead = false;
  {
    auto t = NewReadOnlyTransaction();
    if (!t) return base::Fail(Wrapf("verifying sequences", t.error()));
    // With a stored sequence of 42 the walk starts at 43. One record found there is proof enough,
    // so the callback stops at the first.
    auto st = (*t)->WithHaveSequence(folder, cur_seq + 1, [&](const FileIntf&) {
      newer = true;
      return false;
    });
    if (!st) return base::Fail(Wrapf("verifying sequences", st.error()));
    // Sequence 0 means that no local number was handed out yet, so there is no entry to look for.
    // Only a not-found answer counts as being ahead; other read errors are returned.
    if (cur_seq > 0) {
      auto sk = keyer_->GenerateSequenceKey("", folder, cur_seq);
      if (!sk) return base::Fail(Wrapf("verifying sequences", sk.error()));
      auto got = (*t)->Raw().Get(sk->b);
      if (!got && !backend::IsNotFound(got.error())) return base::Fail(Wrapf("verifying sequences", got.error()));
      ahead = !got;
    }
  }
  if (newer) {
    Log().Infof("Stored folder metadata for {} is out of date after crash; recalculating", base::Quote(folder));
    return recount(cur_seq);
  }
  if (ahead) {
    Log().Infof("Stored folder metadata for {} is ahead of the stored records after crash; recalculating",
                base::Quote(folder));
    return recount(cur_seq);
  }

  // The counts against the records themselves, both ways: a count ahead
  // of its records (a crash between a record's writes used to store counts
  // that included a record never written) or behind them, and local
  // records without their sequence entry (never sent to peers again).
  auto differs = CountsDisagreement(folder, *meta);
  if (!differs) return base::Fail(Wrapf("verifying counts", differs.error()));
  if (!differs->empty()) {
    Log().Infof("Stored folder metadata for {} does not match the stored records ({}); recalculating",
                base::Quote(folder), *differs);
    return recount(cur_seq);
  }

  base::Duration age = clock_->Now() - meta->Created();
  // Counts that pass the checks are still renewed once they are older than the recheck interval,
  // 30 days by default. Global and need counts are left out of the comparison above, so this is
  // what renews them in a folder whose other counts agree.
  if (age <= recheck_interval_) return meta;
  Log().Infof("Stored folder metadata for {} is {} old; recalculating", base::Quote(folder),
              util::NiceDurationString(age));
  return recount(cur_seq);
}

namespace {

// A sequence entry (or the record it should be): its number and the
// record's key, mixed into 64 bits. The sums of these over the records and
// over the index agree when both hold the same pairs (barring a collision
// of sums, which a damaged store does not arrange).
uint64_t SequencePairHash(int64_t seq, std::string_view key) {
  // The sequence is spread over all 64 bits before it meets the key's hash, so that neighbouring
  // numbers do not differ in the low bits alone. The arithmetic is unsigned and wraps. std::hash
  // may give other values in another build or run, so the result is for comparison within one call
  // and must not be stored.
  uint64_t h = std::hash<std::string_view>()(key) ^ (static_cast<uint64_t>(seq) * 0x9e3779b97f4a7c15ULL);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  return h;
}

}  // namespace

base::Result<std::string> Lowlevel::CountsDisagreement(std::string_view folder, MetadataTracker& stored) {
  // One read transaction serves both walks, so records and sequence entries are compared in the
  // same state of the database.
  auto t = NewReadOnlyTransaction();
  if (!t) return base::Fail(t.error());
  ReadOnlyTransaction& tx = **t;
  // This tracker is filled from the records for comparison only and is never stored.
  MetadataTracker seen(*keyer_, nullptr, *clock_);

  auto prefix = FolderKeyPrefix(*keyer_, KeyTypeDevice, folder);
  if (!prefix) return base::Fail(prefix.error());
  auto it = tx.Raw().NewPrefixIterator(*prefix);
  if (!it) return base::Fail(it.error());
  std::string run;  // the device part of the last key, and its device
  std::optional<std::string> device;
  int64_t local_records = 0;
  uint64_t local_pairs = 0;
  while ((*it)->Next()) {
    std::string_view key = (*it)->Key();
    if (key.size() < kKeyPrefixLength + kKeyFolderLength + kKeyDeviceLength) return std::string("a short record key");
    std::string_view dev_part = key.substr(0, kKeyPrefixLength + kKeyFolderLength + kKeyDeviceLength);
    // The records of one device lie next to each other in key order, so the device is looked up
    // once per run of equal key prefixes and not once per record.
    if (dev_part != run) {
      run = std::string(dev_part);
      device = keyer_->DeviceFromDeviceFileKey(key);
    }
    if (!device) return std::string("a record of an unknown device");
    // Counting needs neither the version nor the block list.
    FileInfoTruncated f;
    if (auto st = f.Unmarshal((*it)->Value()); !st) {
      // Damage a recount cannot mend either; the stored counts stay in
      // use, as they did before this check.
      Log().Warnf("Checking folder metadata for {}: {}", base::Quote(folder), st.error().Text());
      return std::string();
    }
    seen.AddFile(*device, FileRef(f));
    if (*device == LocalID()) {
      local_records++;
      // The sum does not depend on order. This matters because the records come in name order and
      // the index entries in sequence order.
      local_pairs += SequencePairHash(f.Sequence, key);
    }
  }
  if (auto st = (*it)->Error(); !st) return base::Fail(st.error());
  (*it)->Release();

  auto sprefix = FolderKeyPrefix(*keyer_, KeyTypeSequence, folder);
  if (!sprefix) return base::Fail(sprefix.error());
  auto sit = tx.Raw().NewPrefixIterator(*sprefix);
  if (!sit) return base::Fail(sit.error());
  int64_t entries = 0;
  uint64_t entry_pairs = 0;
  while ((*sit)->Next()) {
    auto seq = keyer_->SequenceFromSequenceKey((*sit)->Key());
    if (!seq) return std::string("a short sequence key");
    entries++;
    // The value of a sequence entry is the key of the record it names, so the same pair is hashed
    // here as for the record itself.
    entry_pairs += SequencePairHash(*seq, (*sit)->Value());
  }
  if (auto st = (*sit)->Error(); !st) return base::Fail(st.error());
  (*sit)->Release();
  // The number of entries alone would miss an index of the right size that names the wrong
  // records, which the sums show. Entries left behind when the local device was dropped also make
  // the sides differ, and the recount then removes them.
  if (entries != local_records || entry_pairs != local_pairs) {
    return fmt::format("{} local records, {} sequence entries, not all naming them", local_records, entries);
  }

  // Every (device, flag) either side has, but the global and need counts,
  // which the recount derives from the records and global lists.
  CountsMap have = stored.Snapshot(), want = seen.Snapshot();
  // The keys of both sides are joined so that a count held by one side only is compared as well,
  // such as the stored counts of a device that has no records left.
  std::set<std::pair<std::string, uint32_t>> keys;
  for (const CountsMap* m : {&have, &want}) {
    for (const auto& c : m->Set().Counts) {
      if (c.DeviceID == GlobalID() || c.LocalFlags == needCountsFlag) continue;
      keys.emplace(c.DeviceID, c.LocalFlags);
    }
  }
  for (const auto& [dev, flag] : keys) {
    Counts a = have.GetCounts(dev, flag), b = want.GetCounts(dev, flag);
    // The local sequence was checked against the index above; a remote
    // device's is the highest of its records.
    bool seq_differs = flag == 0 && dev != LocalID() && a.Sequence != b.Sequence;
    if (!Equal(a, b) || seq_differs) return fmt::format("stored {}, records {}", db::String(a), db::String(b));
  }
  return std::string();
}

// Rebuilds the counts from nothing: first each device's records, then the global ones, then what
// each device needs. It trusts the global lists and reads them as they are, so
// GetMetaAndCheckGCLocked repairs those first.
base::Result<std::unique_ptr<MetadataTracker>> Lowlevel::RecalcMeta(std::string_view folder) {
  auto meta = std::make_unique<MetadataTracker>(*keyer_, ev_logger_, *clock_);
  auto t = NewReadWriteTransaction({meta->CommitHook(std::string(folder))});
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  MetadataTracker& m = *meta;
  auto st = tx.WithAllFolderTruncated(folder, [&](std::string_view device, const FileInfoTruncated& f) {
    m.AddFile(device, FileRef(f));
    return true;
  });
  if (!st) return base::Fail(st.error());
  st = tx.WithGlobal(folder, "", true, [&](const FileIntf& f) {
    m.AddFile(GlobalID(), f);
    return true;
  });
  if (!st) return base::Fail(st.error());
  m.EmptyNeeded(LocalID());
  st = tx.WithNeed(folder, LocalID(), true, [&](const FileIntf& f) {
    m.AddNeeded(LocalID(), f);
    return true;
  });
  if (!st) return base::Fail(st.error());
  // The devices are those the tracker learned from the walk over the records, so this loop has to
  // come after it. The local device is handled separately above, which gives it need counts even
  // when it has no records.
  for (const auto& dev : m.Devices()) {
    m.EmptyNeeded(dev);
    st = tx.WithNeed(folder, dev, true, [&](const FileIntf& f) {
      m.AddNeeded(dev, f);
      return true;
    });
    if (!st) return base::Fail(st.error());
  }
  // The creation time is set before the commit so that the counts stored by the hook carry it.
  // LoadMetadataTracker measures their age from it.
  m.SetCreated();
  if (auto cs = tx.Commit(); !cs) return base::Fail(cs.error());
  return meta;
}

base::Result<std::unique_ptr<MetadataTracker>> Lowlevel::GetMetaAndCheck(std::string_view folder) {
  std::shared_lock gc(*gc_mut_);
  return GetMetaAndCheckGCLocked(folder);
}

base::Result<std::unique_ptr<MetadataTracker>> Lowlevel::GetMetaAndCheckGCLocked(std::string_view folder) {
  // The global lists first: the need check reads the global records, and a
  // list naming a record that is gone (what marks a database for repair)
  // would end it before anything was repaired.
  auto n = CheckGlobals(folder);
  if (!n) return base::Fail(Wrapf("checking globals", n.error()));
  if (*n > 0) Log().Infof("Repaired {} global entries for folder {} in database", *n, folder);

  n = CheckLocalNeed(folder);
  if (!n) return base::Fail(Wrapf("checking local need", n.error()));
  if (*n > 0) Log().Infof("Repaired {} local need entries for folder {} in database", *n, folder);

  // The sequence repair takes new numbers from this tracker, so the recount has to come before it.
  auto meta = RecalcMeta(folder);
  if (!meta) return base::Fail(Wrapf("recalculating metadata", meta.error()));

  n = RepairSequenceGCLocked(folder, **meta);
  if (!n) return base::Fail(Wrapf("repairing sequences", n.error()));
  if (*n > 0) {
    Log().Infof("Repaired {} sequence entries for folder {} in database", *n, folder);
    // The repair renumbers and removes records, which the first recount still included, so the
    // counts are made once more. Without repairs the first result stands.
    meta = RecalcMeta(folder);
    if (!meta) return base::Fail(Wrapf("recalculating metadata", meta.error()));
  }
  return meta;
}

base::Status Lowlevel::CheckRepair() {
  // The lock is held across all folders, and the GCLocked variant is called because it does not
  // take the lock a second time. The first folder that fails ends the repair.
  std::shared_lock gc(*gc_mut_);
  for (const auto& folder : ListFolders()) {
    if (auto m = GetMetaAndCheckGCLocked(folder); !m) return base::Fail(m.error());
  }
  return base::Ok();
}

// ---- folder checks ----

namespace {

// The checks want the key to be gone, so a key that is already missing counts as success.
base::Status DeleteIgnoringNotFound(ReadWriteTransaction& t, std::string_view key) {
  auto st = t.Delete(key);
  if (!st && !backend::IsNotFound(st.error())) return st;
  return base::Ok();
}

}  // namespace

// Walks the stored need entries and the files the local device really needs side by side, both in
// name order. Stored names that come before the needed one are stale and removed, equal names are
// kept, and a needed name without an entry is added. With a, c, d stored and b, c needed, it
// removes a, adds b, keeps c and removes d, and returns 3.
base::Result<int> Lowlevel::CheckLocalNeed(std::string_view folder) {
  auto t = NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  auto prefix = FolderKeyPrefix(*keyer_, KeyTypeNeed, folder);
  if (!prefix) return base::Fail(prefix.error());
  auto dbi = tx.Raw().NewPrefixIterator(*prefix);
  if (!dbi) return base::Fail(dbi.error());
  backend::Iterator& it = **dbi;

  int repaired = 0;
  bool has_next = it.Next();
  // The callback of the walk can only say stop or go on, so an error inside it is kept here. It is
  // tested before the status of the walk, which need not show why the callback stopped.
  std::optional<base::Error> failed;
  auto stored_name = [&] { return it.Key().substr(prefix->size()); };
  auto remove_current = [&]() -> bool {
    repaired++;
    if (Log().DebugEnabled()) Log().Debugln("check local need: removing", std::string(stored_name()));
    if (auto st = DeleteIgnoringNotFound(tx, it.Key()); !st) {
      failed = st.error();
      return false;
    }
    if (auto st = tx.Checkpoint(); !st) {
      failed = st.error();
      return false;
    }
    has_next = it.Next();
    return true;
  };
  std::string keybuf;
  auto st = tx.WithNeedIteratingGlobal(folder, LocalID(), true, [&](const FileIntf& f) {
    std::string_view name = f.FileName();
    while (has_next && stored_name() < name) {
      if (!remove_current()) return false;
    }
    if (has_next && stored_name() == name) {
      has_next = it.Next();
      return true;
    }
    repaired++;
    auto nk = keyer_->GenerateNeedFileKey(std::move(keybuf), folder, name);
    if (!nk) {
      failed = nk.error();
      return false;
    }
    keybuf = std::move(nk->b);
    if (auto ps = tx.Put(keybuf, ""); !ps) {
      failed = ps.error();
      return false;
    }
    if (auto cs = tx.Checkpoint(); !cs) {
      failed = cs.error();
      return false;
    }
    if (Log().DebugEnabled()) Log().Debugln("check local need: adding", std::string(name));
    return true;
  });
  if (failed) return base::Fail(*failed);
  if (!st) return base::Fail(st.error());
  // Stored names after the last needed one were never reached by the walk. They are stale as well.
  while (has_next) {
    if (!remove_current()) return base::Fail(*failed);
  }
  if (auto es = it.Error(); !es) return base::Fail(es.error());
  it.Release();
  if (auto cs = tx.Commit(); !cs) return base::Fail(cs.error());
  return repaired;
}

// Rebuilds each global list from the devices it names, leaving out those whose file record is
// gone. If a list names devices A and B and A's record is missing, a list with B alone is written.
// If B's is missing too, the whole entry is deleted. Either case counts as one repair.
base::Result<int> Lowlevel::CheckGlobals(std::string_view folder) {
  auto t = NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  auto prefix = FolderKeyPrefix(*keyer_, KeyTypeGlobal, folder);
  if (!prefix) return base::Fail(prefix.error());
  auto it = tx.Raw().NewPrefixIterator(*prefix);
  if (!it) return base::Fail(it.error());
  int fixed = 0;
  std::string dk_buf;
  while ((*it)->Next()) {
    std::string key((*it)->Key());
    VersionList vl;
    // A list that does not decode or has no versions offers nothing to rebuild from, so its entry
    // is deleted. Such deletions are not part of the returned count.
    if (!vl.Unmarshal((*it)->Value()) || Empty(vl)) {
      if (auto st = DeleteIgnoringNotFound(tx, key); !st) return base::Fail(st.error());
      if (auto st = tx.Checkpoint(); !st) return base::Fail(st.error());
      continue;
    }
    auto name = keyer_->NameFromGlobalVersionKey(key);
    if (!name) return base::Fail(name.error());
    VersionList fixed_vl;
    bool changed = false;
    auto keep = [&](const std::string& device) -> base::Status {
      auto dk = keyer_->GenerateDeviceFileKey(std::move(dk_buf), folder, device, *name);
      if (!dk) return base::Fail(dk.error());
      dk_buf = std::move(dk->b);
      auto f = tx.GetFileTrunc(dk_buf, false);
      if (!f) return base::Fail(f.error());
      if (!*f) {
        changed = true;
        return base::Ok();
      }
      // The device is inserted anew by its present record, so its place comes from that record and
      // not from the old list.
      auto r = Update(fixed_vl, folder, device, **f, tx);
      if (!r) return base::Fail(r.error());
      return base::Ok();
    };
    for (const auto& fv : vl.RawVersions) {
      for (const auto& d : fv.Devices) {
        if (auto st = keep(d); !st) return base::Fail(st.error());
      }
      for (const auto& d : fv.InvalidDevices) {
        if (auto st = keep(d); !st) return base::Fail(st.error());
      }
    }
    if (Empty(fixed_vl)) {
      if (auto st = DeleteIgnoringNotFound(tx, key); !st) return base::Fail(st.error());
      fixed++;
    } else if (changed) {
      if (auto st = tx.Put(key, fixed_vl.Marshal()); !st) return base::Fail(st.error());
      fixed++;
    }
    if (auto st = tx.Checkpoint(); !st) return base::Fail(st.error());
  }
  if (auto st = (*it)->Error(); !st) return base::Fail(st.error());
  (*it)->Release();
  if (Log().DebugEnabled()) Log().Debugf("global db check completed for {}", folder);
  if (auto cs = tx.Commit(); !cs) return base::Fail(cs.error());
  return fixed;
}

// Works in two passes. The first goes from the local records to the index and gives a new number
// to each record whose entry is missing or names another record. The second goes from the index
// back to the records and deletes entries that no record answers to, including the old ones of
// renumbered records. The commit hook stores meta together with the repairs, so the numbers handed
// out here are not lost.
base::Result<int> Lowlevel::RepairSequenceGCLocked(std::string_view folder, MetadataTracker& meta) {
  auto t = NewReadWriteTransaction({meta.CommitHook(std::string(folder))});
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  int fixed = 0;

  auto prefix = keyer_->GenerateDeviceFileKey("", folder, LocalID(), "");
  if (!prefix) return base::Fail(prefix.error());
  auto it = tx.Raw().NewPrefixIterator(prefix->b);
  if (!it) return base::Fail(it.error());
  std::string sk_buf, gk_buf, keybuf;
  while ((*it)->Next()) {
    std::string key((*it)->Key());
    // The record is loaded in full, blocks included. This shows whether its block list still
    // exists, and PutFile below needs the whole record to write it back.
    auto f = tx.UnmarshalTrunc((*it)->Value(), false);
    if (!f) {
      if (!IsBlocksIndirectionError(f.error()) || !backend::IsNotFound(f.error())) return base::Fail(f.error());
      // The block list is gone: the record goes, with its sequence entry
      // and its place in the global list.
      FileInfoTruncated tf;
      if (auto st = tf.Unmarshal((*it)->Value()); !st) return base::Fail(st.error());
      auto gk = keyer_->GenerateGlobalVersionKey(std::move(gk_buf), folder, tf.Name);
      if (!gk) return base::Fail(gk.error());
      gk_buf = std::move(gk->b);
      // No tracker is passed, so the counts are not adjusted here. The repair is counted, and
      // GetMetaAndCheckGCLocked recounts whenever that number is above zero.
      if (auto st = tx.RemoveFromGlobal(gk_buf, keybuf, folder, LocalID(), tf.Name, nullptr); !st) {
        return base::Fail(st.error());
      }
      auto sk = keyer_->GenerateSequenceKey(std::move(sk_buf), folder, tf.Sequence);
      if (!sk) return base::Fail(sk.error());
      sk_buf = std::move(sk->b);
      if (auto st = tx.Delete(sk_buf); !st) return base::Fail(st.error());
      if (auto st = tx.Delete(key); !st) return base::Fail(st.error());
      if (auto st = tx.Checkpoint(); !st) return base::Fail(st.error());
      fixed++;
      continue;
    }
    protocol::FileInfo fi = std::move(*f->MutableFileInfo());
    auto sk = keyer_->GenerateSequenceKey(std::move(sk_buf), folder, fi.Sequence);
    if (!sk) return base::Fail(sk.error());
    sk_buf = std::move(sk->b);
    auto got = tx.Raw().Get(sk_buf);
    if (!got && !backend::IsNotFound(got.error())) return base::Fail(got.error());
    // Say the record of a holds number 5, entry 5 names b, and meta stands at 42. Then a is stored
    // again with 43 and gets an entry 43. Entry 5 stays if the record of b holds 5, and otherwise
    // goes in the second pass.
    if (!got || *got != key) {
      fi.Sequence = meta.NextLocalSeq();
      auto nsk = keyer_->GenerateSequenceKey(std::move(sk_buf), folder, fi.Sequence);
      if (!nsk) return base::Fail(nsk.error());
      sk_buf = std::move(nsk->b);
      if (auto st = tx.Put(sk_buf, key); !st) return base::Fail(st.error());
      if (auto st = tx.PutFile(key, std::move(fi)); !st) return base::Fail(st.error());
      fixed++;
    }
    if (auto st = tx.Checkpoint(); !st) return base::Fail(st.error());
  }
  if (auto st = (*it)->Error(); !st) return base::Fail(st.error());
  (*it)->Release();

  auto sprefix = FolderKeyPrefix(*keyer_, KeyTypeSequence, folder);
  if (!sprefix) return base::Fail(sprefix.error());
  auto sit = tx.Raw().NewPrefixIterator(*sprefix);
  if (!sit) return base::Fail(sit.error());
  while ((*sit)->Next()) {
    // Only the record's sequence number is compared, so the truncated form is enough.
    auto f = tx.GetFileTrunc((*sit)->Value(), true);
    if (!f) return base::Fail(f.error());
    auto seq = keyer_->SequenceFromSequenceKey((*sit)->Key());
    if (!seq) return base::Fail(seq.error());
    if (*f && (*f)->SequenceNo() == *seq) continue;
    if (auto st = tx.Delete((*sit)->Key()); !st) return base::Fail(st.error());
    if (auto st = tx.Checkpoint(); !st) return base::Fail(st.error());
    fixed++;
  }
  if (auto st = (*sit)->Error(); !st) return base::Fail(st.error());
  (*sit)->Release();
  if (auto cs = tx.Commit(); !cs) return base::Fail(cs.error());
  return fixed;
}

// ---- the repair marker and failures ----

std::string Lowlevel::NeedsRepairPath() const {
  // A location of /x/index.db/ gives /x/index.db.needsrepair: the marker lies beside the database
  // directory and not inside it. Without dropping the slash it would become a file within the
  // directory.
  std::string loc = db_->Location();
  if (loc.empty()) return "";
  if (loc.back() == '/') loc.pop_back();
  return loc + ".needsrepair";
}

void Lowlevel::CheckErrorForRepair(const base::Error& err) {
  // Only these two errors show global lists and records out of step, which is what CheckGlobals
  // mends. Other errors leave no marker.
  if (!err.Is(ErrEntryFromGlobalMissing()) && !err.Is(ErrNoVersions())) return;
  std::string path = NeedsRepairPath();
  if (path.empty()) return;
  // The file stays empty, since only its existence matters, and a marker that is already there
  // does no harm. If it cannot be created, the failure is ignored and the caller goes on with its
  // original error.
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

void Lowlevel::HandleFailure(const base::Error& err) {
  // The marker is decided on before the filter and apart from it, so an error that is not reported
  // as an event can still mark the database for repair.
  CheckErrorForRepair(err);
  if (ShouldReportFailure(err)) LogFailure(ev_logger_, err.Text());
}

}  // namespace talvorine::db
