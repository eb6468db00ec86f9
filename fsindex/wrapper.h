// The snapshot layer as the merged view sees it: IndexWrapper owns one
// snapshot reader through the auto-closing object getter, so every call
// holds the reader while it runs, an iterator holds it until released, and
// Close closes it exactly once (after the holds are given back). It also
// carries the layer's read-only switch and the snapshot's number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fsindex/layer.h"
#include "lib/sync/sync.h"

namespace quillora::auto_close_db {
class ObjGetter;
}

namespace quillora::fsindex {

class DiskIndexer;
class DiskWrapperCreator;

class IndexWrapper final : public FsIndexer, public std::enable_shared_from_this<IndexWrapper> {
 public:
  ~IndexWrapper() override;

  // Closes the reader once; "already closed" the second time. Later calls
  // fail with the getter's closed error, and iterators are ended.
  base::Status Close() override;
  // ErrNextIndex at once while the layer is read-only.
  base::Status Delete(const base::ContextPtr& ctx, IndexPathOps* ops, const std::string& path) override;
  // Reaches the reader whatever the switch: it applies its own rules.
  base::Status IndexPath(const base::ContextPtr& ctx, IndexPathOps* ops, const netfs::NetFileInfo& entry) override;
  FsIteratorPtr Iterator(const base::ContextPtr& ctx, const std::string& dir, bool ignoreChecker) override;
  base::Status QueryByName(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                           FsQueryResult& res) override;
  base::Status QueryByTime(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                           FsQueryResult& res) override;
  // The layer's own switch; not passed on to the reader.
  void SetReadonly(bool readonly) override;
  base::Result<netfs::NetFileInfoPtr> Stat(const base::ContextPtr& ctx, const std::string& path) override;
  int32_t WriteCount() override { return 0; }

  bool getReadonly();
  // Hides exactly this key path (a directory's entries stay findable).
  base::Status hidePath(const std::string& keyPath);
  // The snapshot's number, set by whoever opened it.
  int64_t indexerId = 0;

 private:
  friend base::Result<std::shared_ptr<IndexWrapper>> NewDiskWrapper(const std::string& dir, FsCheckerPtr checker);
  friend class IteratorWrapper;
  IndexWrapper() = default;
  // The reader with one hold taken, to be given back with unhold().
  base::Result<std::shared_ptr<DiskIndexer>> hold();
  void unhold();
  // f(reader) with a hold for the length of the call.
  template <typename R, typename F>
  R withHold(F&& f);

  std::unique_ptr<auto_close_db::ObjGetter> getter;
  std::shared_ptr<DiskWrapperCreator> objFuncs;
  sync::Mutex mu;         // guards readonly
  bool readonly = false;  // guarded by mu
};

// Opens the snapshot in dir (held once, then released; it stays open until
// Close). A snapshot that is not complete gives ErrFileNotReady unchanged
// and leaves nothing open.
base::Result<std::shared_ptr<IndexWrapper>> NewDiskWrapper(const std::string& dir, FsCheckerPtr checker);

}  // namespace quillora::fsindex
