// The link service's body: the control API on its unix socket, the link
// runner with the TUN device, the DNS responder, the tunnel's system set-up,
// the log file and the wait for a usable network.
//
// The control socket's folder is made by root with mode 0755 and used only
// when it is a real folder of root's that no one else may write (anything
// else there is renamed aside, never followed); the socket itself is 0666
// and every caller is checked by its credentials: root, the installing user
// and the callers of the settings pass, others get status 403 and
// {"error":"permission denied","success":-1} before anything they sent is
// read.
// The log folder follows the same rules, and the log never opens through a
// link.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"
#include "parvane/dnsserver/dnsserver.h"
#include "parvane/runner/runner.h"
#include "parvane/settings.h"
#include "platform/resolver/resolver.h"
#include "platform/service/service.h"

namespace parvane {

inline constexpr const char* kDeviceName = "utun335";
inline constexpr const char* kDnsAddr = "10.255.0.2:53";
inline constexpr const char* kDnsVersion = "1.2.0";
inline constexpr uint32_t kHostsTtl = 30;

struct ServerOptions {
  Settings settings;
  quillora::platform::resolver::Options resolver;
  // Ends the process: the restart after an upgrade (-1) and a stop during
  // the network wait (0).
  std::function<void(int)> exit;
  // The log's folder; empty: "logs" under TMPDIR (else /tmp).
  std::string log_dir;
  quillora::base::Duration probe_interval = std::chrono::seconds(5);
  quillora::base::Duration probe_timeout = std::chrono::seconds(5);
};

// The control socket's folder made or checked, and the socket bound in it
// (a stale socket file is removed and the bind tried once more), mode 0666.
quillora::base::Result<quillora::base::ListenerPtr> createApiListener(const std::string& dir);

// The uid of the process at the other end of a unix socket connection;
// nullopt when it cannot be told.
std::optional<uid_t> PeerUid(quillora::base::Conn& c);

class QuilloraServer final : public quillora::platform::service::Program {
 public:
  static std::unique_ptr<QuilloraServer> New(std::string binary_path, ServerOptions opts);
  ~QuilloraServer() override;

  // Binds the control socket and serves it; starts the body on a task.
  quillora::base::Status Start() override;
  quillora::base::Status Stop() override { return stop(); }
  // Closes the API, the responder and the runner once; later calls answer
  // success.
  quillora::base::Status stop();

  runner::LinkRunner& Runner() { return *linkRunner; }
  const quillora::httpserver::Router& Router() const { return apiRouter; }
  // The control API's handler with the caller check in front.
  void ServeAPI(quillora::httpserver::ResponseWriter& w, quillora::httpserver::Request& r);

 private:
  QuilloraServer(std::string binary_path, ServerOptions opts);
  void run();
  quillora::base::Status checkNetwork();
  void AcceptLoop();

  const ServerOptions opts_;
  const std::vector<uid_t> allowed_;
  // Refusals of other callers being written at once; past them another
  // caller's connection is closed unanswered.
  static constexpr size_t kRefusals = 8;
  bool Allowed(const std::optional<uid_t>& uid) const;
  runner::RunnerConfig cfg;
  quillora::base::ListenerPtr apiLis;
  std::unique_ptr<quillora::httpserver::Server> apiServer;
  quillora::httpserver::Router apiRouter;
  std::unique_ptr<runner::LinkRunner> linkRunner;
  std::unique_ptr<dnsserver::DnsServer> dnsServer;
  std::once_flag closeOnce;
  quillora::base::TaskGroup tasks_;  // accept loop, connections, body, responder
};

}  // namespace parvane
