// The recycle bin of a user's roots. Every root keeps its bin in a hidden
// directory at its top; a deleted item is renamed into it, and the directory
// names above the item say when it was deleted and where it came from:
//
//   <bin>/<MMM>/<SSSS>/<SS><CCC>-<L>-<l1>-...-<lk>/<chunk>/.../<name>
//
// D is the whole seconds from the deletion to the reference time (so later
// deletions sort first); MMM is D / 30 days and SSSSSS D mod 30 days in hex,
// CCC the root's counter of deletions within that second, L the length of
// the former root-relative path, l1..lk the lengths of its directory
// elements, whose bytes follow concatenated and cut into 200-byte levels.
// Listing, restoring and clearing work from these names alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/explorer.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"
#include "lib/fs/beneath.h"
#include "lib/netfs/netfs.h"

namespace quillora::device {

// The bin directory's name (".quillora_recycle" unless the application sets
// another one at start, before any explorer is built).
const std::string& RecycleDirName();
void SetRecycleDirName(std::string name);

// The reference time of bin keys: 2170-09-09 01:46:40 UTC.
inline constexpr int64_t kRecycleEpochUnix = 6333126400;
// Seconds per MMM period (30 days).
inline constexpr int64_t kRecyclePeriod = 2592000;
// The counter repeats after this many deletions in one second.
inline constexpr int kRecycleCounterMod = 4095;
// Longest directory level of the former path's chunks.
inline constexpr size_t kRecycleChunk = 200;

// The three parts EncodePath makes of a root-relative path.
struct RecycleEncoded {
  std::string lengths;  // "<L>-<l1>-...-<lk>"
  std::string chunks;   // the chunk levels joined with "/"; empty at the top
  std::string name;     // the item's own name
  bool operator==(const RecycleEncoded&) const = default;
};

// The bin key coder of one root. Safe for concurrent deletes of that root.
class RecycleUtil {
 public:
  // The key 'MMM/SSSS/SSCCC' of a deletion at t. A time the key cannot hold
  // (before 1834-04-04 01:46:40 UTC or after the reference time) fails with
  // "recycle time out of range" and leaves the counter as it was.
  base::Result<std::string> NextPath(base::TimePoint t);
  // The same from D (seconds before the reference time).
  base::Result<std::string> NextPathDiff(int64_t diff);
  static RecycleEncoded EncodePath(std::string_view path);

 private:
  std::mutex mu_;
  int64_t lastDiff_ = 0;  // guarded by mu_
  int64_t lastCount_ = 0;  // guarded by mu_
};
using RecycleUtilPtr = std::shared_ptr<RecycleUtil>;
using RecycleMap = std::map<std::string, RecycleUtilPtr, std::less<>>;

// A fresh coder (counter at 0).
RecycleUtilPtr NewRecycleUtil();
// One fresh coder per root of roots ("cache" included).
RecycleMap NewRecycleUtils(const app::api::RootMap& roots);

// The former root-relative path (no leading "/") of a bin path below the bin
// directory ('MMM/SSSS/container/chunks.../name').
base::Result<std::string> recycleToRootPath(std::string_view binPath);

// True when the device path names something inside a root's bin directory
// (not the bin directory itself).
bool isRecyclePath(std::string_view path);

// Removes the empty folders above the bin item itemRel (a path below the
// root root, starting at the bin directory) up to, not including, the bin
// directory. Each is removed from its opened parent, which was opened from
// the one above it without following links: a level swapped for a link has
// nothing removed where it leads.
void recycleRemoveEmptyParent(const fs::RootDir& root, std::string_view itemRel);

// What the bin operations need of an explorer.
struct RecycleEnv {
  std::string deviceId;
  const app::api::RootMap* roots = nullptr;
  const RecycleMap* recycles = nullptr;  // nullptr: built without a bin
  netfs::NetFileSystemPtr fs;            // the merged file system of the roots
  // The roots the caller may reach (null: all). A root it may not reach is
  // treated as absent: named, it answers the not-found error; the device's
  // listing and clearing pass it over.
  std::function<bool(std::string_view root)> reachable;
};

// Where Delete puts the item of a device path deleted at t: the absolute
// directory to create and the item's name in it. A place that already holds
// an item (the counter came round) is skipped for the next counter.
struct RecyclePlace {
  std::string dir;
  std::string name;
};
base::Result<RecyclePlace> toRecyclePath(const RecycleEnv& env, std::string_view path, base::TimePoint t);

// The bin items of one root, newest first, from a lister task; the queue
// (8 places) is closed when the lister ends. The lister is joined when the
// returned object is destroyed (cancel ctx first when not draining).
using RecycleItemQueue = base::Queue<netfs::NetFileInfoPtr>;
class RecycleLister {
 public:
  RecycleLister(const base::ContextPtr& ctx, std::string root, netfs::NetFileSystemPtr fs);
  ~RecycleLister();
  RecycleLister(const RecycleLister&) = delete;
  RecycleLister& operator=(const RecycleLister&) = delete;
  const std::shared_ptr<RecycleItemQueue>& Queue() const { return q_; }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  std::shared_ptr<RecycleItemQueue> q_;
  std::thread task_;
};
std::unique_ptr<RecycleLister> ListRecycle(const base::ContextPtr& ctx, std::string root,
                                           netfs::NetFileSystemPtr fs);

// The records of several roots' bins, newest first, at most limit; calls
// cancel when done so that the listers end.
app::api::FileEntries MergeRecycles(const base::ContextPtr& ctx, const base::CancelFunc& cancel,
                                    const std::vector<std::unique_ptr<RecycleLister>>& listers, size_t limit);

// The explorer's bin operations (DeleteRecycle is Delete with force).
base::Result<app::api::FileEntries> ListRecycles(const base::ContextPtr& ctx, const RecycleEnv& env,
                                                 std::string_view path);
base::Status ClearRecycle(const base::ContextPtr& ctx, const RecycleEnv& env, std::string_view path);
// A restore onto a taken path fails with "file exists" and keeps both.
base::Status RestoreRecycle(const base::ContextPtr& ctx, const RecycleEnv& env,
                            const std::vector<std::string>& paths);

}  // namespace quillora::device
