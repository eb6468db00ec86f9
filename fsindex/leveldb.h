// The index layer of recent changes: entries kept as keys in the root's
// LevelDB database under a prefix of the layer's own, so that the writable
// layer and the read-only ones it supersedes share one database.
//
// Keys of a layer with prefix P, for the key path K (relative to the root,
// a directory with a trailing "/"):
//   path key: the sortable form of P + "p:" and K; value an encoded LevelFi
//   time key: P + "t:" + icon digit + 11-digit time text + 0x01 + K;
//             value the entry id, 4 bytes little-endian
// Path keys sort in the order of the sorted walk; time keys by icon type,
// then newest first, then path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fsindex/layer.h"
#include "lib/sync/sync.h"

namespace quillora::auto_close_db {
class DbWrapper;
class Snapshot;
}  // namespace quillora::auto_close_db

namespace leveldb {
struct ReadOptions;
}

namespace quillora::fsindex {

// Paths found gone are removed once this many have gathered.
inline constexpr size_t kLevelDeletingFlush = 16384;

// The path key of K under prefix P ("" has no key: the root is not stored).
std::string levelPathKey(std::string_view prefix, std::string_view keyPath);
// The time key of K.
std::string levelTimeKey(std::string_view prefix, int icon, int64_t unixMillis, std::string_view keyPath);
// The icon digit of a name (a directory's is 0).
int levelIcon(std::string_view name, bool dir);

class LevelDBIndexer final : public FsIndexer {
 public:
  // db must outlive the layer; checker may be null.
  LevelDBIndexer(auto_close_db::DbWrapper& db, std::string prefix, FsCheckerPtr checker);

  // Nothing to free: the layer may stay in use in a newer view.
  base::Status Close() override { return base::Ok(); }
  base::Status Delete(const base::ContextPtr& ctx, IndexPathOps* ops, const std::string& path) override;
  base::Status IndexPath(const base::ContextPtr& ctx, IndexPathOps* ops, const netfs::NetFileInfo& entry) override;
  FsIteratorPtr Iterator(const base::ContextPtr& ctx, const std::string& dir, bool ignoreChecker) override;
  base::Status QueryByName(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                           FsQueryResult& res) override;
  base::Status QueryByTime(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                           FsQueryResult& res) override;
  void SetReadonly(bool readonly) override;
  base::Result<netfs::NetFileInfoPtr> Stat(const base::ContextPtr& ctx, const std::string& path) override;
  int32_t WriteCount() override;

  const std::string& Prefix() const { return indexPrefix; }
  // Delete also when read-only: the layer takes no new entries then, but
  // may still lose one whose file is gone.
  base::Status removePath(IndexPathOps* ops, const std::string& path);
  bool getReadonly();
  // Removes the paths found gone since the last flush.
  void flushDeleting();

 private:
  friend class leveldbIterator;
  struct stored;
  // The stored record of a key path through ro.
  base::Result<stored> getPath(std::string_view keyPath, const leveldb::ReadOptions& ro);
  // Adds the removal of a key path's keys to ops (when it is stored).
  void deletePath(std::string_view keyPath, IndexPathOps& ops);
  // The live entry of a key path; a gone one is queued for removal.
  base::Result<netfs::NetFileInfoPtr> checkNetFile(const base::ContextPtr& ctx, const std::string& keyPath);
  std::vector<std::string> deletings();

  auto_close_db::DbWrapper& ldb;
  const std::string indexPrefix;
  std::unique_ptr<sync::Mutex> rw;     // guards readonly and deleting
  bool readonly = false;               // guarded by rw
  std::vector<std::string> deleting;   // guarded by rw
  std::atomic<int32_t> writeCount{0};
  const FsCheckerPtr fsChecker;
};

}  // namespace quillora::fsindex
