// The link runner: the spine of the link service. It opens the TUN device
// and the user-space stack on it, takes every captured TCP flow and UDP
// datagram from the stack, carries TCP flows to the application's proxy
// listener (with the connect header) and DNS datagrams to the responder,
// and holds the service's shared state: the host table, the proxy
// listener's address, the session's header secret, the configuration and
// restart flags, and the stop signal.
//
// The header secret lives in memory only and is never logged; until the
// application posts one, every captured connection is closed at once. The
// proxy listener must be on a loopback address: any other "proxyUrl" is
// refused like one that does not parse, so flows never leave the machine.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/jsonrec.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "parvane/common/info/info.h"
#include "parvane/dialer/dialer.h"
#include "parvane/dnsserver/dnsserver.h"
#include "parvane/link/device/device.h"
#include "parvane/link/link.h"
#include "parvane/link/stack/stack.h"
#include "parvane/proxy/proxy.h"
#include "parvane/runner/dnsudpconn.h"

namespace parvane::runner {

struct RunnerConfig {
  int MTU = 0;                                // 0: the device's default
  int Mark = 0;                               // socket mark; 0: none
  quillora::base::Duration UDPTimeout{};      // <= 0: source entries live 60 s
  std::string Device;                         // "utun335", "tun://name", "fd://N"
  std::string Interface;                      // bind outgoing sockets; empty: none
  std::string DnsAddr = "10.255.0.2:53";
  std::string SelfBinaryPath;
};

// Ours: what tests inject, and the caps.
struct RunnerOptions {
  // Times the set-up retries and the DNS source entries; the real clock
  // when null.
  quillora::base::Clock* clock = nullptr;
  // The processor count the UDP workers follow; 0: the machine's.
  int processors = 0;
  // Most DNS source entries held at once.
  size_t dns_source_limit = kDefaultDnsSourceLimit;
  // Reconciles the remote LAN routes of a configuration update (the
  // networks as posted); UpdateRoute on the device when empty.
  std::function<quillora::base::Status(const std::vector<std::string>&)> update_route;
};

// A virtual host entry of a configuration update.
struct ProxyHost {
  std::string Ip;
  std::string Host;
  static constexpr auto JsonFields() {
    return std::tuple(quillora::base::JsonField("ip", &ProxyHost::Ip), quillora::base::JsonField("host", &ProxyHost::Host));
  }
};

inline constexpr const char* kEchoAddress = "10.255.0.2";
inline constexpr quillora::base::Duration kRetryInterval = std::chrono::seconds(10);

class LinkRunner final : public link::Handler, public proxy::ProxyConnCreator, public dnsserver::Hostfile {
 public:
  // Builds the runner; nothing is opened yet. The host table holds only the
  // echo entry, the proxy listener is tcp 127.0.0.1:3335.
  static std::unique_ptr<LinkRunner> NewLinkRunner(RunnerConfig cfg, RunnerOptions opts = {});
  ~LinkRunner() override;
  LinkRunner(const LinkRunner&) = delete;
  LinkRunner& operator=(const LinkRunner&) = delete;

  // Runs the set-up steps (mark, interface, UDP time-out, proxy, device,
  // stack), each retried every 10 seconds until it succeeds; "die" when the
  // runner was closed meanwhile.
  quillora::base::Status Start();
  // Stops everything and joins every task (flows included): "already
  // closed" the second time, else the device's close result.
  quillora::base::Status Close();
  const quillora::base::StopSignal& DieCh() const { return die_; }
  void Restart();
  // Restart after d on the runner's clock, from a task of the runner (the
  // control API's upgrade); nothing happens when the runner closes first.
  void RestartAfter(quillora::base::Duration d);
  bool RestartFlag() const;
  // The control API's flag: a configuration update was applied.
  bool HasPostConfig() const;
  void SetHasPostConfig();

  // Replaces the host table (invalid addresses skipped, the echo entry
  // always added last) and, when proxyUrl is not empty, the proxy address:
  // "host:port" or "scheme://host:port" naming a loopback IP; anything else
  // keeps the current address (with a warning). Always success.
  quillora::base::Status UpdateIpHost(std::string_view proxyUrl, const std::vector<ProxyHost>& hosts);
  // The session's header secret (kept until replaced).
  void SetHeaderSecret(const proxy::HeaderSecret& s);

  // The host table (exact names; one trailing dot ignored).
  quillora::base::Result<std::vector<std::string>> FindHosts(std::string_view name) override;
  quillora::base::Result<std::string> FindReverse(std::string_view name) override;

  // A new connection to the proxy listener (keep-alive every 30 s).
  quillora::base::Result<quillora::base::ConnPtr> CreateProxyConn(const quillora::base::ContextPtr& ctx) override;
  proxy::HeaderSecretPtr CurrentHeaderSecret() const override;
  // Outgoing sockets with the runner's socket control.
  quillora::base::Result<quillora::base::ConnPtr> Dial(std::string_view network, std::string_view address);
  quillora::base::Result<quillora::base::ConnPtr> DialContext(const quillora::base::ContextPtr& ctx,
                                                              std::string_view network, std::string_view address);
  quillora::base::Result<quillora::base::PacketConnPtr> ListenPacket(std::string_view network,
                                                                     std::string_view address);

