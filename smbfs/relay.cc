/*
 * Carries one loopback TCP connection to an already opened stream. Start binds the listener and
 * launches run, which waits for a connection from this process, closes the door behind it and then
 * pumps both directions on two threads. When either direction ends, it shuts both sides so that
 * the other wakes. Close may interrupt this at any stage; it alone closes the published
 * descriptors, and only after the threads are joined.
 */
#include "smbfs/relay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace quillora::smbfs {

namespace {

// Compares the fields one by one, so the padding of sockaddr_in plays no part.
bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // Without MSG_NOSIGNAL a client that has hung up would raise SIGPIPE and end the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Looks for the other end of the connection among this process's descriptors. With the listener on
// port 40000 and a peer on 51000, the client's socket has local 51000 and remote 40000; the
// accepted socket has them reversed and does not match.
bool FromThisProcess(const sockaddr_in& peer, const sockaddr_in& listener) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    // Non-sockets fail here, and addresses of another size, such as IPv6, are passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || ll != sizeof local) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0 || rl != sizeof remote) continue;
    if (SameAddr(local, peer) && SameAddr(remote, listener)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

base::Result<std::unique_ptr<Relay>> Relay::Start(base::ConnPtr stream) {
  std::unique_ptr<Relay> r(new Relay());
  r->stream_ = std::move(stream);
  r->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listen_fd_ < 0) return base::Fail(std::string("relay socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  // The port is left 0 in a, so the kernel picks a free one and getsockname reports it.
  if (::bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(r->listen_fd_, 1) != 0 ||
      ::getsockname(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    std::string why = std::strerror(errno);
    ::close(r->listen_fd_);
    r->listen_fd_ = -1;
    return base::Fail("relay listen: " + why);
  }
  r->port_ = ntohs(a.sin_port);
  r->task_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

void Relay::run() {
  sockaddr_in self{};
  socklen_t sl = sizeof self;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&self), &sl);
  int c = -1;
  while (!closing_.load()) {
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    c = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
    if (c < 0) {
      // A client that gave up before it was accepted does not end the wait; a listener shut down
      // by Close does.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // Only our own client's connection is taken; anything else is dropped
    // and the wait goes on.
    if (FromThisProcess(peer, self)) break;
    ::close(c);
    c = -1;
  }
  // One connection at most: no one else may connect later.
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (c < 0) {
    (void)stream_->Close();
    return;
  }
  {
    std::lock_guard l(mu_);
    // Close sets closing_ before it takes mu_, so either this check sees it or Close finds
    // conn_fd_ and shuts it down.
    if (closing_.load()) {
      ::close(c);
      (void)stream_->Close();
      return;
    }
    conn_fd_ = c;
  }
  accepted_.store(true);
  // Stream to the client on a task of its own; client to stream here.
  std::thread down([this, c] {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = stream_->Read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) break;
      if (!WriteAll(c, buf.data(), *n)) break;
    }
    ::shutdown(c, SHUT_RDWR);
  });
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!stream_->Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
  (void)stream_->Close();
  ::shutdown(c, SHUT_RDWR);
  down.join();
}

void Relay::Close() {
  closing_.store(true);
  // Shutdown wakes a blocked accept but keeps the descriptor number reserved until run has ended.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard l(mu_);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  (void)stream_->Close();
  if (task_.joinable()) task_.join();
  std::lock_guard l(mu_);
  if (conn_fd_ >= 0) {
    ::close(conn_fd_);
    conn_fd_ = -1;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

Relay::~Relay() { Close(); }

}  // namespace quillora::smbfs
