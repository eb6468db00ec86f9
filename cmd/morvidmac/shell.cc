#include "cmd/morvidmac/shell.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "app/api/settings.h"
#include "app/api/user.h"
#include "app/clouddrivecreators.h"
#include "app/drivecreators.h"
#include "app/appbase.h"
#include "app/proxy.h"
#include "app/tunnelcalls.h"
#include "app/wrappers.h"
#include "cmd/morvidmac/bind.h"
#include "cmd/morvidpc/storage.h"
#include "file_event/fileevent.h"
#include "fsindex/rootindex.h"
#include "lib/base/budgetsettings.h"
#include "lib/base/jsonrec_read.h"
#include "lib/base/origin.h"
#include "sdkbase/message/preconfig.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/reply.h"
#include "cmd/morvidmac/config.h"
#include "cmd/morvidmac/flags.h"
#include "cmd/morvidmac/forwarder.h"
#include "cmd/morvidmac/smbclient.h"
#include "cmd/morvidmac/front.h"
#include "cmd/morvidmac/monitor.h"
#include "cmd/pathresolver/pathresolver.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "lib/deviceid/deviceid.h"
#include "lib/dnspod/fixaddr.h"
#include "lib/dnspod/hostsfile.h"
#include "lib/logger/logger.h"
#include "lib/logger/plainlog.h"
#include "lib/logger/rotate.h"
#include "parvane/common/settings.h"
#include "platform/desktop/desktop.h"
#include "platform/service/command.h"
#include "sdkbase/sanssl/sanssl.h"
#include "systray/systray.h"
#include "talvorine/lib/logger/logger.h"

namespace quillora::cmd::morvidmac {

namespace {

constexpr int kFatalExit = 255;
constexpr const char* kLogFile = "Quillora.log";
constexpr const char* kDeviceSeed = "macclient";
// The seed of the storage instance's device id, unless the page names one.
constexpr const char* kStorageDeviceSeed = "macstorage";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A listener whose Accept waits until Open: the port is bound at once (so
// the address is known and kept), but nothing is served before the front
// handler is in place.
class GatedListener final : public base::Listener {
 public:
  explicit GatedListener(base::ListenerPtr inner) : inner_(std::move(inner)) {}
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  base::Result<base::ConnPtr> Accept() override {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return open_ || closed_; });
    }
    return inner_->Accept();
  }
  base::Status Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    return inner_->Close();
  }
  base::Addr ListenAddr() const override { return inner_->ListenAddr(); }

 private:
  base::ListenerPtr inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;    // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// Listens on addr, else on an ephemeral port of the same host.
base::Result<base::ListenerPtr> ListenLocal(const std::string& addr) {
  auto l = base::Listen("tcp", addr);
  if (l) return l;
  // Only a port that is taken moves; a wrong address is the user's to fix.
  auto hp = base::SplitHostPort(addr);
  if (!hp || l.error().Text().find(std::strerror(EADDRINUSE)) == std::string::npos) return base::Fail(l.error());
  logger::PlainPrintln("listen " + addr + " failed: " + l.error().Text() + "; taking an ephemeral port");
  return base::Listen("tcp", base::JoinHostPort(hp->first, "0"));
}

// The URL of the local port as a browser on this computer reaches it.
std::string LocalUrl(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return "http://" + addr + "/";
  std::string host = hp->first;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return "http://" + base::JoinHostPort(host, hp->second) + "/";
}

// Whether an interface other than loopback is up with an address.
bool NetworkUp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* a = list; a != nullptr && !up; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    up = a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6;
  }
  freeifaddrs(list);
  return up;
}

// The monitors' period: QUILLORA_MONITOR_PERIOD seconds, else 10.
base::Duration MonitorPeriod() {
  int seconds = std::atoi(Env("QUILLORA_MONITOR_PERIOD").c_str());
  return seconds > 0 ? base::Duration(std::chrono::seconds(seconds)) : kMonitorPeriod;
}

// Started by the login item the network may not be up yet: wait for it,
// at most the setting's seconds, then go on anyway.
void WaitForNetwork() {
  int seconds = 30;
  if (std::string v = Env("QUILLORA_ABOOT_WAIT"); !v.empty()) seconds = std::atoi(v.c_str());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!NetworkUp() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}


logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("shell", "Desktop shell log");
  return l;
}

// The sync engine's logger writes its lines into the shell's log file. The
// writer outlives every caller (the engine's switch may still hand it a
// line after it was switched back), and drops lines once the file closed.
class EngineLogWriter final : public talvorine::logger::Writer {
 public:
  void Set(std::shared_ptr<logger::RotatingFile> f) {
    std::lock_guard lk(mu_);
    f_ = std::move(f);
  }
  base::Result<size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu_);
    if (!f_) return b.size();
    return f_->Write(b);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<logger::RotatingFile> f_;  // guarded by mu_
};

