/*
 * Implements the database handle, its iterators and snapshots, and the lazy object holder. Each
 * operation of a handle takes a shared reference to the engine through Acquire and then works
 * without the handle's mutex, so Close only drops the handle's own reference. Iterators and
 * snapshots carry such a reference with them. Opening goes through OpenProcedure, for handles and
 * for OpenEngine alike, and handles and holders are entered in one process-wide registry until
 * they are closed.
 */
#include "auto_close_db/db.h"

#include <leveldb/status.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

namespace quillora::auto_close_db {

const base::Error& ErrNotFound() {
  static const base::Error e("leveldb: not found");
  return e;
}

const base::Error& ErrDbClosed() {
  static const base::Error e("leveldb: closed");
  return e;
}

const base::Error& ErrCorrupted() {
  static const base::Error e("leveldb: corrupted");
  return e;
}

// Not found becomes the shared error itself, corruption wraps ErrCorrupted but keeps the engine's
// text, and other failures carry the text alone.
base::Status FromStatus(const leveldb::Status& s) {
  if (s.ok()) return base::Ok();
  if (s.IsNotFound()) return base::Fail(ErrNotFound());
  if (s.IsCorruption()) return base::Fail(base::Error(s.ToString(), ErrCorrupted()));
  return base::Fail(s.ToString());
}

namespace {

// Neither conversion copies: the result points into the argument's bytes, which must stay alive
// while it is used.
leveldb::Slice ToSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }
std::string_view ToView(const leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }

const leveldb::ReadOptions& OrDefault(const leveldb::ReadOptions* ro) {
  static const leveldb::ReadOptions def;
  return ro != nullptr ? *ro : def;
}
const leveldb::WriteOptions& OrDefault(const leveldb::WriteOptions* wo) {
  static const leveldb::WriteOptions def;
  return wo != nullptr ? *wo : def;
}

// Handles and getters draw their ids from one counter; ids are never reused.
struct Registry {
  std::mutex mu;
  std::map<int64_t, const void*> entries;  // guarded by mu
  // Starts at 1, so that 0 can mean "not registered" in a handle.
  int64_t next = 1;                        // guarded by mu

  int64_t Add(const void* entry) {
    std::lock_guard l(mu);
    int64_t id = next++;
    entries[id] = entry;
    return id;
  }
  void Remove(int64_t id) {
    std::lock_guard l(mu);
    // Erasing an id that is already gone does nothing, which lets an explicit Close be followed by
    // the one in the destructor.
    entries.erase(id);
  }
};

// Never destroyed: a handle held by an object that lives until the
// program's exit (a static, or one destroyed by a static's destructor)
// leaves the registry on Close after every function-local static made
// later than that object is gone.
Registry& GlobalDbs() {
  static Registry* r = new Registry();
  return *r;
}

leveldb::Status OpenOnce(const std::string& dir, const leveldb::Options& opts, std::shared_ptr<leveldb::DB>* out) {
  // Works on a copy so that the caller's options keep their own create_if_missing. On failure out
  // is left as it was.
  leveldb::Options o = opts;
  o.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(o, dir, &db);
  if (s.ok()) out->reset(db);
  return s;
}

// A free name beside dir for the files of a database that cannot be saved.
std::string AsideName(const std::string& dir, base::Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()));
  std::tm tm{};
  // UTC, so the name does not depend on the local time zone. tm_year counts from 1900 and tm_mon
  // from 0: 124 and 2 print as 2024 and 03.
  gmtime_r(&t, &tm);
  std::string base = fmt::format("{}.broken-{:04}{:02}{:02}-{:02}{:02}{:02}", dir, tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string name = base;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as taken. Taken names get
  // -1, then -2, and so on.
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(name, ec)); n++) {
    name = fmt::format("{}-{}", base, n);
  }
  return name;
}

