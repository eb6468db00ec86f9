/*
 * Serves the control API on a unix socket to callers with a permitted uid while a second task
 * waits for the network and then starts the link runner. Start binds the socket before it launches
 * AcceptLoop and run, so the API answers during the network wait. The two tasks end by different
 * signals: a failed accept ends AcceptLoop, and the runner's DieCh ends the waits in run. Both
 * stop and the destructor depend on this, since the destructor waits for all tasks before the
 * members they use are destroyed.
 */
#include "parvane/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "lib/base/budget.h"
#include "lib/base/budgetsettings.h"
#include "lib/base/connfd.h"
#include "lib/base/json.h"
#include "lib/logger/logger.h"
#include "lib/logger/plainlog.h"
#include "lib/logger/rotate.h"
#include "parvane/log.h"
#include "parvane/netsetup.h"
#include "parvane/runner/api.h"
#include "platform/service/trust.h"

namespace parvane {

namespace base = quillora::base;
namespace http = quillora::httpserver;
namespace logger = quillora::logger;

namespace {

// Trailing slashes are dropped, so a TMPDIR of "/var/tmp//" gives "/var/tmp/logs".
std::string LogDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/logs";
}

void DefaultExit(int code) {
  // _exit runs no exit handlers and flushes no stdio buffers, hence the flush first. The mask
  // turns a code of -1 into status 255.
  std::fflush(nullptr);
  ::_exit(code & 0xff);
}

}  // namespace

base::Result<base::ListenerPtr> createApiListener(const std::string& dir) {
  // On success the result holds the path the old entry was moved to, or is empty when nothing was
  // moved.
  auto aside = quillora::platform::service::EnsureOwnDir(dir, 0755);
  if (!aside) return base::Fail(aside.error());
  if (!aside->empty()) L().Warnln("control socket folder was not ours, moved aside to", *aside);
  std::string path = dir + "/api.sock";
  auto l = base::Listen("unix", path);
  if (!l) {
    // lstat sees the name itself, so a dangling link is found and removed too. If nothing is
    // there, the bind failed for another reason and its error is returned.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
      ::unlink(path.c_str());
      l = base::Listen("unix", path);
    }
  }
  if (!l) return base::Fail(l.error());
  // The folder is ours and no one else's to write: the name is the socket
  // just bound.
  if (::chmod(path.c_str(), 0666) != 0) {
    // Close may change errno, so it is saved first.
    int err = errno;
    (*l)->Close();
    return base::Fail(base::ErrnoError("chmod " + path, err));
  }
  return l;
}

std::optional<uid_t> PeerUid(base::Conn& c) {
  ucred cred{};
  auto s = base::ControlConn(c, [&](int fd) -> base::Status {
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return base::Fail(base::ErrnoError("SO_PEERCRED", errno));
    return base::Ok();
  });
  // cred starts zeroed and uid 0 is root, so a failed lookup must not fall through to cred.uid.
  if (!s) return std::nullopt;
  return cred.uid;
}

std::unique_ptr<QuilloraServer> QuilloraServer::New(std::string binary_path, ServerOptions opts) {
  return std::unique_ptr<QuilloraServer>(new QuilloraServer(std::move(binary_path), std::move(opts)));
}

// allowed_ is built from the member opts_, not the parameter that was just moved from; this works
// because opts_ is declared first.
QuilloraServer::QuilloraServer(std::string binary_path, ServerOptions opts)
    : opts_(std::move(opts)), allowed_(opts_.settings.AllowedUids()) {
  L();
  apiRouter.redirect_trailing_slash = true;
  apiRouter.redirect_fixed_path = true;
  apiRouter.redirect_fixed_case = true;
  apiRouter.handle_method_not_allowed = true;
  apiRouter.handle_options = true;
  cfg.Device = kDeviceName;
  cfg.Interface = "";
  cfg.DnsAddr = kDnsAddr;
  cfg.SelfBinaryPath = std::move(binary_path);
  linkRunner = runner::NewLinkRunner(cfg, apiRouter);
  // The responder borrows the runner's packet connection and a raw pointer to the runner, so the
  // runner is created first. Members are destroyed in reverse order, so the responder also goes
  // first.
  dnsServer = std::make_unique<dnsserver::DnsServer>(dnsserver::DnsConfig{kDnsAddr, kHostsTtl}, kDnsVersion,
                                                     linkRunner->DnsPacketConn(), linkRunner.get());
}