EngineLogWriter& EngineLog() {
  static auto* w = new EngineLogWriter();
  return *w;
}

// The state the shell keeps from start to stop.
struct Shell {
  std::shared_ptr<logger::RotatingFile> log;
  std::unique_ptr<cmd::pathresolver::PathResolverPc> resolver;
  std::unique_ptr<app::AppBase> client;
  base::TaskGroup tasks;
  std::string server;
  sdkbase::message::ProductChannel channel;
  std::string cache;
  std::string device_id;
  // The application's own binary folder.
  std::string bin_dir;
  std::unique_ptr<Monitor> monitor;
  std::unique_ptr<SessionWatch> session;
  // The link service's side; made before the client core, which asks it
  // for the loop check, and closed before the core.
  std::unique_ptr<Forwarder> forwarder;
  // Set by the client's monitor after a logout: the program starts again.
  std::atomic<bool> restart{false};

  std::mutex storage_mu;
  // Guarded by storage_mu: set once Stop began; no storage starts then.
  bool stopping = false;
  // Guarded by storage_mu, and changed only by StartStorage (which takes
  // the place of one whose monitor ended) and Stop. The monitor ends before
  // the watch goes, the watch before the instance.
  std::unique_ptr<cmd::morvidpc::Storage> storage;
  std::unique_ptr<SessionWatch> storage_session;
  std::unique_ptr<Monitor> storage_monitor;
  // The storage monitor's own tasks, joined before the instance goes.
  base::TaskGroup storage_tasks;

  // The running storage instance's device id, for the client's
  // LiveOtherDevice; its own lock, as the client's services ask for it.
  std::mutex live_mu;
  std::string storage_id;  // guarded by live_mu

  std::string StorageId() {
    std::lock_guard lk(live_mu);
    return storage_id;
  }
  void SetStorageId(std::string id) {
    std::lock_guard lk(live_mu);
    storage_id = std::move(id);
  }

  // With storage_mu held and the storage monitor stopped (or taken out and
  // stopped): closes and drops the storage instance.
  void DropStorageLocked() {
    if (storage_monitor) storage_monitor->Stop();
    if (storage_session) storage_session->Forget();
    if (storage && !storage->Closed()) {
      logger::PlainPrintln("closing the storage instance");
      if (auto s = storage->Close(); !s) logger::PlainPrintln("storage instance close: " + s.error().Text());
    }
    storage_tasks.Wait();
    storage_monitor.reset();
    storage_session.reset();
    storage.reset();
    SetStorageId("");
  }

  // Stops the monitors, closes the client core, then the storage
  // instance, joins the shell's tasks, then closes the log.
  void Stop() {
    {
      std::lock_guard lk(storage_mu);
      stopping = true;
    }
    if (monitor) monitor->Stop();
    if (session) session->Forget();
    if (forwarder) forwarder->Close();
    // Nothing else changes the storage's fields now; its monitor's handler
    // takes storage_mu, so the monitor is stopped without it.
    if (storage_monitor) storage_monitor->Stop();
    if (client) {
      logger::PlainPrintln("closing the client core");
      if (auto s = client->Close(); !s) logger::PlainPrintln("client core close: " + s.error().Text());
    }
    {
      std::lock_guard lk(storage_mu);
      DropStorageLocked();
    }
    tasks.Wait();
    session.reset();
    monitor.reset();
    client.reset();
    forwarder.reset();
    if (log) {
      logger::PlainPrintln("Quillora stopped");
      (void)talvorine::logger::SwitchOutput(nullptr);
      EngineLog().Set(nullptr);
      (void)logger::SwitchDefault(nullptr);
      (void)logger::SetPlainOutput(nullptr);
      (void)log->Close();
      log.reset();
    }
  }
};

// The signed-in application user's UUID; empty when none.
std::string SignedInUser(Shell& sh) {
  auto u = sh.client->GetUserService()->GetUser(app::api::kAppAny);
  return u ? u->UUID : std::string();
}

// Changes config.yaml in the data root; one change at a time (the route of
// the binding and both monitors change it).
base::Status UpdateConfig(const std::function<void(Config&)>& change) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  const std::string path = DataRoot() + "/" + kConfigFile;
  auto cfg = ReadConfig(path);
  if (!cfg) return base::Fail(cfg.error());
  Config before = *cfg;
  change(*cfg);
  if (*cfg == before) return {};
  return WriteConfig(path, *cfg);
}