  // The stack's handler.
  void AddTcpConn(link::TCPConnPtr conn) override;
  void AddUdpPacket(link::UDPPacketPtr pkt) override;

  // The captured-DNS packet connection the responder serves.
  std::shared_ptr<DnsUdpConn> DnsPacketConn() const { return dns_udp_conn_; }
  // Writes one raw IP packet into the device.
  quillora::base::Status WritePacket(std::string_view data);

  // For tests and the control API.
  const RunnerConfig& Config() const { return cfg_; }
  quillora::base::Status UpdateRoutes(const std::vector<std::string>& lans);
  int NumUDPWorks() const { return num_udp_works_; }
  std::pair<std::string, std::string> ProxyAddress() const;
  size_t Flows() const;
  size_t UdpQueued() const { return udp_ch_.Size(); }

 private:
  LinkRunner(RunnerConfig cfg, RunnerOptions opts);
  quillora::base::Status SetMark();
  quillora::base::Status SetInterface();
  quillora::base::Status SetUdpTimeout();
  quillora::base::Status SetProxy();
  quillora::base::Status SetDevice();
  quillora::base::Status SetStack();
  void Process();
  void HandleTCP(const link::TCPConnPtr& conn);
  void HandleUDP(const link::UDPPacketPtr& pkt);
  // Registers a connection of a live flow so that Close can end it; false
  // (and the connection closed) once the runner is closing.
  bool Track(uint64_t flow, const quillora::base::ConnPtr& c);
  quillora::base::Result<quillora::base::ConnPtr> DialWith(const quillora::base::Dialer& d,
                                                           const quillora::base::ContextPtr& ctx,
                                                           std::string_view network, std::string_view address);
  void Untrack(uint64_t flow);

  const RunnerConfig cfg_;
  quillora::base::Clock& clock_;
  const std::function<quillora::base::Status(const std::vector<std::string>&)> update_route_;
  const int num_udp_works_;
  std::string dns_ip_;  // raw bytes
  uint16_t dns_port_ = 0;

  mutable std::shared_mutex mu_;
  bool has_post_config_ = false;                                 // guarded by mu_
  bool restart_flag_ = false;                                    // guarded by mu_
  std::string proxy_network_ = "tcp";                            // guarded by mu_
  std::string proxy_addr_ = "127.0.0.1:3335";                    // guarded by mu_
  std::shared_ptr<const std::map<std::string, std::string>> host2ip_;  // name -> raw IP; guarded by mu_
  proxy::HeaderSecretPtr secret_;                                // guarded by mu_

  // The set-up steps and Close take this, so that Close never meets a
  // half-made device or stack.
  std::mutex setup_mu_;
  bool started_ = false;                        // guarded by setup_mu_
  dialer::Control control_;                     // filled by the steps; guarded by setup_mu_
  quillora::base::Dialer dial_;                 // set by SetProxy, read-only afterwards
  quillora::base::Dialer proxy_dial_;           // the same with keep-alive
  quillora::base::ListenConfig lc_;
  std::atomic<bool> proxy_ready_{false};
  quillora::base::Duration udp_timeout_ = kDefaultUdpTimeout;  // for packet connections made later
  std::unique_ptr<proxy::Socks5> proxy_;
  std::unique_ptr<link::device::Device> device_;  // guarded by setup_mu_
  std::unique_ptr<link::stack::Stack> stack_;     // guarded by setup_mu_

  std::shared_ptr<DnsUdpConn> dns_udp_conn_;
  quillora::base::Queue<link::UDPPacketPtr> udp_ch_{512};
  quillora::base::StopSignal die_;
  quillora::base::ContextPtr ctx_;
  quillora::base::CancelFunc cancel_;

  mutable std::mutex flows_mu_;
  bool flows_closed_ = false;                                            // guarded by flows_mu_
  uint64_t next_flow_ = 0;                                               // guarded by flows_mu_
  std::map<uint64_t, std::vector<quillora::base::ConnPtr>> flows_;       // guarded by flows_mu_
  quillora::base::TaskGroup tasks_;  // process, UDP workers, flows
};

// The proxy URL rules: "host:port" gets "tcp://"; the host must be a
// loopback IP (127.0.0.0/8, ::1, or IPv4 loopback in IPv6 form) and the
// port a number. Answers (network, host:port), or nullopt when refused.
std::optional<std::pair<std::string, std::string>> ParseProxyUrl(std::string_view url);
// The device text as a (scheme, host) pair: "utun335" -> ("tun",
// "utun335"), "FD://7" -> ("fd", "7"); an error for a URL that does not
// parse.
quillora::base::Result<std::pair<std::string, std::string>> ParseDeviceUrl(std::string_view text);
// The reverse-lookup name of 4 or 16 raw address bytes
// ("2.0.255.10.in-addr.arpa.", nibbles under "ip6.arpa.").
std::string ReverseName(std::string_view raw);

}  // namespace parvane::runner