// Opens dir; a corrupted database is repaired, and one that repair cannot
// bring back is moved aside and replaced by an empty one. Any other failure
// (held by another handle or process, permissions, disk) touches nothing:
// the open is tried once more and its error returned.
base::Status OpenProcedure(const std::string& dir, const leveldb::Options& opts, base::Clock& clock,
                           std::shared_ptr<leveldb::DB>* out, OpenReport& report) {
  leveldb::Status s = OpenOnce(dir, opts, out);
  if (s.ok()) return base::Ok();
  if (s.IsCorruption()) {
    // A failed repair leaves the files as they were; the open says what is left.
    report.repaired = true;
    (void)leveldb::RepairDB(dir, opts);
    // This open, not the result of the repair, decides what happens next: only a database that is
    // still corrupted gets moved.
    s = OpenOnce(dir, opts, out);
    if (s.ok()) return base::Ok();
    if (s.IsCorruption()) {
      std::string aside = AsideName(dir, clock);
      std::error_code ec;
      std::filesystem::rename(dir, aside, ec);
      if (ec) {
        report.move_failed = true;
        return base::Fail(base::Wrap(fmt::format("move aside unrepairable database {}", dir),
                                     base::ErrnoError("rename", ec.value())));
      }
      report.moved_aside = aside;
      // dir is free after the rename, so this open creates an empty database there. moved_aside
      // stays set even if it fails.
      return FromStatus(OpenOnce(dir, opts, out));
    }
    // The repair ran, but the open now fails for another reason, so the files stay in place.
    return FromStatus(s);
  }
  return FromStatus(OpenOnce(dir, opts, out));
}

class AutoCloseDb final : public DbWrapper {
 public:
  AutoCloseDb(std::string dir, base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}
  ~AutoCloseDb() override { (void)Close(); }

  // Acquires a reference and lets it go at once, so that a failure to open shows up here rather
  // than at the first read.
  base::Status Open() {
    auto db = Acquire();
    if (!db) return base::Fail(db.error());
    return base::Ok();
  }
  void SetId(int64_t id) { id_ = id; }

  base::Status Close() override {
    // The registry's lock is released again before mu_ is taken, so the two are never held
    // together here.
    if (id_ != 0) GlobalDbs().Remove(id_);
    std::lock_guard l(mu_);
    // Set under mu_ together with the reset; without it, the next Acquire would find db_ empty and
    // open the database again.
    mark_closed_ = true;
    // Operations under way keep their reference; the engine shuts when the
    // last of them, and the last iterator and snapshot, is done.
    db_.reset();
    return base::Ok();
  }

  base::Status Delete(std::string_view key, const leveldb::WriteOptions* wo) override {
    auto db = Acquire();
    if (!db) return base::Fail(db.error());
    // Deleting a key that does not exist is no error in LevelDB.
    return FromStatus((*db)->Delete(OrDefault(wo), ToSlice(key)));
  }

  base::Result<std::string> Get(std::string_view key, const leveldb::ReadOptions* ro) override {
    auto db = Acquire();
    if (!db) return base::Fail(db.error());
    std::string value;
    if (auto st = FromStatus((*db)->Get(OrDefault(ro), ToSlice(key), &value)); !st) return base::Fail(st.error());
    return value;
  }

  base::Result<std::string> GetProperty(std::string_view name) override {
    auto db = Acquire();
    if (!db) return base::Fail(db.error());
    std::string value;
    if (!(*db)->GetProperty(ToSlice(name), &value)) {
      return base::Fail(fmt::format("leveldb: unknown property: {}", name));
    }
    return value;
  }

  base::Result<SnapshotPtr> GetSnapshot() override {
    auto db = Acquire();
    if (!db) return base::Fail(db.error());
    // Taken before *db is moved from; inside the call below, the order in which the arguments are
    // evaluated would not be fixed.
    const leveldb::Snapshot* snap = (*db)->GetSnapshot();
    return std::make_unique<Snapshot>(std::move(*db), snap);
  }

  base::Result<bool> Has(std::string_view key, const leveldb::ReadOptions* ro) override {
    auto db = Acquire();
    if (!db) return base::Fail(db.error());
    // LevelDB has no lookup for the key alone, so the value is read and dropped. A missing key is
    // the answer false, not an error.
    std::string value;
    leveldb::Status s = (*db)->Get(OrDefault(ro), ToSlice(key), &value);
    if (s.IsNotFound()) return false;
    if (auto st = FromStatus(s); !st) return base::Fail(st.error());
    return true;
  }

  IteratorPtr NewIterator(const Range* range, const leveldb::ReadOptions* ro) override {
    auto db = Acquire();
    // Never returns null: a failed Acquire becomes an iterator that is never valid and reports the
    // error from Error().
    if (!db) return std::make_unique<Iterator>(db.error());
    std::unique_ptr<leveldb::Iterator> it((*db)->NewIterator(OrDefault(ro)));
    std::optional<Range> r;
    // The bounds are copied, so the caller's Range may go away while the iterator lives.
    if (range != nullptr) r = *range;
    return std::make_unique<Iterator>(std::move(*db), std::move(it), std::move(r));
  }