// The device id of the stored storage pre-configuration; empty when none
// loads.
std::string StoredStorageId() {
  auto cfg = ReadConfig(DataRoot() + "/" + kConfigFile);
  if (!cfg) return {};
  auto pc = sdkbase::message::LoadPreConfig(cfg->storageConfig, StorageKey());
  return pc ? pc->DeviceId : std::string();
}

// The storage instance's monitor: its periodic re-link; "devicedeleted"
// erases the binding and closes the instance; "devicetokennotfound" asks
// the cloud for the device's users again.
bool OnStorageEvent(Shell& sh, const events::Event& ev) {
  std::string item = ev.data.is_object() ? ev.data.value("item", std::string()) : std::string();
  if (item == "devicetokennotfound") {
    std::lock_guard lk(sh.storage_mu);
    if (!sh.storage) return true;
    sh.storage_tasks.Go([a = &sh.storage->App()] {
      if (auto s = a->RequestDeviceUsers(); !s) Log().Warnln("request device users, err=", s.error().Text());
    });
    return true;
  }
  if (item != "devicedeleted") return true;
  logger::PlainPrintln("the cloud deleted the storage device: erasing the binding");
  // An empty record is stored as the empty text.
  sdkbase::message::PreConfig empty;
  auto text = sdkbase::message::SavePreConfig(&empty, StorageKey());
  auto s = UpdateConfig([&](Config& c) { c.storageConfig = text ? *text : std::string(); });
  if (!s) logger::PlainPrintln("erasing the binding: " + s.error().Text());
  std::lock_guard lk(sh.storage_mu);
  if (sh.storage) {
    logger::PlainPrintln("closing the storage instance");
    if (auto c = sh.storage->Close(); !c) logger::PlainPrintln("storage instance close: " + c.error().Text());
  }
  sh.SetStorageId("");
  return false;
}

// Starts the storage instance from the stored pre-configuration text, its
// monitor, then sets the client's app user up again (its roots now know
// the storage).
base::Status StartStorage(Shell& sh, const std::string& text) {
  auto pc = sdkbase::message::LoadPreConfig(text, StorageKey());
  if (!pc) return base::Fail(pc.error());
  const std::string user = SignedInUser(sh);
  // One that the cloud deleted, or whose core died, is replaced: its
  // monitor is stopped first, without the lock its handler takes.
  std::unique_ptr<Monitor> old_monitor;
  {
    std::lock_guard lk(sh.storage_mu);
    if (sh.stopping) return base::Fail("stopping");
    if (sh.storage && !sh.storage->Closed()) return {};
    old_monitor = std::move(sh.storage_monitor);
  }
  if (old_monitor) old_monitor->Stop();
  {
    std::lock_guard lk(sh.storage_mu);
    if (sh.stopping) return base::Fail("stopping");
    if (sh.storage && !sh.storage->Closed()) return {};
    // Its watch goes before its monitor (at the end of this call).
    sh.DropStorageLocked();
    cmd::morvidpc::StorageOptions o;
    o.config = *pc;
    o.user_uuid = user;
    o.server = sh.server;
    o.channel = sh.channel;
    o.channel.Channel = "official-storage";
    o.state_dir = DataRoot() + "/storage";
    o.cache_dir = sh.cache + "/storage";
    o.listen = Env("QUILLORA_STORAGE_LISTEN");
    o.no_port_mapping = Env("QUILLORA_PORT_MAPPING") == "off";
    o.client_device_id = sh.device_id;
    o.samba_binary = sh.bin_dir;
    auto st = cmd::morvidpc::StartStorage(std::move(o));
    if (!st) return base::Fail(st.error());
    sh.storage = std::move(*st);
    sh.SetStorageId(pc->DeviceId);
    logger::PlainPrintln("storage instance " + pc->DeviceId + " on " + sh.storage->App().PortAddr().String());
    app::AppBase* a = &sh.storage->App();
    MonitorOptions mo;
    mo.bus = &a->Logger();
    mo.mask = events::StateChanged;
    mo.die = a->DieChannel();
    mo.period = MonitorPeriod();
    mo.on_event = [&sh](const events::Event& ev) { return OnStorageEvent(sh, ev); };
    auto monitor = std::make_unique<Monitor>(std::move(mo));
    // A session that dies is asked for again at once, not at the next tick.
    auto watch = std::make_unique<SessionWatch>([a] { return a->GetServerPeer(0); },
                                                [a](base::TimePoint t) { a->NetworkReset(t); },
                                                [m = monitor.get()] { m->Poke(); });
    // The periodic re-link: the first tick asks for the control session,
    // with which the instance registers.
    monitor->SetTick([w = watch.get()] { w->Check(); });
    monitor->OnEnd([](Monitor::End e) {
      if (e == Monitor::End::kCoreDied) logger::PlainPrintln("the storage instance's core died");
    });
    sh.storage_session = std::move(watch);
    sh.storage_monitor = std::move(monitor);
    sh.storage_monitor->Start();
  }
  if (auto* d = sh.client->GetDeviceService(); d && !user.empty()) {
    if (auto s = d->AppUserResetup(user); !s) logger::PlainPrintln("app user set-up again: " + s.error().Text());
  }
  return {};
}

