#include "tests/enginenode/tcpmanager.h"

#include <sys/socket.h>

#include <cstring>

#include "lib/base/connfd.h"
#include "lib/base/io.h"

namespace quillora::tests::enginenode {

namespace {

constexpr base::Duration kOfferLimit = std::chrono::seconds(10);
constexpr size_t kMaxLine = 128;

// One line of at most kMaxLine bytes and nothing after it. What has come is
// looked at first, so that one read takes the line; a connection that is no
// socket of ours is read a byte at a time.
// The line when all of it has come already; nothing is read otherwise.
std::optional<std::string> LineThere(base::Conn& c) {
  char buf[kMaxLine];
  ssize_t seen = 0;
  (void)base::ControlConn(c, [&](int fd) {
    seen = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    return base::Ok();
  });
  if (seen <= 0) return std::nullopt;
  const void* nl = std::memchr(buf, '\n', static_cast<size_t>(seen));
  if (nl == nullptr) return std::nullopt;
  const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
  if (!base::ReadFull(c, std::span<char>(buf, n))) return std::nullopt;
  return std::string(buf, n - 1);
}

base::Result<std::string> ReadLine(base::Conn& c) {
  std::string line;
  char buf[kMaxLine];
  while (line.size() < kMaxLine) {
    const size_t room = kMaxLine - line.size();
    ssize_t seen = 0;
    (void)base::ControlConn(c, [&](int fd) {
      seen = ::recv(fd, buf, room, MSG_PEEK | MSG_DONTWAIT);
      return base::Ok();
    });
    size_t want = 1;
    if (seen > 0) {
      const void* nl = std::memchr(buf, '\n', static_cast<size_t>(seen));
      want = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1 : static_cast<size_t>(seen);
    }
    if (auto s = base::ReadFull(c, std::span<char>(buf, want)); !s) return base::Fail(s.error());
    line.append(buf, want);
    if (line.back() == '\n') {
      line.pop_back();
      return line;
    }
  }
  return base::Fail(base::Error("line too long"));
}

}  // namespace

base::Result<std::shared_ptr<TcpManager>> TcpManager::Start(const std::string& url, const DeviceID& id,
                                                           const std::string& listenAddr) {
  auto l = base::Listen("tcp", listenAddr);
  if (!l) return base::Fail(l.error());
  std::shared_ptr<TcpManager> m(new TcpManager(url, id, *l));
  m->tasks_.Go([raw = m.get()] { raw->Accept(); });
  return m;
}

TcpManager::TcpManager(std::string url, const DeviceID& id, base::ListenerPtr l)
    : url_(std::move(url)), id_(id), listener_(std::move(l)) {}

TcpManager::~TcpManager() { Close(); }

void TcpManager::Close() {
  std::call_once(closed_, [&] { (void)listener_->Close(); });
  tasks_.Wait();
}

void TcpManager::SetPeer(const std::string& url, const std::string& addr) {
  std::lock_guard lk(mu_);
  peers_[url] = addr;
}

void TcpManager::Accept() {
  while (true) {
    auto c = listener_->Accept();
    if (!c) return;
    // The dialler's line has mostly come by now, and the engine mostly
    // waits for the stream: then it is handed over here, with no task.
    std::optional<std::string> line = LineThere(**c);
    if (line && queue_->TrySend(std::make_shared<NamedConn>(*c, *line))) continue;
    tasks_.Go([this, c = *c, line = std::move(line)] { Offer(c, line); });
  }
}

void TcpManager::Offer(base::ConnPtr c, std::optional<std::string> line) {
  if (!line) {
    (void)c->SetReadDeadline(base::RealClock().Now() + kOfferLimit);
    auto read = ReadLine(*c);
    (void)c->SetReadDeadline(base::TimePoint{});
    if (!read) {
      (void)c->Close();
      return;
    }
    line = std::move(*read);
  }
  if (!queue_->SendFor(std::make_shared<NamedConn>(c, *line), kOfferLimit)) (void)c->Close();
}

base::Result<base::ConnPtr> TcpManager::Dial(const base::ContextPtr& ctx, const std::string& from,
                                             const DeviceID&, const talvorine::util::URL& uri) {
  if (from != url_) return base::Fail(base::Error("invalid app"));
  if (uri.Scheme != "quil2") return base::Fail(base::Error("invalid scheme"));
  std::string addr;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(uri.String());
    if (it == peers_.end()) return base::Fail(base::Error("invalid uri"));
    addr = it->second;
  }
  base::Duration limit = kOfferLimit;
  if (auto d = ctx->Deadline()) limit = std::min(limit, *d - base::RealClock().Now());
  auto c = base::Dial("tcp", addr, limit);
  if (!c) return base::Fail(c.error());
  (void)(*c)->SetWriteDeadline(base::RealClock().Now() + kOfferLimit);
  if (auto s = base::WriteAll(**c, id_.String() + "\n"); !s) {
    (void)(*c)->Close();
    return base::Fail(s.error());
  }
  (void)(*c)->SetWriteDeadline(base::TimePoint{});
  return *c;
}

base::Result<DeviceID> TcpManager::GetDeviceID(const appext::TLSConnectionState& state) {
  return talvorine::protocol::DeviceIDFromString(state.ServerName);
}

std::shared_ptr<appext::ConnQueue> TcpManager::ServerConns(const std::string& uri) {
  // One engine instance per node: every URL asked for is this node's.
  (void)uri;
  return queue_;
}

}  // namespace quillora::tests::enginenode
