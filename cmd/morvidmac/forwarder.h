// The shell's side of the link service: the forwarder file
// "forwarder.yaml" in the data root (edits one at a time, each written
// whole with mode 0600; a file that does not parse is moved aside), the
// forwarder manager made on the first reload, the switch that installs or
// removes the service through the administrator command, and the reload on
// a network change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/explorer.h"
#include "fproxy/config.h"
#include "fproxy/fproxy.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/task.h"
#include "netchange/netchange.h"

namespace quillora::httpserver {
class Router;
struct Request;
}  // namespace quillora::httpserver

namespace quillora::app::api {
class App;
}

namespace quillora::cmd::morvidmac {

inline constexpr const char* kForwarderFile = "forwarder.yaml";
inline constexpr int kEnablePings = 5;
inline constexpr base::Duration kEnablePingGap = std::chrono::seconds(3);
inline constexpr base::Duration kSwitchLimit = std::chrono::minutes(2);

const base::Error& ErrEnableTimeout();  // "Enable timeout"

struct ForwarderOptions {
  std::string data_root;
  // The link service's program and the command that runs it with
  // administrator rights (argv before the program; empty: run it as it is).
  std::string parvane;
  std::vector<std::string> admin;
  // The private lookup domain of host names.
  std::string domain;
  // The streams of the manager, asked for on the first reload.
  std::function<std::shared_ptr<app::api::VirtualTransport>()> transport;
  fproxy::Options manager;
  base::Clock* clock = nullptr;  // none: real time
  base::Duration ping_gap = kEnablePingGap;
  // Runs on a network change (after the reload).
  std::function<void()> on_network_change;
  // Watches the addresses of this computer.
  bool watch_network = true;
};

class Forwarder {
 public:
  explicit Forwarder(ForwarderOptions o);
  // Close.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  std::string Path() const;
  const std::string& Domain() const { return o_.domain; }
  // The file's record; a missing file is the empty record, one that does
  // not parse is moved aside (".bad" + a number) and read as empty.
  base::Result<fproxy::FProxyJson> Config();
  // Reads, edits and writes the file, one edit at a time, then reloads the
  // manager with flags. A failed edit writes nothing.
  base::Status Edit(const std::function<base::Status(fproxy::FProxyJson&)>& edit, int flags);
  // Reloads the manager (made on the first call) from the file.
  base::Status Reload(int flags);
  // Installs and starts (on) or stops and removes (off) the link service,
  // records the wish in the file and reloads everything; switching on then
  // waits until the service answers ("Enable timeout" when it never does).
  base::Status Switch(bool on);
  // The manager's loop check; every address passes before there is one.
  base::Status CheckLoop(std::string_view host);
  bool ServiceAnswers();
  std::string ProxyAddress();
  // Stops the network watch and closes the manager.
  void Close();

  // The answer of the service's program: "result: OK" is success, any
  // other "result: " line its error; without one, "no result".
  static base::Status ParseResult(std::string_view out);

 private:
  base::Status RunService(std::string_view verb);
  std::shared_ptr<fproxy::FProxyMgr> Manager();

  ForwarderOptions o_;
  base::Clock& clock_;
  std::mutex edit_mu_;  // one edit (or switch) of the file at a time
  std::mutex mgr_mu_;
  std::shared_ptr<fproxy::FProxyMgr> mgr_;  // guarded by mgr_mu_
  bool closed_ = false;                     // guarded by mgr_mu_
  std::unique_ptr<netchange::NetChange> netchange_;
  base::TaskGroup tasks_;
};

// The forwarder routes, each behind `allowed` (the caller's check):
//   GET  /api/forwarder/config/    {"result": the record}
//   GET  /api/forwarder/status/    {"result": {"tunEnable", "running", "proxyUrl"}}
//   POST /api/forwarder/hosts/     [InterConnectionHost]  (reload 2)
//   POST /api/forwarder/lans/      [InterConnectionLan]   (reload 4)
//   POST /api/forwarder/forwards/  [FProxyInfo]           (reload 1)
//   POST /api/forwarder/reload/                           (reload 7)
//   POST /api/forwarder/switch/    {"enable": bool}
void RegisterForwarderRoutes(httpserver::Router& router, app::api::App& app, Forwarder& fwd,
                             std::function<base::Status(httpserver::Request&)> allowed);

}  // namespace quillora::cmd::morvidmac
