// The merged view of a root's index: an ordered list of layers answering as
// one. Writes go to the layer that takes them (offered from the last layer
// to the first), deletes to every layer, iteration merges the layers'
// path-ordered iterators without duplicates (a path held by several layers
// comes from the first of them), and paged searches run through the layers
// one after the other with one cursor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsindex/layer.h"

namespace quillora::fsindex {

class MergeIndexer : public FsIndexer {
 public:
  MergeIndexer() = default;
  explicit MergeIndexer(std::vector<FsIndexerPtr> layers) : Indexers(std::move(layers)) {}

  // Closes every layer; no error.
  base::Status Close() override;
  // Every layer in order; the first error.
  base::Status Delete(const base::ContextPtr& ctx, IndexPathOps* ops, const std::string& path) override;
  // From the last layer to the first, until one does not answer
  // ErrNextIndex; ErrNextIndex when none takes it.
  base::Status IndexPath(const base::ContextPtr& ctx, IndexPathOps* ops, const netfs::NetFileInfo& entry) override;
  FsIteratorPtr Iterator(const base::ContextPtr& ctx, const std::string& dir, bool ignoreChecker) override;
  base::Status QueryByName(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                           FsQueryResult& res) override;
  base::Status QueryByTime(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                           FsQueryResult& res) override;
  void SetReadonly(bool readonly) override;
  // The first layer's answer without error; else the last layer's.
  base::Result<netfs::NetFileInfoPtr> Stat(const base::ContextPtr& ctx, const std::string& path) override;
  // The first layer's.
  int32_t WriteCount() override;

  // The layers, position 0 first; never empty.
  std::vector<FsIndexerPtr> Indexers;

 private:
  using layerQuery = base::Status (FsIndexer::*)(const base::ContextPtr&, const FsQueryInfo&, FsFrom&,
                                                 FsQueryResult&);
  base::Status query(layerQuery f, const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                     FsQueryResult& res);
};

// Hands each entry under dir (with the live check) to f, only the direct
// children without recursion; "" is the whole root. f's ErrBreak ends the
// walk without error, any other error ends it and is returned.
base::Status listIterator(const base::ContextPtr& ctx, FsIndexer& indexer, const std::string& dir, bool recursive,
                          const std::function<base::Status(const base::ContextPtr&, const netfs::NetFileInfoPtr&)>& f);

}  // namespace quillora::fsindex
