/*
 * Sends log bytes to a file descriptor, to nowhere, or through a wrapper that filters or redirects
 * them. ControlStripper and SwitchWriter pass each write on to a writer they hold, so they can be
 * stacked. SwitchWriter picks its target anew on each Write without taking mu_, while Switch
 * changes the target under it.
 */
#include "lib/logger/writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillora::logger {
namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view p) override {
    size_t done = 0;
    while (done < p.size()) {
      // A short write is continued: with 10 bytes and 4 taken, the next call starts at offset 4
      // with 6 left.
      ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("write", errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

class DiscardWriter final : public Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override { return p.size(); }
};

}  // namespace

std::shared_ptr<Writer> Stdout() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(1);
  return w;
}

std::shared_ptr<Writer> Stderr() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(2);
  return w;
}

std::shared_ptr<Writer> Discard() {
  static const std::shared_ptr<Writer> w = std::make_shared<DiscardWriter>();
  return w;
}

base::Result<size_t> ControlStripper::Write(std::string_view p) {
  std::string clean(p);
  for (char& c : clean) {
    // Unsigned, so that bytes from 128 up, as in UTF-8 text, do not count as below 32.
    auto b = static_cast<unsigned char>(c);
    if (b < 32 && b != '\n' && b != '\r') c = ' ';
  }
  return w_->Write(clean);
}

SwitchWriter::SwitchWriter(std::shared_ptr<Writer> slot0) : slot0_(std::move(slot0)) {}

base::Result<size_t> SwitchWriter::Write(std::string_view p) {
  if (idx_.load(std::memory_order_acquire) == 1) {
    return slot1_.load(std::memory_order_acquire)->Write(p);
  }
  return slot0_->Write(p);
}

bool SwitchWriter::Switch(std::shared_ptr<Writer> w) {
  std::lock_guard lk(mu_);
  if (!w) {
    // slot1_ and keep_ stay untouched, because a Write that has just read index 1 may still use
    // that writer.
    idx_.store(0, std::memory_order_release);
    return true;
  }
  if (idx_.load(std::memory_order_acquire) == 1) return false;
  slot1_.store(w.get(), std::memory_order_release);
  keep_.push_back(std::move(w));
  uint32_t expected = 0;
  return idx_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

}  // namespace quillora::logger
