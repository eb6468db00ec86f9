// The explorer's changes of files: moves, copies, deletions, new folders,
// links, permissions, times, uploads and archives, and the bin's methods.
#pragma once

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/fs/beneath.h"

namespace quillora::device {

class DeviceExplorer;

// What the explorer's changes keep between calls.
struct ExplorerChangesState {
  // The time of deletions (the bin keys); tests set a manual clock.
  base::Clock* clock = &base::RealClock();
  // Numbers of upload temporary files.
  std::mutex mu;
  std::minstd_rand rng{std::random_device{}()};  // guarded by mu
};

// A name the caller gives a new item (an upload's file name, the new name
// of a move or copy): relative, and no element empty, "." or "..". Names
// that fail are refused with "forbidden".
bool IsSafeNewName(std::string_view name);

// A path of one of the explorer's roots opened from the root it lands in.
struct LandedFile {
  fs::UniqueFd fd;
  // The root it was opened from: the named one or, where a link on the way
  // leads into another of the caller's roots, that one.
  std::shared_ptr<const fs::RootDir> root;
  // The path as named: the named root's path joined with rest (for names
  // and messages).
  std::string label;
};

// rest (a cleaned path below the root root_name, "" for the root itself)
// opened with openat's flags from that root, links followed as long as
// they stay inside the caller's roots: a link into another of them is
// followed there, one that leads out of all of them is refused with
// "forbidden", whenever it appears. The caller has applied
// checkRootAccess to root_name. Failures of the open itself read
// "<op> <label>: <system text>" (op "open" unless given).
base::Result<LandedFile> OpenLanded(const DeviceExplorer& ex, const base::ContextPtr& ctx,
                                    std::string_view root_name, std::string_view rest, int flags,
                                    std::string_view op = "open");

}  // namespace quillora::device
