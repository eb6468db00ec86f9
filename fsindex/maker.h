// Writes one snapshot from a stream of entries in sorted-walk order: the
// item and name files in one pass, and the three index files by an external
// merge sort (each order's keys are collected in one buffer, which is
// sorted and written as a run whenever it grows past a size, and the runs of
// an order are merged in one n-way pass). The snapshot is committed last, once every file is
// complete and on disk, by clearing the not-ready flags of the item and the
// name file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "fsindex/diskfile.h"
#include "fsindex/fileio.h"
#include "lib/base/context.h"
#include "lib/netfs/netfs.h"

namespace quillora::fsindex {

// Names longer than this are not stored: their run records and name
// records could not be read back.
inline constexpr size_t kMaxStoredName = 1024;

struct MakerOptions {
  // An order's keys are spilled to a run once a trie of them could take
  // more node slots than this (256, plus one per key byte and key).
  int64_t trieSlots = 3145728;
  // Directory-table size above which the table is swept; -1 keeps the
  // limit from growing.
  int64_t delCap = 1024;
  // Entries handed to the run builders per batch, and batches queued.
  size_t batchItems = 256;
  size_t itemChCap = 8;
  // fsync the files before and after the commit (also off when the
  // installers' fsyncs are off).
  bool sync = true;
};

// One entry as the run builders get it.
struct DiskMakerItem {
  DiskSnapshotItem item;
  std::string name;  // stored base name, "/" ending a directory's
  int64_t nameOffset = 0;
  int64_t itemIndex = 0;
};

struct pathOffset {
  int64_t ItemIndex = 0;
  int64_t NameOffset = 0;
};

// Component-wise order of two "/"-separated paths with plain byte order:
// whether a comes first.
bool isKeySmaller(std::string_view a, std::string_view b);

// One source entry as the maker reads it.
struct MakerEntry {
  // Relative to the root; a directory's may end in "/". Valid until the
  // next pull.
  std::string_view path;
  int64_t size = 0;
  int64_t unixMillis = 0;
  uint32_t mode = 0;
  bool dir = false;
};

// The maker's view of an entry whose path is held in path.
MakerEntry MakerEntryOf(const netfs::NetFileInfo& e, std::string_view path);

class DiskSnapshotMaker {
 public:
  enum class Pulled {
    kEntry,   // out holds the next entry
    kEnd,     // the source's end entry
    kClosed,  // the source ended without it, or ctx ended
  };
  // Fills out with the next source entry, without a heap object per entry.
  using Pull = std::function<Pulled(const base::ContextPtr& ctx, MakerEntry& out)>;

  DiskSnapshotMaker(std::shared_ptr<netfs::NetFileInfoQueue> source, MakerOptions opts = {});
  // Reads the source on the maker's own task: no task in between hands
  // the entries over one by one.
  DiskSnapshotMaker(Pull source, MakerOptions opts = {});

  // Writes the whole snapshot into dir, which exists and is empty. Reads the
  // source up to the end entry or its close. Returns the first error of
  // creating, writing, spilling, merging or committing, or the context's
  // error once it ends; the snapshot then stays not ready and no run file is
  // left. An empty source leaves both headers not ready and no index file.
  base::Status Make(const base::ContextPtr& ctx, const std::string& dir);

  struct Stats {
    int64_t items = 0;
    int64_t nameOnly = 0;
    int64_t skipped = 0;  // entries that could not be stored
    int runs[3] = {0, 0, 0};  // per order: asc, desc, time
  };
  const Stats& stats() const { return stats_; }

  // The parent's (item index, name offset) of a path: (0, -1) at the top,
  // (-1, 0) when the parent is not in the directory table.
  std::pair<int64_t, int64_t> findParentIndex(std::string_view path);
  // Prunes the directory table as the walk leaves directories.
  void removeParentDir(const std::string& newDir);
  size_t tableSize() const { return indexes.size(); }

 private:
  struct writers;
  base::Status feed(const base::ContextPtr& ctx, writers& w);
  void makeItem(const MakerEntry& info, std::string_view path, std::pair<int64_t, int64_t> parent, writers& w);
  void makeNameOnly(std::string_view path, std::pair<int64_t, int64_t> parent, writers& w);
  void writeNameRecord(int64_t parentOffset, std::string_view name, writers& w);

  std::unordered_map<std::string, pathOffset> indexes;
  std::string parentDir;
  int64_t delCap;
  int64_t ItemIndex = 0;
  int64_t NameOffset = 0;
  Pull pull_;
  MakerOptions opts_;
  Stats stats_;
};

// Merges the runs dir/prefix0.trie ... dir/prefix(n-1).trie into outName in
// one pass; every run is removed when it returns. expect is the number of
// records the index file must hold (-1: any).
base::Status mergeFiles(const base::ContextPtr& ctx, const std::string& dir, std::string_view prefix,
                        std::string_view outName, int n, int64_t expect, bool sync);

}  // namespace quillora::fsindex
