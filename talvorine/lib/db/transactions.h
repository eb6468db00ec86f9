// The two transaction types over the backend through which every file
// record, global version list, need entry, sequence entry, block list and
// long version vector is read and written. Read-only transactions are
// consistent snapshots with the iterations the file sets offer; read-write
// transactions also store records (block lists of more than 3 blocks and
// version vectors of more than 10 counters apart, by hash) and keep global
// versions, need entries and counts in step when a device's record changes.
// Reads of a read-write transaction see the database as of its start, never
// its own pending writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/db/fileintf.h"
#include "talvorine/lib/db/keyer.h"
#include "talvorine/lib/db/meta.h"
#include "talvorine/lib/db/structs.h"
#include "talvorine/lib/db/versionlist.h"
#include "talvorine/lib/events/events.h"

namespace talvorine::db {

// Records are stored with their block list apart above this many blocks,
// and with their version apart above this many counters.
inline constexpr size_t kBlocksIndirectionCutoff = 3;
inline constexpr size_t kVersionIndirectionCutoff = 10;

// The consistency errors of global reads.
const base::Error& ErrNoVersions();  // "no versions in global list"
const base::Error& ErrNoDevices();   // "no devices in global file version"
// "device present in global list but missing as device/fileinfo entry"
const base::Error& ErrEntryFromGlobalMissing();

// "filling Blocks: <inner>": reading a stored block list failed; the inner
// error stays reachable (a missing list is still a not-found error).
struct BlocksIndirectionDetail {};
base::Error BlocksIndirectionError(const base::Error& inner);
inline bool IsBlocksIndirectionError(const base::Error& e) { return e.As<BlocksIndirectionDetail>() != nullptr; }

// The callback of every iteration: one record, true to go on.
using Iterator = std::function<bool(const FileIntf&)>;

// A record read from the database: full or without its block list.
class AnyFile final : public FileIntf {
 public:
  AnyFile() : v_(FileInfoTruncated{}) {}
  explicit AnyFile(protocol::FileInfo f) : v_(std::move(f)) {}
  explicit AnyFile(FileInfoTruncated f) : v_(std::move(f)) {}

  int64_t BlockSize() const override {
    return std::visit([](const auto& f) -> int64_t { return FileRef(f).BlockSize(); }, v_);
  }
  uint32_t FileLocalFlags() const override {
    return std::visit([](const auto& f) -> uint32_t { return FileRef(f).FileLocalFlags(); }, v_);
  }
  protocol::ShortID FileModifiedBy() const override {
    return std::visit([](const auto& f) -> protocol::ShortID { return FileRef(f).FileModifiedBy(); }, v_);
  }
  std::string_view FileName() const override {
    return std::visit([](const auto& f) -> std::string_view { return FileRef(f).FileName(); }, v_);
  }
  uint32_t FilePermissions() const override {
    return std::visit([](const auto& f) -> uint32_t { return FileRef(f).FilePermissions(); }, v_);
  }
  int64_t FileSize() const override {
    return std::visit([](const auto& f) -> int64_t { return FileRef(f).FileSize(); }, v_);
  }
  protocol::FileInfoType FileType() const override {
    return std::visit([](const auto& f) -> protocol::FileInfoType { return FileRef(f).FileType(); }, v_);
  }
  const protocol::Vector& FileVersion() const override {
    return std::visit([](const auto& f) -> const protocol::Vector& { return FileRef(f).FileVersion(); }, v_);
  }
  bool HasPermissionBits() const override {
    return std::visit([](const auto& f) -> bool { return FileRef(f).HasPermissionBits(); }, v_);
  }
  bool IsDeleted() const override {
    return std::visit([](const auto& f) -> bool { return FileRef(f).IsDeleted(); }, v_);
  }
  bool IsDirectory() const override {
    return std::visit([](const auto& f) -> bool { return FileRef(f).IsDirectory(); }, v_);
  }
  bool IsIgnored() const override {
    return std::visit([](const auto& f) -> bool { return FileRef(f).IsIgnored(); }, v_);
  }
  bool IsInvalid() const override {
    return std::visit([](const auto& f) -> bool { return FileRef(f).IsInvalid(); }, v_);
  }
  bool IsReceiveOnlyChanged() const override {
    return std::visit([](const auto& f) -> bool { return FileRef(f).IsReceiveOnlyChanged(); }, v_);
  }
  bool IsSymlink() const override {
    return std::visit([](const auto& f) -> bool { return FileRef(f).IsSymlink(); }, v_);
  }
  bool IsUnsupported() const override {
    return std::visit([](const auto& f) -> bool { return FileRef(f).IsUnsupported(); }, v_);
  }
  base::TimePoint ModTime() const override {
    return std::visit([](const auto& f) -> base::TimePoint { return FileRef(f).ModTime(); }, v_);
  }
  bool MustRescan() const override {
    return std::visit([](const auto& f) -> bool { return FileRef(f).MustRescan(); }, v_);
  }
  int64_t SequenceNo() const override {
    return std::visit([](const auto& f) -> int64_t { return FileRef(f).SequenceNo(); }, v_);
  }
  bool ShouldConflict() const override {
    return std::visit([](const auto& f) -> bool { return FileRef(f).ShouldConflict(); }, v_);
  }
  const protocol::FileInfo* AsFileInfo() const override { return std::get_if<protocol::FileInfo>(&v_); }
  const FileInfoTruncated* AsTruncated() const override { return std::get_if<FileInfoTruncated>(&v_); }
  protocol::FileInfo* MutableFileInfo() { return std::get_if<protocol::FileInfo>(&v_); }
  FileInfoTruncated* MutableTruncated() { return std::get_if<FileInfoTruncated>(&v_); }
  void SetName(std::string name);