  base::Status Put(std::string_view key, std::string_view value, const leveldb::WriteOptions* wo) override {
    auto db = Acquire();
    if (!db) return base::Fail(db.error());
    return FromStatus((*db)->Put(OrDefault(wo), ToSlice(key), ToSlice(value)));
  }

  base::Status Write(leveldb::WriteBatch* batch, const leveldb::WriteOptions* wo) override {
    auto db = Acquire();
    if (!db) return base::Fail(db.error());
    return FromStatus((*db)->Write(OrDefault(wo), batch));
  }

 private:
  // The open database; opened here when the handle has none.
  base::Result<std::shared_ptr<leveldb::DB>> Acquire() {
    // Held through the opening, so that concurrent callers cannot open the directory twice. The
    // returned copy keeps the engine alive after the lock is released.
    std::lock_guard l(mu_);
    if (mark_closed_) return base::Fail(ErrDbClosed());
    last_access_ = clock_.Now();
    if (!db_) {
      OpenReport report;
      if (auto st = OpenProcedure(dir_, leveldb::Options(), clock_, &db_, report); !st) return base::Fail(st.error());
    }
    return db_;
  }

  std::mutex mu_;                    // guards db_, last_access_, mark_closed_
  std::shared_ptr<leveldb::DB> db_;  // shared with operations under way, iterators and snapshots
  const std::string dir_;
  base::Clock& clock_;
  base::TimePoint last_access_{};
  int64_t id_ = 0;
  bool mark_closed_ = false;
};

// Makes its object on the first LockObj and counts the holds on it. The count lock_, not the
// shared pointer's own, decides when Close may go on.
class AutoCloseObj final : public ObjGetter {
 public:
  AutoCloseObj(std::shared_ptr<ObjFuncs> funcs, base::Clock& clock) : funcs_(std::move(funcs)), clock_(clock) {}
  void SetId(int64_t id) { id_ = id; }

  base::Status Close() override {
    GlobalDbs().Remove(id_);
    std::unique_lock l(mu_);
    // Set before the wait, so no new hold can start while the old ones run out. The wait releases
    // mu_, which lets UnlockObj in; a thread that calls Close while it has a hold itself would
    // wait forever.
    mark_closed_ = true;
    // Closing under a holder's feet would leave it with a dead object.
    released_.wait(l, [&] { return lock_ == 0; });
    if (!obj_) return base::Fail("already closed");
    // Moved out first, so obj_ is empty even when CloseObj fails, and a second Close reports
    // "already closed". CloseObj runs under mu_ and must not call back into this holder.
    auto obj = std::move(obj_);
    return funcs_->CloseObj(*obj);
  }

  base::Result<std::shared_ptr<Closable>> LockObj() override {
    std::lock_guard l(mu_);
    if (mark_closed_) return base::Fail(base::ErrClosedPipe());
    last_access_ = clock_.Now();
    if (!obj_) {
      auto made = funcs_->Create();
      // Nothing has changed at this point: no object, no hold. The next LockObj tries Create
      // again.
      if (!made) return base::Fail(made.error());
      obj_ = std::move(*made);
    }
    lock_++;
    return obj_;
  }

  void UnlockObj() override {
    std::lock_guard l(mu_);
    last_access_ = clock_.Now();
    // With two holds the first call leaves 1 and wakes nobody; the second reaches 0 and wakes a
    // waiting Close. Surplus calls are ignored.
    if (lock_ > 0 && --lock_ == 0) released_.notify_all();
  }

 private:
  std::mutex mu_;  // guards every field below but id_ and funcs_; held through Create and CloseObj
  std::condition_variable released_;
  std::shared_ptr<Closable> obj_;
  base::TimePoint last_access_{};
  bool mark_closed_ = false;
  int lock_ = 0;  // holds not yet given back
  int64_t id_ = 0;
  std::shared_ptr<ObjFuncs> funcs_;
  base::Clock& clock_;
};

}  // namespace

Snapshot::Snapshot(std::shared_ptr<leveldb::DB> db, const leveldb::Snapshot* snap)
    : db_(std::move(db)), snap_(snap) {}

// db_ is destroyed after this body, so the engine is still there to take the snapshot back.
Snapshot::~Snapshot() { db_->ReleaseSnapshot(snap_); }

