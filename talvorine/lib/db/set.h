// File sets and snapshots: the model's handle on one folder's records. A
// file set serialises the folder's updates under its own lock, normalises
// names to NFC and drops duplicate names before they reach the database;
// every read goes through a snapshot (a read-only transaction and a copy of
// the counts) that hands names out in the native form.
//
// A database that is closing ends any operation quietly. Any other
// database error is fatal to the engine instance: the database is marked
// for repair when the error shows inconsistent global lists, a warning is
// logged, and the handle's ReportFatal ends the instance with exit status 1
// (never the process); the operation then returns as over a closed
// database, and so does every later one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/db/meta.h"
#include "talvorine/lib/db/transactions.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::db {

class Snapshot;
class DirRecords;

class FileSet {
 public:
  // The folder's counts are loaded (or recounted); a failure is reported
  // through the handle's HandleFailure and returned. A folder without a
  // local index ID gets a random one.
  static base::Result<std::shared_ptr<FileSet>> New(std::string folder, fs::FilesystemPtr fs,
                                                    std::shared_ptr<Lowlevel> db);

  void Drop(const protocol::DeviceID& device);
  // Stores the records as the device's current state of those names; the
  // caller's list is left as it is.
  void Update(const protocol::DeviceID& device, const std::vector<protocol::FileInfo>& fs);
  // The same, working on the records handed over instead of a copy.
  void Update(const protocol::DeviceID& device, std::vector<protocol::FileInfo>&& fs);
  // Must be released (or dropped) after its last use.
  base::Result<std::unique_ptr<db::Snapshot>> Snapshot();
  int64_t Sequence(const protocol::DeviceID& device);
  protocol::IndexID IndexID(const protocol::DeviceID& device);
  void SetIndexID(const protocol::DeviceID& device, protocol::IndexID id);
  // The folder filesystem with the modification-time layer over the
  // database; null when the database is closing.
  fs::FilesystemPtr MtimeFS();
  std::vector<protocol::DeviceID> ListDevices();
  base::Result<int> RepairSequence();

  const std::string& folder() const { return folder_; }

 private:
  FileSet(std::string folder, fs::FilesystemPtr fs, std::shared_ptr<Lowlevel> db,
          std::unique_ptr<MetadataTracker> meta);
  // Absorbs a closing database; anything else is fatal. True when err was
  // absorbed or reported, so that the caller returns.
  void Fatal(const base::Error& err, const std::string& op);

  std::string folder_;
  fs::FilesystemPtr fs_;
  std::shared_ptr<Lowlevel> db_;
  std::unique_ptr<MetadataTracker> meta_;
  std::unique_ptr<sync::Mutex> update_mutex_ = sync::NewMutex();
};

inline base::Result<std::shared_ptr<FileSet>> NewFileSet(std::string folder, fs::FilesystemPtr fs,
                                                         std::shared_ptr<Lowlevel> db) {
  return FileSet::New(std::move(folder), std::move(fs), std::move(db));
}

// The native-form name of an iteration's record reaches fn in a copy.
class Snapshot {
 public:
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  void WithNeed(const protocol::DeviceID& device, const Iterator& fn);
  void WithNeedTruncated(const protocol::DeviceID& device, const Iterator& fn);
  void WithHave(const protocol::DeviceID& device, const Iterator& fn);
  void WithHaveTruncated(const protocol::DeviceID& device, const Iterator& fn);
  void WithHaveSequence(int64_t start_seq, const Iterator& fn);
  void WithPrefixedHaveTruncated(const protocol::DeviceID& device, std::string_view prefix, const Iterator& fn);
  void WithGlobal(const Iterator& fn);
  void WithGlobalTruncated(const Iterator& fn);
  void WithPrefixedGlobalTruncated(std::string_view prefix, const Iterator& fn);
  void WithBlocksHash(std::string_view hash, const Iterator& fn);