 private:
  std::variant<protocol::FileInfo, FileInfoTruncated> v_;
};

// Whether a device whose entry for a name is `have` (with version v) needs
// the global entry g: never an invalid or versionless global; a deletion
// only when the device has an entry; otherwise when the device has no entry
// or an older or concurrent version.
bool Need(const FileVersion& g, bool have, const protocol::Vector& v);

struct GlobalRecord {
  AnyFile file;
  FileVersion entry;
};

class ReadOnlyTransaction : public FileGetter {
 public:
  ReadOnlyTransaction(backend::ReadTransactionPtr t, Keyer& keyer, events::LoggerPtr ev_logger);
  ~ReadOnlyTransaction() override;
  ReadOnlyTransaction(const ReadOnlyTransaction&) = delete;
  ReadOnlyTransaction& operator=(const ReadOnlyTransaction&) = delete;

  // Releases the backend transaction; later calls do nothing.
  virtual void Close();
  backend::ReadTransaction& Raw() { return *t_; }
  Keyer& keyer() { return keyer_; }

  // A device's full record of a name (FileGetter).
  base::Result<std::optional<protocol::FileInfo>> GetFile(std::string_view folder, std::string_view device,
                                                         std::string_view name) override;
  base::Result<std::optional<protocol::FileInfo>> GetFileByKey(std::string_view key);
  // A record whose block list or version entry is missing is absent.
  base::Result<std::optional<AnyFile>> GetFileTrunc(std::string_view key, bool trunc);
  base::Result<AnyFile> UnmarshalTrunc(std::string_view bs, bool trunc);
  base::Status FillFileInfo(protocol::FileInfo& fi);
  base::Status FillTruncated(FileInfoTruncated& fi);

  // The not-found error when the name has no list.
  base::Result<VersionList> GetGlobalVersions(std::string& keybuf, std::string_view folder, std::string_view name);
  base::Result<VersionList> GetGlobalVersionsByKey(std::string_view key);
  base::Result<std::optional<AnyFile>> GetGlobal(std::string& keybuf, std::string_view folder,
                                                 std::string_view name, bool trunc);
  base::Result<GlobalRecord> GetGlobalFromVersionList(std::string& keybuf, std::string_view folder,
                                                      std::string_view name, bool trunc, const VersionList& vl);
  base::Result<AnyFile> GetGlobalFromFileVersion(std::string& keybuf, std::string_view folder,
                                                 std::string_view name, bool trunc, const FileVersion& fv);
  // The devices holding the global version as a valid record.
  base::Result<std::vector<protocol::DeviceID>> Availability(std::string_view folder, std::string_view name);

