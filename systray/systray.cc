#include "systray/systray.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <mutex>

namespace quillora::systray {

namespace {

// The quit pipe: handlers and Quit write one byte (the signal, or 0), runs
// read them in order. Set once by Setup and never closed: a handler may
// run at any moment until the process ends.
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};
std::mutex g_setup_mu;

void Post(unsigned char b) {
  int fd = g_write_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  int saved = errno;
  ssize_t n;
  do {
    n = ::write(fd, &b, 1);
  } while (n < 0 && errno == EINTR);
  // A full pipe already holds quits enough for every run.
  errno = saved;
}

void OnQuitSignal(int sig) { Post(static_cast<unsigned char>(sig)); }

}  // namespace

std::string Exit::Name() const {
  switch (signal) {
    case 0:
      return "quit";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(signal);
  }
}

base::Status Setup() {
  std::lock_guard lk(g_setup_mu);
  if (g_read_fd.load() >= 0) return base::Ok();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("quit pipe", errno));
  // A handler must never block on a full pipe.
  if (::fcntl(p[1], F_SETFL, O_NONBLOCK) != 0) {
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return base::Fail(base::ErrnoError("quit pipe", err));
  }
  g_read_fd.store(p[0], std::memory_order_release);
  g_write_fd.store(p[1], std::memory_order_release);
  struct sigaction sa {};
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return base::Fail(base::ErrnoError("quit signal handler", errno));
  }
  ::signal(SIGPIPE, SIG_IGN);
  return base::Ok();
}

std::optional<Exit> Wait(std::chrono::milliseconds limit) {
  int fd = g_read_fd.load(std::memory_order_acquire);
  if (fd < 0) return std::nullopt;
  const bool forever = limit == std::chrono::milliseconds::max();
  const auto end = forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + limit;
  while (true) {
    int timeout = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    }
    pollfd pf{fd, POLLIN, 0};
    int rc = ::poll(&pf, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    unsigned char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return Exit{b};
    if (n < 0 && errno != EINTR) return std::nullopt;
  }
}

Exit Run() {
  (void)Setup();
  while (true) {
    if (auto e = Wait(std::chrono::milliseconds::max())) return *e;
    // Without the pipe only a signal's default action ends the program.
    if (g_read_fd.load() < 0) ::pause();
  }
}

void Quit() { Post(0); }

}  // namespace quillora::systray
