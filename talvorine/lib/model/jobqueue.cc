/*
 * Keeps two lists behind one mutex: entries waiting to be pulled and names handed out but not yet
 * finished. Push appends to the waiting list, Pop moves its front name to the names in progress,
 * and Done removes it from there. The sorts, Shuffle and BringToFront reorder waiting entries and
 * leave the names in progress alone, while Jobs pages over both lists as if they were one.
 */
#include "talvorine/lib/model/jobqueue.h"

#include <algorithm>
#include <mutex>

#include "talvorine/lib/rand/rand.h"

namespace talvorine::model {

jobQueue::jobQueue() : mut_(sync::NewMutex()) {}

void jobQueue::Push(const std::string& name, int64_t size, base::TimePoint modified) {
  std::lock_guard l(*mut_);
  queued_.push_back(jobQueueEntry{name, size, modified});
}

std::pair<std::string, bool> jobQueue::Pop() {
  std::lock_guard l(*mut_);
  if (queued_.empty()) return {"", false};
  // The name is moved out before the erase destroys its entry. Erasing at the front shifts the
  // remaining entries, so a Pop costs time linear in the queue length.
  std::string name = std::move(queued_.front().name);
  queued_.erase(queued_.begin());
  progress_.push_back(name);
  return {name, true};
}

void jobQueue::BringToFront(const std::string& name) {
  std::lock_guard l(*mut_);
  auto it = std::find_if(queued_.begin(), queued_.end(), [&](const jobQueueEntry& e) { return e.name == name; });
  if (it == queued_.end() || it == queued_.begin()) return;
  // Rotating up to and including the found entry puts it first and moves those before it back by
  // one, with their order kept.
  std::rotate(queued_.begin(), it, it + 1);
}

void jobQueue::Done(const std::string& name) {
  std::lock_guard l(*mut_);
  auto it = std::find(progress_.begin(), progress_.end(), name);
  if (it != progress_.end()) progress_.erase(it);
}

std::tuple<std::vector<std::string>, std::vector<std::string>, int> jobQueue::Jobs(int page, int perpage) {
  std::lock_guard l(*mut_);
  if (page < 1 || perpage < 1) return {{}, {}, 0};
  // In 64 bits: (page - 1) × perpage of two ints can not overflow there.
  const int64_t per = perpage;
  const int64_t skip = (int64_t(page) - 1) * per;
  const int64_t P = int64_t(progress_.size());
  const int64_t Q = int64_t(queued_.size());
  if (skip >= P + Q) return {{}, {}, int(P + Q)};
  // The page lies wholly in the names in progress: with 3 of them, page 1 of size 2 has skip 0,
  // and 0 + 2 <= 3.
  if (skip + per <= P) {
    return {std::vector<std::string>(progress_.begin() + skip, progress_.begin() + skip + per), {}, int(skip)};
  }
  std::vector<std::string> prog;
  int64_t qStart = 0;
  if (skip < P) {
    prog.assign(progress_.begin() + skip, progress_.end());
  } else {
    qStart = skip - P;
  }
  // With 3 in progress and 20 queued, page 1 of size 10 takes min(10 - 3, 20 - 0) = 7 queued
  // names. The check against P + Q above keeps n from going negative.
  int64_t n = std::min(per - int64_t(prog.size()), Q - qStart);
  std::vector<std::string> q;
  q.reserve(size_t(n));
  for (int64_t i = qStart; i < qStart + n; i++) q.push_back(queued_[size_t(i)].name);
  return {std::move(prog), std::move(q), int(skip)};
}

void jobQueue::Shuffle() {
  std::lock_guard l(*mut_);
  rand::Shuffle(queued_);
}

void jobQueue::Reset() {
  std::lock_guard l(*mut_);
  progress_.clear();
  queued_.clear();
}

void jobQueue::SortSmallestFirst() {
  std::lock_guard l(*mut_);
  std::sort(queued_.begin(), queued_.end(), [](const auto& a, const auto& b) { return a.size < b.size; });
}

void jobQueue::SortLargestFirst() {
  std::lock_guard l(*mut_);
  std::sort(queued_.begin(), queued_.end(), [](const auto& a, const auto& b) { return b.size < a.size; });
}

void jobQueue::SortOldestFirst() {
  std::lock_guard l(*mut_);
  std::sort(queued_.begin(), queued_.end(), [](const auto& a, const auto& b) { return a.modified < b.modified; });
}

void jobQueue::SortNewestFirst() {
  std::lock_guard l(*mut_);
  std::sort(queued_.begin(), queued_.end(), [](const auto& a, const auto& b) { return b.modified < a.modified; });
}

}  // namespace talvorine::model
