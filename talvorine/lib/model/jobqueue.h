// The send-receive folder's queue of files to pull: the files waiting for
// the block pipeline, front first, and the names started and not yet done.
// The puller fills and orders it; the finisher marks names done; the REST
// side reads pages of it and moves a file to the front.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::model {

namespace base = quillora::base;

struct jobQueueEntry {
  std::string name;
  int64_t size = 0;
  base::TimePoint modified;
};

class jobQueue {
 public:
  jobQueue();

  void Push(const std::string& name, int64_t size, base::TimePoint modified);
  // ("", false) when nothing is queued; else the front entry moves to the
  // names in progress.
  std::pair<std::string, bool> Pop();
  // Moves the first queued entry of the name to the front; the names in
  // progress are not searched.
  void BringToFront(const std::string& name);
  // Drops the first occurrence of the name from the names in progress.
  void Done(const std::string& name);
  // One page (counted from 1) of the names in progress followed by the
  // queued ones: (in progress, queued, names before the page). A page past
  // the end is empty and gives the total; a page or size below 1 gives an
  // empty page and 0.
  std::tuple<std::vector<std::string>, std::vector<std::string>, int> Jobs(int page, int perpage);
  void Shuffle();
  void Reset();
  // The sorts order only the queued entries and are not stable.
  void SortSmallestFirst();
  void SortLargestFirst();
  void SortOldestFirst();
  void SortNewestFirst();

 private:
  std::unique_ptr<sync::Mutex> mut_;
  std::vector<std::string> progress_;  // guarded by mut_
  std::vector<jobQueueEntry> queued_;  // guarded by mut_
};

}  // namespace talvorine::model
