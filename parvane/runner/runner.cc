/*
 * Runs a link service from set-up to shutdown. Start brings up socket control, proxy client,
 * device and stack in that order, so the stack delivers nothing before what its handlers use
 * exists. A TCP flow then gets its own task, which joins it to a new proxy connection, while UDP
 * datagrams pass through a bounded queue to worker tasks that keep only DNS. Handlers and
 * configuration updates meet in state guarded by mu_, and the host table and secret are replaced
 * whole rather than edited. Close stops the sources first, then joins the tasks.
 */
#include "parvane/runner/runner.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "lib/base/quote.h"
#include "lib/logger/logger.h"
#include "parvane/common/settings.h"
#include "parvane/link/device/fd/fd.h"
#include "parvane/link/device/tun/tun.h"
#include "parvane/runner/log.h"
#include "parvane/runner/route.h"

namespace parvane::runner {

namespace base = quillora::base;
using common::info::LinkInfo;

namespace {

std::string Lower(std::string_view s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char may hold.
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ValidScheme(std::string_view s) {
  // The first character must be a letter, the later ones may also be digits, '+', '-' or '.': "h2"
  // passes, "2h" and the empty scheme do not.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Splits "scheme://authority/..." into scheme (lower case) and authority.
base::Result<std::pair<std::string, std::string>> SplitUrl(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return base::Fail("missing scheme");
  std::string_view scheme = text.substr(0, sep);
  if (!ValidScheme(scheme)) return base::Fail("first path segment in URL cannot contain colon");
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find_first_of(" \t\r\n%") != std::string_view::npos) return base::Fail("invalid character in host name");
  return std::make_pair(Lower(scheme), std::string(rest));
}

bool IsLoopback(std::string_view raw) {
  if (auto v4 = common::info::To4(raw)) return static_cast<uint8_t>((*v4)[0]) == 127;
  static const std::string kOne = std::string(15, '\0') + '\x01';
  return raw == kOne;
}

base::Status KeepAlive(std::string_view network, std::string_view, int fd) {
  // The prefix test takes "tcp4" and "tcp6" as well. The setsockopt results are ignored, so a
  // socket that refuses an option is still used.
  if (network.substr(0, 3) != "tcp") return base::Ok();
  int on = 1, period = 30;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  return base::Ok();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ParseProxyUrl(std::string_view url) {
  std::string text(url);
  if (text.find("://") == std::string::npos) text = "tcp://" + text;
  auto parts = SplitUrl(text);
  if (!parts) return std::nullopt;
  auto hp = base::SplitHostPort(parts->second);
  if (!hp) return std::nullopt;
  auto ip = link::ParseIP(hp->first);
  // The host must be a literal address; a name such as "localhost" is refused because nothing is
  // resolved here.
  if (!ip || !IsLoopback(*ip)) return std::nullopt;
  const std::string& port = hp->second;
  // The order of the tests protects std::stoi, which throws on text without digits and on
  // overflow: by then the port is one to five digits, at most 99999. So "65535" passes and "65536"
  // is refused.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoi(port) > 65535) {
    return std::nullopt;
  }
  return std::make_pair(parts->first, parts->second);
}

base::Result<std::pair<std::string, std::string>> ParseDeviceUrl(std::string_view text) {
  std::string t(text);
  if (t.find("://") == std::string::npos) t = "tun://" + t;
  auto parts = SplitUrl(t);
  if (!parts) return base::Fail("parse \"" + t + "\": " + parts.error().Text());
  return parts;
}

std::string ReverseName(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // To4 is asked first, so a 16-byte value that it accepts as IPv4 gets the in-addr.arpa form, not
  // the nibble form.
  if (auto v4 = common::info::To4(raw)) {
    auto b = [&](int i) { return std::to_string(static_cast<uint8_t>((*v4)[i])); };
    return b(3) + "." + b(2) + "." + b(1) + "." + b(0) + ".in-addr.arpa.";
  }
  if (raw.size() != 16) return "";
  std::string out;
  // Bytes run from last to first and the low nibble comes before the high one. An address starting
  // with the bytes 20 01 therefore ends in "1.0.0.2.ip6.arpa.".
  for (int i = 15; i >= 0; --i) {
    uint8_t v = static_cast<uint8_t>(raw[i]);
    out.push_back(kHex[v & 15]);
    out.push_back('.');
    out.push_back(kHex[v >> 4]);
    out.push_back('.');
  }
  return out + "ip6.arpa.";
}

std::unique_ptr<LinkRunner> LinkRunner::NewLinkRunner(RunnerConfig cfg, RunnerOptions opts) {
  return std::unique_ptr<LinkRunner>(new LinkRunner(std::move(cfg), opts));
}

// The UDP worker count has a floor of 4: 2 processors give 4 workers, 16 give 16. The floor also
// covers hardware_concurrency() returning 0 when the count is unknown.
LinkRunner::LinkRunner(RunnerConfig cfg, RunnerOptions opts)
    : cfg_(std::move(cfg)),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      update_route_(std::move(opts.update_route)),
      num_udp_works_(std::max(4, opts.processors > 0 ? opts.processors
                                                     : static_cast<int>(std::thread::hardware_concurrency()))) {
  L();
  // Parsed once into raw bytes and a number, the form in which HandleUDP compares each datagram's
  // destination. An address that does not split leaves dns_ip_ empty and dns_port_ 0.
  if (auto hp = base::SplitHostPort(cfg_.DnsAddr)) {
    dns_ip_ = link::ParseIP(hp->first).value_or("");
    dns_port_ = static_cast<uint16_t>(std::atoi(hp->second.c_str()));
  }
  control_ = dialer::NewControl();
  auto table = std::make_shared<std::map<std::string, std::string>>();
  (*table)[common::EchoName()] = *link::ParseIP(kEchoAddress);
  host2ip_ = table;
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  dns_udp_conn_ = std::make_shared<DnsUdpConn>(static_cast<size_t>(num_udp_works_ + 2), cfg_.DnsAddr,
                                               kDefaultUdpTimeout, clock_, opts.dns_source_limit);
}

LinkRunner::~LinkRunner() {
  Close();
  // Close returns at once when another call has already closed the runner, possibly while that
  // call is still at work, so the tasks are joined here in either case before the members go.
  tasks_.Wait();
}

base::Status LinkRunner::Start() {
  {
    std::lock_guard lk(setup_mu_);
    if (started_) return base::Fail("already started");
    started_ = true;
    // Checked under setup_mu_, which Close also takes before it waits for the tasks. If Close
    // begins just after this check, it still cannot reach its wait until the Process task is
    // registered.
    if (die_.Closed()) return base::Fail(dnsserver::ErrDie());
    tasks_.Go([this] { Process(); });
  }
  auto step = [this](int i) -> base::Status {
    switch (i) {
      case 0:
        return SetMark();
      case 1:
        return SetInterface();
      case 2:
        return SetUdpTimeout();
      case 3:
        return SetProxy();
      case 4:
        return SetDevice();
      default:
        return SetStack();
    }
  };
  // A failing step is repeated by itself; the steps already done are not run again, so a stack
  // that fails does not reopen the device.
  for (int i = 0; i < 6; ++i) {
    while (true) {
      base::Status s;
      {
        // The lock covers one attempt and not the pause after it, so Close need not sit out the
        // retry interval. Testing die_ under the lock keeps a step from creating a device or stack
        // after Close has passed that point.
        std::lock_guard lk(setup_mu_);
        if (die_.Closed()) return base::Fail(dnsserver::ErrDie());
        s = step(i);
      }
      if (s) break;
      L().Warnln("startup funcIndex=", i, "err=", s.error().Text());
      // The pause ends early with true when the runner is closed, and Start then gives up.
      if (die_.WaitFor(kRetryInterval, clock_)) return base::Fail(dnsserver::ErrDie());
    }
  }
  return base::Ok();
}

base::Status LinkRunner::SetMark() {
  if (cfg_.Mark != 0) control_.SetMark(static_cast<uint32_t>(cfg_.Mark));
  return base::Ok();
}

base::Status LinkRunner::SetInterface() {
  if (cfg_.Interface.empty()) return base::Ok();
  return control_.BindToInterface(cfg_.Interface);
}

base::Status LinkRunner::SetUdpTimeout() {
  if (cfg_.UDPTimeout > base::Duration::zero()) udp_timeout_ = cfg_.UDPTimeout;
  return base::Ok();
}

base::Status LinkRunner::SetProxy() {
  // Runs after the mark and interface steps, which fill control_, and before the device and stack
  // steps, whose flows need the dialers set here.
  control_.SetControl(dial_);
  control_.SetControl(lc_);
  auto combined = control_.Combined();
  // The runner's own socket control goes first and its failure ends the dial; keep-alive is added
  // only for connections to the proxy listener. The control is captured by value, so the callback
  // does not refer to this local.
  proxy_dial_.control = [combined](std::string_view net, std::string_view addr, int fd) -> base::Status {
    if (auto s = combined(net, addr, fd); !s) return s;
    return KeepAlive(net, addr, fd);
  };
  proxy_ = std::make_unique<proxy::Socks5>("", common::Proto::kSocks5, 1, this);
  // Set last: CreateProxyConn reads this flag before it touches proxy_dial_, so a caller that sees
  // true also sees the finished dialer.
  proxy_ready_.store(true);
  return base::Ok();
}

base::Status LinkRunner::SetDevice() {
  if (cfg_.Device.empty()) return base::Fail("empty device");
  auto u = ParseDeviceUrl(cfg_.Device);
  if (!u) return base::Fail(u.error());
  auto& [scheme, host] = *u;
  uint32_t mtu = cfg_.MTU > 0 ? static_cast<uint32_t>(cfg_.MTU) : 0;
  if (scheme == "fd") {
    auto d = link::device::fd::FD::Open(host, mtu);
    if (!d) return base::Fail(d.error());
    device_ = std::move(*d);
  } else if (scheme == "tun") {
    auto d = link::device::tun::TUN::Open(host, mtu);
    if (!d) return base::Fail(d.error());
    device_ = std::move(*d);
  } else {
    return base::Fail("unsupported driver: " + scheme);
  }
  return base::Ok();
}

base::Status LinkRunner::SetStack() {
  // The stack gets a plain pointer to the device, which must outlive it. Close therefore closes
  // the stack first, and the member order destroys stack_ before device_. Flows may arrive from
  // here on, even before Start returns.
  auto s = link::stack::New(device_.get(), this, {link::stack::WithDefault()});
  if (!s) return base::Fail(s.error());
  stack_ = std::move(*s);
  return base::Ok();
}

base::Status LinkRunner::Close() {
  {
    std::unique_lock lk(mu_);
    // Only the first caller gets past this; the rest of the shutdown runs once.
    if (!die_.Close()) return base::Fail("already closed");
  }
  cancel_();
  udp_ch_.Close();
  std::map<uint64_t, std::vector<base::ConnPtr>> flows;
  {
    std::lock_guard lk(flows_mu_);
    // Flag and copy belong to one critical section: a connection is either in the copy and closed
    // below, or meets the flag in Track and is closed there. The closing itself happens without
    // flows_mu_, since the ending flow tasks need that lock for Untrack.
    flows_closed_ = true;
    flows = flows_;
  }
  for (auto& [id, conns] : flows) {
    for (auto& c : conns) c->Close();
  }
  base::Status result;
  {
    // Waits for a set-up attempt in progress, so a device or stack it has just made is closed too.
    std::lock_guard lk(setup_mu_);
    if (stack_) stack_->Close();
    if (device_) result = device_->Close();
  }
  tasks_.Wait();
  // What no worker took any more is released.
  while (auto p = udp_ch_.TryReceive()) (*p)->Drop();
  return result;
}

void LinkRunner::Restart() {
  {
    std::unique_lock lk(mu_);
    // Set before Close, so that whoever wakes on the stop signal of this call already finds
    // RestartFlag() true.
    restart_flag_ = true;
  }
  Close();
}

void LinkRunner::RestartAfter(base::Duration d) {
  tasks_.Go([this, d] {
    L().Warnln("restarting");
    if (die_.WaitFor(d, clock_)) return;
    Restart();
  });
}

base::Status LinkRunner::UpdateRoutes(const std::vector<std::string>& lans) {
  if (update_route_) return update_route_(lans);
  std::string dev = cfg_.Device;
  if (auto u = ParseDeviceUrl(cfg_.Device); u && u->first == "tun") dev = u->second;
  return UpdateRoute(lans, dev);
}

bool LinkRunner::RestartFlag() const {
  std::shared_lock lk(mu_);
  return restart_flag_;
}

bool LinkRunner::HasPostConfig() const {
  std::shared_lock lk(mu_);
  return has_post_config_;
}

void LinkRunner::SetHasPostConfig() {
  std::unique_lock lk(mu_);
  has_post_config_ = true;
}

base::Status LinkRunner::UpdateIpHost(std::string_view proxyUrl, const std::vector<ProxyHost>& hosts) {
  std::vector<ProxyHost> all = hosts;
  // Appended last because a later entry overwrites an earlier one with the same name: a posted
  // entry cannot displace the echo host, and among posted repeats the last valid one wins.
  all.push_back(ProxyHost{kEchoAddress, common::EchoName()});
  auto table = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& h : all) {
    auto ip = link::ParseIP(h.Ip);
    if (!ip) continue;
    L().Debugln("add", h.Host, h.Ip);
    (*table)[h.Host] = *ip;
  }
  std::optional<std::pair<std::string, std::string>> proxy;
  if (!proxyUrl.empty()) {
    proxy = ParseProxyUrl(proxyUrl);
    if (!proxy) L().Warnln("proxyUrl refused, keeping the current address:", base::Quote(proxyUrl));
  }
  // Parsing and logging are done before the lock, which covers only the swap. A refused proxy URL
  // does not hold back the new host table, and network and address change together, so
  // ProxyAddress never returns a mixed pair.
  std::unique_lock lk(mu_);
  host2ip_ = std::move(table);
  if (proxy) std::tie(proxy_network_, proxy_addr_) = *proxy;
  return base::Ok();
}

void LinkRunner::SetHeaderSecret(const proxy::HeaderSecret& s) {
  // A new object each time: a flow still holding the former pointer keeps a complete, unchanged
  // secret.
  auto p = std::make_shared<const proxy::HeaderSecret>(s);
  std::unique_lock lk(mu_);
  secret_ = std::move(p);
}

proxy::HeaderSecretPtr LinkRunner::CurrentHeaderSecret() const {
  std::shared_lock lk(mu_);
  return secret_;
}

std::pair<std::string, std::string> LinkRunner::ProxyAddress() const {
  std::shared_lock lk(mu_);
  return {proxy_network_, proxy_addr_};
}

base::Result<std::vector<std::string>> LinkRunner::FindHosts(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::shared_ptr<const std::map<std::string, std::string>> table;
  {
    std::shared_lock lk(mu_);
    // Only the pointer is copied under the lock. The table is not modified once published, so the
    // search runs unlocked even if an update replaces it meanwhile.
    table = host2ip_;
  }
  auto it = table->find(std::string(name));
  if (it == table->end()) return base::Fail("not found");
  return std::vector<std::string>{it->second};
}

base::Result<std::string> LinkRunner::FindReverse(std::string_view name) {
  std::shared_ptr<const std::map<std::string, std::string>> table;
  {
    std::shared_lock lk(mu_);
    table = host2ip_;
  }
  // A linear search in name order: when several hosts share an address, the first by name answers.
  // The query must equal ReverseName's text exactly, final dot included, and the answer always
  // ends in a dot.
  for (const auto& [host, ip] : *table) {
    if (ReverseName(ip) == name) return host.ends_with('.') ? host : host + ".";
  }
  return base::Fail("not found");
}

base::Result<base::ConnPtr> LinkRunner::CreateProxyConn(const base::ContextPtr& ctx) {
  // Read for every connection, so a new proxy address applies from the next flow on while running
  // flows keep theirs.
  auto [network, addr] = ProxyAddress();
  if (!proxy_ready_.load()) return base::Fail("proxy not ready");
  return DialWith(proxy_dial_, ctx, network, addr);
}

base::Result<base::ConnPtr> LinkRunner::DialWith(const base::Dialer& d, const base::ContextPtr& ctx,
                                                 std::string_view network, std::string_view address) {
  // Works on a copy because the timeout belongs to this call only and the dialers are shared
  // between flows. A deadline 3 seconds away becomes a timeout of 3 seconds; one already reached
  // fails without dialing.
  base::Dialer dl = d;
  if (ctx) {
    if (auto e = ctx->Err()) return base::Fail(*e);
    if (auto dl_at = ctx->Deadline()) {
      auto left = *dl_at - base::RealClock().Now();
      if (left <= base::Duration::zero()) return base::Fail(base::ErrDeadlineExceeded());
      dl.timeout = left;
    }
  }
  return dl.Dial(network, address);
}

base::Result<base::ConnPtr> LinkRunner::Dial(std::string_view network, std::string_view address) {
  return DialWith(dial_, nullptr, network, address);
}

base::Result<base::ConnPtr> LinkRunner::DialContext(const base::ContextPtr& ctx, std::string_view network,
                                                    std::string_view address) {
  return DialWith(dial_, ctx, network, address);
}

base::Result<base::PacketConnPtr> LinkRunner::ListenPacket(std::string_view network, std::string_view address) {
  return lc_.ListenPacket(network, address);
}

// The flow's task starts straight from the stack's hand-over: no queue and
// no dispatching task between them. The stack is closed before Close
// waits for the tasks, so no flow starts after that wait.
void LinkRunner::AddTcpConn(link::TCPConnPtr conn) {
  if (die_.Closed()) {
    conn->Close();
    return;
  }
  tasks_.Go([this, conn = std::move(conn)] { HandleTCP(conn); });
}

void LinkRunner::AddUdpPacket(link::UDPPacketPtr pkt) {
  // Does not wait for room, so busy workers cannot hold up the stack; a packet the queue does not
  // take is released here.
  if (!udp_ch_.TrySend(pkt)) pkt->Drop();
}

void LinkRunner::Process() {
  for (int i = 0; i < num_udp_works_; ++i) {
    tasks_.Go([this] {
      while (auto p = udp_ch_.Receive()) HandleUDP(*p);
    });
  }
}

bool LinkRunner::Track(uint64_t flow, const base::ConnPtr& c) {
  {
    std::lock_guard lk(flows_mu_);
    if (!flows_closed_) {
      flows_[flow].push_back(c);
      return true;
    }
  }
  // Closed after flows_mu_ is released, so the lock is not held during a connection's Close.
  c->Close();
  return false;
}

void LinkRunner::Untrack(uint64_t flow) {
  std::lock_guard lk(flows_mu_);
  flows_.erase(flow);
}

size_t LinkRunner::Flows() const {
  std::lock_guard lk(flows_mu_);
  return flows_.size();
}

void LinkRunner::HandleTCP(const link::TCPConnPtr& conn) {
  if (!CurrentHeaderSecret()) {
    conn->Close();  // no flow leaves before the application posted its secret
    return;
  }
  uint64_t flow;
  {
    std::lock_guard lk(flows_mu_);
    flow = ++next_flow_;
  }
  // The captured connection is registered before the dial, so Close can end it while the proxy is
  // still being contacted. Both connections of a flow share its number, and one Untrack forgets
  // them together.
  if (!Track(flow, conn)) return;
  link::TransportEndpointID id = conn->ID();
  LinkInfo info;
  info.Net = common::Network::kTCP;
  // The stack is the local end of a captured connection, so its local address is the destination
  // the application wanted and the remote address is the source.
  info.SrcIP = id.RemoteAddress;
  info.SrcPort = id.RemotePort;
  info.DstIP = id.LocalAddress;
  info.DstPort = id.LocalPort;
  auto pc = proxy_->DialContext(ctx_, info);
  if (!pc) {
    conn->Close();
    Untrack(flow);
    return;
  }
  if (Track(flow, *pc)) {
    if (auto hp = base::SplitHostPort((*pc)->LocalAddr().address)) {
      info.MidIP = link::ParseIP(hp->first).value_or("");
      info.MidPort = static_cast<uint16_t>(std::atoi(hp->second.c_str()));
    }
    proxy::Proxy2Streams(conn, *pc);
  }
  (*pc)->Close();
  conn->Close();
  Untrack(flow);
}

void LinkRunner::HandleUDP(const link::UDPPacketPtr& pkt) {
  link::TransportEndpointID id = pkt->ID();
  // Only datagrams to the DNS address from a 4-byte source go further; all others are dropped. A
  // pushed packet is left to dns_udp_conn_, hence the return before Drop.
  if (id.LocalAddress == dns_ip_ && id.LocalPort == dns_port_) {
    if (L().DebugOn()) {
      L().Debugln("Add dns packet:", common::info::HostPortText(id.LocalAddress, id.LocalPort),
                  common::info::HostPortText(id.RemoteAddress, id.RemotePort));
    }
    if (id.RemoteAddress.size() == 4) {
      dns_udp_conn_->Push(pkt, die_);
      return;
    }
  }
  pkt->Drop();
}

base::Status LinkRunner::WritePacket(std::string_view data) {
  link::device::LinkEndpoint* ep = nullptr;
  {
    std::lock_guard lk(setup_mu_);
    // The cast also yields null while no device is open, so an early call fails with the same
    // error. The endpoint is used after the lock is released; device_ stays in place until the
    // runner is destroyed.
    if (auto* p = dynamic_cast<link::device::StackLinkEndpointProvider*>(device_.get())) ep = p->StackLinkEndpoint();
  }
  if (ep == nullptr) return base::Fail("device does not support packet writes");
  std::string packet(data);
  if (ep->WritePackets(std::span<const std::string>(&packet, 1)) != 1) return base::Fail("failed to write packet");
  return base::Ok();
}

}  // namespace parvane::runner