// The cloud's binding call, with the stored session.
base::Result<BoundDevice> CloudBindCall(Shell& sh, const BindDeviceRequest& req) {
  const auto& http = sh.client->GetHttpClient();
  auto lookup = http.Do(httpclient::Request{"GET", sh.server + app::api::GetCloudSettings().lookup_path, {}, {}},
                        1 << 20);
  if (!lookup) return base::Fail(base::Wrap("server lookup", lookup.error()));
  if (lookup->status != 200) return base::Fail("server lookup: status " + std::to_string(lookup->status));
  auto urls = base::FromJson<sdkbase::message::ServerUrl>(lookup->body);
  if (!urls) return base::Fail(base::Wrap("server lookup", urls.error()));
  auto cfg = ReadConfig(DataRoot() + "/" + kConfigFile);
  httpclient::Request r{"POST", urls->TunnelAddr + BindCloudPath(), {}, base::ToJson(req)};
  r.headers.Set("Content-Type", "application/json");
  if (cfg && !cfg->sessionId.empty()) r.headers.Set(app::api::GetCloudSettings().session_header, cfg->sessionId);
  auto resp = http.Do(r, 1 << 20);
  if (!resp) return base::Fail(base::Wrap("bind", resp.error()));
  if (resp->status != 200) return base::Fail("bind: status " + std::to_string(resp->status));
  struct Answer {
    int64_t success = 0;
    std::string error;
    BoundDevice result;
    static constexpr auto JsonFields() {
      using base::JsonField;
      using base::kOmitEmpty;
      return std::tuple(JsonField("success", &Answer::success), JsonField("error", &Answer::error, kOmitEmpty),
                        JsonField("result", &Answer::result, kOmitEmpty));
    }
  };
  auto a = base::FromJson<Answer>(resp->body);
  if (!a) return base::Fail(base::Wrap("bind answer", a.error()));
  if (a->success != 0) return base::Fail(a->error.empty() ? "bind refused" : a->error);
  return a->result;
}

// The caller of a settings route: the signed-in (admin) user, from this
// computer, with a live session (a peer stream, a LAN host or a device
// token may not).
base::Status CheckAdminCaller(Shell& sh, httpserver::Request& r) {
  if (!base::OriginOf(r.ctx).Local()) return base::Fail(app::api::ErrForbidden());
  const std::string admin = SignedInUser(sh);
  const std::string session = app::api::FindSessionId(r);
  auto* us = sh.client->GetUserService();
  if (admin.empty() || session.empty() || !us) return base::Fail(app::api::ErrForbidden());
  auto caller = us->VerifySessionId(session, false);
  if (!caller || *caller != admin) return base::Fail(app::api::ErrForbidden());
  return base::Ok();
}

// The link service's side of the shell, from the settings:
//   QUILLORA_ADMIN_COMMAND   what runs the service's program with
//                            administrator rights ("pkexec"; none as root)
//   QUILLORA_PARVANE_SOCKET  the service's control socket
//   QUILLORA_PARVANE_OWNER   the uid that must answer on it (0)
//   QUILLORA_LAN_FORWARDS    "on": port forwards may listen beyond loopback
//   PARVANE_LOOKUP_DOMAIN    the private lookup domain (shared with the service)
std::unique_ptr<Forwarder> NewShellForwarder(Shell& sh) {
  ForwarderOptions fo;
  fo.data_root = DataRoot();
  if (!sh.bin_dir.empty()) fo.parvane = sh.bin_dir + "/Parvane";
  std::string admin = Env("QUILLORA_ADMIN_COMMAND");
  if (std::getenv("QUILLORA_ADMIN_COMMAND") == nullptr) admin = "pkexec";
  if (::geteuid() != 0) {
    std::istringstream words(admin);
    for (std::string w; words >> w;) fo.admin.push_back(w);
  }
  if (std::string d = Env("PARVANE_LOOKUP_DOMAIN"); !d.empty()) parvane::common::SetLookupDomain(d);
  fo.domain = parvane::common::LookupDomain();
  if (std::string sock = Env("QUILLORA_PARVANE_SOCKET"); !sock.empty()) fo.manager.api_socket = sock;
  if (std::string owner = Env("QUILLORA_PARVANE_OWNER"); !owner.empty()) {
    fo.manager.api_owner = static_cast<uid_t>(std::strtoul(owner.c_str(), nullptr, 10));
  }
  fo.manager.allow_lan_forwards = Env("QUILLORA_LAN_FORWARDS") == "on";
  fo.transport = [&sh]() -> std::shared_ptr<app::api::VirtualTransport> {
    if (!sh.client) return nullptr;
    return std::make_shared<app::virtualProxyTransport>(*sh.client, std::string(app::api::kAppAny),
                                                        app::api::DeviceType::DeviceTypeShare);
  };
  fo.on_network_change = [&sh] {
    if (sh.client) sh.client->OnNetworkChange();
  };
  return std::make_unique<Forwarder>(std::move(fo));
}

