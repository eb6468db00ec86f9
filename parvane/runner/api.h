// The control API: how the application steers the link service over its
// unix socket. Two routes, both POST, always status 200 with one JSON
// object and a line feed:
//
//   POST /api/echo/ping/     {}  -> {"error":"","success":0,"result":{"hasConfig":false,"version":"1.1.5"}}
//   POST /api/config/update/ HostConfig -> {"error":"","success":0}
//
// and {"error":<text>,"success":-1} for any failure. An update replaces the
// host table, the proxy listener's address, the session's header secret
// ("headerSecret", 112 hex digits; a bad one fails the update before
// anything changes) and the routed remote LANs; with "checkUpgrade" it
// first runs the executable on disk with "version" and, when that prints a
// newer version, answers "upgrading" and restarts the service a second
// later. The upgrade check runs only an executable that root owns and no
// one else may write.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/jsonrec.h"
#include "lib/httpserver/router.h"
#include "parvane/runner/runner.h"

namespace parvane::runner {

// The service's version: printed by "version", reported by the ping,
// compared by the upgrade check.
inline constexpr std::string_view kVersion = "1.1.5";

struct ProxyLan {
  std::string RemoteLan;
  std::string RemoteId;
  static constexpr auto JsonFields() {
    return std::tuple(quillora::base::JsonField("remoteLan", &ProxyLan::RemoteLan, quillora::base::kOmitEmpty),
                      quillora::base::JsonField("remoteId", &ProxyLan::RemoteId, quillora::base::kOmitEmpty));
  }
};

struct HostConfig {
  bool CheckUpgrade = false;
  std::string ProxyUrl;
  std::vector<ProxyLan> Lans;
  std::vector<ProxyHost> Hosts;
  // The session's connect-header secret; empty: keep the current one.
  std::string HeaderSecret;
  static constexpr auto JsonFields() {
    namespace b = quillora::base;
    return std::tuple(b::JsonField("checkUpgrade", &HostConfig::CheckUpgrade), b::JsonField("proxyUrl", &HostConfig::ProxyUrl),
                      b::JsonField("lans", &HostConfig::Lans, b::kOmitEmpty),
                      b::JsonField("hosts", &HostConfig::Hosts, b::kOmitEmpty),
                      b::JsonField("headerSecret", &HostConfig::HeaderSecret, b::kOmitEmpty));
  }
};

// The largest request body read.
inline constexpr size_t kMaxBody = 4 << 20;
// How long after an "upgrading" answer the service restarts.
inline constexpr quillora::base::Duration kUpgradeRestartDelay = std::chrono::seconds(1);

// Builds the runner and registers the two routes on `router` (the router
// must outlive neither; the routes hold the runner, which must outlive the
// server that serves them).
std::unique_ptr<LinkRunner> NewLinkRunner(RunnerConfig cfg, quillora::httpserver::Router& router, RunnerOptions opts = {});
void RegisterControlRoutes(quillora::httpserver::Router& router, LinkRunner& runner);

// The update body: one JSON value from its front (what follows is not
// read), unknown keys ignored; "EOF" for a body of only white space. A
// "headerSecret" that is there must parse.
quillora::base::Result<HostConfig> DecodeHostConfig(std::string_view body);

// The handlers: an error is written as the failure reply by the route.
quillora::base::Status apiEchoPing(quillora::base::ResponseWriter& w, quillora::httpserver::Request& r, LinkRunner& runner);
quillora::base::Status apiConfigUpdate(quillora::base::ResponseWriter& w, quillora::httpserver::Request& r,
                                       LinkRunner& runner);
// True when the executable on disk is newer (the restart is then on its
// way).
bool checkToUpgrade(LinkRunner& runner);

// The replies.
void RespSuccess(quillora::base::ResponseWriter& w);
void RespError(quillora::base::ResponseWriter& w, std::string_view text);

}  // namespace parvane::runner
