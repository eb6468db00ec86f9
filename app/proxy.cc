#include "app/proxy.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "app/api/errors.h"
#include "app/api/transport.h"
#include "app/api/user.h"
#include "app/log.h"
#include "conn/pack.h"
#include "lib/base/clock.h"
#include "lib/base/task.h"
#include "lib/nat/address.h"
#include "lib/tlsconn/tlsconn.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/request.h"
#include "utils/rootcerts.h"

namespace quillora::app {
namespace {

namespace msg = sdkbase::message;

// Copies src to dst until src ends, then half-closes dst (closes it when
// it has no half-close), so the other direction can still finish. A failed
// read or write ends both connections: nothing more can flow either way.
void pump(base::Conn& dst, base::Conn& src) {
  // Left unfilled: a stream's first bytes wait for no 256 KiB of zeros.
  constexpr size_t kBuf = 256 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  for (;;) {
    auto n = src.Read(std::span<char>(buf.get(), kBuf));
    if (n && *n == 0) break;
    if (!n || !base::WriteAll(dst, std::string_view(buf.get(), *n))) {
      (void)src.Close();
      (void)dst.Close();
      return;
    }
  }
  if (!dst.CloseWrite()) (void)dst.Close();
}

}  // namespace

namespace {

// Every address of this computer's interfaces.
std::vector<nat::IP> OwnAddresses() {
  std::vector<nat::IP> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(nat::IP::FromBytes({reinterpret_cast<const uint8_t*>(&a->sin_addr), 4}));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      out.push_back(nat::IP::FromBytes({reinterpret_cast<const uint8_t*>(&a->sin6_addr), 16}));
    }
  }
  freeifaddrs(list);
  return out;
}

bool IsOwn(const nat::IP& ip, const std::vector<nat::IP>& own) {
  if (ip.IsLoopback() || ip.IsUnspecified()) return true;
  for (const auto& o : own) {
    if (o == ip) return true;
  }
  return false;
}

bool MaybeOwn(const nat::IP& ip) {
  // Only the 4-byte form: an IPv6 address may be listed and still refuse a
  // bind (a tentative one), and a mapped one is checked as listed.
  if (ip.Size() != 4) return true;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  // The address is checked before any port is taken.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, ip.Bytes().data(), 4);
  const int r = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const int err = errno;
  ::close(fd);
  return r == 0 || err != EADDRNOTAVAIL;
}

// The part of a target's check that looks at one address; own lists the
// interfaces the first time an address may be one of them.
bool IsOwnChecked(const nat::IP& ip, std::optional<std::vector<nat::IP>>& own) {
  if (ip.IsLoopback() || ip.IsUnspecified()) return true;
  if (!MaybeOwn(ip)) return false;
  if (!own) own = OwnAddresses();
  return IsOwn(ip, *own);
}

}  // namespace

bool MaybeOwnAddress(std::string_view ip) {
  auto parsed = nat::IP::Parse(ip);
  return !parsed || MaybeOwn(*parsed);
}

base::Result<std::string> ResolveForeign(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  const auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host is this computer.
  if (host.empty()) return base::Fail("proxy target on this computer refused: " + std::string(address));
  if (int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); r != 0) {
    return base::Fail(std::string("lookup ") + host + ": " + gai_strerror(r));
  }
  // Listed only when an address may be one of this computer's: a peer's
  // target mostly is not, and a listing costs two netlink dumps.
  std::optional<std::vector<nat::IP>> own;
  std::optional<std::string> chosen;
  for (addrinfo* a = res; a && !chosen; a = a->ai_next) {
    nat::IP ip;
    if (a->ai_family == AF_INET) {
      ip = nat::IP::FromBytes({reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr), 4});
    } else if (a->ai_family == AF_INET6) {
      ip = nat::IP::FromBytes(
          {reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr), 16});
    } else {
      continue;
    }
    if (!IsOwnChecked(ip, own)) chosen = base::JoinHostPort(ip.String(), port);
  }
  freeaddrinfo(res);
  if (!chosen) return base::Fail("proxy target on this computer refused: " + std::string(address));
  return *chosen;
}

namespace {

base::Result<base::ConnPtr> dialTarget(const ProxyTarget& t, bool allow_own) {
  if (t.scheme != "https" && t.scheme != "tcp" && t.scheme != "http") {
    return base::Fail("proxy target scheme not allowed: " + t.scheme);
  }
  std::string dial_addr = t.address;
  if (!allow_own) {
    auto a = ResolveForeign(t.address);
    if (!a) return base::Fail(a.error());
    dial_addr = *a;
  }
  if (t.scheme == "https") {
    tlsconn::Config cfg;
    cfg.root_cas = tlsconn::CertPool::FromStore(utils::RootCertPool());
    // The address checked is dialled; the name is what the certificate
    // must carry.
    if (auto hp = base::SplitHostPort(t.address)) cfg.server_name = hp->first;
    auto c = tlsconn::Dial("tcp", dial_addr, cfg, kProxyDialTimeout);
    if (!c) return base::Fail(c.error());
    return base::ConnPtr(*c);
  }
  return base::Dial("tcp", dial_addr, kProxyDialTimeout);
}

}  // namespace

