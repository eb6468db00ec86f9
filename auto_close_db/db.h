// The one handle type of every LevelDB database of the application, and a
// holder that makes one closable object on first use.
//
// OpenDb opens at once and keeps the database open until Close; nothing
// closes a handle for being idle. A damaged database is repaired; one that
// repair cannot bring back is moved aside (never deleted) and replaced by
// an empty one. A database held by another handle or process, or failing
// for any other reason, is left alone and the open fails.
#pragma once

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::auto_close_db {

// "leveldb: not found": Get of a missing key.
const base::Error& ErrNotFound();
// "leveldb: closed": any use of a closed handle.
const base::Error& ErrDbClosed();
// Wrapped by every corruption error of the engine.
const base::Error& ErrCorrupted();

// The engine's status as an error: not found and corruption keep their
// identity; ok is no error.
base::Status FromStatus(const leveldb::Status& s);

// A key range [Start, Limit); an empty Limit means no upper bound.
struct Range {
  std::string Start;
  std::string Limit;
};

// A consistent view; pass Options() (or set its snapshot) to reads. Keeps
// the engine alive until it is dropped.
class Snapshot {
 public:
  Snapshot(std::shared_ptr<leveldb::DB> db, const leveldb::Snapshot* snap);
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  const leveldb::Snapshot* Get() const { return snap_; }
  leveldb::ReadOptions Options() const;

 private:
  std::shared_ptr<leveldb::DB> db_;
  const leveldb::Snapshot* snap_;
};
using SnapshotPtr = std::unique_ptr<Snapshot>;

// An iterator limited to a range. Not positioned when made: call First,
// Last or Seek. Keeps the engine alive until it is dropped.
class Iterator {
 public:
  // An iterator over nothing that reports err.
  explicit Iterator(base::Error err);
  Iterator(std::shared_ptr<leveldb::DB> db, std::unique_ptr<leveldb::Iterator> it,
           std::optional<Range> range);
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  bool First();
  bool Last();
  // To the first key not below key (and not below the range's start).
  bool Seek(std::string_view key);
  bool Next();
  bool Prev();
  bool Valid() const;
  std::string_view Key() const;
  std::string_view Value() const;
  base::Status Error() const;

 private:
  bool InRange() const;

  std::shared_ptr<leveldb::DB> db_;  // outlives it_
  std::unique_ptr<leveldb::Iterator> it_;
  std::optional<Range> range_;
  std::optional<base::Error> err_;
};
using IteratorPtr = std::unique_ptr<Iterator>;

class DbWrapper {
 public:
  virtual ~DbWrapper() = default;
  virtual base::Status Close() = 0;
  virtual base::Status Delete(std::string_view key, const leveldb::WriteOptions* wo = nullptr) = 0;
  virtual base::Result<std::string> Get(std::string_view key, const leveldb::ReadOptions* ro = nullptr) = 0;
  virtual base::Result<std::string> GetProperty(std::string_view name) = 0;
  virtual base::Result<SnapshotPtr> GetSnapshot() = 0;
  virtual base::Result<bool> Has(std::string_view key, const leveldb::ReadOptions* ro = nullptr) = 0;
  virtual IteratorPtr NewIterator(const Range* range = nullptr, const leveldb::ReadOptions* ro = nullptr) = 0;
  virtual base::Status Put(std::string_view key, std::string_view value,
                           const leveldb::WriteOptions* wo = nullptr) = 0;
  virtual base::Status Write(leveldb::WriteBatch* batch, const leveldb::WriteOptions* wo = nullptr) = 0;
};

// What the opening procedure had to do to bring a database up.
struct OpenReport {
  bool repaired = false;  // the engine's repair ran
  // Where a database that repair could not bring back was moved; empty
  // when none was.
  std::string moved_aside;
  // Such a database could not be moved aside; the open failed with that
  // error and nothing was changed.
  bool move_failed = false;
};

// The one opening procedure of every LevelDB database of the process: opens
// dir with opts, creating it when missing; a corrupted database is repaired
// with the same options, and one that repair cannot bring back is moved
// aside (never deleted) and replaced by an empty one. Any other failure
// (held by another handle or process, permissions, disk) touches nothing.
// What opts points to (a block cache, ...) must outlive the engine.
base::Result<std::shared_ptr<leveldb::DB>> OpenEngine(const std::string& dir, const leveldb::Options& opts,
                                                      base::Clock& clock = base::RealClock(),
                                                      OpenReport* report = nullptr);

// Opens (creating when missing) the database in dir; the parent must exist.
// The clock names the folder a broken database is moved to.
base::Result<std::unique_ptr<DbWrapper>> OpenDb(std::string_view dir, base::Clock& clock = base::RealClock());

// A closable object that CreateObj's user makes.
class Closable {
 public:
  virtual ~Closable() = default;
};

class ObjFuncs {
 public:
  virtual ~ObjFuncs() = default;
  virtual base::Status CloseObj(Closable& obj) = 0;
  virtual base::Result<std::shared_ptr<Closable>> Create() = 0;
};

class ObjGetter {
 public:
  virtual ~ObjGetter() = default;
  // Closes the object once every hold is given back; later LockObj calls
  // fail. "already closed" when there is no object.
  virtual base::Status Close() = 0;
  // The object (made on first use), held until UnlockObj.
  virtual base::Result<std::shared_ptr<Closable>> LockObj() = 0;
  virtual void UnlockObj() = 0;
};

std::unique_ptr<ObjGetter> CreateObj(std::shared_ptr<ObjFuncs> funcs, base::Clock& clock = base::RealClock());

}  // namespace quillora::auto_close_db
