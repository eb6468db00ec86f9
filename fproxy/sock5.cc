#include "fproxy/sock5.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "conn/helpers.h"
#include "fproxy/fproxy.h"
#include "fproxy/log.h"
#include "lib/base/budget.h"
#include "parvane/proxy/header.h"

namespace quillora::fproxy {

// --- idle limit

timeoutConn::timeoutConn(base::ConnPtr c, base::Duration idle, base::Clock& clock)
    : ConnWrapper(std::move(c)), baseTick_(clock.Now()), idle_(idle), clock_(clock) {}

uint32_t timeoutConn::Elapsed() const {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - baseTick_).count());
}

void timeoutConn::update() { tick_.store(Elapsed()); }

bool timeoutConn::checkTimeout() {
  uint32_t now = Elapsed();
  uint32_t prev = tick_.exchange(now);
  auto limit = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(idle_).count());
  return now - prev + 1 > limit;
}

base::Result<size_t> timeoutConn::Read(std::span<char> buf) {
  for (;;) {
    (void)conn_->SetReadDeadline(base::RealClock().Now() + idle_);
    auto n = conn_->Read(buf);
    if (n) {
      update();
      return n;
    }
    if (!n.error().Timeout() || checkTimeout()) return n;
  }
}

base::Result<size_t> timeoutConn::Write(std::string_view data) {
  auto n = conn_->Write(data);
  if (n) update();
  return n;
}

base::Result<size_t> timeoutConn::WriteBuffers(std::span<const std::string_view> bufs) {
  auto n = conn_->WriteBuffers(bufs);
  if (n) update();
  return n;
}

// --- accept loop and flows

void FProxyMgr::runSock5(base::ListenerPtr l, base::Duration pause) {
  // Flows are bounded by the link service's flow table; here by the
  // process's budget alone, and one past it is closed.
  const std::shared_ptr<base::TaskBudget>& budget = base::ProcessTaskBudget();
  for (;;) {
    auto c = l->Accept();
    if (c) {
      base::ConnPtr conn = *c;
      if (!budget->TryAcquire()) {
        (void)conn->Close();
        continue;
      }
      // The flow is served on this task and the accepting goes on on a
      // new one: the flow starts at once instead of after the wake-up of
      // another task, which on a busy machine is the longest step of a
      // short flow. Without a task for the accepting, the flow is refused
      // and this task accepts on.
      bool handed = false;
      try {
        tasks_.Go([this, l, pause] { runSock5(l, pause); });
        handed = true;
      } catch (const std::exception&) {
      }
      if (!handed) {
        budget->Release();
        (void)conn->Close();
        continue;
      }
      handleSocks5Connection(conn);
      budget->Release();
      return;
    }
    if (dieCh_.Closed() || c.error().Is(base::ErrClosed())) break;
    // Out of descriptors or memory: wait and accept again; the pause grows
    // and is not reset.
    Log().Debugln("parvane accept failed, err=", c.error().Text(), "retrying in", pause.count() / 1000000, "ms");
    if (dieCh_.WaitFor(pause)) break;
    pause = std::min<base::Duration>(pause * 2, std::chrono::seconds(1));
  }
  (void)l->Close();
}

void FProxyMgr::handleSocks5Connection(base::ConnPtr c) {
  uint64_t id = Track(c);
  Log().Debugln("socks connect from:", c->RemoteAddr().address);
  auto req = parvane::proxy::ReadSock5Request(*c, secret_);
  if (!req) {
    Log().Debugln("error getting request:", req.error().Text());
    (void)c->Close();
    Untrack(id);
    return;
  }
  if (auto s = base::WriteAll(*c, parvane::proxy::kSock5Reply); !s) {
    Log().Debugln("send connection confirmation:", s.error().Text());
    (void)c->Close();
    Untrack(id);
    return;
  }
  std::string dest = req->Destination();
  auto remote = sock5Dial(dest);
  if (!remote) {
    Log().Debugln("Failed connect addr=", dest, remote.error().Text());
    (void)c->Close();
    Untrack(id);
    return;
  }
  base::ConnPtr stream = *remote;
  uint64_t sid = Track(stream);
  (void)c->SetReadDeadline(base::TimePoint{});
  auto wrapped = std::make_shared<timeoutConn>(c, o_.flow_idle);
  // The flow's bytes to the stream are copied on this task.
  conn::ProxyBothWays(wrapped, stream);
  Untrack(sid);
  Untrack(id);
}

namespace {

// The first address the system resolver gives for a name.
std::optional<nat::IP> ResolveSystem(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::optional<nat::IP> ip;
  if (res->ai_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr);
    ip = nat::IP::FromBytes(std::span<const uint8_t>(b, 4));
  } else if (res->ai_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(res->ai_addr);
    auto* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
    ip = nat::IP::FromBytes(std::span<const uint8_t>(b, 16));
  }
  ::freeaddrinfo(res);
  return ip;
}

}  // namespace

base::Result<base::ConnPtr> FProxyMgr::sock5Dial(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  auto [host, port] = *hp;
  std::optional<nat::IP> ip = ParseIP(host);
  if (!ip) ip = ResolveSystem(host);
  if (!ip) return base::Fail(ErrNotMatchTarget());
  std::shared_ptr<const HostMap> hosts;
  std::shared_ptr<const LanMap> lans;
  {
    sync::MutexLock g(*mu_);
    hosts = hosts_;
    lans = remoteLans_;
  }
  if (auto it = hosts->find(host); it != hosts->end()) {
    const FProxyHost& h = it->second;
    if (port == "445" && h.SambaPort445 > 0) port = std::to_string(h.SambaPort445);
    if (port == "139" && h.SambaPort139 > 0) port = std::to_string(h.SambaPort139);
    // An IPv6 address in brackets, so that the far side can split it.
    std::string target = base::JoinHostPort(h.RemoteIp, port);
    return transport_->OpenStream(h.RemoteId, target);
  }
  for (const auto& [device, nets] : *lans) {
    for (const IPNet& n : nets) {
      if (n.Contains(*ip)) return transport_->OpenStream(device, address);
    }
  }
  return base::Fail(ErrNotMatchTarget());
}

}  // namespace quillora::fproxy