QuilloraServer::~QuilloraServer() {
  (void)stop();
  tasks_.Wait();
}

namespace {

// Shared by RefuseCaller and ServeAPI so that both refusals carry the same body.
std::string DeniedBody() {
  base::JsonWriter j;
  j.BeginObject().Field("error", "permission denied").Field("success", -1).EndObject();
  return j.Body();
}

// Another user's connection: the refusal is written before anything is
// read, and what the caller sends is never parsed, only drained (a little,
// briefly) so that closing does not reset the connection before the caller
// has read the reply.
void RefuseCaller(const base::ConnPtr& c) {
  const std::string body = DeniedBody();
  const std::string reply = "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nConnection: close\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)c->SetDeadline(base::RealClock().Now() + std::chrono::seconds(2));
  // Closing only the write side lets the caller see the end of the reply while its own data is
  // still drained.
  if (base::WriteAll(*c, reply)) {
    (void)c->CloseWrite();
    char buf[4096];
    // Draining stops at end of input, on an error such as the two-second deadline, or once 1 MiB
    // has been read.
    for (size_t drained = 0; drained < (size_t{1} << 20);) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      drained += *n;
    }
  }
  (void)c->Close();
}

}  // namespace

// An unknown uid is refused like one that is not listed.
bool QuilloraServer::Allowed(const std::optional<uid_t>& uid) const {
  return uid && std::find(allowed_.begin(), allowed_.end(), *uid) != allowed_.end();
}

void QuilloraServer::ServeAPI(http::ResponseWriter& w, http::Request& r) {
  // Only allowed callers get here (AcceptLoop); the check stays for any
  // other way in.
  const auto* uid = r.values.Value<uid_t>("PEERUID");
  if (uid == nullptr || !Allowed(*uid)) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Connection", "close");
    w.WriteHeader(403);
    (void)w.Write(DeniedBody());
    return;
  }
  apiRouter.ServeHTTP(w, r);
}

base::Status QuilloraServer::Start() {
  // Binding happens before any task starts, so a failure goes straight back to the caller with
  // nothing to undo.
  auto l = createApiListener(opts_.settings.socket_dir);
  if (!l) return base::Fail(l.error());
  apiLis = *l;
  // The deadlines of the program's settings (PARVANE_HEADER_TIMEOUT,
  // PARVANE_IDLE_TIMEOUT).
  http::ServerOptions so;
  so.read_header_timeout = base::Budgets().read_header_timeout;
  so.idle_timeout = base::Budgets().idle_timeout;
  // Must be set before AcceptLoop starts, which uses it without a null check.
  apiServer = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { ServeAPI(w, r); },
                                             std::move(so));
  tasks_.Go([this] { AcceptLoop(); });
  tasks_.Go([this] { run(); });
  return base::Ok();
}

void QuilloraServer::AcceptLoop() {
  // The callers allowed may keep this many connections at once; other
  // callers never take their places.
  auto budget = std::make_shared<base::TaskBudget>(opts_.settings.api_conns, base::ProcessTaskBudget());
  auto refusals = std::make_shared<base::TaskBudget>(kRefusals, base::ProcessTaskBudget());
  while (true) {
    auto c = apiLis->Accept();
    // stop closes the listener; a failed accept ends the loop.
    if (!c) return;
    base::ConnPtr conn = *c;
    // The caller's credentials are checked before a byte is read.
    const std::optional<uid_t> uid = PeerUid(*conn);
    if (!Allowed(uid)) {
      L().Warnln("control caller refused, uid=", uid ? std::to_string(*uid) : "unknown");
      if (!base::TryGo(tasks_, refusals, [conn] { RefuseCaller(conn); })) (void)conn->Close();
      continue;
    }
    http::ConnOptions o;
    // ServeAPI reads the uid back under this same key; without it every request would get the 403.
    if (uid) o.values.Set("PEERUID", *uid);
    if (!base::TryGo(tasks_, budget, [this, conn, o] { (void)apiServer->ServeConn(conn, o); })) {
      http::RefuseBusy(conn);
    }
  }
}

