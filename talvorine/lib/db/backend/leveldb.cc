/*
 * Runs the key-value interface over a LevelDB store. The backend, its transactions and its
 * iterators share one Store by reference. A count, raised before a transaction or compaction
 * starts and lowered when it is released, makes Close wait for them; iterators are not counted,
 * and only their reference keeps the store open past Close. A write transaction reads from its
 * snapshot and gathers writes in a batch, which goes to the store at Checkpoint or Commit after
 * the hooks have run.
 */
#include "talvorine/lib/db/backend/leveldb.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "auto_close_db/db.h"
#include "talvorine/lib/db/backend/log.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::db::backend {

logger::Logger& Log() {
  static auto l = logger::Default().NewFacility("backend", "The database backend");
  return *l;
}

namespace {

leveldb::Slice ToSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }
std::string_view ToView(const leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }

// The store's errors as the layers above know them.
base::Status Translate(const leveldb::Status& s) {
  if (s.ok()) return base::Ok();
  // An absent key gets its own kind so that IsNotFound works in the layers above; other failures
  // keep the form FromStatus gives them.
  if (s.IsNotFound()) return base::Fail(ErrNotFound());
  return quillora::auto_close_db::FromStatus(s);
}

// The upper bound of the keys that begin with prefix: the prefix without
// its trailing 0xFF bytes and with its last byte raised by one; empty (no
// bound) when no byte is left.
std::string PrefixLimit(std::string_view prefix) {
  // "ab" gives "ac". In "a\xFF" the last byte cannot be raised, so it is dropped and the limit is
  // "b". "\xFF\xFF" loses both bytes and, like an empty prefix, gives no bound.
  std::string limit(prefix);
  while (!limit.empty() && static_cast<uint8_t>(limit.back()) == 0xFF) limit.pop_back();
  if (!limit.empty()) limit.back() = static_cast<char>(static_cast<uint8_t>(limit.back()) + 1);
  return limit;
}

// The open store with what its options point to; the store goes first.
struct Store {
  // Members are destroyed in reverse order, so db must stay last: it goes while the cache and the
  // filter it uses still exist.
  std::shared_ptr<leveldb::Cache> cache;
  std::shared_ptr<const leveldb::FilterPolicy> filter;
  std::shared_ptr<leveldb::DB> db;
};
using StorePtr = std::shared_ptr<Store>;

// The users Close waits for: transactions and compactions. Taking a count
// and testing the flag are one step against Close.
class CloseWaitGroup {
 public:
  base::Status Add(int n) {
    // Several users may enter at once under the shared lock, but closed_ cannot change between the
    // test and the count. A count taken here is therefore one that CloseWait waits for.
    std::shared_lock l(*close_mut_);
    if (closed_) return base::Fail(ErrClosed());
    wg_->Add(n);
    return base::Ok();
  }
  void Done() { wg_->Done(); }
  // False when closing had begun before.
  bool CloseWait() {
    {
      // The lock covers the flag and not the wait, so an Add that arrives meanwhile fails at once
      // with ErrClosed instead of blocking until the last user is done.
      std::lock_guard l(*close_mut_);
      if (closed_) return false;
      closed_ = true;
    }
    wg_->Wait();
    return true;
  }

 private:
  std::unique_ptr<sync::RWMutex> close_mut_ = sync::NewRWMutex();  // guards closed_
  bool closed_ = false;
  std::unique_ptr<sync::WaitGroup> wg_ = sync::NewWaitGroup();
};

// Gives one count back, once, however often it is called.
class Releaser {
 public:
  explicit Releaser(CloseWaitGroup* wg) : wg_(wg) {}
  void Release() {
    // exchange returns the old value, so just one caller sees false and lowers the count. A second
    // Done would take away another user's count and let Close go on too early.
    if (!done_.exchange(true)) wg_->Done();
  }

 private:
  CloseWaitGroup* wg_;
  std::atomic<bool> done_{false};
};

// Walks forward from first up to, but not including, last. The backend's own iterators pass store
// errors through Translate; those of a transaction take them from FromStatus directly.
class LevelDBIterator final : public Iterator {
 public:
  // An iterator over nothing that reports err.
  explicit LevelDBIterator(base::Error err) : err_(std::move(err)) {}
  LevelDBIterator(StorePtr store, const leveldb::ReadOptions& ro, std::string first, std::string last,
                  bool translate)
      : store_(std::move(store)),
        it_(store_->db->NewIterator(ro)),
        first_(std::move(first)),
        last_(std::move(last)),
        translate_(translate) {}
  ~LevelDBIterator() override { Release(); }