// "/api/pre/bindDevice/": binds, keeps the pre-configuration, starts the
// storage instance.
void RegisterBindRoute(Shell& sh, const std::string& storage_device_id) {
  auto& app = *sh.client;
  app.GetHttpRouter().POST(
      kBindRoute, app::WrapPlain(app, [&sh, storage_device_id](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                                 const httpserver::Params&, app::api::App&) {
        // The signed-in (admin) user binds, from this computer, with a
        // live session: a peer stream, a LAN host or a device token (which
        // every device of the account holds) may not.
        if (!base::OriginOf(r.ctx).Local()) return base::Status(base::Fail(app::api::ErrForbidden()));
        const std::string admin = SignedInUser(sh);
        const std::string session = app::api::FindSessionId(r);
        auto* us = sh.client->GetUserService();
        if (admin.empty() || session.empty() || !us) return base::Status(base::Fail(app::api::ErrForbidden()));
        auto caller = us->VerifySessionId(session, false);
        if (!caller || *caller != admin) return base::Status(base::Fail(app::api::ErrForbidden()));
        auto body = base::ReadAll(r.Body(), kBindBodyLimit);
        if (!body) return base::Status(base::Fail(body.error()));
        auto pc = Bind(*body, admin, storage_device_id,
                       [&sh](const BindDeviceRequest& req) { return CloudBindCall(sh, req); });
        if (!pc) return base::Status(base::Fail(pc.error()));
        auto text = sdkbase::message::SavePreConfig(&*pc, StorageKey());
        if (!text) return base::Status(base::Fail(text.error()));
        if (auto s = UpdateConfig([&](Config& c) { c.storageConfig = *text; }); !s) return s;
        logger::PlainPrintln("bound as storage device " + pc->DeviceId + ", folder " + pc->RootDir);
        if (auto s = StartStorage(sh, *text); !s) return s;
        // The page lists the devices right after binding: the list is fetched
        // again now rather than on the cloud's notice, which may come late.
        if (auto* us = sh.client->GetUserService()) {
          if (auto s = us->DeviceListReset(); !s) Log().Debugln("device list after binding:", s.error().Text());
        }
        sdkbase::message::RespJson(200, nlohmann::json{{"result", {{"deviceId", pc->DeviceId}}}}.dump(), w);
        return base::Status{};
      }));
}

