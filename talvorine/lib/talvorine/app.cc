/*
 * Builds one engine instance and takes it from start to complete stop. New makes the database
 * handle; Start serves the supervisor tree on the waiter thread while the caller's thread runs
 * startup, which adds services to the tree already running. A stop or the tree's own end records
 * one outcome, after which the waiter closes the profiler and the database and then the stopped
 * signal. Wait, Stop and Error all depend on that signal, and the database close waits for
 * startupDone, so the order in which the signals are closed matters.
 */
#include "talvorine/lib/talvorine/app.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "lib/base/stop.h"
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/build/build.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/db/namespaced.h"
#include "talvorine/lib/db/schemaupdater.h"
#include "talvorine/lib/db/set.h"
#include "talvorine/lib/discover/manager.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/logger/recorder.h"
#include "talvorine/lib/model/folder_summary.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/rand/rand.h"
#include "talvorine/lib/sha256/sha256.h"
#include "talvorine/lib/svcutil/svcutil.h"
#include "talvorine/lib/talvorine/eventservices.h"
#include "talvorine/lib/talvorine/log.h"
#include "talvorine/lib/talvorine/synctls.h"
#include "talvorine/lib/tlsutil/tlsutil.h"
#include "talvorine/lib/upgrade/upgrade.h"
#include "talvorine/lib/ur/cpubench.h"
#include "talvorine/lib/ur/failurehandler.h"
#include "talvorine/lib/ur/usage.h"
#include "talvorine/lib/api/profiles.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"

namespace talvorine::app {

namespace {

constexpr const char* kClientName = "zidov";
constexpr const char* kBEPProtocol = "bep/1.0";
constexpr auto kDBCloseLimit = std::chrono::seconds(10);

// Discovery is made before the connection service, which knows the
// addresses: it is pointed at the service once that exists.
class lateAddressLister final : public discover::AddressLister {
 public:
  // The pointer is not owned: App::impl holds the service in connSvc. Until this call both lists
  // come back empty.
  void Set(connections::Service* s) {
    std::lock_guard g(mu_);
    svc_ = s;
  }
  std::vector<std::string> AllAddresses() override {
    std::lock_guard g(mu_);
    // The lock is kept during the call into the service, so the service must not call back into
    // this lister from there.
    return svc_ ? svc_->AllAddresses() : std::vector<std::string>{};
  }
  std::vector<std::string> ExternalAddresses() override {
    std::lock_guard g(mu_);
    return svc_ ? svc_->ExternalAddresses() : std::vector<std::string>{};
  }

 private:
  std::mutex mu_;
  connections::Service* svc_ = nullptr;  // guarded by mu_
};

// A service the tree holds whose object lives elsewhere.
class borrowed final : public svcutil::Service {
 public:
  // The connection service sits in a unique_ptr in App::impl, while the tree takes shared
  // pointers. OwnSupervisor is passed on too, so that a printed tree still shows the services
  // below it.
  explicit borrowed(svcutil::Service* s) : s_(s) {}
  base::Status Serve(const base::ContextPtr& ctx) override { return s_->Serve(ctx); }
  std::string String() const override { return s_->String(); }
  svcutil::Supervisor* OwnSupervisor() override { return s_->OwnSupervisor(); }

 private:
  svcutil::Service* s_;
};

// The first device whose short ID was seen before: "%v in conflict with %v".
std::optional<base::Error> shortIDCollision(const std::map<protocol::DeviceID, config::DeviceConfiguration>& devs) {
  std::map<protocol::ShortID, protocol::DeviceID> seen;
  for (const auto& [id, _] : devs) {
    // emplace leaves an entry that is already there and returns it, so the message can name both
    // devices: the later one in map order first, then the one seen before.
    auto [it, fresh] = seen.emplace(id.Short(), id);
    if (!fresh) return base::Error(id.String() + " in conflict with " + it->second.String());
  }
  return std::nullopt;
}

// Joins with single blanks inside brackets: {"a", "b"} gives "[a b]" and an empty list "[]".
std::string vList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

tlsconn::Config SyncTLSConfig(tlsconn::CertificatePtr cert, bool allowTLS12) {
  tlsconn::Config tls;
  if (allowTLS12) {
    tls = tlsutil::SecureDefaultWithTLS12();
  } else {
    tls.min_version = tlsconn::kVersionTLS13;
  }
  // Set after the branch, because the TLS 1.2 branch replaces the whole object; from here on both
  // variants get the same values.
  tls.certificate = std::move(cert);
  tls.next_protos = {kBEPProtocol};
  tls.client_auth = tlsconn::ClientAuth::kRequestClientCert;
  tls.session_tickets_disabled = true;
  tls.insecure_skip_verify = true;
  return tls;
}

struct App::impl {
  config::WrapperPtr cfg;
  db::backend::BackendPtr backend;
  std::shared_ptr<db::Lowlevel> ll;
  events::LoggerPtr evLogger;
  locations::LocationDirs locDirs;
  tlsconn::CertificatePtr cert;
  Options opts;

