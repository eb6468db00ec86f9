/*
 * Serves the REST API of one engine: it builds the chain of request handlers and runs it on a
 * listener taken from the app's host or opened by the service itself. Each call of Serve is one
 * run with the GUI settings read at its start, and it then waits on a mailbox. A configuration
 * change, a fatal error or a failed server arrives there as a message and ends the run, so new
 * settings need a new run. The run context, listener address and startup error are shared with
 * other threads under mu_, and the start signal tells waiters how the first start went.
 */
#include "talvorine/lib/api/api.h"

#include <arpa/inet.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/base/quote.h"
#include "lib/base/stop.h"
#include "lib/httpserver/date.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"
#include "talvorine/lib/api/auth.h"
#include "talvorine/lib/api/listener.h"
#include "talvorine/lib/api/metrics.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/build/build.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/logger/logger.h"

namespace talvorine::api {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The rows of the route table: method, path, handler name.
struct row {
  const char *method, *path, *name;
};
// The third column is a key that service::named resolves while the chain is built, so a name
// without a handler still gets a route, which answers 501. Two paths may share a name, as the two
// folder error paths do.
constexpr row kRoutes[] = {
    {"GET", "/rest/cluster/pending/devices", "getPendingDevices"},
    {"GET", "/rest/cluster/pending/folders", "getPendingFolders"},
    {"GET", "/rest/db/completion", "getDBCompletion"},
    {"GET", "/rest/db/file", "getDBFile"},
    {"GET", "/rest/db/ignores", "getDBIgnores"},
    {"GET", "/rest/db/need", "getDBNeed"},
    {"GET", "/rest/db/remoteneed", "getDBRemoteNeed"},
    {"GET", "/rest/db/localchanged", "getDBLocalChanged"},
    {"GET", "/rest/db/status", "getDBStatus"},
    {"GET", "/rest/db/browse", "getDBBrowse"},
    {"GET", "/rest/folder/versions", "getFolderVersions"},
    {"GET", "/rest/folder/errors", "getFolderErrors"},
    {"GET", "/rest/folder/pullerrors", "getFolderErrors"},
    {"GET", "/rest/events", "getIndexEvents"},
    {"GET", "/rest/events/disk", "getDiskEvents"},
    {"GET", "/rest/stats/device", "getDeviceStats"},
    {"GET", "/rest/stats/folder", "getFolderStats"},
    {"GET", "/rest/svc/deviceid", "getDeviceID"},
    {"GET", "/rest/svc/lang", "getLang"},
    {"GET", "/rest/svc/report", "getReport"},
    {"GET", "/rest/svc/random/string", "getRandomString"},
    {"GET", "/rest/system/browse", "getSystemBrowse"},
    {"GET", "/rest/system/connections", "getSystemConnections"},
    {"GET", "/rest/system/discovery", "getSystemDiscovery"},
    {"GET", "/rest/system/error", "getSystemError"},
    {"GET", "/rest/system/ping", "restPing"},
    {"GET", "/rest/system/status", "getSystemStatus"},
    {"GET", "/rest/system/upgrade", "getSystemUpgrade"},
    {"GET", "/rest/system/version", "getSystemVersion"},
    {"GET", "/rest/system/debug", "getSystemDebug"},
    {"GET", "/rest/system/log", "getSystemLog"},
    {"GET", "/rest/system/log.txt", "getSystemLogTxt"},
    {"POST", "/rest/db/prio", "postDBPrio"},
    {"POST", "/rest/db/ignores", "postDBIgnores"},
    {"POST", "/rest/db/override", "postDBOverride"},
    {"POST", "/rest/db/revert", "postDBRevert"},
    {"POST", "/rest/db/scan", "postDBScan"},
    {"POST", "/rest/folder/versions", "postFolderVersionsRestore"},
    {"POST", "/rest/system/error", "postSystemError"},
    {"POST", "/rest/system/error/clear", "postSystemErrorClear"},
    {"POST", "/rest/system/ping", "restPing"},
    {"POST", "/rest/system/reset", "postSystemReset"},
    {"POST", "/rest/system/restart", "postSystemRestart"},
    {"POST", "/rest/system/shutdown", "postSystemShutdown"},
    {"POST", "/rest/system/upgrade", "postSystemUpgrade"},
    {"POST", "/rest/system/pause", "postSystemPause"},
    {"POST", "/rest/system/resume", "postSystemResume"},
    {"POST", "/rest/system/debug", "postSystemDebug"},
};
// Behind the debugging switch, by exact path.
constexpr row kDebugRoutes[] = {
    {"GET", "/rest/debug/peerCompletion", "getPeerCompletion"},
    {"GET", "/rest/debug/httpmetrics", "getSystemHTTPMetrics"},
    {"GET", "/rest/debug/cpuprof", "getCPUProf"},
    {"GET", "/rest/debug/heapprof", "getHeapProf"},
    {"GET", "/rest/debug/support", "getSupportBundle"},
    {"GET", "/rest/debug/file", "getDebugFile"},
};

}  // namespace

