/*
 * Keeps the forwarder file, the manager that runs from it and the link service in step, and offers
 * them as HTTP routes. A change goes through Edit or Switch, which update the file under edit_mu_,
 * release it and then call Reload; Reload reads the file again and hands the record to the
 * manager. The manager is made on first need under mgr_mu_, which also guards closed_. A
 * background task reloads everything on a network change until Close ends it.
 */
#include "cmd/morvidmac/forwarder.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/wrappers.h"
#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"
#include "lib/fs/install.h"
#include "lib/httpserver/router.h"
#include "sdkbase/message/reply.h"
#include "lib/logger/plainlog.h"
#include "platform/service/command.h"

namespace quillora::cmd::morvidmac {

const base::Error& ErrEnableTimeout() {
  static const base::Error e("Enable timeout");
  return e;
}

// clock_ is bound from o_, so o_ must stay declared before it in the class.
Forwarder::Forwarder(ForwarderOptions o) : o_(std::move(o)), clock_(o_.clock ? *o_.clock : base::RealClock()) {
  if (o_.watch_network) {
    // netchange_ has to be set before the task starts, since the task uses it without a lock.
    netchange::NetChange::Options no;
    netchange_ = netchange::NetChange::New(no);
    tasks_.Go([this] {
      // Each signal: the whole file again, then the core.
      while (netchange_->GetSignal().Receive()) {
        logger::PlainPrintln("network changed: reloading the forwarder");
        (void)Reload(fproxy::kReloadAll);
        if (o_.on_network_change) o_.on_network_change();
      }
    });
  }
}

Forwarder::~Forwarder() { Close(); }

std::string Forwarder::Path() const { return o_.data_root + "/" + kForwarderFile; }

base::Result<fproxy::FProxyJson> Forwarder::Config() {
  const std::string path = Path();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return fproxy::FProxyJson{};
    return base::Fail(base::ErrnoError("open " + path, errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto cfg = fproxy::FromYaml(ss.str());
  if (cfg) return cfg;
  // Kept for the user to look at; the next edit starts from nothing.
  std::string aside = path + ".bad" + std::to_string(std::random_device{}() % 100000);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  logger::PlainPrintln(kForwarderFile + std::string(" does not parse (") + cfg.error().Text() + "), moved to " +
                       (ec ? "nowhere: " + ec.message() : aside));
  // With the bad file still in place the caller gets an error, not an empty record: Edit would
  // otherwise write over the file that was to be kept.
  if (ec) return base::Fail(cfg.error());
  return fproxy::FProxyJson{};
}

namespace {

base::Status WriteForwarder(const std::string& path, const fproxy::FProxyJson& cfg) {
  auto f = fs::PendingFile::CreateBeside(path, 0600);
  if (!f) return base::Fail(f.error());
  if (auto w = f->Write(fproxy::ToYaml(cfg)); !w) {
    f->Discard();
    return base::Fail(w.error());
  }
  return f->Install(fs::Replace::kYes);
}

}  // namespace

// The edit function runs with edit_mu_ held and must not call Edit or Switch, which lock it again.
// It works on a copy, so its failure leaves the file as it was. An edit that changes nothing skips
// the write but still reloads.
base::Status Forwarder::Edit(const std::function<base::Status(fproxy::FProxyJson&)>& edit, int flags) {
  {
    std::lock_guard g(edit_mu_);
    auto cfg = Config();
    if (!cfg) return base::Fail(cfg.error());
    fproxy::FProxyJson next = *cfg;
    if (auto s = edit(next); !s) return s;
    if (!(next == *cfg)) {
      if (auto s = WriteForwarder(Path(), next); !s) return s;
    }
  }
  return Reload(flags);
}

// Returns null after Close, or while the transport function is unset or gives null; in the latter
// case the next call tries again. Holding the lock during creation keeps two callers from making
// two managers.
std::shared_ptr<fproxy::FProxyMgr> Forwarder::Manager() {
  std::lock_guard g(mgr_mu_);
  if (closed_) return nullptr;
  if (!mgr_) {
    auto t = o_.transport ? o_.transport() : nullptr;
    if (!t) return nullptr;
    mgr_ = fproxy::FProxyMgr::New(std::move(t), o_.manager);
    logger::PlainPrintln("forwarder: proxy listener " +
                         (mgr_->ProxyAddress().empty() ? std::string("none") : mgr_->ProxyAddress()));
  }
  return mgr_;
}

base::Status Forwarder::Reload(int flags) {
  auto cfg = Config();
  if (!cfg) return base::Fail(cfg.error());
  auto m = Manager();
  if (!m) return base::Fail("forwarder manager not ready");
  return m->Reload(*cfg, flags);
}

base::Status Forwarder::CheckLoop(std::string_view host) {
  std::shared_ptr<fproxy::FProxyMgr> m;
  {
    std::lock_guard g(mgr_mu_);
    // The copy keeps the manager alive if Close runs meanwhile, and the check itself runs without
    // the lock. Unlike Manager(), this does not create one.
    m = mgr_;
  }
  return m ? m->CheckLoop(host) : base::Ok();
}

bool Forwarder::ServiceAnswers() {
  // Asking may create the manager, as a reload does.
  auto m = Manager();
  return m && m->CheckParvane();
}

std::string Forwarder::ProxyAddress() {
  std::lock_guard g(mgr_mu_);
  return mgr_ ? mgr_->ProxyAddress() : std::string();
}

// The first "result: " line decides, and other output around it is skipped. "result: OK\r" loses
// its carriage return, and the text after the 8-character prefix is "OK"; an empty text becomes
// the error "failed".
base::Status Forwarder::ParseResult(std::string_view out) {
  std::istringstream in{std::string(out)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("result: ")) continue;
    std::string r = line.substr(8);
    if (r == "OK") return base::Ok();
    return base::Fail(r.empty() ? std::string("failed") : r);
  }
  return base::Fail("no result");
}

base::Status Forwarder::RunService(std::string_view verb) {
  if (o_.parvane.empty()) return base::Fail("link service program not found");
  // The command line is the administrator command, then the program, then the verb; with an empty
  // admin the program comes first.
  std::vector<std::string> argv = o_.admin;
  argv.push_back(o_.parvane);
  argv.emplace_back(verb);
  platform::service::CommandOptions co;
  co.limit = kSwitchLimit;
  auto out = platform::service::RunCommand(argv, co);
  if (!out) return base::Fail(out.error());
  return ParseResult(out->stdout_text);
}

base::Status Forwarder::Switch(bool on) {
  {
    std::lock_guard g(edit_mu_);
    // The service goes first, so when its program reports a failure the file keeps its old
    // TunEnable. edit_mu_ is held throughout, so edits wait while the program runs.
    if (auto s = RunService(on ? "installAndStart" : "stopAndRemove"); !s) return s;
    auto cfg = Config();
    if (!cfg) return base::Fail(cfg.error());
    if (cfg->TunEnable != on) {
      cfg->TunEnable = on;
      if (auto s = WriteForwarder(Path(), *cfg); !s) return s;
    }
  }
  (void)Reload(fproxy::kReloadAll);
  if (!on) return base::Ok();
  auto m = Manager();
  if (!m) return base::Fail("forwarder manager not ready");
  // Five pings with four gaps between them: with the default gap of 3 seconds the sleeps add up to
  // 12 seconds before the timeout.
  for (int i = 0; i < kEnablePings; ++i) {
    if (i > 0) clock_.Sleep(o_.ping_gap);
    // A fresh service asks for its configuration first.
    auto ping = m->pingParvane();
    if (ping) return base::Ok();
    // The hosts are sent and the next ping tries again; other ping errors are simply waited out.
    if (ping.error().Is(fproxy::ErrNeedConfig())) (void)m->ReloadHosts();
  }
  return base::Fail(ErrEnableTimeout());
}

void Forwarder::Close() {
  // The order matters: the watch is closed so that the task's Receive loop can end, and the wait
  // makes sure no network reload is still running when the manager is taken away.
  if (netchange_) netchange_->Close();
  tasks_.Wait();
  std::shared_ptr<fproxy::FProxyMgr> m;
  {
    std::lock_guard g(mgr_mu_);
    // Set under the same lock that takes mgr_, so a late Reload cannot make a new manager.
    closed_ = true;
    m = std::move(mgr_);
  }
  if (m) (void)m->Close();
}

// --- routes

namespace {

constexpr size_t kRouteBodyLimit = 1 << 20;

struct SwitchRequest {
  bool Enable = false;
  static constexpr auto JsonFields() { return std::tuple(base::JsonField("enable", &SwitchRequest::Enable)); }
};

struct ForwarderStatus {
  bool TunEnable = false;
  bool Running = false;
  std::string ProxyUrl;
  static constexpr auto JsonFields() {
    return std::tuple(base::JsonField("tunEnable", &ForwarderStatus::TunEnable),
                      base::JsonField("running", &ForwarderStatus::Running),
                      base::JsonField("proxyUrl", &ForwarderStatus::ProxyUrl));
  }
};

template <typename T>
base::Result<T> ReadBody(httpserver::Request& r) {
  auto body = base::ReadAll(r.Body(), kRouteBodyLimit);
  if (!body) return base::Fail(body.error());
  return base::FromJson<T>(*body);
}

// The text is placed in the answer as it is, so json must already be serialised JSON.
void Result(base::ResponseWriter& w, const std::string& json) {
  sdkbase::message::RespJson(200, "{\"result\":" + json + "}", w);
}

}  // namespace

// The handlers keep a pointer to fwd and a reference to app, so both must outlive the router's use
// of them; allowed is copied.
void RegisterForwarderRoutes(httpserver::Router& router, app::api::App& app, Forwarder& fwd,
                             std::function<base::Status(httpserver::Request&)> allowed) {
  using Body = std::function<base::Status(base::ResponseWriter&, httpserver::Request&)>;
  auto route = [&app, allowed](Body b) {
    return app::WrapPlain(app, [allowed, b](base::ResponseWriter& w, httpserver::Request& r,
                                            const httpserver::Params&, app::api::App&) -> base::Status {
      // Checked before the handler runs, so a refused request has no body read and changes
      // nothing.
      if (auto s = allowed(r); !s) return s;
      return b(w, r);
    });
  };
  Forwarder* f = &fwd;
  app::RouteGet(router, "/api/forwarder/config/", route([f](base::ResponseWriter& w, httpserver::Request&) -> base::Status {
    auto cfg = f->Config();
    if (!cfg) return base::Fail(cfg.error());
    Result(w, base::ToJson(*cfg));
    return base::Ok();
  }));
  app::RouteGet(router, "/api/forwarder/status/", route([f](base::ResponseWriter& w, httpserver::Request&) -> base::Status {
    auto cfg = f->Config();
    if (!cfg) return base::Fail(cfg.error());
    // Braces evaluate from left to right: ServiceAnswers may create the manager, and ProxyAddress
    // then already sees it.
    ForwarderStatus st{cfg->TunEnable, f->ServiceAnswers(), f->ProxyAddress()};
    Result(w, base::ToJson(st));
    return base::Ok();
  }));
  router.POST("/api/forwarder/hosts/", route([f](base::ResponseWriter& w, httpserver::Request& r) -> base::Status {
    auto in = ReadBody<std::vector<fproxy::InterConnectionHost>>(r);
    if (!in) return base::Fail(in.error());
    // Edit calls the function before it returns, so capturing the parsed body by reference is
    // enough.
    auto s = f->Edit([&](fproxy::FProxyJson& cfg) { return fproxy::UpdateConfigByHosts(cfg, *in, f->Domain()); },
                     fproxy::kReloadHosts);
    if (!s) return s;
    sdkbase::message::RespSuccess(w);
    return base::Ok();
  }));
  router.POST("/api/forwarder/lans/", route([f](base::ResponseWriter& w, httpserver::Request& r) -> base::Status {
    auto in = ReadBody<std::vector<fproxy::InterConnectionLan>>(r);
    if (!in) return base::Fail(in.error());
    auto s = f->Edit([&](fproxy::FProxyJson& cfg) { return fproxy::UpdateConfigByLans(cfg, *in); }, fproxy::kReloadLans);
    if (!s) return s;
    sdkbase::message::RespSuccess(w);
    return base::Ok();
  }));
  router.POST("/api/forwarder/forwards/", route([f](base::ResponseWriter& w, httpserver::Request& r) -> base::Status {
    auto in = ReadBody<std::vector<fproxy::FProxyInfo>>(r);
    if (!in) return base::Fail(in.error());
    auto s = f->Edit(
        [&](fproxy::FProxyJson& cfg) {
          // The list is replaced as a whole: a forward missing from the request is dropped, and an
          // empty list removes them all.
          cfg.Forwards = *in;
          return base::Status{};
        },
        fproxy::kReloadForwards);
    if (!s) return s;
    sdkbase::message::RespSuccess(w);
    return base::Ok();
  }));
  router.POST("/api/forwarder/reload/", route([f](base::ResponseWriter& w, httpserver::Request&) -> base::Status {
    if (auto s = f->Reload(fproxy::kReloadAll); !s) return s;
    sdkbase::message::RespSuccess(w);
    return base::Ok();
  }));
  router.POST("/api/forwarder/switch/", route([f](base::ResponseWriter& w, httpserver::Request& r) -> base::Status {
    auto in = ReadBody<SwitchRequest>(r);
    if (!in) return base::Fail(in.error());
    // The answer waits for the whole switch, including the service program and, when switching on,
    // the pings.
    if (auto s = f->Switch(in->Enable); !s) return s;
    sdkbase::message::RespSuccess(w);
    return base::Ok();
  }));
}

}  // namespace quillora::cmd::morvidmac
