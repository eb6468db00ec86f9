// Connections over POSIX sockets: non-blocking descriptors and poll, with an
// eventfd per direction that wakes a blocked call on close or on a deadline
// change.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/connfd.h"

namespace quillora::base {
namespace {

// Deadlines are kept as plain nanosecond counts so that they fit an atomic. The zero TimePoint
// becomes 0, which the deadline checks read as "no deadline".
int64_t ToNanos(TimePoint t) { return t.time_since_epoch().count(); }

// One socket descriptor shared by the calls in flight on it.
class Fd {
 public:
  // Takes ownership of fd, which Close or the destructor releases together with the two eventfds.
  // The eventfds are non-blocking so that neither a wake-up nor the read that drains it can hang.
  explicit Fd(int fd) : fd_(fd), rwake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), wwake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Fd() { Close(); }
  int fd() const { return fd_; }

  // Marks a call in flight; false once closed.
  bool Enter() {
    // The test of closed_ and the count go under one lock, so Close either refuses this call or
    // waits for it. Without that, the descriptor number could be released and reused while the
    // call still works on it.
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu_);
    // The last call out lets a waiting Close release the descriptors.
    if (--active_ == 0) cv_.notify_all();
  }
  bool Closed() const { return closed_.load(); }

  void SetDeadline(bool write, TimePoint t) {
    (write ? wdl_ : rdl_).store(ToNanos(t));
    // Only a call blocked in Wait needs the wake-up: one that registers
    // after the store above reads the new deadline (both are sequentially
    // consistent). Servers move deadlines around every request; waking
    // nobody saves a write and a spurious poll each time.
    if ((write ? wwaiting_ : rwaiting_).load() == 0) return;
    // Close releases the wake descriptors under the lock: a wake-up written
    // after that would land in whatever the number was given to next.
    std::lock_guard lk(mu_);
    if (closed_) return;
    Wake(write ? wwake_ : rwake_);
  }
  bool DeadlinePassed(bool write) const {
    int64_t dl = (write ? wdl_ : rdl_).load();
    // A deadline that equals the current time has already passed, in agreement with the left <= 0
    // test in Wait.
    return dl != 0 && ToNanos(RealClock().Now()) >= dl;
  }

  // Waits until the descriptor is ready for the direction. Fails with
  // ErrTimeout or ErrClosed.
  Status Wait(bool write) {
    // The wake descriptor is read without the lock, so the caller must hold an InFlight: it keeps
    // Close from releasing the descriptors while this call polls them.
    int wake = write ? wwake_ : rwake_;
    std::atomic<int>& waiting = write ? wwaiting_ : rwaiting_;
    // Registration must come before the deadline is loaded below. SetDeadline stores first and
    // then looks at this count, so either it sees the waiter and wakes it, or the waiter loads the
    // new deadline.
    waiting.fetch_add(1);
    struct Registered {
      std::atomic<int>& n;
      ~Registered() { n.fetch_sub(1); }
    } registered{waiting};
    while (true) {
      // Checked again on each round, since a wake-up doesn't say whether it came from Close or
      // from a changed deadline.
      if (closed_) return Fail(ErrClosed());
      int64_t dl = (write ? wdl_ : rdl_).load();
      int timeout = -1;
      if (dl != 0) {
        int64_t left = dl - ToNanos(RealClock().Now());
        if (left <= 0) return Fail(ErrTimeout());
        // Rounds up to whole milliseconds: 1500000 ns left becomes 2 ms. Rounding down would turn
        // the last fraction into a timeout of 0 and spin until the deadline. When poll returns
        // with nothing ready, the next round finds left <= 0 and reports the timeout; a wait cut
        // to INT_MAX simply polls again.
        int64_t ms = (left + 999999) / 1000000;
        timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
      }
      pollfd p[2] = {{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {wake, POLLIN, 0}};
      int r = ::poll(p, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("poll", errno));
      }
      // The wake-up is handled before readiness, so a close or a new deadline takes effect even
      // when the socket is ready too. Reading resets the eventfd's counter; left set, it would
      // make each later poll return at once.
      if (p[1].revents) {
        uint64_t v;
        [[maybe_unused]] auto n = ::read(wake, &v, sizeof v);
        continue;
      }
      // Any event counts, POLLERR and POLLHUP included: the caller's next system call then picks
      // up the actual error or end of stream.
      if (p[0].revents) return Ok();
    }
  }

  // Wakes every call, waits for them to leave, then releases the descriptor.
  void Close() {
    std::unique_lock lk(mu_);
    // A second Close after the first has finished returns here, which is how the destructor can
    // follow an explicit Close.
    if (fd_ < 0) return;
    // Set before the wake-ups, so that a woken call finds it and leaves. New calls are refused by
    // Enter from here on.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    Wake(rwake_);
    Wake(wwake_);
    // The wait gives up the lock, which Leave needs to count down. A thread that is itself inside
    // a call on this descriptor must not close it: its own count would never reach zero and the
    // wait would never end.
    cv_.wait(lk, [&] { return active_ == 0; });
    ::close(fd_);
    ::close(rwake_);
    ::close(wwake_);
    // The numbers may now be given to other files, so none is kept; fd_ below zero also marks the
    // release as done.
    fd_ = rwake_ = wwake_ = -1;
  }

