/*
 * Moves packets through a file descriptor with calls that block until they succeed, fail or the
 * file is closed. The descriptor is non-blocking; a call tries the system call first and polls
 * only when it would block, watching an eventfd beside it. Close signals that eventfd, waits for
 * the calls counted by Enter and Leave, and only then closes the descriptors. A separate helper
 * computes the one's-complement sum used by Internet checksums.
 */
#include "parvane/link/device/device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace parvane::link::device {

namespace base = quillora::base;

uint16_t OnesSum(std::string_view data) {
  // Sums native-order words (the one's-complement sum does not depend on the
  // byte order) and turns the folded result into network order at the end.
  const char* p = data.data();
  size_t n = data.size();
  // Adding 32-bit halves is enough, as folding later adds their 16-bit words together. The bytes
  // 12 34 56 sum on a little-endian machine as 0x3412 + 0x0056 = 0x3468, returned swapped as
  // 0x6834. The result is not complemented, and empty data gives 0.
  uint64_t s = 0;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    s += (v & 0xFFFFFFFFu) + (v >> 32);
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    s += v;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    unsigned char last[2] = {static_cast<unsigned char>(*p), 0};
    uint16_t v;
    std::memcpy(&v, last, 2);
    s += v;
  }
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  uint16_t folded = static_cast<uint16_t>(s);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<uint16_t>((folded >> 8) | (folded << 8));
  return folded;
}

const base::Error& ErrInvalidEndpointState() {
  static const base::Error* e = new base::Error("endpoint is in invalid state");
  return *e;
}

const base::Error& ErrNotSupported() {
  static const base::Error* e = new base::Error("operation not supported");
  return *e;
}

// On success the object owns fd and closes it; on failure fd stays open and remains the caller's.
base::Result<std::unique_ptr<PacketFile>> PacketFile::New(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return base::Fail(base::ErrnoError("fcntl", errno));
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return base::Fail(base::ErrnoError("eventfd", errno));
  return std::unique_ptr<PacketFile>(new PacketFile(fd, wake));
}

PacketFile::~PacketFile() { Close(); }

// A true result must be matched by one Leave, or Close waits forever.
bool PacketFile::Enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void PacketFile::Leave() {
  std::lock_guard lk(mu_);
  if (--active_ == 0) cv_.notify_all();
}

base::Status PacketFile::WaitReady(short events) {
  while (true) {
    pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("poll", errno));
    }
    // Checked first, so closing wins over ready data. The eventfd is not read here, so it stays
    // readable and wakes every waiter.
    if (p[1].revents) return base::Fail(base::ErrClosed());
    // Error conditions count as ready too: the caller's next read or write then reports the actual
    // error.
    if (p[0].revents & (events | POLLERR | POLLHUP | POLLNVAL)) return base::Ok();
  }
}

base::Result<size_t> PacketFile::Read(std::span<char> buf) {
  iovec iov{buf.data(), buf.size()};
  return ReadV(std::span<const iovec>(&iov, 1));
}

base::Result<size_t> PacketFile::ReadV(std::span<const iovec> iov) {
  if (!Enter()) return base::Fail(base::ErrClosed());
  // Leaves on each return path, including errors.
  struct Guard {
    PacketFile* f;
    ~Guard() { f->Leave(); }
  } g{this};
  while (true) {
    ssize_t n = ::readv(fd_, iov.data(), static_cast<int>(iov.size()));
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::Fail(base::ErrEOF());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("read", errno));
    if (auto s = WaitReady(POLLIN); !s) return base::Fail(s.error());
  }
}

base::Result<size_t> PacketFile::Write(std::string_view packet) {
  // iovec has no const form; writev only reads the bytes.
  iovec iov{const_cast<char*>(packet.data()), packet.size()};
  return WriteV(std::span<const iovec>(&iov, 1));
}

base::Result<size_t> PacketFile::WriteV(std::span<const iovec> iov) {
  if (!Enter()) return base::Fail(base::ErrClosed());
  struct Guard {
    PacketFile* f;
    ~Guard() { f->Leave(); }
  } g{this};
  while (true) {
    ssize_t n = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("write", errno));
    if (auto s = WaitReady(POLLOUT); !s) return base::Fail(s.error());
  }
}

base::Status PacketFile::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return base::Ok();
  // Set before the wake-up so that no new call can enter. The wait releases mu_, which Leave
  // needs, and closing comes last so that no running call uses a descriptor number the system has
  // already given to another file.
  closed_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  cv_.wait(lk, [&] { return active_ == 0; });
  int r = ::close(fd_);
  ::close(wake_);
  if (r != 0) return base::Fail(base::ErrnoError("close", errno));
  return base::Ok();
}

}  // namespace parvane::link::device