// The client's monitor: a login is kept for the next start (and starts a
// bound storage instance), a logout forgets it and ends the monitor, which
// restarts the program.
bool OnClientEvent(Shell& sh, const events::Event& ev) {
  std::string item = ev.data.is_object() ? ev.data.value("item", std::string()) : std::string();
  if (ev.type == events::DeviceDiscovered) {
    if (auto* us = sh.client->GetUserService()) (void)us->DeviceListReset();
    if (int kind = DeviceChangedKind(ev, sh.device_id); kind >= 0) {
      Log().Debugln("device discovered:", item, kind == 1 ? "(client devices changed)" : "(storage devices changed)");
    }
    return true;
  }
  if (item == "userlogin") {
    auto u = sh.client->GetUserService()->GetUser(app::api::kAppSession);
    if (!u || u->SessionId.empty()) {
      logger::PlainPrintln("signed in, but no application session to keep");
      return true;
    }
    auto s = UpdateConfig([&](Config& c) { c.sessionId = u->SessionId; });
    logger::PlainPrintln(s ? "signed in: user " + u->UUID : "keeping the session: " + s.error().Text());
    if (auto r = sh.forwarder->Reload(fproxy::kReloadAll); !r) logger::PlainPrintln("forwarder: " + r.error().Text());
    auto cfg = ReadConfig(DataRoot() + "/" + kConfigFile);
    if (cfg && !cfg->storageConfig.empty()) {
      if (auto st = StartStorage(sh, cfg->storageConfig); !st) {
        logger::PlainPrintln("storage instance not started: " + st.error().Text());
      }
    }
    return true;
  }
  if (item == "userlogout") {
    auto s = UpdateConfig([](Config& c) { c.sessionId.clear(); });
    if (!s) logger::PlainPrintln("forgetting the session: " + s.error().Text());
    logger::PlainPrintln("signed out: restarting");
    sh.restart.store(true);
    return false;
  }
  if (item == "tokenerror") {
    Log().Warnln("the cloud refused this device's sign-in token");
    return true;
  }
  if (item == "usermessage") {
    const nlohmann::json t = ev.data.value("messageType", nlohmann::json());
    Log().Debugln("got new user message, msgType=" + (t.is_string() ? t.get<std::string>() : t.dump()));
    return true;
  }
  return true;
}

// The client's task persistence: the records of the tasks closed since the
// last tick go to the signed-in user's task history at the cloud, as one
// list. Without a signed-in user they wait in the ring.
void PostTaskHistory(Shell& sh) {
  auto u = sh.client->GetUserService()->GetUser(app::api::kAppSession);
  if (!u || u->SessionId.empty()) return;
  auto list = sh.client->TaskRing().Take();
  if (list.TaskList.empty()) return;
  auto t = std::dynamic_pointer_cast<app::AppTunnelClient>(sh.client->TunnelApi());
  if (!t) {
    Log().Warnln("task history not posted: no tunnel to the cloud;", list.TaskList.size(), "records dropped");
    return;
  }
  if (auto s = t->PostTaskHistory(u->UUID, u->SessionId, list); !s) {
    Log().Warnln("post task history, err=", s.error().Text());
  }
}

// Wakes the main thread: the client's monitor ended.
void MonitorEnded() {
  systray::Quit();
}

int Fatal(Shell& sh, const std::string& text) {
  std::cerr << "Quillora: " << text << std::endl;
  if (sh.log) platform::desktop::Notify("Quillora", "fatal: " + text);
  sh.Stop();
  return kFatalExit;
}

}  // namespace

std::string DataRoot() {
  std::string base = Env("XDG_DATA_HOME");
  if (base.empty()) base = Env("HOME") + "/.local/share";
  return base + "/Quillora";
}