// The static is set up on first use, and the language makes that safe when several threads come at
// once.
logger::Logger& Log() {
  static auto l = logger::Default().NewFacility("api", "REST API");
  return *l;
}

using namespace apimsg;

// The given subscriptions are stored under their masks, so getEventSub hands them out instead of
// making new ones. A null one is left out and would be made on first demand.
service::service(Deps d, Options o)
    : d_(std::move(d)), opts_(std::move(o)), clock_(opts_.clock ? *opts_.clock : base::RealClock()) {
  if (d_.defaultSub) eventSubs_[kDefaultEventMask] = d_.defaultSub;
  if (d_.diskSub) eventSubs_[kDiskEventMask] = d_.diskSub;
}

std::string service::String() const { return fmt::format("api.service@{}", static_cast<const void*>(this)); }

base::Status service::WaitForStart(const base::ContextPtr& ctx) {
  // Waits for whichever comes first, the end of the context or the first start. Both callbacks
  // share ownership of this signal, so it stays valid for as long as either of them holds it.
  auto either = std::make_shared<base::StopSignal>();
  uint64_t w = ctx->Done().OnClose([either] { either->Close(); });
  uint64_t s = started_.OnClose([either] { either->Close(); });
  either->Wait();
  ctx->Done().RemoveOnClose(w);
  started_.RemoveOnClose(s);
  // If both have happened, the outcome of the start wins over the cancellation.
  if (!started_.Closed()) return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
  return WaitForStart();
}

// Reports the first start only: Serve stores an error here just while the start signal is still
// open, and later failures are logged instead.
base::Status service::WaitForStart() {
  started_.Wait();
  std::lock_guard g(mu_);
  if (startupErr_) return base::Fail(*startupErr_);
  return base::Ok();
}

// At most one fatal error is pending. The flag stays set until a run takes the message, and errors
// that come meanwhile are dropped.
void service::RequestExit(base::Error fatal) {
  std::lock_guard g(mu_);
  if (exitPending_) return;
  exitPending_ = true;
  mailbox_->TrySend(fatalMsg{std::move(fatal)});
}

// Serve sets the address before it signals the start, so it can be read once WaitForStart has
// succeeded. It is not cleared when a run ends.
std::string service::ListenerAddr() {
  std::lock_guard g(mu_);
  return listenerAddr_;
}

// Keeps one buffered subscription per mask, so callers with the same mask share a buffer. The lock
// is held while subscribing, which stops two first callers from each making one.
std::shared_ptr<events::BufferedSubscription> service::getEventSub(events::EventType mask) {
  std::lock_guard g(eventSubsMut_);
  auto& sub = eventSubs_[mask];
  if (!sub) {
    Log().Debugln("new event subscription, mask =", static_cast<int64_t>(mask));
    sub = events::NewBufferedSubscription(d_.evLogger->Subscribe(mask), 1000, clock_);
  }
  return sub;
}

// Takes an address with or without a port and looks only at the text; no name is resolved. Names
// match in any letter case. buildChain uses it both for the configured address and for the Host of
// each request.
bool addressIsLocalhost(std::string_view addr) {
  std::string host(addr);
  if (auto hp = base::SplitHostPort(addr)) host = hp->first;
  host = lower(host);
  // ".localhost" has 10 characters, so the size test demands at least one more in front of the
  // dot.
  if (host == "localhost" || host == "localhost." || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 address in IPv6 form counts as that address.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return false;
  }
  return false;
}