base::Result<base::ConnPtr> DialTarget(const ProxyTarget& t) { return dialTarget(t, false); }
base::Result<base::ConnPtr> DialAnyTarget(const ProxyTarget& t) { return dialTarget(t, true); }

base::Status serveProxyRequest(const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& stream,
                               const TargetDialer& dial) {
  const std::string* link_user = api::LinkUser(ctx);
  if (!link_user || link_user->empty() || *link_user != m.FromUser) {
    (void)stream->Close();
    Log().Warnln("proxy request refused: fromUser is not the link's user");
    return base::Fail(api::ErrForbidden());
  }
  auto it = m.Extra.find("target");
  auto target = ParseProxyTarget(it == m.Extra.end() ? std::string_view() : std::string_view(it->second));
  if (!target) {
    (void)stream->Close();
    Log().Warnln("proxy request refused, err=", target.error().Text());
    return base::Fail(target.error());
  }
  auto up = dial(*target);
  if (!up) {
    (void)stream->Close();
    Log().Warnln("proxy request dial failed, err=", up.error().Text(), "target=", target->scheme, target->address);
    return base::Fail(up.error());
  }
  base::ConnPtr u = *up;
  // The copy back runs on a parked thread when the pool has one: a thread
  // made per stream is the slowest step of a short exchange on a busy
  // machine.
  base::TaskGroup back;
  try {
    back.Go([&] { pump(*stream, *u); });
  } catch (const std::exception& e) {
    (void)u->Close();
    (void)stream->Close();
    Log().Warnln("proxy request refused, no task for it, err=", e.what());
    return base::Fail(std::string("no task for the proxy request: ") + e.what());
  }
  pump(*u, *stream);
  back.Wait();
  (void)u->Close();
  (void)stream->Close();
  return {};
}

void RegisterProxyRequest(msgrouter::MuxRouter& p2p, TargetDialer dial) {
  p2p.Handle("POST", kProxyRequestPath,
             [dial = std::move(dial)](const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& c,
                                      const msgrouter::Params&) { return serveProxyRequest(ctx, m, c, dial); });
}

base::Status WriteProxyRequest(const base::ConnPtr& stream, std::string_view version, std::string_view user_token,
                               std::string_view network, std::string_view address) {
  msg::Message m = msg::PrepareMessage(std::string(version), std::string(kProxyRequestPath), "POST",
                                       std::string(user_token));
  m.Extra["target"] = std::string(network) + "://" + std::string(address);
  (void)stream->SetWriteDeadline(base::RealClock().Now() + kProxyRequestWriteTimeout);
  if (auto w = conn::PackConnMessage(*stream, m); !w) {
    (void)stream->Close();
    return w;
  }
  (void)stream->SetWriteDeadline(base::TimePoint{});
  return {};
}

base::Result<base::ConnPtr> virtualProxyTransport::OpenStream(std::string_view device_id,
                                                              std::string_view address) {
  if (device_id.empty() || device_id == app_.DeviceId()) return base::Dial("tcp", address, kProxyDialTimeout);
  // Made for the "app-any" account: the stream is the signed-in user's,
  // looked up at each stream (the forwarder outlives sign-ins); the device
  // at the far end takes no stream of a user that is not its link's.
  std::string user = user_;
  if (user == api::kAppAny) {
    auto* us = app_.GetUserService();
    if (us == nullptr) return base::Fail(api::ErrNetworkNotReady());
    auto u = us->GetUser(api::kAppAny);
    if (!u) return base::Fail(u.error());
    user = u->UUID;
  }
  auto c = app_.DialProxy(base::Background(), type_, device_id, user, "tcp", address);
  if (!c) {
    Log().Warnln("virtualProxyTransport openstream failed, err=", c.error().Text(), "deviceId=", device_id);
  }
  return c;
}

DialFunc CloudDialer(api::App& app, std::string_view name) {
  CloudDialTarget t = ParseCloudDialName(name, app.DeviceId());
  if (t.device_id.empty()) {
    return [](const base::ContextPtr&, std::string_view network, std::string_view address) {
      return base::Dial(network, address);
    };
  }
  return [&app, t](const base::ContextPtr& ctx, std::string_view, std::string_view address) {
    return app.DialProxy(ctx, static_cast<api::DeviceType>(0), t.device_id, t.user_token, "tcp", address);
  };
}

}  // namespace quillora::app
