// Mirror listings: one listing of another device's folder kept under a key
// prefix of the device service's key-value database, one entry per path
// (a SyncFi record), written in batches through a SyncOps and read through
// snapshots.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <leveldb/write_batch.h>

#include "auto_close_db/db.h"
#include "lib/base/error.h"
#include "sdkbase/message/fi.qpb.h"

namespace quillora::filesync {

using SyncFi = sdkbase::message::SyncFi;
using DbPtr = std::shared_ptr<auto_close_db::DbWrapper>;
using SnapshotRef = std::shared_ptr<const auto_close_db::Snapshot>;

// The directory bit of SyncFi.Mode.
inline constexpr uint32_t kModeDir = 1u << 31;

const base::Error& ErrNextIndex();  // "next index": the store is read-only
const base::Error& ErrNotDir();     // "not dir"
const base::Error& ErrHasChild();   // "has child"

// The key range of every key that begins with prefix.
auto_close_db::Range PrefixRange(std::string_view prefix);

// A write batch paired with the read snapshot that lookups of the same work
// use. Writes land in the database when more than kMaxBatch records are
// pending, on Flush and on Close; only Flush renews the snapshot.
class SyncOps {
 public:
  static constexpr int kMaxBatch = 4096;
  static base::Result<std::unique_ptr<SyncOps>> New(DbPtr ldb);
  ~SyncOps();
  SyncOps(const SyncOps&) = delete;
  SyncOps& operator=(const SyncOps&) = delete;

  base::Status Put(std::string_view key, std::string_view value);
  base::Status Delete(std::string_view key);
  // Writes what is pending and takes a new snapshot.
  base::Status Flush();
  // Writes what is pending and lets the snapshot go; later calls do nothing.
  base::Status Close();
  SnapshotRef GetSnapshot() const { return snapshot_; }
  auto_close_db::DbWrapper& Db() { return *ldb_; }
  int Pending() const { return batch_size_; }

 private:
  explicit SyncOps(DbPtr ldb) : ldb_(std::move(ldb)) {}
  base::Status afterAppend();

  SnapshotRef snapshot_;
  leveldb::WriteBatch batch_;
  int batch_size_ = 0;
  DbPtr ldb_;
  bool closed_ = false;
};

class SyncFsIterator {
 public:
  virtual ~SyncFsIterator() = default;
  virtual const SyncFi& Entry() const = 0;
  virtual bool Eof() const = 0;
  virtual int64_t Idx() const = 0;
  virtual void SetIdx(int64_t idx) = 0;
  virtual bool Next() = 0;
  virtual const std::string& Path() const = 0;
  virtual void Release() = 0;
};
using SyncFsIteratorPtr = std::unique_ptr<SyncFsIterator>;

using SyncWalkFunc = std::function<base::Status(const std::string& path, const SyncFi& fi)>;

class SyncFs {
 public:
  virtual ~SyncFs() = default;
  virtual base::Status AddPath(SyncOps& ops, std::string_view path, SyncFi fi) = 0;
  virtual base::Status Close() = 0;
  // Forward over everything below dir ("" for the whole store). The
  // iterator keeps its snapshot alive.
  virtual SyncFsIteratorPtr Iterator(SnapshotRef snap, std::string_view dir) = 0;
  virtual base::Status RemoveAll(SyncOps& ops) = 0;
  virtual base::Status RemoveDirIfEmpty(SyncOps& ops, std::string_view dir) = 0;
  virtual base::Status RemovePath(SyncOps& ops, std::string_view path) = 0;
  virtual SyncFsIteratorPtr ReverseIterator(SnapshotRef snap, std::string_view dir) = 0;
  virtual void SetReadonly(bool readonly) = 0;
  virtual base::Result<SyncFi> Stat(const SnapshotRef& snap, std::string_view path) = 0;
  virtual base::Status Walk(const SnapshotRef& snap, std::string_view start, const SyncWalkFunc& fn) = 0;
  virtual int32_t WriteCount() = 0;
};
using SyncFsPtr = std::shared_ptr<SyncFs>;

// The one listing store: entries under prefix (and below parent, when
// given), keyed by the sortable form of their path.
class SyncFsPath final : public SyncFs {
 public:
  SyncFsPath(DbPtr ldb, std::string_view prefix, std::string_view parent = "");

  base::Status AddPath(SyncOps& ops, std::string_view path, SyncFi fi) override;
  base::Status Close() override { return base::Ok(); }
  SyncFsIteratorPtr Iterator(SnapshotRef snap, std::string_view dir) override;
  base::Status RemoveAll(SyncOps& ops) override;
  base::Status RemoveDirIfEmpty(SyncOps& ops, std::string_view dir) override;
  base::Status RemovePath(SyncOps& ops, std::string_view path) override;
  SyncFsIteratorPtr ReverseIterator(SnapshotRef snap, std::string_view dir) override;
  void SetReadonly(bool readonly) override;
  base::Result<SyncFi> Stat(const SnapshotRef& snap, std::string_view path) override;
  base::Status Walk(const SnapshotRef& snap, std::string_view start, const SyncWalkFunc& fn) override;
  int32_t WriteCount() override;

  const std::string& Prefix() const { return prefix_; }
  std::string KeyOf(std::string_view path) const;
  // Every key below dir (a path ending "/") begins with this.
  std::string ChildPrefix(std::string_view dir) const;

 private:
  bool readonly();
  base::Result<SyncFi> getPath(const SnapshotRef& snap, std::string_view path);

  DbPtr ldb_;
  std::mutex mu_;
  std::atomic<int32_t> write_count_{0};
  bool readonly_ = false;  // guarded by mu_
  std::string parent_;
  std::string prefix_;
};

}  // namespace quillora::filesync
