#include "lib/objstore/http.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "lib/logger/logger.h"

namespace quillora::objstore::detail {

// One connection of libcurl: the accepted socket and the dialled
// connection it is pumped to. The socket is closed only when the link goes,
// so that a shutdown never reaches a number reused meanwhile.
struct Link {
  Link(int f, base::ConnPtr c) : fd(f), conn(std::move(c)) {}
  ~Link() { ::close(fd); }
  // Ends both pumps: their reads and writes fail from now on.
  void Shut() {
    ::shutdown(fd, SHUT_RDWR);
    (void)conn->Close();
  }
  const int fd;
  const base::ConnPtr conn;
};

class DialPump {
 public:
  DialPump(DialFunc dial, std::string target) : dial_(std::move(dial)), target_(std::move(target)) {}
  ~DialPump() {
    if (wake_ >= 0) {
      uint64_t one = 1;
      ssize_t w = ::write(wake_, &one, sizeof one);
      (void)w;  // an eventfd always takes one increment
    }
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (auto& l : links_) l->Shut();
    }
    tasks_.Wait();
    if (listen_ >= 0) ::close(listen_);
    if (wake_ >= 0) ::close(wake_);
  }
  // Listens on an abstract Unix socket whose name the kernel picks.
  base::Status Start() {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return base::Fail(base::ErrnoError("socket", errno));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Only the family: the kernel binds a fresh abstract name.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(sa_family_t)) != 0) {
      return base::Fail(base::ErrnoError("bind", errno));
    }
    if (::listen(listen_, 64) != 0) return base::Fail(base::ErrnoError("listen", errno));
    socklen_t len = sizeof a;
    if (::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return base::Fail(base::ErrnoError("getsockname", errno));
    }
    const size_t base = offsetof(sockaddr_un, sun_path);
    if (len <= base + 1 || a.sun_path[0] != '\0') return base::Fail("no abstract socket name");
    name_.assign(a.sun_path + 1, len - base - 1);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) return base::Fail(base::ErrnoError("eventfd", errno));
    tasks_.Go([this] { accept(); });
    return base::Ok();
  }
  const std::string& Name() const { return name_; }

 private:
  void accept() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return;
      }
      // Another program of this computer could reach the socket: only this
      // process's own connections ride the dialled ones.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != ::getpid()) {
        if (Debug()) Log().Debugln("objstore: connection of another process refused, pid=", cred.pid);
        ::close(fd);
        continue;
      }
      tasks_.Go([this, fd] { serve(fd); });
    }
  }
  // Dials for one accepted connection and pumps both ways; a failed dial
  // closes the connection, which fails libcurl's request.
  void serve(int fd) {
    auto out = dial_(base::Background(), target_);
    if (!out) {
      if (Debug()) Log().Debugln("objstore: dial failed, err=", out.error().Text());
      ::close(fd);
      return;
    }
    auto l = std::make_shared<Link>(fd, *out);
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        l->Shut();
        return;
      }
      links_.insert(l);
    }
    std::thread back([l] { down(*l); });
    up(*l);
    back.join();
    std::lock_guard lk(mu_);
    links_.erase(l);
  }
  // libcurl -> connection; libcurl never half-closes, so its end's close
  // (or any failure) ends the link.
  static void up(Link& l) {
    std::vector<char> buf(64 << 10);
    for (;;) {
      ssize_t n = ::read(l.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !base::WriteAll(*l.conn, std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
    l.Shut();
  }
  // connection -> libcurl; what was written stays readable for libcurl
  // after the shutdown.
  static void down(Link& l) {
    std::vector<char> buf(64 << 10);
    for (bool ok = true; ok;) {
      auto n = l.conn->Read(buf);
      if (!n || *n == 0) break;
      for (size_t off = 0; off < *n;) {
        ssize_t w = ::send(l.fd, buf.data() + off, *n - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        off += static_cast<size_t>(w);
      }
    }
    l.Shut();
  }

  DialFunc dial_;
  std::string target_;
  int listen_ = -1;
  int wake_ = -1;  // an eventfd written once to end the accept task
  std::string name_;
  std::mutex mu_;  // guards links_ and closed_
  std::set<std::shared_ptr<Link>> links_;
  bool closed_ = false;
  base::TaskGroup tasks_;
};

base::Result<std::shared_ptr<HttpClient>> HttpClient::New(const std::string& dialName, const std::string& target) {
  httpclient::Options o;
  o.roots = RootStore();
  o.no_proxy = true;
  o.max_body = 256 << 20;
  o.connect_timeout = std::chrono::seconds(30);
  o.protocols = "http,https";
  std::shared_ptr<DialPump> pump;
  if (!dialName.empty()) {
    DialFunc dial = DialerFor(dialName);
    if (!dial) return base::Fail("no dialer for connection " + dialName);
    pump = std::make_shared<DialPump>(std::move(dial), target);
    if (auto st = pump->Start(); !st) return base::Fail(st.error());
    o.abstract_unix_socket = pump->Name();
  }
  auto c = std::make_shared<HttpClient>(HttpClient{httpclient::Client(o), pump});
  return c;
}

HttpClient::~HttpClient() = default;

void HttpClient::Bind(httpclient::Request& r, const base::ContextPtr& ctx) {
  if (!ctx) return;
  r.cancel = std::shared_ptr<const base::StopSignal>(ctx, &ctx->Done());
  if (auto d = ctx->Deadline()) {
    auto left = *d - base::RealClock().Now();
    r.timeout = std::max<base::Duration>(std::chrono::duration_cast<base::Duration>(left), std::chrono::milliseconds(1));
  }
}

std::string Redact(std::string_view url) {
  size_t s = url.find("://");
  if (s == std::string_view::npos) return std::string(url);
  size_t hostEnd = url.find('/', s + 3);
  size_t at = url.rfind('@', hostEnd);
  if (at == std::string_view::npos || at < s) return std::string(url);
  return std::string(url.substr(0, s + 3)) + std::string(url.substr(at + 1));
}

}  // namespace quillora::objstore::detail