  protocol::DeviceID myID;
  std::shared_ptr<svcutil::Supervisor> mainService;
  base::CancelFunc mainServiceCancel;
  base::ContextPtr mainCtx;
  // Closed by App's constructor and replaced by a fresh signal in Start, so that it is open just
  // between Start and the complete stop.
  std::shared_ptr<base::StopSignal> stopped = std::make_shared<base::StopSignal>();
  std::once_flag stopOnce;
  bool started = false;
  // Closed when the start-up sequence has returned: the database is closed
  // only after that, as a stop may come while the sequence still uses it.
  base::StopSignal startupDone;

  // The outcome is recorded once: by the first stop, or by the tree's own
  // end (a fatal error) when that comes first; a later stop of an instance
  // that has ended keeps what its end recorded.
  std::mutex mu;
  int exitStatus = 0;                         // guarded by mu
  std::optional<base::Error> err;             // guarded by mu
  bool recorded = false;                      // guarded by mu

  // The first caller wins. If a fatal error has recorded status 3, a later Stop(0) changes nothing
  // and returns 3 as well.
  void record(int status, std::optional<base::Error> e) {
    std::lock_guard g(mu);
    if (recorded) return;
    recorded = true;
    exitStatus = status;
    err = std::move(e);
  }

  std::shared_ptr<model::model> model;
  std::unique_ptr<connections::Service> connSvc;
  // waiter serves the tree and then runs wait, which starts dbCloser. dbCloser can still be
  // running after waiter has ended, when the database takes longer than the limit to close.
  std::thread waiter, dbCloser;
  // The profiling server on ProfilerAddr, closed once the tree has stopped.
  std::unique_ptr<quillora::httpserver::Server> profiler;