base::Status QuilloraServer::stop() {
  base::Status result;
  std::call_once(closeOnce, [&] {
    // Both are null if Start never ran or could not bind. The API closes before the runner its
    // requests use, and the responder before the runner that owns its packet connection.
    if (apiServer) apiServer->Close();
    if (apiLis) apiLis->Close();
    dnsServer->Close();
    result = linkRunner->Close();
  });
  return result;
}

base::Status QuilloraServer::checkNetwork() {
  // Kept as the answer when the target list is empty, so no targets counts as no network.
  base::Status last = base::Fail("no probe targets");
  for (const auto& t : opts_.settings.probe_targets) {
    auto c = base::Dial("tcp", t, opts_.probe_timeout);
    if (c) {
      (*c)->Close();
      return base::Ok();
    }
    last = base::Fail(c.error());
    // Checked after each failed dial, so a stop waits for one probe timeout at most, not one for
    // every target.
    if (linkRunner->DieCh().Closed()) break;
  }
  return last;
}

void QuilloraServer::run() {
  auto exit = opts_.exit ? opts_.exit : DefaultExit;
  // The log file is in force while the body runs.
  struct LogFile {
    std::shared_ptr<logger::RotatingFile> f;
    std::shared_ptr<logger::Writer> plain;  // where the plain log went before
    // Runs on every return from run. Output is switched back before the file closes, so later log
    // lines do not go to a closed file.
    ~LogFile() {
      if (!f) return;
      logger::SwitchDefault(nullptr);
      logger::SetPlainOutput(plain);
      (void)f->Close();
    }
  } logfile;
  // An alias: assigning log below also arms the destructor of logfile.
  std::shared_ptr<logger::RotatingFile>& log = logfile.f;
  const std::string dir = opts_.log_dir.empty() ? LogDir() : opts_.log_dir;
  // A folder or file that cannot be used costs only the log; the body carries on with the previous
  // output.
  if (auto aside = quillora::platform::service::EnsureOwnDir(dir, 0755); !aside) {
    L().Warnln("log folder unusable, err=", aside.error().Text());
  } else {
    if (!aside->empty()) L().Warnln("log folder was not ours, moved aside to", *aside);
    auto f = logger::RotatingFile::Open(dir + "/parvane.log",
                                        {.max_size = 1 << 20, .max_backups = 1, .max_age = std::chrono::hours(24), .no_follow = true});
    if (!f) {
      L().Warnln("log file, err=", f.error().Text());
    } else {
      log = *f;
      logger::SwitchDefault(nullptr);
      logger::SwitchDefault(log);
      logfile.plain = logger::SetPlainOutput(log);
    }
  }

  while (true) {
    auto s = checkNetwork();
    if (s) break;
    L().Warnln("network err=", s.error().Text());
    // Serves as both the pause between probes and the stop signal: true means DieCh closed within
    // the interval.
    if (linkRunner->DieCh().WaitFor(opts_.probe_interval)) {
      exit(0);
      // Needed because an exit function from the options may return, as the one in the tests does.
      return;
    }
  }
  auto started = linkRunner->Start();
  // A start error is only logged; the body still goes on to wait on DieCh below.
  L().Warnln("parvane started err=", started ? std::string("<nil>") : started.error().Text());
  // Skips the address set-up when the runner has already ended.
  if (!linkRunner->DieCh().Closed()) {
    setupIpAddress(kDeviceName, quillora::platform::resolver::Resolver(opts_.resolver));
    tasks_.Go([this] { dnsServer->Run(); });
  }
  linkRunner->DieCh().Wait();
  L().Warnln("got restart signal, closing");
  (void)stop();
  bool flag = linkRunner->RestartFlag();
  L().Warnln("got restart flag=", flag);
  // Only the restart flag ends the process here; after a plain stop run just returns.
  if (flag) exit(-1);
}

}  // namespace parvane
