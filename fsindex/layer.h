// The contract of an index layer. The search index of a root is a stack of
// layers (recent changes in the root's LevelDB database, a complete picture
// in snapshot files); every layer takes entries, removes them, iterates them
// in path order and answers paged searches by name and by modification time
// through FsIndexer. Also the query and cursor records those searches share
// and the two errors of the contract.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netfs/netfs.h"

namespace quillora::fsindex {

// A layer refuses a write or delete (it is read-only, or the entry belongs
// to another layer): the merged view offers it to the next layer.
const base::Error& ErrNextIndex();  // "next index"
// Returned by a listing callback to end the listing early without error.
const base::Error& ErrBreak();  // "break"

// Confirms an entry against the live file system before a layer reports it.
class FsChecker {
 public:
  virtual ~FsChecker() = default;
  // The live entry of a path relative to the root, or an error when it is
  // gone.
  virtual base::Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr& ctx, const std::string& path) = 0;
};
using FsCheckerPtr = std::shared_ptr<FsChecker>;
// A file system as a checker (the root's own local file system).
FsCheckerPtr NetFsChecker(netfs::NetFileSystemPtr fs);

// The stored fields of an entry, apart from its path.
struct StoredInfo {
  int64_t size = 0;
  int64_t unixMillis = 0;
  uint32_t mode = 0;
};

// Entries in path order (PathCompareV2). Used by one task; dropping it
// releases it.
class FsIterator {
 public:
  virtual ~FsIterator() = default;
  // The current entry (a directory's path without its trailing "/").
  virtual netfs::NetFileInfoPtr Entry() = 0;
  // The current entry's fields without making an entry: with Path(), what
  // a reader of every entry (a rebuild) needs.
  virtual StoredInfo Info();
  // Exhausted or released.
  virtual bool Eof() = 0;
  // The position in a merge heap; -1 outside one.
  virtual int Idx() = 0;
  // To the next entry (the first call to the first); whether there is one.
  virtual bool Next() = 0;
  // The current path in key form: relative to the root, a directory with a
  // trailing "/". Valid until the next call to Next or Release: a merge
  // compares the paths of its layers at every step without copying them.
  virtual const std::string& Path() = 0;
  // Frees the iterator; idempotent.
  virtual void Release() = 0;
  virtual void SetIdx(int idx) = 0;
};
using FsIteratorPtr = std::unique_ptr<FsIterator>;

// An iterator that has ended already.
FsIteratorPtr EndedIterator();

// The parsed search.
struct FsQueryInfo {
  // IconTypeValues number to match (dir 0 ... other 6); 255 matches all.
  int IconType = 255;
  // Extension to match, without the dot; "" matches all.
  std::string Ext;
  // Path prefix to search under, ending in "/"; "" for the whole root.
  std::string Dir;
  // Lower-case text a name must start with.
  std::string AscText;
  // Lower-case text, reversed by code points, that the reversed stem must
  // start with (the stem ends with the text).
  std::string DescText;
  // Pattern the lower-case stem must match; "" matches all.
  std::string RegexStr;
  // Minimum size of a reported file (directories exempt); 0 for none.
  int64_t SizeFrom = 0;
  // 0 time query, 1 name query, 2 name query then substring phase, 3 the
  // substring phase.
  int QueryType = 0;

  // The record as JSON keyed by field name.
  std::string String() const;
  // AscText for true, DescText for false.
  const std::string& Text(bool asc) const { return asc ? AscText : DescText; }
};

// The paging cursor.
struct FsFrom {
  int64_t QueryType = 0;
  // The layer the next page starts in.
  int64_t MergeIndex = 0;
  // The snapshot layer's count past its resume point.
  int64_t IgnoreCount = 0;
  // The layer's own resume point.
  std::string SubFrom;
  int64_t PageSize = 20;

  // "%d:%d:%d:%s" of QueryType, MergeIndex, IgnoreCount, SubFrom.
  std::string String() const;
};

// The cursor of a text and a page size (20 when below 1). Only a text of
// four ":"-separated parts (the fourth may hold ":" itself) is read: the
// first three as decimal numbers, stopping at the first that does not
// parse, the fourth as SubFrom once all three parsed. Anything else, and a
// text with a negative number, is a cursor at the start.
FsFrom toFsFrom(std::string_view text, int64_t pageSize);

// A count per value of one facet of the results.
struct Facet {
  std::string Name;
  int64_t Count = 0;
};

struct FsQueryResult {
  int64_t Total = 0;
  // Layers only append here.
  std::vector<netfs::NetFileInfoPtr> Entries;
  std::vector<Facet> Facets;
};

// The write batch of one index run (LevelDB layers only): pathops.h.
struct IndexPathOps;

// One layer of a root's index. Operations may come from several tasks.
class FsIndexer {
 public:
  virtual ~FsIndexer() = default;
  virtual base::Status Close() = 0;
  // Removes the entry of a path: a file, or a directory with everything
  // under it.
  virtual base::Status Delete(const base::ContextPtr& ctx, IndexPathOps* ops, const std::string& path) = 0;
  // Stores or refreshes the entry of one file or directory.
  virtual base::Status IndexPath(const base::ContextPtr& ctx, IndexPathOps* ops, const netfs::NetFileInfo& entry) = 0;
  // The entries under dir ("" for all) in path order; with ignoreChecker
  // the live check is skipped.
  virtual FsIteratorPtr Iterator(const base::ContextPtr& ctx, const std::string& dir, bool ignoreChecker) = 0;
  // One page of matches appended to res, resuming at and updating from.
  virtual base::Status QueryByName(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                   FsQueryResult& res) = 0;
  virtual base::Status QueryByTime(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                   FsQueryResult& res) = 0;
  // A read-only layer answers ErrNextIndex to IndexPath and Delete.
  virtual void SetReadonly(bool readonly) = 0;
  // The stored entry of a path; the not-exist error when there is none.
  virtual base::Result<netfs::NetFileInfoPtr> Stat(const base::ContextPtr& ctx, const std::string& path) = 0;
  // Net count of entries written since the layer was made; 0 when
  // read-only.
  virtual int32_t WriteCount() = 0;
};
using FsIndexerPtr = std::shared_ptr<FsIndexer>;

// A plain entry of a stored path (a directory's trailing "/" removed).
netfs::NetFileInfoPtr StoredEntry(std::string_view path, int64_t size, int64_t unixMillis, uint32_t mode);

}  // namespace quillora::fsindex