 private:
  static void Wake(int efd) {
    uint64_t one = 1;
    // The result is ignored: a non-blocking eventfd write fails with EAGAIN only when the counter
    // is near its maximum, and then the descriptor is readable anyway.
    [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
  }

  int fd_, rwake_, wwake_;
  std::atomic<bool> closed_{false};
  // Nanoseconds as ToNanos gives them, for reads and for writes; 0 means no deadline.
  std::atomic<int64_t> rdl_{0}, wdl_{0};
  std::atomic<int> rwaiting_{0}, wwaiting_{0};  // calls blocked in Wait per direction
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;  // calls in flight; guarded by mu_
};

// Keeps a call registered on the descriptor for its whole duration.
class InFlight {
 public:
  explicit InFlight(Fd& fd) : fd_(fd), ok_(fd.Enter()) {}
  ~InFlight() {
    // A refused Enter was not counted, so leaving for it would let Close release the descriptor
    // under another call.
    if (ok_) fd_.Leave();
  }
  bool ok() const { return ok_; }

 private:
  Fd& fd_;
  bool ok_;
};

std::string FormatSockaddr(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    // An IPv4 peer on a dual-stack socket arrives as a mapped IPv6 address. Its last four bytes,
    // 12 to 15, are printed in IPv4 form, so a peer reads the same whichever kind of socket took
    // it.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // Brackets keep the colons of the address apart from the one before the port, the form
    // SplitHostPort takes back.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
    // len may cover no path at all, as for an unnamed socket: n is then 0 and the text empty.
    // strnlen stops at the first zero byte but never reads beyond the length the kernel reported.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(a->sun_path, strnlen(a->sun_path, n));
    return path;
  }
  return "";
}

Addr SockName(int fd, const std::string& network, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // A failed lookup, such as the peer of an unconnected socket, leaves the address empty, and
  // OpError then omits it.
  if (r != 0) return Addr{network, ""};
  return Addr{network, FormatSockaddr(ss, len)};
}

std::string BaseNetwork(std::string_view network) {
  // "tcp4" and "tcp6" both become "tcp". Callers that need the address family pass the full name
  // to ResolveInet instead.
  if (network.starts_with("tcp")) return "tcp";
  if (network.starts_with("udp")) return "udp";
  return std::string(network);
}

Error OpError(std::string_view op, const std::string& net, const Addr& local, const Addr& remote, Error cause) {
  std::string text(op);
  text += " " + net + " ";
  // With both ends known the text is "read tcp A->B"; otherwise at least one is empty, and joining
  // them prints whichever there is.
  if (!local.address.empty() && !remote.address.empty()) {
    text += local.address + "->" + remote.address;
  } else {
    text += local.address + remote.address;
  }
  return Wrap(text, std::move(cause));
}

// The pipe a splice asks for (the system may cap it).
constexpr int kSplicePipe = 1 << 20;

