/*
 * Prepares an engine instance and starts it. NewZIdov makes the directories, certificate and early
 * services, then loads the configuration and forces the hosting's settings on it; NewTalvorineMain
 * opens the database and starts the app on that result. A configuration that reads but does not
 * load is set aside with the data directory, and the load is tried once more. Old files are
 * cleaned from the configuration directory only after a successful start.
 */
#include "zidov/setup.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "lib/base/duration.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/rand/rand.h"
#include "talvorine/lib/svcutil/supervisor.h"
#include "talvorine/lib/svcutil/svcutil.h"
#include "zidov/log.h"
#include "zidov/manager.h"
#include "zidov/settings.h"

namespace quillora::zidov {

namespace fsys = std::filesystem;
namespace config = talvorine::config;
namespace locations = talvorine::locations;

namespace {

// The engine's warnings of the set-up go to its "app" facility's level of
// detail: warnings, through the hosting's facility.
void warn(const std::string& what, const std::string& err) { Log().Warnln(what, err); }

// Adds ".broken-" and the clock's UTC date and time to the path. If that name is taken, "-1", "-2"
// and so on are tried until lstat finds nothing, so an earlier set-aside copy is not overwritten.
std::string asideName(const std::string& path, base::Clock& clock) {
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()));
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string base = fmt::format("{}.broken-{:04}{:02}{:02}-{:02}{:02}{:02}", path, tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string name = base;
  struct stat st {};
  for (int n = 1; ::lstat(name.c_str(), &st) == 0; n++) name = fmt::format("{}-{}", base, n);
  return name;
}

// Whether path is a regular file that reads to its end: a load that failed
// on such a file failed on what it holds.
bool readsCompletely(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link fail to open, so a linked configuration file is never judged
  // broken and set aside.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[64 * 1024];
  while (ok) {
    // The bytes are thrown away; reading to the end only brings out I/O errors, which would mean
    // that the disk and not the content made the load fail. An interrupted read is repeated.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

// The new name lies in the same directory, so one rename is enough for a file and for a whole
// directory tree.
base::Status moveAside(const std::string& path, base::Clock& clock) {
  std::string to = asideName(path, clock);
  if (::rename(path.c_str(), to.c_str()) != 0) return base::Fail(base::ErrnoError("rename " + path + " " + to, errno));
  return base::Ok();
}

// Uses lstat, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// --- the early services

EarlyServices::EarlyServices(const base::ContextPtr& parent) {
  tv::svcutil::Spec spec = tv::svcutil::SpecWithDebugLogger(LogPtr());
  spec.timeout = std::chrono::seconds(10);
  sup_ = std::make_shared<tv::svcutil::Supervisor>("early", spec);
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  // The thread owns copies of the supervisor pointer and the context and never touches this
  // object. Serving starts here, before any service has been added.
  serving_ = std::thread([sup = sup_, ctx = ctx] { (void)sup->Serve(ctx); });
}

// The cancel has to come before the join: Serve runs until its context ends, and joining first
// could wait as long as the parent context lives.
EarlyServices::~EarlyServices() {
  cancel_();
  if (serving_.joinable()) serving_.join();
}

void EarlyServices::Add(std::shared_ptr<tv::svcutil::Service> s) { sup_->Add(std::move(s)); }

// --- set-up

base::Status ensureDir(const std::string& path, uint32_t mode) {
  std::error_code ec;
  fsys::create_directories(path, ec);
  if (ec) return base::Fail(base::ErrnoError("mkdir " + path, ec.value()));
  struct stat st {};
  // Follows links, so a link to a directory is accepted.
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error("mkdir " + path + ": not a directory"));
  // The directories were created with permissions left to the umask, so the wanted mode is set
  // here, on the last directory only and also when it existed before. A failed chmod is logged and
  // the directory is still used.
  if ((st.st_mode & 0777) != (mode & 0777)) {
    if (::chmod(path.c_str(), mode & 0777) != 0) Log().Warnln(base::ErrnoError("chmod " + path, errno).Text());
  }
  return base::Ok();
}

// Runs at every set-up and makes all changes in one Modify, so stored values of the options named
// here are overwritten each time while other options keep theirs.
base::Status setupConfig(const RuntimeOptions& ro, config::Wrapper& cfg, const DeviceID& myID) {
  const std::string announce = GetSettings().announce_server;
  const char* over = std::getenv("TVGUIADDRESS");
  // A variable that is set but empty counts as no override.
  const bool guiOverridden = over && *over;
  auto w = cfg.Modify([&ro, &myID, announce, guiOverridden](config::Configuration& c) {
    c.Options.LocalAnnEnabled = false;
    c.Options.RelaysEnabled = false;
    c.Options.StartBrowser = false;
    c.Options.NATEnabled = false;
    c.Options.CREnabled = false;
    c.Options.RawGlobalAnnServers = {announce};
    c.Options.URURL.clear();
    c.Options.CRURL.clear();
    c.Options.ReleasesURL.clear();
    c.Options.RawListenAddresses = {ro.WanAddr};
    c.Options.UnackedNotificationIDs = {"authenticationUserAndPassword"};
    const std::string host = ro.WanAddr.size() > 8 ? ro.WanAddr.substr(8) : std::string();
    c.GUI.RawAddress = host + ":" + std::string(kGuiPort);
    // The REST handler is served in-process; a GUI that TVGUIADDRESS puts
    // on a socket keeps the host check and needs its key.
    c.GUI.InsecureSkipHostCheck = false;
    c.GUI.InsecureAdminAccess = false;
    c.GUI.Debugging = false;
    // A key already in the configuration is kept, so clients that know it go on working after a
    // restart.
    if (guiOverridden && c.GUI.APIKey.empty()) c.GUI.APIKey = tv::rand::String(32);
    // The backup needs an entry for its own ID. The search first keeps later set-ups from adding
    // it twice.
    if (ro.IsBackup) {
      bool have = false;
      for (const auto& d : c.Devices) have = have || d.DeviceID == myID;
      if (!have) {
        config::DeviceConfiguration d;
        d.DeviceID = myID;
        d.Name = "LocalBackup";
        c.Devices.push_back(std::move(d));
      }
    }
    // Comes after the backup's entry is added, so that entry is paused as well. Every device and
    // folder leaves the set-up paused, whatever the file said.
    for (auto& d : c.Devices) d.Paused = true;
    for (auto& f : c.Folders) f.Paused = true;
  });
  if (!w) return base::Fail(w.error());
  return base::Ok();
}

// The steps build on each other: directories before the certificate, the certificate before the
// load. On a failure return the local z is destroyed, and its EarlyServices then stops and joins
// whatever was started.
base::Result<ZIdov> NewZIdov(const base::ContextPtr& ctx, const RuntimeOptions& ro, tv::events::LoggerPtr evLogger,
                             const locations::LocationDirs& locs, base::Clock& clock) {
  if (auto st = ensureDir(locs.GetBaseDir(locations::ConfigBaseDir), 0700); !st) {
    warn("Failure on home directory:", st.error().Text());
    return base::Fail(st.error());
  }
  // The database lies in the data directory (made here, never changed).
  if (auto st = exists(ro.DataDir) ? base::Ok() : ensureDir(ro.DataDir, 0700); !st) {
    warn("Failure on data directory:", st.error().Text());
    return base::Fail(st.error());
  }
  tv::logger::Default().SetPrefix("[start] ");
  auto cert = tv::app::LoadOrGenerateCertificate(locs, clock);
  if (!cert) {
    warn("Failed to load/generate certificate:", cert.error().Text());
    return base::Fail(cert.error());
  }
  ZIdov z;
  z.cert = *cert;
  z.id = tv::app::CertificateID(*z.cert);
  // Started before the load, since the load is given the event logger that is served here.
  z.early = std::make_unique<EarlyServices>(ctx);
  z.early->Add(tv::svcutil::AsService([evLogger](const base::ContextPtr& c) { return evLogger->Serve(c); },
                                      "zidov events"));
  const std::string path = locs.Get(locations::ConfigFile);
  // Kept as a function because it may run twice with the same arguments, the second time after the
  // broken file has been moved.
  auto load = [&] {
    return tv::app::LoadConfigAtStartup(path, *z.cert, evLogger, ro.AllowNewerConfig, ro.NoDefaultFolder, locs);
  };
  auto cfg = load();
  if (!cfg) {
    warn("Failed to initialize config try1:", cfg.error().Text());
    // Only a file that reads but does not load is given up, and never
    // deleted: it and the data it described are set aside.
    if (cfg.error().Text().starts_with("failed to load config") && readsCompletely(path)) {
      // The file goes first: if it cannot be moved, the data directory stays where it is and the
      // set-up fails with nothing changed by this step.
      if (auto st = moveAside(path, clock); !st) {
        warn("Failed to initialize config try2:", st.error().Text());
        return base::Fail(st.error());
      }
      if (exists(ro.DataDir)) {
        if (auto st = moveAside(ro.DataDir, clock); !st) {
          warn("Failed to initialize config try2:", st.error().Text());
          return base::Fail(st.error());
        }
      }
      if (auto st = ensureDir(ro.DataDir, 0700); !st) Log().Warnln(st.error().Text());
      // The broken file is no longer at this path, so the second attempt does not meet it again.
      cfg = load();
    }
  }
  // Also reached when no second attempt was made; cfg then still holds the first error.
  if (!cfg) {
    warn("Failed to initialize config try2:", cfg.error().Text());
    return base::Fail(cfg.error());
  }
  z.cfg = *cfg;
  // Added before setupConfig, so that the wrapper has its service when Modify is called on it.
  z.early->Add(tv::svcutil::AsService([w = z.cfg](const base::ContextPtr& c) { return w->Serve(c); },
                                      "zidov config"));
  if (auto st = setupConfig(ro, *z.cfg, z.id); !st) return base::Fail(st.error());
  return z;
}

// Variables are looked up through env, so a caller can supply values other than the process's own.
tv::app::Options engineOptions(const RuntimeOptions& ro, const std::function<const char*(const char*)>& env) {
  tv::app::Options o;
  o.NoUpgrade = true;
  o.Verbose = ro.Verbose;
  auto get = [&env](const char* name) -> std::string {
    const char* v = env(name);
    return v ? v : "";
  };
  if (std::string t = get("TVDEADLOCKTIMEOUT"); !t.empty()) {
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it, so an old value has to be
    // reset first.
    errno = 0;
    long v = std::strtol(t.c_str(), &end, 10);
    // The whole text has to be a number that fits in 32 bits: "20" gives 20, while "20s" or a
    // number too large gives 0. An unset or empty variable leaves the option's default.
    o.DeadlockTimeoutS = (end && *end == '\0' && errno == 0 && v >= INT32_MIN && v <= INT32_MAX) ? static_cast<int>(v) : 0;
  }
  // A text that does not parse as a duration leaves the default interval; the same holds for the
  // next variable.
  if (auto d = base::ParseDuration(get("TVRECHECKDBEVERY"))) o.DBRecheckInterval = *d;
  if (auto d = base::ParseDuration(get("TVGCINDIRECTEVERY"))) o.DBIndirectGCInterval = *d;
  return o;
}

base::Result<std::unique_ptr<tv::app::App>> NewTalvorineMain(const base::ContextPtr&, const RuntimeOptions& ro,
                                                             tv::events::LoggerPtr evLogger, config::WrapperPtr cfg,
                                                             tlsconn::CertificatePtr cert,
                                                             const locations::LocationDirs& locs) {
  // Until the app has been made, this function has to close the backend itself on failure;
  // afterwards the app does it when it stops.
  auto be = tv::app::OpenDBBackend(locs.Get(locations::Database), cfg->Options().DatabaseTuning);
  if (!be) {
    warn("Error opening database:", be.error().Text());
    return base::Fail(be.error());
  }
  auto a = tv::app::App::New(cfg, *be, evLogger, locs, cert,
                             engineOptions(ro, [](const char* n) { return std::getenv(n); }));
  if (!a) {
    warn("Failed to start Talvorine:", a.error().Text());
    (void)(*be)->Close();  // a later attempt opens it again
    return base::Fail(a.error());
  }
  std::unique_ptr<tv::app::App> app = std::move(*a);
  // A failed start stops the instance with status 1, which closes the
  // database; the instance is gone when this returns.
  if (auto st = app->Start(); !st) return base::Fail(st.error());
  cleanConfigDirectory(locs);
  return app;
}

// Removes entries of the configuration directory that match a pattern and are older than its
// limit. Failures are only logged, so cleaning never undoes a successful start.
void cleanConfigDirectory(const locations::LocationDirs& locs, base::Clock& clock) {
  using namespace std::chrono_literals;
  static const std::pair<const char*, base::Duration> kPatterns[] = {
      {"panic-*.log", 7 * 24h},       {"audit-*.log", 7 * 24h},      {"index", 14 * 24h},
      {"index-v0.11.0.db", 14 * 24h}, {"index-v0.13.0.db", 14 * 24h}, {"index*.converted", 14 * 24h},
      {"config.xml.v*", 30 * 24h},    {"*.idx.gz", 30 * 24h},        {"backup-of-v0.8", 30 * 24h},
      {"tmp-index-sorter.*", 1min},   {"support-bundle-*", 30 * 24h},
  };
  const std::string dir = locs.GetBaseDir(locations::ConfigBaseDir);
  std::error_code ec;
  // Names are collected before anything is removed, because deleting entries during the iteration
  // leaves open what the iterator still returns.
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  if (ec) {
    Log().Infoln("Cleaning:", ec.message());
    return;
  }
  const base::TimePoint now = clock.Now();
  for (const auto& [pattern, limit] : kPatterns) {
    for (const auto& name : names) {
      // FNM_PERIOD keeps a wildcard from matching a leading dot, so "*.idx.gz" leaves a hidden
      // ".a.idx.gz" alone.
      if (::fnmatch(pattern, name.c_str(), FNM_PERIOD) != 0) continue;
      const std::string p = dir + "/" + name;
      struct stat st {};
      // Looks at a link itself and not at its target; remove_all likewise deletes only the link.
      if (::lstat(p.c_str(), &st) != 0) {
        Log().Infoln("Cleaning:", base::ErrnoError("lstat " + p, errno).Text());
        continue;
      }
      base::TimePoint mtime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
      // Only strictly older entries go: a panic log changed exactly seven days ago stays until the
      // next cleaning after that.
      if (mtime >= now - limit) continue;
      // Handles plain files and directories with their contents alike.
      fsys::remove_all(p, ec);
      if (ec) {
        Log().Infoln("Cleaning:", ec.message());
        ec.clear();
        continue;
      }
      Log().Infoln("Cleaned away old file", name);
    }
  }
}

}  // namespace quillora::zidov
