/*
 * Turns kernel address notices into debounced signals using two threads and a timer. The watcher
 * polls the netlink socket and calls signalChange, which starts the quiet timer or pushes it back;
 * when the timer fires, the debounce thread offers one Signal to the consumer. Phase, timer and
 * flags are shared under mu_, which is released before a timer is reset or stopped and before the
 * blocking send. Close has to wake each thread from whatever it waits on before joining it.
 */
#include "netchange/netchange.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "lib/logger/logger.h"

namespace quillora::netchange {

namespace {

logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("netchange", "Net Change log");
  return l;
}

// Big enough for a batch of address notices (one is about a hundred bytes).
constexpr size_t kReadBuffer = 8192;

}  // namespace

NetlinkListener::~NetlinkListener() { ::close(fd_); }

base::Result<std::unique_ptr<NetlinkListener>> ListenNetlink() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(std::string("bind: ") + std::strerror(err));
  }
  return std::unique_ptr<NetlinkListener>(new NetlinkListener(fd));
}

base::Result<std::vector<uint16_t>> ParseMsgs(std::span<const char> data) {
  std::vector<uint16_t> types;
  size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < sizeof(nlmsghdr)) return base::Fail("parse: short message header");
    nlmsghdr h;
    std::memcpy(&h, data.data() + off, sizeof h);
    // A length below the 16-byte header is refused; a zero length would otherwise keep the loop at
    // the same offset for ever.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > data.size() - off) {
      return base::Fail("parse: bad message length " + std::to_string(h.nlmsg_len));
    }
    types.push_back(h.nlmsg_type);
    // Messages start on 4-byte boundaries. If the last one has length 18 and no padding, off
    // becomes 20, past the end, and the loop condition still stops.
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return types;
}

base::Result<std::vector<uint16_t>> ReadMsgs(NetlinkListener& l, std::span<char> buf) {
  // The socket itself is blocking, so without MSG_DONTWAIT a wake-up with nothing to read would
  // hang the watcher where wake_fd_ cannot reach it.
  ssize_t n = ::recv(l.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::vector<uint16_t>{};
  if (n < 0) return base::Fail(std::string("read: ") + std::strerror(errno));
  return ParseMsgs(std::span<const char>(buf.data(), static_cast<size_t>(n)));
}

bool IsAddressChange(uint16_t type) { return type == RTM_NEWADDR || type == RTM_DELADDR; }

// --- the component

NetChange::NetChange(Options o) : o_(o), clock_(o_.clock ? *o_.clock : base::RealClock()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

std::unique_ptr<NetChange> NetChange::New(Options o) {
  std::unique_ptr<NetChange> nc(new NetChange(o));
  NetChange* self = nc.get();
  if (o.watch) {
    // Opened here, so that the socket belongs to the caller's network
    // namespace.
    auto l = ListenNetlink();
    if (!l) {
      Log().Warnf("[ERR] Could not create netlink listener: {}", l.error().Text());
    } else {
      nc->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      std::shared_ptr<NetlinkListener> listener = std::move(*l);
      nc->watcher_ = std::thread([self, listener] {
        std::vector<char> buf(kReadBuffer);
        for (;;) {
          pollfd fds[2] = {{listener->fd(), POLLIN, 0}, {self->wake_fd_, POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
          if (fds[1].revents != 0) break;
          // Also taken after EINTR, when revents still holds its initial zeros.
          if (fds[0].revents == 0) continue;
          auto msgs = ReadMsgs(*listener, buf);
          if (!msgs) {
            Log().Warnf("[ERR] Could not read netlink: {}", msgs.error().Text());
            std::unique_lock lk(self->mu_);
            // Pauses before the next read after a failure; Close ends the pause early through
            // stop_.
            if (self->cv_.wait_for(lk, self->o_.read_retry, [self] { return self->stop_; })) break;
            continue;
          }
          for (uint16_t t : *msgs) {
            if (IsAddressChange(t)) {
              Log().Debugln("address change noticed");
              self->signalChange();
              // One signal per batch is enough, since more would only reset the same timer.
              break;
            }
          }
        }
      });
    }
  }
  nc->debouncer_ = std::thread([self] { self->debounce(); });
  return nc;
}

NetChange::~NetChange() { Close(); }

void NetChange::signalChange() {
  std::shared_ptr<base::Timer> t;
  {
    std::lock_guard g(mu_);
    if (stop_ || phase_ == Phase::kHanding) return;  // dropped: a signal waits for its consumer
    if (phase_ == Phase::kIdle) {
      phase_ = Phase::kWaiting;
      uint64_t gen = ++gen_;
      // With a quiet time of 5 s, changes at 0, 4 and 8 s move the end from 5 to 9 to 13 s. The
      // generation number makes a late callback of an earlier period do nothing.
      timer_ = clock_.AfterFunc(o_.quiet, [this, gen] {
        {
          std::lock_guard g(mu_);
          if (gen != gen_ || phase_ != Phase::kWaiting) return;
          fired_ = true;
        }
        // The watcher may be waiting on cv_ too, in its retry pause, so waking just one thread
        // could miss the debounce thread.
        cv_.notify_all();
      });
      return;
    }
    t = timer_;
  }
  // Outside the lock: a reset waits for a callback under way, which takes it.
  t->Reset(o_.quiet);
}

void NetChange::debounce() {
  for (;;) {
    std::shared_ptr<base::Timer> t;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stop_ || fired_; });
      if (stop_) return;
      fired_ = false;
      phase_ = Phase::kHanding;
      t = std::move(timer_);
    }
    t->Stop();
    t.reset();
    // Blocks until the consumer takes the signal or Close cancels ctx_. Meanwhile kHanding makes
    // signalChange drop changes.
    auto sent = signalCh_.Send(Signal{}, *ctx_);
    std::lock_guard g(mu_);
    phase_ = Phase::kIdle;
    if (!sent) return;
  }
}

void NetChange::Close() {
  std::shared_ptr<base::Timer> t;
  {
    std::lock_guard g(mu_);
    if (stop_) return;
    stop_ = true;
    t = std::move(timer_);
  }
  cv_.notify_all();
  if (t) t->Stop();
  cancel_();
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (watcher_.joinable()) watcher_.join();
  if (debouncer_.joinable()) debouncer_.join();
  // Closed only after the join, because the watcher polls this descriptor until it ends.
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  signalCh_.Close();
}

}  // namespace quillora::netchange