// A splice into a socket has no MSG_NOSIGNAL: writing to a peer that is
// gone raises SIGPIPE on the writing thread, which would end a process
// that does not ignore it. While this lives SIGPIPE is blocked on this
// thread, and one raised meanwhile is taken before the mask comes back, so
// the write fails with EPIPE like any other write of ours.
class QuietSigpipe {
 public:
  QuietSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // Noted before any write: a SIGPIPE already pending belongs to someone else and must still be
    // pending when this object goes.
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~QuietSigpipe() {
    if (!blocked_) return;
    sigset_t pending;
    sigemptyset(&pending);
    // Pending standard signals don't queue, so one sigtimedwait takes the signal. Its zero timeout
    // returns at once if there is none. This has to happen before the old mask is restored, which
    // would otherwise deliver the signal right away.
    if (!was_pending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{};
      while (::sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  QuietSigpipe(const QuietSigpipe&) = delete;
  QuietSigpipe& operator=(const QuietSigpipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false, blocked_ = false;
};

// A stream connection over one Fd. Each operation follows the same pattern: hold an InFlight,
// check the deadline, try the system call without blocking, and call Wait only when the kernel
// reports EAGAIN. Reads and writes wait on separate eventfds and deadlines, so one direction can
// be timed out without touching the other.
class SocketConn final : public Conn {
 public:
  SocketConn(int fd, std::string network)
      : fd_(fd), net_(std::move(network)), local_(SockName(fd, net_, false)), remote_(SockName(fd, net_, true)) {}

  Result<size_t> Read(std::span<char> buf) override {
    InFlight f(fd_);
    if (!f.ok()) return Fail(Err("read", ErrClosed()));
    if (buf.empty()) return size_t{0};
    while (true) {
      // Comes before recv, so an expired deadline fails the read even when data is waiting.
      if (fd_.DeadlinePassed(false)) return Fail(Err("read", ErrTimeout()));
      ssize_t n = ::recv(fd_.fd(), buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        // Our own Close shuts the socket down, which makes recv return 0 just as a peer's end of
        // stream does. The flag tells them apart, so a local close isn't taken for a clean end.
        if (fd_.Closed()) return Fail(Err("read", ErrClosed()));
        return size_t{0};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Err("read", ErrnoError("recv", errno)));
      if (auto s = fd_.Wait(false); !s) return Fail(Err("read", s.error()));
    }
  }

  // Waits without taking any bytes. End of stream and socket errors count as readable too, so
  // success promises only that a following Read has something to report.
  Status WaitReadable() {
    InFlight f(fd_);
    if (!f.ok()) return Fail(Err("read", ErrClosed()));
    if (fd_.DeadlinePassed(false)) return Fail(Err("read", ErrTimeout()));
    if (auto s = fd_.Wait(false); !s) return Fail(Err("read", s.error()));
    return Ok();
  }

  Result<size_t> Write(std::string_view data) override {
    InFlight f(fd_);
    if (!f.ok()) return Fail(Err("write", ErrClosed()));
    size_t done = 0;
    // The second condition lets an empty write in once, so that an expired deadline is still
    // reported before it returns 0.
    while (done < data.size() || data.empty()) {
      if (fd_.DeadlinePassed(true)) return Fail(Err("write", ErrTimeout()));
      if (data.empty()) break;
      // MSG_NOSIGNAL turns a write to a vanished peer into EPIPE instead of a SIGPIPE that could
      // end the process.
      ssize_t n = ::send(fd_.fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // The shutdown in Close also makes send fail; that failure is reported as a close rather
        // than as a broken pipe.
        if (fd_.Closed()) return Fail(Err("write", ErrClosed()));
        return Fail(Err("write", ErrnoError("send", errno)));
      }
      if (auto s = fd_.Wait(true); !s) return Fail(Err("write", s.error()));
    }
    return done;
  }

  // One sendmsg per call where the socket takes it all, instead of joining
  // the pieces first.
  Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override {
    InFlight f(fd_);
    if (!f.ok()) return Fail(Err("write", ErrClosed()));
    constexpr size_t kMaxIov = 64;
    iovec iov[kMaxIov];
    size_t total = 0, next = 0, skip = 0;  // skip: bytes of bufs[next] already sent
    for (auto b : bufs) total += b.size();
    while (true) {
      if (fd_.DeadlinePassed(true)) return Fail(Err("write", ErrTimeout()));
      // Passes finished and empty pieces. Afterwards bufs[next] has unsent bytes, so the batch
      // below holds at least one entry and sendmsg isn't called with nothing to send.
      while (next < bufs.size() && skip == bufs[next].size()) {
        ++next;
        skip = 0;
      }
      if (next == bufs.size()) return total;
      size_t cnt = 0;
      // At most kMaxIov pieces go into one call; further ones wait for a later round, as next
      // moves only over what was sent.
      for (size_t i = next; i < bufs.size() && cnt < kMaxIov; ++i) {
        size_t off = i == next ? skip : 0;
        if (bufs[i].size() == off) continue;
        iov[cnt].iov_base = const_cast<char*>(bufs[i].data() + off);
        iov[cnt].iov_len = bufs[i].size() - off;
        ++cnt;
      }
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = cnt;
      ssize_t n = ::sendmsg(fd_.fd(), &m, MSG_NOSIGNAL);
      if (n >= 0) {
        // Spreads the accepted byte count over the pieces. With sizes 3, 0 and 5 and 4 bytes
        // taken, the first uses 3, the empty one none, and skip ends at 1 in the third, where the
        // next round resumes.
        for (size_t left = static_cast<size_t>(n); left > 0;) {
          size_t room = bufs[next].size() - skip;
          if (left < room) {
            skip += left;
            break;
          }
          left -= room;
          ++next;
          skip = 0;
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (fd_.Closed()) return Fail(Err("write", ErrClosed()));
        return Fail(Err("write", ErrnoError("sendmsg", errno)));
      }
      if (auto s = fd_.Wait(true); !s) return Fail(Err("write", s.error()));
    }
  }

  // The head, then n bytes of the regular file `file` from offset, moved by
  // the kernel from the page cache to the socket. The head goes with
  // MSG_MORE so that it leaves in the file's first segment.
  Status SendFile(std::string_view head, int file, int64_t offset, int64_t n) {
    InFlight f(fd_);
    if (!f.ok()) return Fail(Err("write", ErrClosed()));
    size_t head_done = 0;
    int64_t done = 0;
    while (head_done < head.size() || done < n) {
      if (fd_.DeadlinePassed(true)) return Fail(Err("write", ErrTimeout()));
      ssize_t r;
      if (head_done < head.size()) {
        // MSG_MORE only when file bytes follow; with n == 0 it would hold the head back waiting
        // for data that doesn't come.
        r = ::send(fd_.fd(), head.data() + head_done, head.size() - head_done, MSG_NOSIGNAL | (n > 0 ? MSG_MORE : 0));
        if (r >= 0) {
          head_done += static_cast<size_t>(r);
          continue;
        }
      } else {
        // sendfile gets its own copy of the position, so the file's shared offset doesn't move and
        // several senders can use one descriptor. Progress is kept in done alone.
        off_t at = offset + done;
        r = ::sendfile(fd_.fd(), file, &at, static_cast<size_t>(std::min<int64_t>(n - done, int64_t{1} << 30)));
        if (r > 0) {
          done += r;
          continue;
        }
        // No bytes means that the file is shorter than offset + n. Trying again would loop
        // forever, and the peer may already have been promised n bytes, so this is an error and
        // not an early success.
        if (r == 0) return Fail(Err("write", Wrap("sendfile: the file ended early", ErrUnexpectedEOF())));
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (fd_.Closed()) return Fail(Err("write", ErrClosed()));
        return Fail(Err("write", ErrnoError(head_done < head.size() ? "send" : "sendfile", errno)));
      }
      if (auto s = fd_.Wait(true); !s) return Fail(Err("write", s.error()));
    }
    return Ok();
  }

  // Moves what src sends to this connection inside the kernel, through a
  // pipe, until src ends or max bytes were moved; the bytes written. Each
  // step holds only the descriptor it uses, so that closing either side
  // while the other waits ends the move, as it ends a Read or a Write.
  Result<uint64_t> SpliceFrom(SocketConn& src, uint64_t max) {
    // Must live for the whole move, as each splice into the socket can raise the signal.
    QuietSigpipe quiet;
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return Fail(ErrnoError("pipe2", errno));
    struct Pipe {
      int r, w;
      ~Pipe() {
        ::close(r);
        ::close(w);
      }
    } pipe{p[0], p[1]};
    // A larger pipe moves more per step where the system allows it.
    int room = ::fcntl(pipe.w, F_SETPIPE_SZ, kSplicePipe);
    // F_SETPIPE_SZ returns the size actually granted, which is then the most asked for per step.
    // If it is refused, steps of 65536 bytes are used.
    const size_t step = room > 0 ? static_cast<size_t>(room) : size_t{65536};
    uint64_t done = 0;
    size_t held = 0;  // bytes in the pipe
    while (true) {
      // The pipe is filled only when empty and drained fully before the next read. That keeps the
      // bytes in order and makes done exact when max is tested. After a failed write, though, src
      // may have been read further than was written: what the pipe still holds is lost with it.
      if (held == 0) {
        if (done == max) return done;
        InFlight f(src.fd_);
        if (!f.ok()) return Fail(src.Err("read", ErrClosed()));
        if (src.fd_.DeadlinePassed(false)) return Fail(src.Err("read", ErrTimeout()));
        // With a step of 65536 and a max of 100000, the reads ask for up to 65536 and then 34464
        // bytes, so nothing past max is taken from src.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(step, max - done));
        ssize_t n = ::splice(src.fd_.fd(), nullptr, pipe.w, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          held = static_cast<size_t>(n);
          continue;
        }
        if (n == 0) {
          if (src.fd_.Closed()) return Fail(src.Err("read", ErrClosed()));
          return done;
        }
        if (errno == EINTR) continue;
        // The pipe is empty here, so EAGAIN can only mean that src has no data yet, and waiting on
        // src is right.
        if (errno != EAGAIN) return Fail(src.Err("read", ErrnoError("splice", errno)));
        if (auto s = src.fd_.Wait(false); !s) return Fail(src.Err("read", s.error()));
        continue;
      }
      InFlight f(fd_);
      if (!f.ok()) return Fail(Err("write", ErrClosed()));
      if (fd_.DeadlinePassed(true)) return Fail(Err("write", ErrTimeout()));
      ssize_t n = ::splice(pipe.r, nullptr, fd_.fd(), nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        held -= static_cast<size_t>(n);
        done += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The pipe holds bytes here, so EAGAIN means that this socket is full.
      if (n < 0 && errno == EAGAIN) {
        if (auto s = fd_.Wait(true); !s) return Fail(Err("write", s.error()));
        continue;
      }
      if (fd_.Closed()) return Fail(Err("write", ErrClosed()));
      // A return of 0 sets no errno, so EPIPE stands for it.
      return Fail(Err("write", ErrnoError("splice", n < 0 ? errno : EPIPE)));
    }
  }

  Status Close() override {
    fd_.Close();
    return Ok();
  }
  // Lends the descriptor to fn for the length of the call. fn must not close this connection,
  // since Close waits for this very call to leave.
  Status Control(const std::function<Status(int fd)>& fn) {
    InFlight f(fd_);
    if (!f.ok()) return Fail(ErrClosed());
    return fn(fd_.fd());
  }
  Status CloseWrite() override {
    InFlight f(fd_);
    if (!f.ok()) return Fail(Err("close", ErrClosed()));
    // Ends only the sending side: the peer sees end of stream, while reads here go on and the
    // descriptor stays open until Close.
    if (::shutdown(fd_.fd(), SHUT_WR) != 0) return Fail(ErrnoError("shutdown", errno));
    return Ok();
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(TimePoint t) override {
    // Also reaches a Read that is already blocked, which is woken to take up the new deadline. A
    // zero time removes the deadline.
    fd_.SetDeadline(false, t);
    return Ok();
  }
  Status SetWriteDeadline(TimePoint t) override {
    fd_.SetDeadline(true, t);
    return Ok();
  }

 private:
  Error Err(std::string_view op, Error cause) const { return OpError(op, net_, local_, remote_, std::move(cause)); }
  // The order of these fields matters: members are initialised in declaration order, and the two
  // addresses are looked up with net_. They are taken once, so errors can still name both ends
  // after the socket is closed.
  Fd fd_;
  std::string net_;
  Addr local_, remote_;
};

// Accepts connections from a non-blocking listening socket and, for a unix socket, removes its
// file when closed. The address is read back after bind, so a listener asked for port 0 reports
// the port that the kernel chose.
class SocketListener final : public Listener {
 public:
  SocketListener(int fd, std::string network, std::string unlink_path)
      : fd_(fd), net_(std::move(network)), addr_(SockName(fd, net_, false)), unlink_(std::move(unlink_path)) {}
  ~SocketListener() override { Close(); }

  Result<ConnPtr> Accept() override {
    InFlight f(fd_);
    if (!f.ok()) return Fail(OpError("accept", net_, addr_, {}, ErrClosed()));
    while (true) {
      // The flags are set as part of the accept: SocketConn relies on non-blocking calls, and
      // close-on-exec leaves no gap in which a child process could inherit the socket.
      int c = ::accept4(fd_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        if (net_ == "tcp") {
          int one = 1;
          // Sends small writes at once instead of holding them back to be merged, as Dial does for
          // its side.
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        return std::make_shared<SocketConn>(c, net_);
      }
      // ECONNABORTED means that a client gave up while queued; this concerns that client alone, so
      // the next one is tried.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (fd_.Closed()) return Fail(OpError("accept", net_, addr_, {}, ErrClosed()));
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("accept", net_, addr_, {}, ErrnoError("accept", errno)));
      if (auto s = fd_.Wait(false); !s) return Fail(OpError("accept", net_, addr_, {}, s.error()));
    }
  }
  Status Close() override {
    // Read before the flag changes, so that the destructor's Close after an explicit one doesn't
    // unlink again. By then another listener may have bound a new socket at the same path.
    bool first = !fd_.Closed();
    fd_.Close();
    if (first && !unlink_.empty()) ::unlink(unlink_.c_str());
    return Ok();
  }
  Addr ListenAddr() const override { return addr_; }

 private:
  Fd fd_;
  std::string net_;
  Addr addr_;
  std::string unlink_;
};

// Datagrams over one unconnected socket, with the same try-then-wait pattern as SocketConn. Each
// datagram carries its own peer address, so ReadFrom formats the sender and WriteTo turns text
// back into a socket address.
class UdpConn final : public PacketConn {
 public:
  UdpConn(int fd) : fd_(fd), local_(SockName(fd, "udp", false)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // Resolve needs the family, as an IPv6 socket takes IPv4 targets only in mapped form.
    family_ = ss.ss_family;
  }
  Result<Packet> ReadFrom(std::span<char> buf) override {
    InFlight f(fd_);
    if (!f.ok()) return Fail(OpError("read", "udp", local_, {}, ErrClosed()));
    while (true) {
      if (fd_.DeadlinePassed(false)) return Fail(OpError("read", "udp", local_, {}, ErrTimeout()));
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // With MSG_TRUNC the result is the datagram's full length, even if it didn't fit. A
      // 1500-byte datagram read into 512 bytes gives n = 1500, hence the min below; the rest of it
      // is gone.
      ssize_t n = ::recvfrom(fd_.fd(), buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n >= 0) {
        // A length of 0 is a valid empty datagram, but a shut-down socket can return it as well,
        // so a closed one is caught here.
        if (fd_.Closed()) return Fail(OpError("read", "udp", local_, {}, ErrClosed()));
        return Packet{std::min(static_cast<size_t>(n), buf.size()), Addr{"udp", FormatSockaddr(ss, len)}};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("read", "udp", local_, {}, ErrnoError("recvfrom", errno)));
      if (auto s = fd_.Wait(false); !s) return Fail(OpError("read", "udp", local_, {}, s.error()));
    }
  }
  Result<size_t> WriteTo(std::string_view data, const Addr& to) override {
    InFlight f(fd_);
    if (!f.ok()) return Fail(OpError("write", "udp", local_, to, ErrClosed()));
    sockaddr_storage ss{};
    socklen_t len = 0;
    // Done once, into local copies: the cache lock isn't held while waiting, and another thread's
    // target can't change this one.
    if (auto s = Resolve(to.address, &ss, &len); !s) return Fail(s.error());
    while (true) {
      if (fd_.DeadlinePassed(true)) return Fail(OpError("write", "udp", local_, to, ErrTimeout()));
      ssize_t n = ::sendto(fd_.fd(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("write", "udp", local_, to, ErrnoError("sendto", errno)));
      if (auto s = fd_.Wait(true); !s) return Fail(OpError("write", "udp", local_, to, s.error()));
    }
  }
  Status Close() override {
    fd_.Close();
    return Ok();
  }
  Addr LocalAddr() const override { return local_; }
  Status SetReadDeadline(TimePoint t) override {
    fd_.SetDeadline(false, t);
    return Ok();
  }
  Status SetWriteDeadline(TimePoint t) override {
    fd_.SetDeadline(true, t);
    return Ok();
  }
  Status Control(const std::function<Status(int fd)>& fn) {
    InFlight f(fd_);
    if (!f.ok()) return Fail(ErrClosed());
    return fn(fd_.fd());
  }

 private:
  // Numeric "ip:port" into a socket address of this socket's family; the last
  // one is cached, since a session writes to the same peer again and again.
  Status Resolve(const std::string& address, sockaddr_storage* ss, socklen_t* len) {
    std::lock_guard lk(cache_mu_);
    if (address != cache_key_) {
      auto hp = SplitHostPort(address);
      if (!hp) return Fail(hp.error());
      sockaddr_storage out{};
      socklen_t outlen = 0;
      int port = std::atoi(hp->second.c_str());
      in_addr a4{};
      in6_addr a6{};
      if (inet_pton(AF_INET, hp->first.c_str(), &a4) == 1) {
        if (family_ == AF_INET6) {
          auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
          s6->sin6_family = AF_INET6;
          s6->sin6_port = htons(static_cast<uint16_t>(port));
          // The mapped form is ten zero bytes, two 0xff bytes, then the four of the IPv4 address;
          // out starts zeroed, so only the last six are written.
          s6->sin6_addr.s6_addr[10] = 0xff;
          s6->sin6_addr.s6_addr[11] = 0xff;
          std::memcpy(&s6->sin6_addr.s6_addr[12], &a4, 4);
          outlen = sizeof(sockaddr_in6);
        } else {
          auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
          s4->sin_family = AF_INET;
          s4->sin_port = htons(static_cast<uint16_t>(port));
          s4->sin_addr = a4;
          outlen = sizeof(sockaddr_in);
        }
      } else if (inet_pton(AF_INET6, hp->first.c_str(), &a6) == 1) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        s6->sin6_addr = a6;
        outlen = sizeof(sockaddr_in6);
      } else {
        return Fail("invalid udp address: " + address);
      }
      // Reached only after a successful parse, so a bad address leaves the previous entry whole,
      // with key and value still matching.
      cache_key_ = address;
      cache_ = out;
      cache_len_ = outlen;
    }
    *ss = cache_;
    *len = cache_len_;
    return Ok();
  }

  Fd fd_;
  Addr local_;
  int family_ = AF_INET;
  std::mutex cache_mu_;
  std::string cache_key_;      // guarded by cache_mu_
  sockaddr_storage cache_{};   // guarded by cache_mu_
  socklen_t cache_len_ = 0;    // guarded by cache_mu_
};

struct Resolved {
  std::vector<std::pair<sockaddr_storage, socklen_t>> addrs;
};

// Turns "host:port" into the socket addresses to try, in the order getaddrinfo gives them. On
// success the list has at least one entry, which lets callers take the front one or count on a
// last error.
Result<Resolved> ResolveInet(std::string_view network, std::string_view address, bool passive, int socktype) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto [host, port] = *hp;
  addrinfo hints{};
  hints.ai_socktype = socktype;
  hints.ai_family = network.ends_with("4") ? AF_INET : network.ends_with("6") ? AF_INET6 : AF_UNSPEC;
  // AI_NUMERICSERV accepts only numeric ports, so a service name such as "http" fails here.
  hints.ai_flags = (passive ? AI_PASSIVE : 0) | AI_NUMERICSERV;
  if (host.empty() && passive) {
    // ":port": every address, IPv6 with IPv4 mapped where the network allows.
    hints.ai_family = network.ends_with("4") ? AF_INET : AF_INET6;
  }
  addrinfo* res = nullptr;
  // A null host means every local address with AI_PASSIVE and the loopback address without it, so
  // dialing ":80" reaches this machine.
  int r = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (r != 0) return Fail("lookup " + host + ": " + gai_strerror(r));
  Resolved out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.addrs.emplace_back(ss, ai->ai_addrlen);
  }
  freeaddrinfo(res);
  if (out.addrs.empty()) return Fail("lookup " + host + ": no such host");
  return out;
}

Result<std::pair<sockaddr_storage, socklen_t>> UnixAddr(std::string_view path) {
  sockaddr_un un{};
  // Needs room for the terminating zero, so a path that exactly fills sun_path is refused too.
  if (path.size() >= sizeof un.sun_path) return Fail("unix socket path too long: " + std::string(path));
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  sockaddr_storage ss{};
  std::memcpy(&ss, &un, sizeof un);
  // The length covers the fields before the path, the path and its zero byte, which the zeroed
  // struct already supplies.
  return std::pair{ss, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)};
}

// The network a control hook sees for a socket of this family.
std::string ControlNetwork(std::string_view base, int family) {
  if (base == "unix") return "unix";
  return std::string(base) + (family == AF_INET6 ? "6" : "4");
}

// Connects one non-blocking socket and returns its descriptor, which the caller then owns. The
// hook, when set, runs before connect, so that options it sets are in force for the handshake.
Result<int> ConnectOne(const sockaddr_storage& ss, socklen_t len, int socktype, Duration timeout,
                       const SocketControl* control = nullptr, std::string_view network = {},
                       std::string_view address = {}) {
  int fd = ::socket(ss.ss_family, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  if (control != nullptr && *control) {
    if (auto s = (*control)(ControlNetwork(network, ss.ss_family), address, fd); !s) {
      ::close(fd);
      return Fail(s.error());
    }
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Built before close, which may overwrite errno.
    Error e = ErrnoError("connect", errno);
    ::close(fd);
    return Fail(e);
  }
  // A timeout of zero or less waits without limit. Others round up, so 200 microseconds become 1
  // ms and not a poll of 0 that would give up at once.
  int ms = -1;
  if (timeout > Duration::zero()) {
    ms = static_cast<int>(std::min<int64_t>(INT_MAX, std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));
  }
  pollfd p{fd, POLLOUT, 0};
  int r;
  while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  if (r == 0) {
    ::close(fd);
    return Fail(Error("connect: i/o timeout", ErrTimeout()));
  }
  int err = 0;
  socklen_t elen = sizeof err;
  // POLLOUT comes for a failed connect as well as for a finished one; SO_ERROR holds the real
  // outcome.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) {
    ::close(fd);
    return Fail(ErrnoError("connect", err));
  }
  return fd;
}

}  // namespace

Result<ConnPtr> Dial(std::string_view network, std::string_view address, Duration timeout) {
  return Dialer{timeout, nullptr}.Dial(network, address);
}

// Tries the resolved addresses in turn and keeps the first that connects. The timeout applies to
// each attempt and not to the lookup: three silent addresses at 5 seconds each take 15 seconds to
// fail.
Result<ConnPtr> Dialer::Dial(std::string_view network, std::string_view address) const {
  const SocketControl* ctl = control ? &control : nullptr;
  std::string net = BaseNetwork(network);
  std::string what = "dial " + net + " " + std::string(address);
  if (net == "unix") {
    auto ua = UnixAddr(address);
    if (!ua) return Fail(Wrap(what, ua.error()));
    auto fd = ConnectOne(ua->first, ua->second, SOCK_STREAM, timeout, ctl, net, address);
    if (!fd) return Fail(Wrap(what, fd.error()));
    return std::make_shared<SocketConn>(*fd, net);
  }
  if (net != "tcp") return Fail(what + ": unsupported network");
  // Takes the full network name, since the "4" or "6" that net has lost limits the address family.
  auto res = ResolveInet(network, address, false, SOCK_STREAM);
  if (!res) return Fail(Wrap(what, res.error()));
  std::optional<Error> last;
  for (auto& [ss, len] : res->addrs) {
    auto fd = ConnectOne(ss, len, SOCK_STREAM, timeout, ctl, net, address);
    if (fd) {
      int one = 1;
      setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_shared<SocketConn>(*fd, net);
    }
    last = fd.error();
  }
  // last is set by now: the address list isn't empty, and each failed attempt stores its error.
  return Fail(Wrap(what, *last));
}

Result<ListenerPtr> Listen(std::string_view network, std::string_view address) {
  return ListenConfig{}.Listen(network, address);
}

// Binds the first resolved address only. Options are set before the control hook, so the hook can
// override them, and both come before bind, after which several options would have no effect.
Result<ListenerPtr> ListenConfig::Listen(std::string_view network, std::string_view address) const {
  std::string net = BaseNetwork(network);
  std::string what = "listen " + net + " " + std::string(address);
  std::pair<sockaddr_storage, socklen_t> target;
  if (net == "unix") {
    auto ua = UnixAddr(address);
    if (!ua) return Fail(Wrap(what, ua.error()));
    target = *ua;
  } else if (net == "tcp") {
    auto res = ResolveInet(network, address, true, SOCK_STREAM);
    if (!res) return Fail(Wrap(what, res.error()));
    target = res->addrs.front();
  } else {
    return Fail(what + ": unsupported network");
  }
  int fd = ::socket(target.first.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(what, ErrnoError("socket", errno)));
  int one = 1, zero = 0;
  // Lets a restarted server bind its port while connections of the previous one are still in
  // TIME_WAIT.
  if (net == "tcp") setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Cleared explicitly because the system default can differ; the IPv6 wildcard socket then takes
  // IPv4 clients too.
  if (target.first.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (control) {
    if (auto s = control(ControlNetwork(net, target.first.ss_family), address, fd); !s) {
      ::close(fd);
      return Fail(Wrap(what, s.error()));
    }
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&target.first), target.second) != 0 || ::listen(fd, 4096) != 0) {
    Error e = Wrap(what, ErrnoError("bind", errno));
    ::close(fd);
    return Fail(e);
  }
  // Only a unix listener gets a path to unlink on Close; for others it is empty and nothing is
  // removed.
  return std::make_shared<SocketListener>(fd, net, net == "unix" ? std::string(address) : "");
}

Result<PacketConnPtr> ListenPacket(std::string_view network, std::string_view address) {
  return ListenConfig{}.ListenPacket(network, address);
}

Result<PacketConnPtr> ListenConfig::ListenPacket(std::string_view network, std::string_view address) const {
  std::string what = "listen " + std::string(network) + " " + std::string(address);
  if (BaseNetwork(network) != "udp") return Fail(what + ": unsupported network");
  auto res = ResolveInet(network, address, true, SOCK_DGRAM);
  if (!res) return Fail(Wrap(what, res.error()));
  auto& [ss, len] = res->addrs.front();
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Wrap(what, ErrnoError("socket", errno)));
  int zero = 0;
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (control) {
    if (auto s = control(ControlNetwork("udp", ss.ss_family), address, fd); !s) {
      ::close(fd);
      return Fail(Wrap(what, s.error()));
    }
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error e = Wrap(what, ErrnoError("bind", errno));
    ::close(fd);
    return Fail(e);
  }
  return std::make_shared<UdpConn>(fd);
}

// Works on a plain socket connection only and doesn't look through wrappers, unlike the splice
// functions, so a wrapped one gives ErrNotSupported. The rule in SocketConn::Control holds here
// too: fn must not close c.
Status ControlConn(Conn& c, const std::function<Status(int fd)>& fn) {
  auto* sc = dynamic_cast<SocketConn*>(&c);
  if (sc == nullptr) return Fail(ErrNotSupported());
  return sc->Control(fn);
}

bool CanSendFile(Conn& c, int fd) {
  if (dynamic_cast<SocketConn*>(&c) == nullptr) return false;
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

Status SendFile(Conn& c, std::string_view head, int fd, int64_t offset, int64_t n) {
  auto* sc = dynamic_cast<SocketConn*>(&c);
  if (sc == nullptr) return Fail(ErrNotSupported());
  // A negative n would end the send loop at once and look like success, so it is refused before
  // the head goes out.
  if (offset < 0 || n < 0) return Fail("sendfile: negative offset or length");
  return sc->SendFile(head, fd, offset, n);
}

// Follows pass-through wrappers down to the first connection that isn't one. The result is a
// reference into that chain and lives no longer than it does.
Conn& Underneath(Conn& c) {
  Conn* at = &c;
  while (auto* p = dynamic_cast<PassThroughConn*>(at)) at = &p->Underlying();
  return *at;
}

bool CanSplice(Conn& dst, Conn& src) {
  auto* d = dynamic_cast<SocketConn*>(&Underneath(dst));
  auto* s = dynamic_cast<SocketConn*>(&Underneath(src));
  // Both ends must be sockets once unwrapped, and different ones: two wrappers around the same
  // socket are refused.
  return d != nullptr && s != nullptr && d != s;
}

Result<uint64_t> SpliceConns(Conn& dst, Conn& src, uint64_t max) {
  if (!CanSplice(dst, src)) return Fail(ErrNotSupported());
  // The static casts rest on the dynamic ones in CanSplice just above. Bytes move between the
  // sockets directly, past the wrappers' own Read and Write.
  auto& d = static_cast<SocketConn&>(Underneath(dst));
  return d.SpliceFrom(static_cast<SocketConn&>(Underneath(src)), max);
}

Status WaitReadable(Conn& c) {
  auto* sc = dynamic_cast<SocketConn*>(&c);
  // A connection that isn't a plain socket can't be waited on here and reports Ok at once, so the
  // Read that follows may still block.
  if (sc == nullptr) return Ok();
  return sc->WaitReadable();
}

Status ControlPacketConn(PacketConn& pc, const std::function<Status(int fd)>& fn) {
  auto* udp = dynamic_cast<UdpConn*>(&pc);
  if (udp == nullptr) return Fail(ErrNotSupported());
  return udp->Control(fn);
}

// Splits at the last colon, or after the bracket: "[a:b]:80" gives "a:b" and "80". An empty host
// or port is allowed, as in ":80"; a host with colons but no brackets is refused, as its port
// would be ambiguous.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto missing = [&] { return Fail("address " + std::string(hp) + ": missing port in address"); };
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return Fail("address " + std::string(hp) + ": missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return missing();
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return missing();
  if (hp.substr(0, colon).find(':') != std::string_view::npos) {
    return Fail("address " + std::string(hp) + ": too many colons in address");
  }
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host calls for brackets, so that SplitHostPort can undo the join.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Status ReadFull(Reader& c, std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = c.Read(buf.subspan(done));
    if (!n) return Fail(n.error());
    // An end before the first byte is a clean ErrEOF; 4 bytes of a wanted 10 and then the end give
    // ErrUnexpectedEOF. An empty buf succeeds without reading.
    if (*n == 0) return Fail(done == 0 ? ErrEOF() : ErrUnexpectedEOF());
    done += *n;
  }
  return Ok();
}

Status WriteAll(Writer& c, std::string_view data) {
  auto n = c.Write(data);
  if (!n) return Fail(n.error());
  if (*n != data.size()) return Fail(ErrShortWrite());
  return Ok();
}

Result<std::string> ReadAll(Reader& c, size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = c.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Exactly limit bytes are allowed. With a limit of 10, reads of 8 and 3 bytes fail at 11, and
    // the 8 already read are dropped as well.
    if (out.size() + *n > limit) return Fail("read limit exceeded");
    out.append(buf, *n);
  }
}

}  // namespace quillora::base
