// The readers of a snapshot's three index files: positions are found by a
// binary search over sampled entries and then over at most one sampling
// step of the file; probes are cached. Used by the snapshot reader alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fsindex/reader.h"

namespace quillora::fsindex {

// A block cache over one index file's entries, owned by one search.
class indexCache {
 public:
  indexCache(const osFile& f, size_t blockSize) : section_(f, kHeaderSize), cache_(section_, blockSize) {}
  // The 8-byte value at a position.
  base::Result<uint64_t> At(int64_t pos);

 private:
  fileSection section_;
  utils::BufReaderAt cache_;
};

// Where a sampled search narrows a position search: [lo, hi).
std::pair<int64_t, int64_t> sampleRange(int64_t j, int64_t samples, int64_t step, int64_t total);

// "idx.ts": item indexes grouped by icon type, newest first in a group.
class timeIndexReader {
 public:
  // An entry's place in the order: icon type, then time key.
  struct Key {
    int icon = 0;
    int64_t time = 0;  // timeKey of the modification time
    bool operator<(const Key& o) const { return icon != o.icon ? icon < o.icon : time < o.time; }
  };
  static base::Result<std::unique_ptr<timeIndexReader>> Open(const std::string& dir, DiskIndexer& indexer);

  const osFile& File() const { return reader_; }
  // The first position whose entry is not before k; total when none.
  base::Result<int64_t> SearchLock(indexCache& cache, Key k);
  // The item index and item at a position.
  base::Result<std::pair<int64_t, DiskSnapshotItem>> GetItemLock(indexCache& cache, int64_t pos);

 private:
  explicit timeIndexReader(DiskIndexer& indexer) : indexer_(indexer) {}
  base::Result<std::pair<int64_t, DiskSnapshotItem>> readAt(indexCache& cache, int64_t pos);
  DiskIndexer& indexer_;
  osFile reader_;
  std::vector<Key> offs_;
  int64_t iterCount_ = 1;
  // The item index and order key at a position; guarded by the indexer's rw.
  lruCache<int64_t, std::pair<int64_t, Key>> lruItems_{kLruSize};
};

// "idx.asc" or "idx.desc": name offsets in order of the lower-case name,
// or of its reverseFileName.
class nameIndexReader {
 public:
  struct Entry {
    int64_t nameOffset = 0;
    DiskPathInfo rec;  // Name as stored
    std::string key;   // the sort key
  };
  static base::Result<std::unique_ptr<nameIndexReader>> Open(const std::string& dir, bool asc, DiskIndexer& indexer);

  bool Asc() const { return asc_; }
  const osFile& File() const { return reader_; }
  // The sort key of a stored name.
  std::string SortKey(std::string_view name) const;
  // The first position whose key is not below text; total when none.
  base::Result<int64_t> SearchLock(indexCache& cache, std::string_view text);
  base::Result<Entry> GetDiskPathLock(indexCache& cache, int64_t pos);

 private:
  nameIndexReader(bool asc, DiskIndexer& indexer) : indexer_(indexer), asc_(asc) {}
  base::Result<Entry> readAt(indexCache& cache, int64_t pos);
  DiskIndexer& indexer_;
  bool asc_;
  osFile reader_;
  std::vector<std::string> offs_;
  int64_t iterCount_ = 1;
  // guarded by the indexer's rw
  lruCache<int64_t, Entry> lruItems_{kLruSize};
};

}  // namespace quillora::fsindex
