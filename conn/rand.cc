/*
 * Fills buffers from getrandom unless a replacement source is set.
 */
#include "conn/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

namespace quillora::conn {
namespace {

std::mutex mu;
std::function<base::Status(std::span<char>)>& Override() {
  static std::function<base::Status(std::span<char>)> f;
  return f;
}

base::Status SystemRand(std::span<char> buf) {
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each round
  // continues at got.
  while (got < buf.size()) {
    ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  return base::Ok();
}

}  // namespace

base::Status RandBytes(std::span<char> buf) {
  {
    // The replacement runs with mu held, so it must not call RandBytes or SetRandSourceForTest
    // itself.
    std::lock_guard lk(mu);
    if (Override()) return Override()(buf);
  }
  return SystemRand(buf);
}

void SetRandSourceForTest(std::function<base::Status(std::span<char>)> src) {
  std::lock_guard lk(mu);
  Override() = std::move(src);
}

}  // namespace quillora::conn