leveldb::ReadOptions Snapshot::Options() const {
  leveldb::ReadOptions ro;
  ro.snapshot = snap_;
  return ro;
}

Iterator::Iterator(base::Error err) : err_(std::move(err)) {}

Iterator::Iterator(std::shared_ptr<leveldb::DB> db, std::unique_ptr<leveldb::Iterator> it,
                   std::optional<Range> range)
    : db_(std::move(db)), it_(std::move(it)), range_(std::move(range)) {}

// LevelDB requires its iterators to be deleted before the database, and db_ may be the last
// reference to it.
Iterator::~Iterator() { it_.reset(); }

// Reads the current key, so it_ must be positioned on an entry. Keys compare byte by byte: with
// Start "b" and Limit "d", "b" and "c" are inside and "d" is not.
bool Iterator::InRange() const {
  if (!range_) return true;
  std::string_view k = ToView(it_->key());
  if (k < std::string_view(range_->Start)) return false;
  return range_->Limit.empty() || k < std::string_view(range_->Limit);
}

bool Iterator::Valid() const { return it_ && it_->Valid() && InRange(); }

bool Iterator::First() {
  if (!it_) return false;
  if (range_ && !range_->Start.empty()) {
    it_->Seek(range_->Start);
  } else {
    it_->SeekToFirst();
  }
  return Valid();
}

bool Iterator::Last() {
  if (!it_) return false;
  if (range_ && !range_->Limit.empty()) {
    // Lands on the first key at or above Limit, so one step back is the last key below it. With
    // keys a, c, e, Limit "d" lands on e and steps back to c; Limit "z" finds nothing, and the
    // last key e is taken.
    it_->Seek(range_->Limit);
    if (it_->Valid()) {
      it_->Prev();
    } else {
      it_->SeekToLast();
    }
  } else {
    it_->SeekToLast();
  }
  // If the step back went below Start, the range holds no key and this returns false.
  return Valid();
}

bool Iterator::Seek(std::string_view key) {
  if (!it_) return false;
  // Raises a key below the range to Start. A key at or above Limit needs no such step, since Valid
  // rejects where it lands.
  if (range_ && key < std::string_view(range_->Start)) key = range_->Start;
  it_->Seek(ToSlice(key));
  return Valid();
}

bool Iterator::Next() {
  // Once outside the range, Next and Prev no longer move; First, Last or Seek must position the
  // iterator anew.
  if (!Valid()) return false;
  it_->Next();
  return Valid();
}

bool Iterator::Prev() {
  if (!Valid()) return false;
  it_->Prev();
  return Valid();
}

// Needs a valid position. Key and Value are views into the iterator's memory and hold only until
// it moves.
std::string_view Iterator::Key() const { return ToView(it_->key()); }
std::string_view Iterator::Value() const { return ToView(it_->value()); }

base::Status Iterator::Error() const {
  // Comes first because an iterator made from an error has no it_ to ask. Running out of the range
  // is not an error.
  if (err_) return base::Fail(*err_);
  return FromStatus(it_->status());
}

base::Result<std::shared_ptr<leveldb::DB>> OpenEngine(const std::string& dir, const leveldb::Options& opts,
                                                      base::Clock& clock, OpenReport* report) {
  OpenReport local;
  std::shared_ptr<leveldb::DB> db;
  if (auto st = OpenProcedure(dir, opts, clock, &db, report != nullptr ? *report : local); !st) {
    return base::Fail(st.error());
  }
  return db;
}

base::Result<std::unique_ptr<DbWrapper>> OpenDb(std::string_view dir, base::Clock& clock) {
  auto h = std::make_unique<AutoCloseDb>(std::string(dir), clock);
  if (auto st = h->Open(); !st) return base::Fail(st.error());
  // Registered only once open. A handle that failed above keeps id 0, so its destructor leaves the
  // registry alone.
  h->SetId(GlobalDbs().Add(h.get()));
  return std::unique_ptr<DbWrapper>(std::move(h));
}

std::unique_ptr<ObjGetter> CreateObj(std::shared_ptr<ObjFuncs> funcs, base::Clock& clock) {
  // Nothing is made here; funcs is first called by LockObj.
  auto g = std::make_unique<AutoCloseObj>(std::move(funcs), clock);
  g->SetId(GlobalDbs().Add(g.get()));
  return g;
}

}  // namespace quillora::auto_close_db
