#include "lib/fs/writebehind.h"

#include <fcntl.h>

#include "lib/fs/install.h"

namespace quillora::fs {

void WriteBehind::Wrote(uint64_t n) {
  pending_ += n;
  if (pending_ < step_) return;
  pending_ = 0;
  {
    std::lock_guard lk(mu_);
    if (stop_ || failed_) return;
    if (!task_.joinable()) {
      if (!InstallSync()) {
        failed_ = true;
        return;
      }
      task_ = std::thread([this] { run(); });
    }
    ++asked_;
  }
  cv_.notify_one();
}

void WriteBehind::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || done_ < asked_; });
    if (stop_) return;
    // Requests that piled up while the last one ran are served by one:
    // each covers the whole file.
    done_ = asked_;
    lk.unlock();
    // Only pages not yet under writeback are started; nothing here waits
    // for them to reach the disk.
    const bool ok = ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
    lk.lock();
    if (!ok) {
      failed_ = true;
      return;
    }
    ++started_;
  }
}

void WriteBehind::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (task_.joinable()) task_.join();
}

uint64_t WriteBehind::Started() const {
  std::lock_guard lk(mu_);
  return started_;
}

}  // namespace quillora::fs