  bool Next() override {
    if (!it_) return false;
    // A new LevelDB iterator has no position, so the first call seeks instead of stepping. With
    // first "b" and the keys "a" and "c", Seek lands on "c".
    if (!started_) {
      started_ = true;
      if (first_.empty()) it_->SeekToFirst();
      else it_->Seek(first_);
    } else if (it_->Valid()) {
      // LevelDB forbids stepping an iterator that is not valid, so calls after the end of the
      // store leave it where it is.
      it_->Next();
    }
    if (!it_->Valid()) return false;
    // string_view compares bytes as unsigned, in line with the key order of the store. With last
    // "ac", the key "ab\xFF" still passes and "ac" ends the range.
    return last_.empty() || ToView(it_->key()) < std::string_view(last_);
  }
  std::string_view Key() const override { return it_ && it_->Valid() ? ToView(it_->key()) : std::string_view(); }
  std::string_view Value() const override { return it_ && it_->Valid() ? ToView(it_->value()) : std::string_view(); }
  base::Status Error() const override {
    if (err_) return base::Fail(*err_);
    if (!it_) return base::Ok();
    leveldb::Status s = it_->status();
    return translate_ ? Translate(s) : quillora::auto_close_db::FromStatus(s);
  }
  void Release() override {
    if (it_ && !err_) {
      // Keep what the iteration ended with for Error.
      leveldb::Status s = it_->status();
      if (!s.ok()) {
        auto st = translate_ ? Translate(s) : quillora::auto_close_db::FromStatus(s);
        err_ = st.error();
      }
    }
    // The LevelDB iterator must go before the store it reads. This reference may be the last one
    // after Close, and then dropping it closes the store.
    it_.reset();
    store_.reset();
  }

 private:
  StorePtr store_;  // outlives it_
  std::unique_ptr<leveldb::Iterator> it_;
  std::string first_, last_;
  bool translate_ = true;
  bool started_ = false;
  std::optional<base::Error> err_;
};

// A store snapshot and its count: the read side of both transaction kinds.
class SnapshotState {
 public:
  // The caller must already have taken a count with Add; rel_ only gives it back.
  SnapshotState(StorePtr store, CloseWaitGroup* wg) : store_(std::move(store)), rel_(wg) {
    snap_ = store_->db->GetSnapshot();
    ro_.snapshot = snap_;
  }
  ~SnapshotState() { Release(); }

  base::Result<std::string> Get(std::string_view key) {
    if (snap_ == nullptr) return base::Fail(ErrClosed());
    std::string v;
    if (auto st = Translate(store_->db->Get(ro_, ToSlice(key), &v)); !st) return base::Fail(st.error());
    return v;
  }
  base::Result<IteratorPtr> NewIterator(std::string first, std::string last) {
    // The failure shows in the iterator and not in this call: Next is false at once and Error
    // gives ErrClosed.
    if (snap_ == nullptr) return IteratorPtr(std::make_unique<LevelDBIterator>(ErrClosed()));
    return IteratorPtr(std::make_unique<LevelDBIterator>(store_, ro_, std::move(first), std::move(last), false));
  }
  void Release() {
    std::lock_guard l(mu_);
    if (snap_ != nullptr) {
      // The snapshot is given back before the count, since lowering the count first would let
      // Close go ahead while the snapshot is still held.
      store_->db->ReleaseSnapshot(snap_);
      snap_ = nullptr;
    }
    rel_.Release();
  }
  bool Released() {
    std::lock_guard l(mu_);
    return snap_ == nullptr;
  }
  leveldb::DB& DB() { return *store_->db; }

 private:
  StorePtr store_;
  std::mutex mu_;  // makes a double release from two tasks harmless
  const leveldb::Snapshot* snap_ = nullptr;
  leveldb::ReadOptions ro_;
  Releaser rel_;
};

class ReadTxn final : public ReadTransaction {
 public:
  ReadTxn(StorePtr store, CloseWaitGroup* wg) : snap_(std::move(store), wg) {}

  base::Result<std::string> Get(std::string_view key) override { return snap_.Get(key); }
  base::Result<IteratorPtr> NewPrefixIterator(std::string_view prefix) override {
    return snap_.NewIterator(std::string(prefix), PrefixLimit(prefix));
  }
  base::Result<IteratorPtr> NewRangeIterator(std::string_view first, std::string_view last) override {
    return snap_.NewIterator(std::string(first), std::string(last));
  }
  void Release() override { snap_.Release(); }

 private:
  SnapshotState snap_;
};

