// The explorer's changes of files: moves, copies, deletions, new folders,
// links, permissions, times, uploads and archives, and the bin's methods.
#pragma once

#include <mutex>
#include <random>
#include <string_view>

#include "lib/base/clock.h"

namespace quillora::device {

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

}  // namespace quillora::device