  // A prefix "docs" (or "docs/") gives the record "docs" and everything
  // under "docs/", never "docs2".
  base::Status WithHave(std::string_view folder, std::string_view device, std::string_view prefix, bool trunc,
                        const Iterator& fn);
  base::Status WithHaveSequence(std::string_view folder, int64_t start_seq, const Iterator& fn);
  base::Status WithGlobal(std::string_view folder, std::string_view prefix, bool trunc, const Iterator& fn);
  base::Status WithNeed(std::string_view folder, std::string_view device, bool trunc, const Iterator& fn);
  base::Status WithNeedLocal(std::string_view folder, bool trunc, const Iterator& fn);
  base::Status WithNeedIteratingGlobal(std::string_view folder, std::string_view device, bool trunc,
                                       const Iterator& fn);
  // The local records whose block list has this hash, names in native form.
  base::Status WithBlocksHash(std::string_view folder, std::string_view hash, const Iterator& fn);

 protected:
  // The last record GetFileTrunc read, while a caller that looks at one
  // record several times has one in place: the snapshot answers every read
  // of a key with the same bytes, so a repeated read needs no lookup.
  struct RecordMemo {
    std::string key;
    bool filled = false;
    base::Result<std::string> value;  // the bytes, or the not-found error
  };
  // Sets memo for the scope's life; the one before comes back at its end.
  class MemoScope {
   public:
    MemoScope(ReadOnlyTransaction& t, RecordMemo& m) : t_(t), prev_(t.memo_) { t.memo_ = &m; }
    ~MemoScope() { t_.memo_ = prev_; }
    MemoScope(const MemoScope&) = delete;
    MemoScope& operator=(const MemoScope&) = delete;

   private:
    ReadOnlyTransaction& t_;
    RecordMemo* prev_;
  };

  backend::ReadTransactionPtr t_;
  Keyer& keyer_;
  events::LoggerPtr ev_logger_;
  RecordMemo* memo_ = nullptr;
};

class ReadWriteTransaction final : public ReadOnlyTransaction {
 public:
  ReadWriteTransaction(backend::WriteTransactionPtr t, Keyer& keyer, events::LoggerPtr ev_logger);

  void Close() override;
  // Commits (hooks, then the pending batch) and releases.
  base::Status Commit();
  backend::WriteTransaction& RawWrite() { return *wt_; }
  base::Status Put(std::string_view key, std::string_view value) { return wt_->Put(key, value); }
  base::Status Delete(std::string_view key) { return wt_->Delete(key); }
  base::Status Checkpoint() { return wt_->Checkpoint(); }

  // Stores the record with its block list and version apart when long.
  base::Status PutFile(std::string_view key, const protocol::FileInfo& fi);
  base::Status PutFile(std::string_view key, protocol::FileInfo&& fi);
  // Checkpoints after every deletion unless `checkpoint` is false (a caller
  // deleting inside one record's writes, which must not be split).
  base::Status DeleteKeyPrefixMatching(std::string_view prefix, const std::function<bool(std::string_view)>& pred,
                                       bool checkpoint = true);
  base::Status DeleteKeyPrefix(std::string_view prefix);

  // After device's new record f was stored: its place in the global list,
  // the local need entry and, with meta, the global and need counts.
  base::Status UpdateGlobal(std::string_view gk, std::string& keybuf, std::string_view folder,
                            std::string_view device, const protocol::FileInfo& f, MetadataTracker* meta);
  base::Result<AnyFile> UpdateGlobalGetGlobal(std::string& keybuf, std::string_view folder, std::string_view name,
                                              const protocol::FileInfo& f, const FileVersion& global);
  base::Status UpdateLocalNeed(std::string& keybuf, std::string_view folder, std::string_view name, bool add);
  // device's record of name goes away (meta may be null: no counts).
  base::Status RemoveFromGlobal(std::string_view gk, std::string& keybuf, std::string_view folder,
                                std::string_view device, std::string_view name, MetadataTracker* meta);
  // Every device record of the folder, truncated; drops records of unknown
  // devices and records with invalid names on the way.
  base::Status WithAllFolderTruncated(std::string_view folder,
                                      const std::function<bool(std::string_view, const FileInfoTruncated&)>& fn);

 private:
  backend::WriteTransaction* wt_;
};

// The prefix of folder's keys of a type that is keyed by folder first: the
// type byte and the folder's number.
base::Result<std::string> FolderKeyPrefix(Keyer& keyer, KeyType type, std::string_view folder);

}  // namespace talvorine::db