class WriteTxn final : public WriteTransaction {
 public:
  // Two counts: the snapshot's and the transaction's own.
  WriteTxn(StorePtr store, CloseWaitGroup* wg, std::vector<CommitHook> hooks)
      : snap_(std::move(store), wg), rel_(wg), hooks_(std::move(hooks)) {}
  // Leaving without Commit, for instance on an error, drops whatever was not yet flushed.
  ~WriteTxn() override { WriteTxn::Release(); }

  base::Result<std::string> Get(std::string_view key) override { return snap_.Get(key); }
  base::Result<IteratorPtr> NewPrefixIterator(std::string_view prefix) override {
    return snap_.NewIterator(std::string(prefix), PrefixLimit(prefix));
  }
  base::Result<IteratorPtr> NewRangeIterator(std::string_view first, std::string_view last) override {
    return snap_.NewIterator(std::string(first), std::string(last));
  }

  // Never a flush here: a flush in the middle of a caller's unit of work
  // (one file record with its index entries and counts) would store half
  // of it. The batch is written at Checkpoint, which callers place between
  // units, and at Commit.
  base::Status Put(std::string_view key, std::string_view value) override {
    batch_.Put(ToSlice(key), ToSlice(value));
    ops_++;
    return base::Ok();
  }
  base::Status Delete(std::string_view key) override {
    batch_.Delete(ToSlice(key));
    ops_++;
    return base::Ok();
  }
  base::Status Checkpoint() override { return CheckFlush(kCheckpointBytes); }
  base::Status Commit() override {
    // Flush needs the snapshot still held, so it comes before Release. After an earlier Release it
    // gives ErrClosed and the batch, already cleared, is not written.
    auto st = Flush();
    Release();
    return st;
  }
  void Release() override {
    snap_.Release();
    rel_.Release();
    batch_.Clear();
    ops_ = 0;
  }

 private:
  base::Status CheckFlush(size_t size) {
    // A hook may call Checkpoint on the transaction it is given; without the in_flush_ test that
    // could start a flush inside the flush and run the hooks again.
    if (in_flush_ || batch_.ApproximateSize() < size) return base::Ok();
    return Flush();
  }

  base::Status Flush() {
    if (snap_.Released()) return base::Fail(ErrClosed());
    in_flush_ = true;
    // Resets the flag on each way out, also when a hook or the write fails. Left set, it would
    // turn later checkpoints into no-ops.
    struct Clear {
      bool& f;
      ~Clear() { f = false; }
    } clear{in_flush_};
    // Hooks run before the batch is tested for being empty, so a key put by a hook is written even
    // when the caller put none.
    for (auto& hook : hooks_) {
      if (auto st = hook(*this); !st) return st;
    }
    if (ops_ == 0) return base::Ok();
    // On failure the batch and its count stay, so a later flush runs the hooks again and retries
    // the same writes.
    if (auto st = Translate(snap_.DB().Write(leveldb::WriteOptions(), &batch_)); !st) return st;
    batch_.Clear();
    ops_ = 0;
    return base::Ok();
  }

  SnapshotState snap_;
  Releaser rel_;
  std::vector<CommitHook> hooks_;
  leveldb::WriteBatch batch_;
  // Operations since the last flush. The size of the batch cannot tell that it is empty, because
  // LevelDB keeps a header in it.
  size_t ops_ = 0;
  bool in_flush_ = false;
};

class LevelDBBackend final : public Backend {
 public:
  LevelDBBackend(StorePtr store, std::string location) : store_(std::move(store)), location_(std::move(location)) {}
  // Transactions hold a bare pointer to wg_, so the backend must wait for them before its members
  // go.
  ~LevelDBBackend() override { (void)Close(); }

  base::Status Close() override {
    // A task that closes while it holds an unreleased transaction of its own waits forever. A
    // second Close gets ErrClosed at once, even while the first still waits.
    if (!wg_.CloseWait()) return base::Fail(ErrClosed());
    std::lock_guard l(mu_);
    // Iterators still open keep the store until they are released.
    store_.reset();
    return base::Ok();
  }