// The value is turned into text before the response is touched, so a failure can still be answered
// with status 500. The dump throws, for instance, on a string that is not valid UTF-8.
void sendJSON(httpserver::ResponseWriter& w, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const std::exception& e) {
    nlohmann::json err{{"error", e.what()}};
    // The error text may itself carry invalid bytes; replacing them keeps this second dump from
    // throwing.
    httpserver::Error(w, err.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write(text + "\n");
}

void flushResponse(const std::string& text, httpserver::ResponseWriter& w) {
  (void)w.Write(text + "\n");
  (void)w.Flush();
}

// A handler from the options wins over the built-in one, and an empty function there counts as
// absent. With neither, the route exists but answers 501.
HandlerFunc service::named(const std::string& name, const std::map<std::string, HandlerFunc>& builtin) {
  auto it = opts_.routes.handlers.find(name);
  if (it != opts_.routes.handlers.end() && it->second) return it->second;
  if (auto b = builtin.find(name); b != builtin.end()) return b->second;
  return [](httpserver::ResponseWriter& w, httpserver::Request&) { httpserver::Error(w, "not implemented", 501); };
}

// The chain is built from the inside out, so a request meets the layers in reverse: debug log,
// host check, OPTIONS and general headers, TLS redirect, login, identity headers, CSRF guard, and
// last the multiplexer. Moving a layer changes which answers carry its headers and which checks
// come before it. The settings in gui are fixed for the life of the chain.
HandlerFunc service::buildChain(const config::GUIConfiguration& gui, bool own) {
  // The route table below "/rest/".
  auto router = std::make_shared<httpserver::Router>();
  router->redirect_trailing_slash = true;
  router->redirect_fixed_path = true;
  router->redirect_fixed_case = true;
  router->handle_method_not_allowed = true;
  router->handle_options = true;
  std::map<std::string, HandlerFunc> builtin;
  if (opts_.routes.builtin) {
    // shared_from_this needs the service to be owned by a shared_ptr already, which New takes care
    // of.
    addSystemRoutes(shared_from_this(), builtin);
    addDBRoutes(shared_from_this(), builtin);
    addReportRoutes(shared_from_this(), builtin);
    addDebugRoutes(shared_from_this(), builtin);
    addUpgradeRoutes(shared_from_this(), builtin);
  }
  for (const auto& r : kRoutes) router->Handler(r.method, r.path, named(r.name, builtin));
  if (opts_.routes.builtin) registerConfigRoutes(*router, d_.id, d_.cfg, configBody_);
  if (opts_.routes.extra) opts_.routes.extra(*router);
  // The debug handlers share one wildcard route, so the switch is tested in a single place. The
  // map is keyed by the full path, as r.path is looked up unchanged.
  std::map<std::string, HandlerFunc> debugMux;
  for (const auto& r : kDebugRoutes) debugMux[r.path] = named(r.name, builtin);
  config::WrapperPtr cfg = d_.cfg;
  router->Handler("GET", "/rest/debug/*method",
                  [cfg, debugMux = std::move(debugMux)](httpserver::ResponseWriter& w, httpserver::Request& r) {
                    // Reads the live configuration, not the gui of this run. CommitConfiguration
                    // relies on that when it ignores a change of this switch.
                    if (!cfg->GUI().Debugging) {
                      httpserver::Error(w, "Debugging disabled", 403);
                      return;
                    }
                    auto it = debugMux.find(r.path);
                    if (it == debugMux.end()) {
                      httpserver::NotFound(w, r);
                      return;
                    }
                    it->second(w, r);
                  });

  // The handler holds only a reference to the clock, so the service must outlive it. The record
  // made in Serve does that by holding the service beside the handler.
  base::Clock& clock = clock_;
  HandlerFunc rest = [router, &clock](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // No caching of anything the API answers.
    w.Header().Set("Cache-Control", "max-age=0, no-cache, no-store");
    // An expiry equal to the present makes the answer stale at once for caches that know only this
    // header.
    w.Header().Set("Expires", httpserver::FormatHttpDate(std::chrono::system_clock::to_time_t(
                                  std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()))));
    w.Header().Set("Pragma", "no-cache");
    auto timer = DefaultRegistry().GetOrRegisterTimer(r.path);
    // The steady clock keeps the measured time right when the wall clock is set during a request.
    const auto start = std::chrono::steady_clock::now();
    router->ServeHTTP(w, r);
    timer->Update(std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start));
  };
  HandlerFunc qr = named("getQR", builtin), meta = named("getJSMetadata", builtin);
  HandlerFunc mux = [rest, qr, meta](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (r.path.starts_with("/rest/")) return rest(w, r);
    if (r.path.starts_with("/qr/")) return qr(w, r);
    if (r.path == "/meta.js") return meta(w, r);
    // The page server: this build carries no pages.
    httpserver::NotFound(w, r);
  };

  // The CSRF guard right around the multiplexer, then the details
  // headers, then the logins.
  const std::string version(build::BuildVersion), myID = d_.id.String(), unique = myID.substr(0, 5);
  // The guard wraps the multiplexer itself, so a request gets past it before any REST, QR or
  // metadata handler runs.
  auto csrf = std::make_shared<csrfManager>(unique, "/rest", gui, mux, d_.locDirs.Get(locations::CsrfTokens));
  // The headers are set before the guard is called, so its refusals carry them too. With a login
  // layer in place, a request it stops does not get them from here.
  HandlerFunc details = [csrf, version, myID](httpserver::ResponseWriter& w, httpserver::Request& r) {
    w.Header().Set("X-Talvorine-Version", version);
    w.Header().Set("X-Talvorine-ID", myID);
    csrf->ServeHTTP(w, r);
  };
  HandlerFunc h = details;
  // On a listener of its own the REST paths always need a login: without
  // a user and password only the API key opens them.
  if (gui.IsAuthEnabled() || own) {
    authOptions ao;
    ao.owner = myID;
    ao.ownListener = own;
    ao.clock = &clock_;
    // The session name carries the first five characters of the device ID, so instances whose IDs
    // differ there use different names.
    h = basicAuthAndSessionMiddleware("sessionid-" + unique, gui, d_.cfg->LDAP(), h, d_.evLogger, ao);
  }
  // A request without the "tls" value is sent to the same host and target under https. Status 307
  // keeps the method and body, so a POST stays a POST.
  if (gui.UseTLS()) {
    h = [next = h](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (r.values.Has("tls")) return next(w, r);
      httpserver::Redirect(w, r, "https://" + r.host + r.target, 307);
    };
  }
  const bool allowFrames = gui.InsecureAllowFrameLoading;
  h = [next = h, allowFrames](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (r.method == "OPTIONS") {
      // Answered here, before any login: browsers send no credentials.
      w.Header().Add("Access-Control-Allow-Origin", "*");
      w.Header().Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      w.Header().Set("Access-Control-Allow-Headers", "Content-Type, X-API-Key");
      // In seconds: a browser may reuse the preflight answer for ten minutes.
      w.Header().Set("Access-Control-Max-Age", "600");
      w.WriteHeader(204);
      return;
    }
    // These headers are set before the inner handlers run, because they cannot be added once a
    // response has begun.
    if (!allowFrames) w.Header().Set("X-Frame-Options", "SAMEORIGIN");
    w.Header().Set("X-XSS-Protection", "1; mode=block");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    next(w, r);
  };
  // Applies only while the GUI listens on loopback. A browser that reached it under some other
  // name sends that name as Host and gets 403. As this layer is outside the OPTIONS answer,
  // preflight requests are checked as well.
  if (addressIsLocalhost(gui.Address()) && !gui.InsecureSkipHostCheck) {
    h = [next = h](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (!addressIsLocalhost(r.host)) {
        httpserver::Error(w, "Host check error", 403);
        return;
      }
      next(w, r);
    };
  }
  // Being outermost, it times every layer and also sees requests that were refused or redirected.
  // The debug switch is tested after the request, so the log line is formatted only when wanted.
  return [next = h](httpserver::ResponseWriter& w, httpserver::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    next(w, r);
    if (Log().ShouldDebug("api")) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      Log().Debugf("http: {} {}: status {}, {} bytes in {:.2f} ms", r.method, base::Quote(r.target), w.Status(),
                   w.Written(), ms);
    }
  };
}