int Main(int argc, char** argv) {
  // The status bar's stand-in: SIGINT and SIGTERM quit, from the start on.
  if (auto s = systray::Setup(); !s) {
    std::cerr << "Quillora: " << s.error().Text() << std::endl;
    return kFatalExit;
  }

  // Shared watching (the sync engine's folders included) before anything
  // can watch.
  file_event::Start();

  Shell sh;
  auto flags = ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!flags) return Fatal(sh, flags.error().Text() + "\n" + kUsage);
  // What callers and peers can make the program hold, before any component
  // that reads it is built.
  auto budgets = base::BudgetsFromEnvironment("QUILLORA_");
  if (!budgets) return Fatal(sh, "budgets: " + budgets.error().Text());
  base::SetBudgets(*budgets);

  // The data root and its configuration.
  const std::string root = DataRoot();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return Fatal(sh, "data root " + root + ": " + ec.message());
  ::chmod(root.c_str(), 0700);
  LoadNote note;
  auto cfg = LoadConfig(root, &note);
  if (!cfg) return Fatal(sh, "configuration: " + cfg.error().Text());
  Flags f = ApplyConfig(*flags, *cfg);

  // The device id: a stored one wins.
  std::string device_id = cfg->deviceId.empty() ? deviceid::GetDeviceId(kDeviceSeed, true) : cfg->deviceId;
  if (device_id.empty()) return Fatal(sh, "no device id: this computer has no unique identifier");

  // The log file; the plain log and the facility logger write to it.
  auto log = logger::RotatingFile::Open(root + "/" + kLogFile);
  if (!log) return Fatal(sh, "log file: " + log.error().Text());
  sh.log = *log;
  (void)logger::SetPlainOutput(sh.log);
  (void)logger::SwitchDefault(sh.log);
  EngineLog().Set(sh.log);
  bool engine_log = talvorine::logger::SwitchOutput(&EngineLog());
  logger::PlainPrintln("Quillora " + std::string(app::api::kVersion) + " starting: server=" + f.server +
                       " local=" + f.local + (f.aboot ? " aboot" : "") + " device=" + device_id);
  logger::PlainPrintln("config: " + cfg->String());
  if (note.converted) logger::PlainPrintln(std::string(kLegacyConfigFile) + " converted to " + kConfigFile);
  if (!note.legacy_error.empty()) logger::PlainPrintln(std::string(kLegacyConfigFile) + " kept: " + note.legacy_error);
  if (engine_log) talvorine::logger::Default().Infoln("sync engine log in", kLogFile);

  if (std::string dir = Env("QUILLORA_IDENTITY_DIR"); !dir.empty()) {
    if (auto s = sdkbase::sanssl::SetIdentityDir(dir); !s) return Fatal(sh, "identity: " + s.error().Text());
  }
  if (f.aboot) WaitForNetwork();

  // The product channel.
  app::AppBaseOptions o;
  o.channel.Channel = "official-pc";
  o.channel.Platform = "darwin";
  o.channel.VersionName = std::string(app::api::kVersion);
  o.channel.DeviceLocale = "zh_CN";
  if (std::string d = Env("QUILLORA_DEVICE_DOMAIN"); !d.empty()) o.device_domain = d;

  // The local port, held shut until the front handler is set.
  auto l = ListenLocal(f.local);
  if (!l) return Fatal(sh, "listen " + f.local + ": " + l.error().Text());
  auto gate = std::make_shared<GatedListener>(std::move(*l));

  const std::string cache = cfg->cacheDir.empty() ? root + "/cache" : cfg->cacheDir;
  std::filesystem::create_directories(cache, ec);
  if (ec) return Fatal(sh, "cache folder " + cache + ": " + ec.message());
  sh.resolver = std::make_unique<cmd::pathresolver::PathResolverPc>(
      cmd::pathresolver::PcOptions{.root_dir = root, .cache_dir = cache, .home_dir = Env("HOME")});

  std::error_code exe_ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", exe_ec);
  if (!exe_ec) sh.bin_dir = std::filesystem::path(exe).parent_path().string();
  sh.device_id = device_id;

  o.device_id = device_id;
  o.device_type = app::api::DeviceType::DeviceTypeUser;
  o.feature = cmd::morvidpc::InitialFeature(o.device_type);
  cmd::morvidpc::SetCacheFactories(o.device.factories);
  cmd::morvidpc::FindHelpers(o.static_info, root);
  // The storage instance running, else the one configured.
  o.static_info.LiveOtherDevice = [&sh] {
    std::string id = sh.StorageId();
    return id.empty() ? StoredStorageId() : id;
  };
  o.root_dir = root;
  o.cache_dir = cache;
  o.path_resolver = sh.resolver.get();
  o.device.factories.root_index = fsindex::RootIndexFactory();
  o.listener = gate;
  o.server = f.server;
  // Name lookups of the servers we dial:
  //   QUILLORA_HTTPDNS     the HTTP DNS endpoints (two base URLs ending in
  //                        "/d?dn=", commas); none: the hosts file only
  //   QUILLORA_HOSTS_FILE  the hosts file ("/etc/hosts")
  if (std::string hosts = Env("QUILLORA_HOSTS_FILE"); !hosts.empty()) dnspod::SetHostsFilePath(hosts);
  {
    std::vector<std::string> endpoints;
    std::istringstream list(Env("QUILLORA_HTTPDNS"));
    for (std::string e; std::getline(list, e, ',');) {
      if (!e.empty()) endpoints.push_back(e);
    }
    dnspod::SetEndpoints(std::move(endpoints));
  }
  sh.forwarder = NewShellForwarder(sh);
  o.lan_loop_check = [fwd = sh.forwarder.get()](std::string_view host) { return fwd->CheckLoop(host); };
  if (Env("QUILLORA_PORT_MAPPING") == "off") {
    o.nat = nat::Service::Options{};
    o.nat->discoverers = std::vector<nat::DiscoverFunc>{};
  }
  sh.server = f.server;
  sh.channel = o.channel;
  sh.cache = cache;
  // The cloud drives' storage layer and their kinds, before any drive opens.
  app::InstallCloudLayer([&sh]() -> app::api::App* { return sh.client.get(); });
  app::RegisterCloudDriveCreators();
  app::RegisterDriveCreators();
  auto client = app::NewAppBase(std::move(o));
  if (!client) return Fatal(sh, "client core: " + client.error().Text());
  sh.client = std::move(*client);
  RegisterBindRoute(sh, deviceid::GetDeviceId(kStorageDeviceSeed, true));
  RegisterForwarderRoutes(sh.client->GetHttpRouter(), *sh.client, *sh.forwarder,
                          [&sh](httpserver::Request& r) { return CheckAdminCaller(sh, r); });
  RegisterSmbClientRoute(
      sh.client->GetHttpRouter(), *sh.client, *sh.forwarder, [&sh] { return sh.client->PortAddr().String(); },
      [&sh](httpserver::Request& r) { return CheckAdminCaller(sh, r); });

  // The event monitor: the client's periodic jobs and its bus. It
  // subscribes now, before anything is served, and starts at the end.
  {
    app::AppBase* a = sh.client.get();
    MonitorOptions mo;
    mo.bus = &a->Logger();
    mo.mask = static_cast<events::EventType>(events::StateChanged | events::DeviceDiscovered);
    mo.die = a->DieChannel();
    mo.period = MonitorPeriod();
    mo.on_event = [&sh](const events::Event& ev) { return OnClientEvent(sh, ev); };
    sh.monitor = std::make_unique<Monitor>(std::move(mo));
    // The control session is asked for in the background at each tick (it
    // needs a signed-in user); a new one after one died resets the links.
    sh.session = std::make_unique<SessionWatch>([a] { return a->GetServerPeer(0); },
                                                [a](base::TimePoint t) { a->NetworkReset(t); },
                                                [m = sh.monitor.get()] { m->Poke(); });
    sh.monitor->SetTick([&sh, a, w = sh.session.get()] {
      PostTaskHistory(sh);
      w->Check();
      // At most hourly inside; skipped when WebDAV mounts are off.
      a->CheckWebDavFileCache();
    });
    sh.monitor->OnEnd([](Monitor::End e) {
      if (e == Monitor::End::kCoreDied) logger::PlainPrintln("the client core died");
      MonitorEnded();
    });
  }

  // The front handler for what no route of the core takes: the web folder,
  // else "web.zip" beside the program, else the cloud's static files.
  {
    std::string bundle = exe_ec ? std::string() : (std::filesystem::path(exe).parent_path() / "web.zip").string();
    Front front = NewFront(cfg->webDir, bundle, [a = sh.client.get()] { return a->TunnelApi(); });
    sh.client->GetHttpRouter().not_found = std::move(front.handler);
    logger::PlainPrintln(front.source);
  }
  gate->Open();
  const std::string addr = sh.client->PortAddr().String();
  logger::PlainPrintln("listening on " + addr);
  // The forwarder file as it stands.
  sh.tasks.Go([&sh] {
    if (auto s = sh.forwarder->Reload(fproxy::kReloadAll); !s) logger::PlainPrintln("forwarder: " + s.error().Text());
  });

  // The login item is kept at every start.
  if (!exe_ec) {
    auto item = platform::desktop::KeepLoginItem("Quillora", exe);
    logger::PlainPrintln(item ? "login item: " + *item : "login item: " + item.error().Text());
  }
  // The window: the local address in the user's browser, unless started by
  // the login item.
  if (!f.aboot) {
    sh.tasks.Go([url = LocalUrl(addr)] { (void)platform::desktop::OpenWindow(url); });
  }

  // A stored session signs in on a task.
  if (!cfg->sessionId.empty()) {
    sh.tasks.Go([&sh] {
      auto cfg = ReadConfig(DataRoot() + "/" + kConfigFile);
      if (!cfg || cfg->sessionId.empty()) return;
      auto r = sh.client->GetUserService()->SessionLogin("", cfg->sessionId, true);
      if (r) {
        logger::PlainPrintln("signed in with the stored session: user " + r->UserToken);
        if (!cfg->storageConfig.empty()) {
          auto s = StartStorage(sh, cfg->storageConfig);
          if (!s) logger::PlainPrintln("storage instance not started: " + s.error().Text());
        }
      } else {
        logger::PlainPrintln("sign-in with the stored session failed: " + r.error().Text());
      }
    });
  }

  sh.monitor->Start();

  // Until the user quits or the monitor ends.
  const systray::Exit quit = systray::Run();
  if (quit.signal == 0) {
    logger::PlainPrintln("the event monitor ended");
  } else {
    logger::PlainPrintln("quit on " + quit.Name());
  }
  const bool restart = quit.signal == 0 && sh.restart.load();
  sh.Stop();
  if (restart) {
    // The same program with the same arguments, in this process.
    ::execv("/proc/self/exe", argv);
    std::cerr << "Quillora: restart: " << std::strerror(errno) << std::endl;
    return kFatalExit;
  }
  return 0;
}

}  // namespace quillora::cmd::morvidmac
