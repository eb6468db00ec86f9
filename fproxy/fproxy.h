// The bridge between the application and the link service: the proxy
// listener on which the service delivers the TCP flows it captured (each
// opened with the connect header), the client of the service's control API
// (ping and configuration push over its unix socket), a monitor task that
// keeps the service's host and LAN configuration in step, and the local
// port forwards, each a loopback listener whose connections are carried to
// an address at a remote device.
//
//   auto m = FProxyMgr::New(transport);       // listener and monitor run
//   m->Reload(cfg, kReloadAll);                // releases the first push
//   m->CheckLoop("10.255.0.11");               // "loop connection"
//   m->Close();
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/explorer.h"
#include "fproxy/config.h"
#include "fproxy/ipnet.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "lib/sync/sync.h"
#include "parvane/proxy/header.h"

namespace quillora::fproxy {

// Reload flags.
inline constexpr int kReloadForwards = 1;
inline constexpr int kReloadHosts = 2;
inline constexpr int kReloadLans = 4;
inline constexpr int kReloadAll = 7;

inline constexpr std::string_view kProxyListen = "127.0.0.1:3335";
inline constexpr std::string_view kDefaultApiSocket = "/tmp/velkarun/api.sock";
inline constexpr base::Duration kMonitorPeriod = std::chrono::seconds(6);
inline constexpr base::Duration kApiConnectTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kApiRequestTimeout = std::chrono::seconds(6);
// A captured flow silent both ways this long is cut.
inline constexpr base::Duration kFlowIdle = std::chrono::seconds(900);

const base::Error& ErrLoopConnection();  // "loop connection"
const base::Error& ErrNeedConfig();      // "need config"
const base::Error& ErrAlreadyDie();      // "already die"
const base::Error& ErrNotMatchTarget();  // "not match target"
const base::Error& ErrSocketNotTrusted();  // "link service socket not trusted"

// The control API's replies as this side reads them: the ping (success
// when the service holds a configuration, "need config" when not) and the
// configuration push; a non-zero "success" fails with the reply's "error".
base::Status ParsePingReply(std::string_view body);
base::Status ParseUpdateReply(std::string_view body);

struct Options {
  // The proxy listener's address; when it cannot be bound, an ephemeral
  // port of the same host.
  std::string listen{kProxyListen};
  // The control API's unix socket and the uid that must own the process
  // answering on it: any other peer is sent nothing.
  std::string api_socket{kDefaultApiSocket};
  uid_t api_owner = 0;
  // Port forwards may listen beyond loopback.
  bool allow_lan_forwards = false;
  base::Clock* clock = nullptr;  // none: real time
  base::Duration monitor_period = kMonitorPeriod;
  base::Duration api_connect_timeout = kApiConnectTimeout;
  base::Duration api_request_timeout = kApiRequestTimeout;
  base::Duration flow_idle = kFlowIdle;
  // The connect-header secret; none: a fresh one (the normal case).
  std::optional<parvane::proxy::HeaderSecret> secret;
};

class portForwarder;

class FProxyMgr {
 public:
  // Never fails: without a listener captured flows cannot be delivered,
  // and "proxyUrl" goes out empty.
  static std::unique_ptr<FProxyMgr> New(std::shared_ptr<app::api::VirtualTransport> transport, Options o = {});
  ~FProxyMgr();
  FProxyMgr(const FProxyMgr&) = delete;
  FProxyMgr& operator=(const FProxyMgr&) = delete;

  // Applies the parts of cfg that flags select (kReloadForwards,
  // kReloadHosts, kReloadLans) and wakes the monitor, which pushes the
  // configuration. Always succeeds.
  base::Status Reload(const FProxyJson& cfg, int flags);
  // Pushes the current host and LAN configuration to the service.
  base::Status ReloadHosts();
  // Success when the service answers and holds a configuration; "need
  // config" when it answers without one.
  base::Status pingParvane();
  bool CheckParvane() { return pingParvane().has_value(); }
  // "loop connection" for an address that would lead back into the tunnel.
  base::Status CheckLoop(std::string_view ip);
  // Stops the forwards, the monitor and the listener, and joins every task
  // of the manager; flows under way end as their connections close. A
  // second call answers "already die".
  base::Status Close();

  // The listener's address ("127.0.0.1:3335"); empty without one.
  std::string ProxyAddress() const;
  const parvane::proxy::HeaderSecret& Secret() const { return secret_; }
  // Local addresses of the forwards now listening.
  std::vector<std::string> ListeningForwards() const;

  // The destination of a captured flow, mapped onto a stream: a host entry
  // by its virtual address (port 445 or 139 moved for an SMB entry), else
  // the routed LAN that holds the address.
  base::Result<base::ConnPtr> sock5Dial(std::string_view address);

 private:
  FProxyMgr(std::shared_ptr<app::api::VirtualTransport> transport, Options o);
  // Accepts flows; each is served on the task that accepted it, which
  // first hands the accepting on to a new task.
  void runSock5(base::ListenerPtr l, base::Duration pause = std::chrono::milliseconds(5));
  void handleSocks5Connection(base::ConnPtr c);
  void parvaneMonitor();
  void serveForwarder(std::shared_ptr<portForwarder> f);
  void serveForwardConn(std::shared_ptr<portForwarder> f, base::ConnPtr c);
  base::Result<std::string> apiPost(std::string_view path, std::string_view body);
  // Connections served now, closed by Close.
  uint64_t Track(base::ConnPtr c);
  void Untrack(uint64_t id);

  using LanMap = std::map<std::string, std::vector<IPNet>>;
  using HostMap = std::map<std::string, FProxyHost>;

  Options o_;
  base::Clock& clock_;
  parvane::proxy::HeaderSecret secret_;
  std::unique_ptr<sync::Mutex> mu_;
  base::ListenerPtr sock5Listener_;                 // guarded by mu_
  std::string sock5LocalAddr_;                      // guarded by mu_
  std::shared_ptr<const LanMap> remoteLans_;        // guarded by mu_; never changed once stored
  std::shared_ptr<const HostMap> hosts_;            // guarded by mu_; never changed once stored
  std::vector<std::shared_ptr<portForwarder>> forwarders_;  // guarded by mu_
  std::shared_ptr<app::api::VirtualTransport> transport_;

  // The monitor's mailbox: a pending update (room for one) and a tick.
  std::mutex box_mu_;
  std::condition_variable box_cv_;
  bool update_pending_ = false;  // guarded by box_mu_
  bool tick_pending_ = false;    // guarded by box_mu_
  std::unique_ptr<base::Timer> ticker_;

  base::StopSignal dieCh_;
  std::mutex live_mu_;
  uint64_t live_next_ = 0;                   // guarded by live_mu_
  std::map<uint64_t, base::ConnPtr> live_;   // guarded by live_mu_
  base::TaskGroup tasks_;
};

}  // namespace quillora::fproxy
