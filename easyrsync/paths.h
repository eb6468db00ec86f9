// Directory path lists: the records that describe a source tree to the
// receiving device (one per folder, link and file, in the sorted walk's
// order), the listing walk that produces them with its ignore rules, and
// the list's writer and reader.
//
// A record: L (2 bytes, little-endian: 6 + path length), the type byte, a
// zero byte, the 4-byte mode word, the path. The list ends with two zero
// bytes; a list whose walk completed has the end record (L = 6, type 3)
// right before them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "easyrsync/gitignore.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"
#include "lib/fs/filesystem.h"

namespace quillora::easyrsync {

// Kinds of entry.
inline constexpr int kPathFile = 0;  // anything but a folder or a link
inline constexpr int kPathDir = 1;
inline constexpr int kPathLink = 2;  // Path is rel, a line feed, the target
inline constexpr int kPathEnd = 3;   // the walk finished without error

struct pathInfo {
  std::string Path;  // relative to the top, beginning with "/"
  int PathType = kPathFile;
  uint32_t Mode = 0;  // the file-system layer's mode word (not followed)
  bool operator==(const pathInfo&) const = default;
};
using pathQueue = base::Queue<pathInfo>;
using pathQueuePtr = std::shared_ptr<pathQueue>;

inline constexpr size_t kPathQueueCap = 1000;
// The longest path a record carries: the record must fit a 12,288-byte buffer.
inline constexpr size_t kMaxRecordPath = 12280;

// "readPaths buffer overflow", "readPaths record too short", "path too long",
// "path not allowed".
const base::Error& ErrPathsOverflow();
const base::Error& ErrPathsShort();
const base::Error& ErrPathTooLong();
const base::Error& ErrPathNotAllowed();

// The process's one sorted walker over the local disk.
const fs::FilesystemPtr& DirWalker();

// One running listing: its records, and what the walk could not read.
struct pathListing {
  pathQueuePtr q;
  // The ".gitignore" text whose rule the listing applied (empty without one).
  std::string ignoreText;
  struct failures {
    std::mutex mu;
    std::vector<std::string> dirs;  // guarded by mu: relative paths ("/" for the top)
  };
  std::shared_ptr<failures> unreadable = std::make_shared<failures>();
  // The first folder whose entries could not be listed, or empty.
  std::string FirstUnreadable() const;
};

// How a listing treats a folder whose entries cannot be listed: cut ends the
// list there without its end record (a receiver that removes what the list
// lacks must not act on a partial view); otherwise the folder is listed once,
// noted in `unreadable`, and the walk goes on.
enum class unreadableDir { cut, note };

// The walk of top on walker (started on a task of tasks): the records in
// order, then the end record unless the walk failed or ctx ended; the queue
// (capacity 1,000) is closed at the end. The top is not listed; folders and
// non-folders that rule matches (asked with the full path) are left out, and
// so are names ending in ".ops" or ".syn".
pathListing walkPaths(const base::ContextPtr& ctx, fs::FilesystemPtr walker, IgnoreRulePtr rule,
                      const std::string& top, unreadableDir mode, base::TaskGroup& tasks);
// The same with top's ".gitignore" (together with the built-in rule) when it
// can be read, else the built-in rule alone.
pathListing getSortPaths(const base::ContextPtr& ctx, fs::FilesystemPtr walker, const std::string& top,
                         unreadableDir mode, base::TaskGroup& tasks);
// The ignore rule of a tree at top given the ".gitignore" text (none: the
// built-in rule).
IgnoreRulePtr IgnoreRuleFor(const std::string& top, std::string_view ignoreText);

// Writes the records of q until it closes, batched in buf, then the
// terminator. Returns the records written minus one and the last write's
// error. A record too long for the buffer ends the list before it (no end
// record follows) with "path too long".
std::pair<int64_t, base::Status> writePaths(base::Conn& stream, pathQueue& q, std::span<char> buf);

// Reads records until the terminator, each with a 60-second deadline per
// read; the first read or handler error.
using pathHandler = std::function<base::Status(pathInfo)>;
base::Status readPaths(base::Conn& stream, std::span<char> buf, const pathHandler& handler);

// Appends the record of p to out (for tests and tools).
void AppendPathRecord(std::string& out, const pathInfo& p);

}  // namespace quillora::easyrsync