// Ends the current run when the GUI settings changed, and returns once the run has taken the
// message or is over. It does not wait for the next run to listen. The answer is true in every
// case.
bool service::CommitConfiguration(const config::Configuration& from, const config::Configuration& to) {
  config::GUIConfiguration a = from.GUI, b = to.GUI;
  // The debugging switch is read by each request: no restart for it.
  a.Debugging = b.Debugging;
  // With Debugging made equal above, a change of that switch alone compares as no change.
  if (a == b) return true;
  auto taken = std::make_shared<base::StopSignal>();
  base::ContextPtr run;
  {
    // The test for a run and the send happen under one lock. Serve clears runCtx_ under the same
    // lock before it empties the mailbox, so a message sent here is met by its loop or by that
    // last sweep.
    std::lock_guard g(mu_);
    // Between runs there is nobody to restart: the next run reads the
    // current settings anyway.
    if (!runCtx_) return true;
    run = runCtx_;
    mailbox_->TrySend(configChangedMsg{taken});
  }
  // Taken by the run, or the run has ended: a commit never waits on a
  // stopped service.
  uint64_t w = run->Done().OnClose([taken] { taken->Close(); });
  // The lock is released before this wait. Serve needs mu_ to end its run, so waiting with it held
  // could block both.
  taken->Wait();
  run->Done().RemoveOnClose(w);
  return true;
}

