// Write-behind for a file that is being written and will be fsync-ed once
// complete (an upload before its install): its dirty pages are handed to
// the disk while the writing goes on, so the final fsync finds most of
// them written. The hand-over runs on a task of its own, so the writer
// never waits for the disk's queue here; the fsync stays the only promise
// of durability and reports the errors.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quillora::fs {

class WriteBehind {
 public:
  // fd must stay open until Stop returned (or the object is gone).
  explicit WriteBehind(int fd, uint64_t step = uint64_t{8} << 20) : fd_(fd), step_(step) {}
  ~WriteBehind() { Stop(); }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Counts n more bytes written; once a step's worth came since the last
  // hand-over, the task (started on first need) hands the file's dirty
  // pages to the disk. Does nothing when installs do not sync.
  void Wrote(uint64_t n);
  // Ends and joins the task; later writes start nothing. Safe to call
  // twice.
  void Stop();
  // The hand-overs the task made (for tests).
  uint64_t Started() const;

 private:
  void run();

  const int fd_;
  const uint64_t step_;
  uint64_t pending_ = 0;  // bytes since the last request; the writer's own
  std::thread task_;      // started and joined by the writer
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t asked_ = 0;    // guarded by mu_: requests made
  uint64_t done_ = 0;     // guarded by mu_: requests served
  bool stop_ = false;     // guarded by mu_
  bool failed_ = false;   // guarded by mu_: the call failed or installs do not sync
  uint64_t started_ = 0;  // guarded by mu_: hand-overs made
};

}  // namespace quillora::fs