  void add(svcutil::ServicePtr s) { mainService->Add(std::move(s)); }
};

// With the signal closed from the outset, Wait on an instance that was not started returns 0 at
// once instead of blocking.
App::App(std::unique_ptr<impl> i) : m_(std::move(i)) { m_->stopped->Close(); }

base::Result<std::unique_ptr<App>> App::New(config::WrapperPtr cfg, db::backend::BackendPtr backend,
                                            events::LoggerPtr evLogger, locations::LocationDirs locDirs,
                                            tlsconn::CertificatePtr cert, Options opts) {
  std::vector<db::Option> dbOpts;
  // Zero and negative intervals add no option, which leaves the interval to the database layer.
  if (opts.DBRecheckInterval > base::Duration::zero()) dbOpts.push_back(db::WithRecheckInterval(opts.DBRecheckInterval));
  if (opts.DBIndirectGCInterval > base::Duration::zero()) {
    dbOpts.push_back(db::WithIndirectGCInterval(opts.DBIndirectGCInterval));
  }
  // Runs before the moves below, as it still needs backend and evLogger. On an error no App is
  // made.
  auto ll = db::NewLowlevel(backend, evLogger, std::move(dbOpts));
  if (!ll) return base::Fail(ll.error());
  auto i = std::make_unique<impl>();
  i->cfg = std::move(cfg);
  i->backend = std::move(backend);
  i->ll = *ll;
  i->evLogger = std::move(evLogger);
  i->locDirs = std::move(locDirs);
  i->cert = std::move(cert);
  i->opts = std::move(opts);
  return std::unique_ptr<App>(new App(std::move(i)));
}

App::~App() {
  // If the instance has already ended, this Stop keeps the recorded outcome and returns at once.
  if (m_->started) (void)Stop(0);
  // waiter must be joined first, since it is the thread that assigns dbCloser. The second join has
  // no time limit: destruction lasts until the backend's Close has returned.
  if (m_->waiter.joinable()) m_->waiter.join();
  if (m_->dbCloser.joinable()) m_->dbCloser.join();
}

protocol::DeviceID App::MyID() const { return m_->myID; }
std::shared_ptr<model::model> App::Model() const { return m_->model; }
std::shared_ptr<db::Lowlevel> App::DB() const { return m_->ll; }

base::Status App::Start() {
  svcutil::Spec spec = svcutil::SpecWithDebugLogger(LogPtr());
  spec.timeout = std::chrono::seconds(10);
  m_->mainService = std::make_shared<svcutil::Supervisor>("main", spec);
  // Replaced before the waiter starts, because the waiter closes this signal at the end and the
  // constructor left the old one closed.
  m_->stopped = std::make_shared<base::StopSignal>();
  m_->started = true;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  m_->mainServiceCancel = cancel;
  m_->mainCtx = ctx;
  // Serving begins before startup has added a service, so each one is supervised from the moment
  // it is added. When Serve returns, for whatever reason, this thread goes on to clean up.
  m_->waiter = std::thread([this, ctx = ctx] {
    auto st = m_->mainService->Serve(ctx);
    // Recording the final error: a stop changes nothing, a fatal error
    // gives its status and cause, any other error status 1.
    if (!st && !st.error().Is(base::ErrCanceled())) {
      // A fatal error carries its own exit status, which is taken over with its cause. An end
      // without an error records nothing and leaves status 0.
      if (const auto* f = svcutil::FindFatalErr(st.error())) {
        m_->record(svcutil::AsInt(f->Status), f->Err);
      } else {
        m_->record(1, st.error());
      }
    }
    wait();
  });
  auto st = startup();
  // Must come before stopWithErr: that call blocks until stopped is closed, and wait closes it
  // only after startupDone. In the other order a failed start would hang.
  m_->startupDone.Close();
  if (!st) {
    (void)stopWithErr(1, st.error());
    return st;
  }
  return base::Ok();
}

// Runs on the waiter thread once the tree has ended. The profiler pointer is read after
// startupDone, when startup can no longer be setting it.
void App::wait() {
  m_->startupDone.Wait();
  if (m_->profiler) (void)m_->profiler->Close();
  // The database is closed on a task of its own, waited for 10 s at most.
  auto closed = std::make_shared<base::StopSignal>();
  // The task holds its own copies of the backend and the signal, not this, so it can carry on
  // after wait has given up on it.
  m_->dbCloser = std::thread([backend = m_->backend, closed] {
    (void)backend->Close();
    closed->Close();
  });
  if (!closed->WaitFor(kDBCloseLimit)) Log().Warnln("Database failed to stop within 10s");
  Log().Infoln("Exiting");
  // Comes last, since it releases everyone blocked in Wait or Stop. The outcome was recorded
  // before this, so they read the final status.
  m_->stopped->Close();
}

int App::Wait() {
  m_->stopped->Wait();
  std::lock_guard g(m_->mu);
  return m_->exitStatus;
}

std::optional<base::Error> App::Error() {
  // While the instance is still shutting down an error may already be recorded; it is held back
  // until the stop is complete.
  if (!m_->stopped->Closed()) return std::nullopt;
  std::lock_guard g(m_->mu);
  return m_->err;
}

int App::Stop(int status) { return stopWithErr(status, std::nullopt); }

int App::stopWithErr(int status, std::optional<base::Error> err) {
  // Later and concurrent callers skip the body and share the result: after Stop(3), a Stop(0) also
  // returns 3.
  std::call_once(m_->stopOnce, [&] {
    if (!m_->mainServiceCancel) return;  // never started: nothing to stop
    // Recorded before the cancel. Once cancelled, the tree may end at once, and the waiter could
    // otherwise record an error of its own first or release Wait without this status.
    m_->record(status, std::move(err));
    if (Log().ShouldDebug("app")) {
      Log().Debugln("Services before stop:");
      PrintServiceTree(std::cout);
    }
    m_->mainServiceCancel();
  });
  return Wait();
}

namespace {

void printService(std::ostream& out, svcutil::Service& svc, size_t depth) {
  const std::string indent(2 * depth, ' ');
  svcutil::Supervisor* sup = svc.OwnSupervisor();
  // The root prints as " + main"; a leaf one level down gets two blanks of indent and prints as "
  // - name".
  out << indent << (sup ? " + " : " - ") << svc.String() << "\n";
  if (auto* e = dynamic_cast<svcutil::ServiceWithError*>(&svc)) {
    if (auto err = e->Error()) out << indent << "   -> " << err->Text() << "\n";
  }
  if (!sup) return;
  // Each name is taken once: a service's text may change while we sort.
  std::vector<std::pair<std::string, svcutil::ServicePtr>> kids;
  // std::move is just a cast here, so k->String() still sees a full pointer whichever argument is
  // evaluated first.
  for (auto& k : sup->Services()) kids.emplace_back(k->String(), std::move(k));
  // The sort is stable, so children with equal names stay in the order the supervisor gave them.
  std::stable_sort(kids.begin(), kids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [_, k] : kids) printService(out, *k, depth + 1);
}

}  // namespace

void PrintServiceTree(std::ostream& out, svcutil::Service& root) { printService(out, root, 0); }

void App::PrintServiceTree(std::ostream& out) const {
  // Prints nothing before Start, when there is no tree yet. The app:: prefix is needed because the
  // member of the same name hides the free function.
  if (m_->mainService) app::PrintServiceTree(out, *m_->mainService);
}

// Runs on the thread that called Start. An error returned from any step leaves the services added
// so far running; Start then stops them with status 1.
base::Status App::startup() {
  impl& a = *m_;
  // 1-4: failure reports, the database, the optional event services.
  a.add(std::make_shared<ur::FailureHandler>(a.cfg, a.evLogger));
  a.add(a.ll);
  if (a.opts.AuditWriter) a.add(std::make_shared<auditService>(a.opts.AuditWriter, a.evLogger));
  if (a.opts.Verbose) a.add(std::make_shared<verboseService>(a.evLogger));

  // 5-6: what the REST server shows of the log and the events.
  auto errors = logger::NewRecorder(logger::Default(), logger::LevelWarn, 5, 0);
  auto systemLog = logger::NewRecorder(logger::Default(), logger::LevelDebug, 250, 10);
  base::Clock& apiClock = a.opts.APIClock ? *a.opts.APIClock : base::RealClock();
  // Subscribed before the Starting event is sent, so that the event reaches this buffer. The two
  // masks share no event: local and remote changes go to diskSub, everything else here.
  std::shared_ptr<events::BufferedSubscription> defaultSub =
      events::NewBufferedSubscription(a.evLogger->Subscribe(events::AllEvents & ~(events::LocalChangeDetected |
                                                                                  events::RemoteChangeDetected)),
                                      1000, apiClock);
  std::shared_ptr<events::BufferedSubscription> diskSub = events::NewBufferedSubscription(
      a.evLogger->Subscribe(events::LocalChangeDetected | events::RemoteChangeDetected), 1000, apiClock);

  // 7-9.
  (void)osutil::MaximizeOpenFileLimit();
  // The ID comes from the certificate alone. It is set early because the log prefix, the events
  // and the services below need it.
  a.myID = CertificateID(*a.cert);
  logger::Default().SetPrefix("[" + a.myID.String().substr(0, 5) + "] ");
  Log().Infoln("My ID:", a.myID.String());
  sha256::SelectAlgo();
  sha256::Report();

  // 10-11.
  a.evLogger->Log(events::Starting, events::Map({{"home", a.locDirs.GetBaseDir(locations::ConfigBaseDir)},
                                                 {"myID", a.myID.String()}}));
  // Two devices that share a short ID end the start. The warning names both, so the user can tell
  // which one to regenerate.
  if (auto e = shortIDCollision(a.cfg->Devices())) {
    Log().Warnln("Short device IDs are in conflict. Unlucky!\n  Regenerate the device ID of one of the following:\n  ",
                 e->Text());
    return base::Fail(*e);
  }

  // 12.
  if (!a.opts.ProfilerAddr.empty()) {
    Log().Debugln("Starting profiler on", a.opts.ProfilerAddr);
    // A profiler that cannot listen is just warned about and start-up goes on.
    auto l = base::Listen("tcp", a.opts.ProfilerAddr);
    if (!l) {
      Log().Warnln("Profiler:", l.error().Text());
    } else {
      auto router = std::make_shared<quillora::httpserver::Router>();
      api::RegisterProfilerRoutes(*router, base::RealClock());
      // The handler captures the router's shared pointer, which keeps the routes alive for as long
      // as the server keeps the handler.
      a.profiler = std::make_unique<quillora::httpserver::Server>(
          [router, h = router->AsHandler()](quillora::httpserver::ResponseWriter& w, quillora::httpserver::Request& r) { h(w, r); });
      a.profiler->Start(*l);
    }
  }

  // 13.
  const double perf = ur::CpuBench(a.mainCtx, 3, std::chrono::milliseconds(150), true);
  Log().Infof("Hashing performance is {:.2f} MB/s", perf);

  // 14-15.
  if (auto st = db::UpdateSchema(a.ll); !st) {
    Log().Warnln("Database schema:", st.error().Text());
    return st;
  }
  if (a.opts.ResetDeltaIdxs) {
    Log().Infoln("Reinitializing delta index IDs");
    db::DropDeltaIndexIDs(*a.ll);
  }

  // 16-17.
  std::vector<std::string> protectedFiles = {a.locDirs.Get(locations::Database), a.locDirs.Get(locations::ConfigFile),
                                             a.locDirs.Get(locations::CertFile), a.locDirs.Get(locations::KeyFile)};
  const auto folders = a.cfg->Folders();
  for (const auto& folder : a.ll->ListFolders()) {
    // With "a" and "b" in the database and "a" alone in the configuration, the data of "b" is
    // dropped. This is done before the model is made; a failed drop is logged and the start goes
    // on.
    if (folders.contains(folder)) continue;
    Log().Infof("Cleaning data for dropped folder {}", base::Quote(folder));
    if (auto st = a.ll->DropFolder(folder); !st) Log().Warnln("Dropping folder data:", st.error().Text());
  }

  // 18: the version that wrote the database last.
  {
    auto misc = db::NewMiscDataNamespace(a.ll);
    auto prev = misc.String("prevVersion");
    if (!prev) {
      Log().Warnln("Database:", prev.error().Text());
      return base::Fail(prev.error());
    }
    // A first start finds no stored version and goes on with an empty text, which is also why no
    // upgrade line is logged then.
    const std::string stored = prev->found ? prev->value : "";
    const std::string current(build::BuildVersion);
    // Cuts at the first '-': "1.2.3-rc.1" becomes "1.2.3". Without one, find gives npos and substr
    // returns the whole text.
    auto head = [](const std::string& v) { return v.substr(0, v.find('-')); };
    // Compares the parts before the suffix, so going from "1.2.3-rc.1" to "1.2.3" is no upgrade
    // and keeps the delta index IDs.
    if (upgrade::CompareVersions(head(stored), head(current)) != upgrade::Equal) {
      if (!stored.empty()) Log().Infoln("Detected upgrade from", stored, "to", current);
      if (a.cfg->Options().SendFullIndexOnUpgrade) db::DropDeltaIndexIDs(*a.ll);
    }
    // Here the full texts are compared, so a change of suffix alone is stored too. Writing comes
    // after the drop above: if the process ends in between, the old version is still stored and
    // the next start drops again.
    if (stored != current) {
      if (auto st = misc.PutString("prevVersion", current); !st) {
        Log().Warnln("Database:", st.error().Text());
        return st;
      }
    }
  }

  // 19-21.
  a.model = model::NewModel(a.cfg, a.myID, kClientName, std::string(build::BuildVersion), a.ll, protectedFiles,
                            a.evLogger, a.locDirs);
  // A limit in the options wins. Without one, builds that are not plain releases, including those
  // with a '-' in the version, get 1200 s, and plain releases run without the detector.
  if (a.opts.DeadlockTimeoutS > 0) {
    a.model->StartDeadlockDetector(std::chrono::seconds(a.opts.DeadlockTimeoutS));
  } else if (!build::IsRelease(build::BuildVersion) || build::BuildVersion.find('-') != std::string_view::npos) {
    a.model->StartDeadlockDetector(std::chrono::seconds(1200));
  }
  a.add(a.model);

  // 22.
  const bool allowTLS12 = a.cfg->Options().InsecureAllowOldTLSVersions;
  if (allowTLS12) Log().Infoln("TLS 1.2 is allowed on sync connections. This is less than optimally secure.");
  tlsconn::Config tls = SyncTLSConfig(a.cert, allowTLS12);
  auto tlsCfg = std::make_shared<const tlsconn::Config>(std::move(tls));

  // 23.
  auto lister = std::make_shared<lateAddressLister>();
  auto disco = discover::NewManager(a.myID, a.cfg, a.cert, a.evLogger, lister);
  a.connSvc = connections::NewService(a.cfg, a.myID, *a.model, tlsCfg, disco.get(), kBEPProtocol, kDefaultCommonName,
                                      a.evLogger);
  lister->Set(a.connSvc.get());
  a.add(disco);
  a.add(std::make_shared<borrowed>(a.connSvc.get()));

  // 24.
  (void)a.cfg->Modify([](config::Configuration& c) {
    if (build::IsCandidate(build::BuildVersion)) {
      Log().Infoln("Anonymous usage reporting is always enabled for candidate releases.");
      c.Options.URAccepted = 3;
    }
    if (c.Options.URAccepted > 0 && c.Options.URUniqueID.empty()) c.Options.URUniqueID = rand::String(8);
  });

  // 25.
  auto urService = std::make_shared<ur::Service>(a.cfg, a.model, a.connSvc.get(), a.opts.NoUpgrade);
  a.add(urService);

  // 26.
  if (a.cfg->GUI().Enabled) {
    auto fss = model::NewFolderSummaryService(a.cfg, a.model.get(), a.myID, a.evLogger);
    a.add(fss);
    api::Deps d;
    d.id = a.myID;
    d.cfg = a.cfg;
    d.assetDir = a.opts.AssetDir;
    d.tlsDefaultCommonName = kDefaultCommonName;
    d.model = a.model;
    d.defaultSub = defaultSub;
    d.diskSub = diskSub;
    d.evLogger = a.evLogger;
    d.discoverer = disco;
    d.connectionsService = a.connSvc.get();
    d.fss = fss;
    d.guiErrors = errors;
    d.systemLog = systemLog;
    d.urService = urService;
    d.noUpgrade = a.opts.NoUpgrade;
    d.locDirs = a.locDirs;
    api::Options ao;
    // The same clock as the event buffers above, so a test clock moves both together. It is passed
    // by pointer and must outlive the service.
    ao.clock = &apiClock;
    auto apiSvc = api::New(std::move(d), std::move(ao));
    // Has to be added before the wait, as the running tree is what starts it. An error from the
    // wait ends the whole start-up.
    a.add(apiSvc);
    // A stop meanwhile ends the wait: the service may never run then.
    if (auto st = apiSvc->WaitForStart(a.mainCtx); !st) {
      Log().Warnln("Failed starting API:", st.error().Text());
      return st;
    }
  }

  // 27-29.
  const auto devices = a.cfg->Devices();
  auto self = devices.find(a.myID);
  // If the configuration has no entry for this device, the name is logged as empty.
  Log().Infof("My name is \"{}\"", self == devices.end() ? "" : self->second.Name);
  for (const auto& [id, dev] : devices) {
    if (id == a.myID) continue;
    std::vector<std::string> addrs(dev.Addresses.begin(), dev.Addresses.end());
    Log().Infof("Device {} is \"{}\" at {}", id.String(), dev.Name, vList(addrs));
  }
  if (::geteuid() == 0) {
    Log().Warnln("Talvorine should not run as a privileged or system user. Please consider using a normal user account.");
  }

  // 30-31.
  a.evLogger->Log(events::StartupComplete, events::Map({{"myID", a.myID.String()}}));
  // Left until the end, so the benchmark and the database steps above run before the priority is
  // lowered. A failure is logged and does not fail the start.
  if (a.cfg->Options().SetLowPriority) {
    if (auto st = osutil::SetLowPriority(); !st) Log().Warnln("Failed to lower process priority:", st.error().Text());
  }
  return base::Ok();
}

}  // namespace talvorine::app
