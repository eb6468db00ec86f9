// A helper thread that exchanges two names again and again (a folder and a
// link that leads out of the root, say) with renameat2(RENAME_EXCHANGE)
// while a test runs an operation, so that at whatever moment the operation
// looks, either may stand at either name. Stopping joins the thread and
// puts both back where they were.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace quillora::tests::durable {

class Swapper {
 public:
  Swapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    t_ = std::thread([this] {
      while (!stop_.load()) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) swaps_.fetch_add(1);
      }
    });
  }
  ~Swapper() { Stop(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  // Ends the swapping; afterwards each name holds what it held at the start.
  void Stop() {
    if (!t_.joinable()) return;
    stop_ = true;
    t_.join();
    if (swaps_.load() % 2 == 1 && ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) {
      swaps_.fetch_add(1);
    }
  }
  // How many exchanges were made.
  uint64_t Swaps() const { return swaps_.load(); }

 private:
  const std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> swaps_{0};
  std::thread t_;
};

}  // namespace quillora::tests::durable
