#include "conn/kindwait.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <vector>

#include "lib/base/connfd.h"

namespace quillora::conn {

namespace {

constexpr uint64_t kWakeId = 0;
constexpr size_t kShowBytes = 7;

// The first bytes of fd, left unread, without waiting: recv's answer, with
// errno as it left it.
ssize_t Peek(int fd, char (&b)[kShowBytes]) {
  ssize_t n;
  do {
    n = ::recv(fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

KindWaiter::KindWaiter(size_t limit, ShownFunc shown) : limit_(limit), shown_(std::move(shown)) {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  bool ok = ep_ >= 0 && wake_ >= 0 && epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) == 0;
  if (ok) {
    try {
      task_.Go([this] { Loop(); });
    } catch (const std::exception&) {
      ok = false;  // no thread: every connection waits on a task of its own
    }
  }
  if (!ok) {
    if (ep_ >= 0) ::close(ep_);
    if (wake_ >= 0) ::close(wake_);
    ep_ = wake_ = -1;
  }
}

KindWaiter::~KindWaiter() {
  Close();
  if (ep_ >= 0) ::close(ep_);
  if (wake_ >= 0) ::close(wake_);
}

KindWaiter::Added KindWaiter::Add(base::ConnPtr c, base::TimePoint deadline) {
  if (ep_ < 0) return Added::kUnsupported;
  int fd = -1;
  if (auto s = base::ControlConn(*c, [&](int f) {
        fd = f;
        return base::Ok();
      });
      !s) {
    return Added::kUnsupported;
  }
  // A peer that writes as soon as it has connected has mostly done so by
  // the time its connection is accepted: handed on from here, it is served
  // one hand-off sooner than through the waiter's task.
  char b[kShowBytes];
  const ssize_t n = Peek(fd, b);
  if (n == static_cast<ssize_t>(sizeof b)) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Added::kClosed;
    }
    shown_(std::move(c), ClassifyBytes(std::string_view(b, sizeof b)), deadline);
    return Added::kShown;
  }
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Added::kClosed;
    if (failed_) return Added::kUnsupported;
    if (waiting_.size() >= limit_) return Added::kFull;
    uint64_t id = ++next_id_;
    // Edge-triggered: bytes short of seven stay unread, so the next event
    // is for the next bytes (or the end), not for the ones already seen.
    // Bytes already there give an event at once.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return Added::kUnsupported;
    waiting_.emplace(id, Entry{std::move(c), fd, deadline});
    deadlines_.emplace(deadline, id);
    wake = deadline < sleeps_until_;
  }
  if (wake) Wake();
  return Added::kWaiting;
}

size_t KindWaiter::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

void KindWaiter::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

KindWaiter::Entry KindWaiter::Take(uint64_t id) {
  Entry e;
  {
    std::lock_guard lk(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return e;
    e = std::move(it->second);
    waiting_.erase(it);
    deadlines_.erase({e.deadline, id});
  }
  // Out of the set before anyone else may close the descriptor (and its
  // number be given to another).
  (void)epoll_ctl(ep_, EPOLL_CTL_DEL, e.fd, nullptr);
  return e;
}

void KindWaiter::Look(uint64_t id, uint32_t events) {
  int fd;
  {
    std::lock_guard lk(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    fd = it->second.fd;
  }
  // Only this task takes entries out, so fd stays this connection's here.
  char b[kShowBytes];
  const ssize_t n = Peek(fd, b);
  if (n == static_cast<ssize_t>(sizeof b)) {
    Entry e = Take(id);
    if (e.conn) shown_(std::move(e.conn), ClassifyBytes(std::string_view(b, sizeof b)), e.deadline);
    return;
  }
  bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
               (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  if (!ended) return;  // more bytes to come
  Entry e = Take(id);
  if (e.conn) (void)e.conn->Close();
}

void KindWaiter::Loop() {
  constexpr int kEvents = 128;
  epoll_event evs[kEvents];
  for (;;) {
    std::vector<Entry> expired;
    int timeout = -1;
    {
      std::lock_guard lk(mu_);
      if (closed_) break;
      base::TimePoint now = base::RealClock().Now();
      sleeps_until_ = base::TimePoint::max();
      for (auto it = deadlines_.begin(); it != deadlines_.end();) {
        if (it->first > now) {
          sleeps_until_ = it->first;
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(it->first - now).count();
          timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
          break;
        }
        auto w = waiting_.find(it->second);
        if (w != waiting_.end()) {
          expired.push_back(std::move(w->second));
          waiting_.erase(w);
        }
        it = deadlines_.erase(it);
      }
    }
    for (Entry& e : expired) {
      (void)epoll_ctl(ep_, EPOLL_CTL_DEL, e.fd, nullptr);
      (void)e.conn->Close();
    }
    int n = epoll_wait(ep_, evs, kEvents, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The set itself failed: what waits is closed below, and later
      // connections wait on tasks of their own.
      std::lock_guard lk(mu_);
      failed_ = true;
      break;
    }
    for (int i = 0; i < n; i++) {
      if (evs[i].data.u64 == kWakeId) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
        continue;
      }
      Look(evs[i].data.u64, evs[i].events);
    }
  }
  std::map<uint64_t, Entry> left;
  {
    std::lock_guard lk(mu_);
    left.swap(waiting_);
    deadlines_.clear();
  }
  for (auto& [id, e] : left) {
    (void)epoll_ctl(ep_, EPOLL_CTL_DEL, e.fd, nullptr);
    (void)e.conn->Close();
  }
}

void KindWaiter::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  if (wake_ >= 0) Wake();
  task_.Wait();
}

}  // namespace quillora::conn