  // Found flag false (and an empty record) when absent or closing.
  std::pair<protocol::FileInfo, bool> Get(const protocol::DeviceID& device, std::string_view name);
  std::pair<protocol::FileInfo, bool> GetGlobal(std::string_view name);
  std::pair<FileInfoTruncated, bool> GetGlobalTruncated(std::string_view name);
  std::vector<protocol::DeviceID> Availability(std::string_view name);
  VersionList DebugGlobalVersions(std::string_view name);
  // The device's records of the names directly inside dir ("" or "." for
  // the folder's top) from one ordered read; null once the snapshot is
  // released. A failing read is not reported here: the records are then
  // left to Get.
  std::unique_ptr<DirRecords> Dir(const protocol::DeviceID& device, std::string_view dir);

  int64_t Sequence(const protocol::DeviceID& device) const;
  int64_t RemoteSequence() const;
  Counts LocalSize() const;
  Counts ReceiveOnlyChangedSize() const;
  Counts GlobalSize() const;
  Counts NeedSize(const protocol::DeviceID& device) const;

  void Release();

 private:
  friend class FileSet;
  using FatalFunc = std::function<void(const base::Error&, const std::string&)>;
  Snapshot(std::string folder, std::unique_ptr<ReadOnlyTransaction> t, CountsMap meta, FatalFunc fatal)
      : folder_(std::move(folder)), t_(std::move(t)), meta_(std::move(meta)), fatal_(std::move(fatal)) {}
  // The debug line, and false once the engine instance failed.
  bool Begin(const std::string& op);
  void Check(const base::Status& st, const std::string& op);

  std::string folder_;
  std::unique_ptr<ReadOnlyTransaction> t_;
  CountsMap meta_;
  FatalFunc fatal_;
  bool released_ = false;
};

// One directory's records of a device, read in one pass by Snapshot::Dir.
// Get answers exactly as the snapshot's Get: names read in the pass come
// from it; names outside the directory, and records that need more than
// their own entry (block lists or versions stored apart, entries that do
// not decode), are read from the snapshot, which must outlive this. A
// walk asks for each name once, so a record read in the pass is handed
// over, not copied; a second ask for it reads the snapshot.
class DirRecords {
 public:
  std::pair<protocol::FileInfo, bool> Get(std::string_view name);
  // Get's answer when the pass holds it, without touching the snapshot
  // (so without the snapshot's lock); nullopt when Get would read the
  // snapshot.
  std::optional<std::pair<protocol::FileInfo, bool>> GetRead(std::string_view name);

 private:
  friend class Snapshot;
  DirRecords(Snapshot& snap, protocol::DeviceID device) : snap_(snap), device_(device) {}
  Snapshot& snap_;
  protocol::DeviceID device_;
  std::string dir_;                                               // NFC; empty for the top
  bool complete_ = false;                                         // the pass read every entry
  struct Entry {
    std::string name;  // NFC
    protocol::FileInfo file;
    bool taken = false;  // handed over by Get
  };
  std::vector<Entry> files_;                                      // in key order
  std::vector<std::string> deferred_;                             // NFC names, in key order
};

// Finds the local files that hold a block, across folders.
class BlockFinder {
 public:
  explicit BlockFinder(std::shared_ptr<Lowlevel> db) : db_(std::move(db)) {}
  // fn gets (folder, native name, block index) and returns true when
  // satisfied; the result is whether one did. Errors give false.
  bool Iterate(const std::vector<std::string>& folders, std::string_view hash,
               const std::function<bool(std::string_view, std::string_view, int32_t)>& fn);
  // "BlockFinder@0x..."
  std::string String() const;

 private:
  std::shared_ptr<Lowlevel> db_;
};

inline std::unique_ptr<BlockFinder> NewBlockFinder(std::shared_ptr<Lowlevel> db) {
  return std::make_unique<BlockFinder>(std::move(db));
}

// Removes everything of the folder from the database.
void DropFolder(Lowlevel& db, std::string_view folder);
// Removes every stored index ID; only before the first file set on db.
void DropDeltaIndexIDs(Lowlevel& db);

// The fatal path of the file sets, for those that share it: a closing
// database is absorbed; otherwise the repair marker where it applies, the
// warning "Fatal error: <op>: <err>", and the instance ended with the
// error's text cleaned of database paths.
void FatalError(Lowlevel& db, const base::Error& err, std::string_view op);

}  // namespace talvorine::db