// One run, from finding a listener to taking everything down again. A stop or a configuration
// change returns Ok, while a fatal error or a failed server returns that error.
base::Status service::Serve(const base::ContextPtr& ctx) {
  const config::GUIConfiguration gui = d_.cfg->GUI();
  base::ListenerPtr l;
  bool own = false;
  std::optional<base::Error> err;
  // The host knows the instance by its stored address, also while
  // TVGUIADDRESS overrides where a GUI of its own would listen (without
  // the override the two are the same).
  auto got = appext::InstalledManager() ? appext::GetGuiListener(gui.Network(), gui.RawAddress)
                                        : base::Result<base::ListenerPtr>(base::Fail(appext::ErrNext()));
  if (got) {
    // With a listener from the host, own stays false: no server is made here and buildChain adds
    // the login only if the settings ask for it.
    l = *got;
  } else if (got.error().Is(appext::ErrNext())) {
    // ErrNext is the one error that leads on to an own listener; any other ends the start.
    own = true;
    auto o = opts_.ownListener ? opts_.ownListener(gui)
                               : ownListener(gui, d_.locDirs, d_.tlsDefaultCommonName, clock_);
    if (o) {
      l = *o;
    } else {
      err = o.error();
    }
  } else {
    err = got.error();
  }
  if (!l) {
    if (!err) return base::Ok();
    {
      std::lock_guard g(mu_);
      // Only the first start has callers in WaitForStart, so its error is stored for them before
      // the signal closes. On later runs nobody reads it, and it is logged.
      if (started_.Closed()) {
        Log().Warnln("Starting API/GUI:", err->Text());
      } else {
        startupErr_ = err;
      }
    }
    started_.Close();
    return base::Fail(*err);
  }

  // A child context lets this run end, and release whoever waits on it, without cancelling the
  // caller's context.
  auto [runCtx, cancelRun] = base::WithCancel(ctx);
  uint64_t run;
  {
    std::lock_guard g(mu_);
    listenerAddr_ = l->ListenAddr().String();
    runCtx_ = runCtx;
    run = ++runs_;
  }
  // Comes after runCtx_ is set, so a change reported right away finds a run to end.
  d_.cfg->Subscribe(this);
  configBody_->SetLive(true);

  auto rec = std::make_shared<GuiHandler>();
  rec->Id = d_.id;
  rec->Model = d_.model;
  rec->Fss = d_.fss;
  rec->handle = buildChain(gui, own);
  // The record shares ownership of the service, which therefore lives as long as anyone holds the
  // record.
  rec->srv = shared_from_this();
  std::unique_ptr<httpserver::Server> srv;
  if (own) {
    // The host reads the engine through the record in both modes.
    if (appext::InstalledManager()) appext::SetGuiHandler(gui.RawAddress, rec);
    httpserver::ServerOptions so;
    so.read_header_timeout = std::chrono::seconds(15);
    srv = std::make_unique<httpserver::Server>(rec->handle, so);
  } else {
    appext::SetGuiHandler(gui.RawAddress, rec);
  }
  Log().Infoln("GUI and API listening on", l->ListenAddr().String());
  Log().Infoln("Access the GUI via the following URL:", gui.URL());
  // Closed only now, when the address and the handler are in place, so a successful WaitForStart
  // means both can be used.
  started_.Close();

  base::TaskGroup serving;
  if (srv) {
    // The task uses the server through a raw pointer. That holds because serving.Wait() below
    // returns before srv is destroyed.
    serving.Go([this, s = srv.get(), l, run, runCtx = runCtx] {
      auto st = serveOwnListener(*s, l);
      // Closing the listener also makes the server return. The run context is cancelled before
      // that, so an ordinary shutdown is not reported as a failure.
      if (!runCtx->Done().Closed()) {
        mailbox_->TrySend(serveErrMsg{run, st ? base::Error("server stopped") : st.error()});
      }
    });
  }

  base::Status result = base::Ok();
  for (;;) {
    // Waits on the caller's context, so a stop from outside ends the run even when no message
    // comes.
    auto m = mailbox_->Receive(*ctx);
    if (!m) {
      Log().Debugln("shutting down (stop)");
      break;
    }
    if (auto* c = std::get_if<configChangedMsg>(&*m)) {
      // Releases the CommitConfiguration call that waits on this signal.
      c->taken->Close();
      Log().Debugln("restarting (config changed)");
      break;
    }
    if (auto* f = std::get_if<fatalMsg>(&*m)) {
      {
        std::lock_guard g(mu_);
        // From here on RequestExit can queue a new error.
        exitPending_ = false;
      }
      result = base::Fail(f->err);
      break;
    }
    if (auto* e = std::get_if<serveErrMsg>(&*m)) {
      // A server can pass its context check just before the run is cancelled and send after the
      // mailbox was emptied. The run number keeps such a late message from ending the next run.
      if (e->run != run) continue;
      Log().Warnln("GUI/API:", e->err.Text(), "(restarting)");
      result = base::Fail(e->err);
      break;
    }
  }

  {
    // Must come before the mailbox is emptied: from now on a commit sees no run and returns
    // without sending.
    std::lock_guard g(mu_);
    runCtx_ = nullptr;
  }
  cancelRun();
  // Changes sent while the run was ending are in force for the next one.
  for (;;) {
    auto m = mailbox_->TryReceive();
    if (!m) break;
    // Waiting commits are released, and server errors of this run are dropped.
    if (auto* c = std::get_if<configChangedMsg>(&*m)) {
      c->taken->Close();
    } else if (std::holds_alternative<fatalMsg>(*m)) {
      // The loop has to stop after putting the message back, or it would receive the same one
      // again. exitPending_ stays set, so no second error joins it.
      mailbox_->TrySend(std::move(*m));  // for the next run
      break;
    }
  }
  // Order matters: the server and the listener are closed first, because the wait below would
  // otherwise hang on a task still blocked in accept.
  if (srv) (void)srv->Close();
  // The serving task may wait in the listener's accept.
  (void)l->Close();
  serving.Wait();
  configBody_->SetLive(false);
  d_.cfg->Unsubscribe(this);
  return result;
}

// Reads the shared disk subscription, so it creates no buffer of its own, and may wait up to ten
// seconds. Only the last 100 events are kept: of 250 the first 150 are erased. Without a service
// or event logger the list is empty.
std::vector<events::Event> GuiHandler::GetDiskEvents(const std::string&) {
  if (!srv || !srv->deps().evLogger) return {};
  auto sub = srv->getEventSub(kDiskEventMask);
  auto evs = sub->Since(0, {}, std::chrono::seconds(10));
  if (evs.size() > 100) evs.erase(evs.begin(), evs.end() - 100);
  return evs;
}

config::WrapperPtr GuiHandler::GetWrapper() const { return srv ? srv->deps().cfg : nullptr; }

// The service has to be made by make_shared, since buildChain and Serve call shared_from_this.
ServicePtr New(Deps deps, Options opts) { return std::make_shared<service>(std::move(deps), std::move(opts)); }

}  // namespace talvorine::api