  base::Status Compact() override {
    if (auto st = wg_.Add(1); !st) return st;
    struct Done {
      CloseWaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{wg_};
    auto s = Store();
    if (!s) return base::Fail(ErrClosed());
    s->db->CompactRange(nullptr, nullptr);
    return base::Ok();
  }

  base::Status Delete(std::string_view key) override {
    // This copy keeps the store open until the call returns, even if Close drops the backend's
    // reference meanwhile. Get and Put rely on the same, as none of the three takes a count.
    auto s = Store();
    if (!s) return base::Fail(ErrClosed());
    return Translate(s->db->Delete(leveldb::WriteOptions(), ToSlice(key)));
  }

  base::Result<std::string> Get(std::string_view key) override {
    auto s = Store();
    if (!s) return base::Fail(ErrClosed());
    std::string v;
    if (auto st = Translate(s->db->Get(leveldb::ReadOptions(), ToSlice(key), &v)); !st) {
      return base::Fail(st.error());
    }
    return v;
  }

  std::string Location() const override { return location_; }

  base::Result<IteratorPtr> NewPrefixIterator(std::string_view prefix) override {
    return NewIterator(std::string(prefix), PrefixLimit(prefix));
  }
  base::Result<IteratorPtr> NewRangeIterator(std::string_view first, std::string_view last) override {
    return NewIterator(std::string(first), std::string(last));
  }

  base::Result<ReadTransactionPtr> NewReadTransaction() override {
    // The count comes before the store is fetched: once Add succeeds, Close cannot reach its reset
    // of store_ until the count is given back.
    if (auto st = wg_.Add(1); !st) return base::Fail(st.error());
    auto s = Store();
    if (!s) {
      wg_.Done();
      return base::Fail(ErrClosed());
    }
    return ReadTransactionPtr(std::make_unique<ReadTxn>(std::move(s), &wg_));
  }

  base::Result<WriteTransactionPtr> NewWriteTransaction(std::vector<CommitHook> hooks) override {
    // SnapshotState and WriteTxn each give back one count. Taking both in one Add keeps closing
    // from falling between them, and the failure path below must return both.
    if (auto st = wg_.Add(2); !st) return base::Fail(st.error());
    auto s = Store();
    if (!s) {
      wg_.Done();
      wg_.Done();
      return base::Fail(ErrClosed());
    }
    return WriteTransactionPtr(std::make_unique<WriteTxn>(std::move(s), &wg_, std::move(hooks)));
  }

  base::Status Put(std::string_view key, std::string_view value) override {
    auto s = Store();
    if (!s) return base::Fail(ErrClosed());
    return Translate(s->db->Put(leveldb::WriteOptions(), ToSlice(key), ToSlice(value)));
  }

 private:
  StorePtr Store() {
    std::lock_guard l(mu_);
    return store_;
  }

  // Takes neither a count nor an explicit snapshot; LevelDB fixes the view of the iterator when it
  // creates it.
  base::Result<IteratorPtr> NewIterator(std::string first, std::string last) {
    auto s = Store();
    if (!s) return IteratorPtr(std::make_unique<LevelDBIterator>(ErrClosed()));
    return IteratorPtr(
        std::make_unique<LevelDBIterator>(std::move(s), leveldb::ReadOptions(), std::move(first), std::move(last), true));
  }

  std::mutex mu_;   // guards store_
  StorePtr store_;  // null once closed
  const std::string location_;
  CloseWaitGroup wg_;
};

}  // namespace

base::Result<BackendPtr> OpenLevelDBWithOptions(std::string_view location, const StoreOptions& opts,
                                                base::Clock& clock) {
  // lo owns the cache and the filter while the store is opened. Moving them into Store later
  // leaves the objects where they are, so pointers to them stay valid.
  LevelDBOptions lo = ToLevelDB(opts);
  quillora::auto_close_db::OpenReport report;
  std::string dir(location);
  auto db = quillora::auto_close_db::OpenEngine(dir, lo.options, clock, &report);
  if (report.move_failed || !report.moved_aside.empty()) {
    Log().Infoln("Database corruption detected, unable to recover. Reinitializing...");
  }
  if (!db) {
    // Just the failed move gets advice added; other errors go up as they came.
    if (report.move_failed) return base::Fail(ErrorSuggestion(db.error(), "failed to move aside corrupted database"));
    return base::Fail(db.error());
  }
  if (!report.moved_aside.empty()) Log().Infoln("The damaged database was moved to", report.moved_aside);
  auto store = std::make_shared<Store>();
  store->cache = std::move(lo.cache);
  store->filter = std::move(lo.filter);
  store->db = std::move(*db);
  auto be = std::make_shared<LevelDBBackend>(std::move(store), dir);
  if (DebugEnvValue("CompactEverything", 0) != 0) {
    // A failed compaction is logged and the opened backend is returned all the same.
    if (auto st = be->Compact(); !st) Log().Warnln("Compacting database:", st.error().Text());
  }
  return BackendPtr(std::move(be));
}

base::Result<BackendPtr> OpenLevelDB(std::string_view location, config::Tuning tuning, base::Clock& clock) {
  return OpenLevelDBWithOptions(location, OptsFor(std::string(location), tuning), clock);
}

}  // namespace talvorine::db::backend
