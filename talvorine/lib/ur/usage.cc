/*
 * Gathers usage figures about the running instance into a Report and, while reporting is accepted,
 * posts them as JSON once a day. Serve owns the schedule: timer firings and relevant configuration
 * changes both arrive through one queue of capacity 1, and an attempt runs on Serve's own thread.
 * An attempt goes from sendUsageReport through reportData, which reads the configuration, the
 * database, the model and the probes, to sendUsageReportJSON. Process and build figures come in
 * through Probes, so that they can be replaced by fixed values. reportData fills a record
 * generously and relies on a last step to cut it down to the requested version.
 */
#include "talvorine/lib/ur/usage.h"

#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "talvorine/lib/build/build.h"
#include "talvorine/lib/config/constants.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/db/set.h"
#include "talvorine/lib/dialer/http.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/ur/cpubench.h"
#include "talvorine/lib/ur/log.h"

namespace talvorine::ur {

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr base::Duration kBenchRound = std::chrono::milliseconds(125);
// Counted from the end of one attempt to the next timer firing, so the time an attempt takes is
// added to the day.
constexpr base::Duration kReportInterval = std::chrono::hours(24);

// Adds the heap arena and the mapped blocks and subtracts the trimmable top. With 8 MiB of arena,
// 5 MiB mapped and 1 MiB free at the top the result is 12; a remainder below 1 MiB is dropped.
int64_t processMemoryMiB() {
  const struct mallinfo2 mi = mallinfo2();
  // Taken from the system (arena and mapped blocks) less what sits free at
  // the top of the heap, ready to go back.
  const uint64_t sys = mi.arena + mi.hblkhd;
  // Capped at sys because the subtraction below is unsigned and would wrap to a huge number if
  // keepcost were larger.
  const uint64_t released = std::min<uint64_t>(mi.keepcost, sys);
  return static_cast<int64_t>((sys - released) / kMiB);
}

// Reads the file whole and leaves the parsing to memTotalMiB. Where the file can't be opened the
// text stays empty, which parses to 0, the value for unknown.
int64_t physicalMemoryMiB() {
  std::ifstream in("/proc/meminfo");
  std::stringstream ss;
  ss << in.rdbuf();
  return memTotalMiB(ss.str());
}

// The GUI address as a TCP address: loopback, unspecified, or neither
// (also when it does not resolve).
enum class listenKind { other, local, unspecified };
listenKind guiListenKind(const std::string& addr) {
  std::string host = addr;
  // The last colon separates the port, so the colons inside an IPv6 host stay with the host:
  // "[::1]:8384" gives "[::1]", and the brackets come off below because getaddrinfo expects the
  // bare "::1". An address without a colon has no port and counts as other.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return listenKind::other;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return listenKind::other;
  addrinfo hints{};
  // Without a socket type getaddrinfo lists the same address once per type. The code below looks
  // at the first entry alone.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return listenKind::other;
  listenKind k = listenKind::other;
  if (res->ai_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    const uint32_t ip = ntohl(sa->sin_addr.s_addr);
    if ((ip >> 24) == 127) k = listenKind::local;
    if (ip == 0) k = listenKind::unspecified;
  } else if (res->ai_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
    if (IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr)) k = listenKind::local;
    if (IN6_IS_ADDR_UNSPECIFIED(&sa->sin6_addr)) k = listenKind::unspecified;
    if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr) && sa->sin6_addr.s6_addr[12] == 127) k = listenKind::local;
  }
  ::freeaddrinfo(res);
  return k;
}

// The position in the table is the numeric value of the setting, so the entries must stay in the
// order of the enum. The range test comes before the lookup, and a value outside it is reported as
// "unknown".
std::string pullOrderName(int64_t v) {
  static const char* names[] = {"random", "alphabetic", "smallestFirst", "largestFirst", "oldestFirst", "newestFirst"};
  return v >= 0 && v < 6 ? names[v] : "unknown";
}
std::string blockPullOrderName(int64_t v) {
  static const char* names[] = {"standard", "random", "inOrder"};
  return v >= 0 && v < 3 ? names[v] : "unknown";
}

}  // namespace

// Settles on the first line that starts with "MemTotal:" and does not look further, even if that
// line can't be read.
int64_t memTotalMiB(std::string_view meminfo) {
  std::istringstream in{std::string(meminfo)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::istringstream f(line.substr(9));
    int64_t kb = 0;
    std::string unit;
    // A missing, malformed or negative number means unknown, as does a unit other than kB below,
    // so that no figure of the wrong scale is reported.
    if (!(f >> kb) || kb < 0) return 0;
    f >> unit;
    if (unit != "kB") return 0;
    // Whole MiB, rounded down: 16384000 kB gives 16000.
    return kb / 1024;
  }
  return 0;
}

Probes DefaultProbes() {
  Probes p;
  p.bench = CpuBench;
  p.memoryUsageMiB = processMemoryMiB;
  p.memorySizeMiB = physicalMemoryMiB;
  // sysconf returns -1 on failure; the lower bound of 1 keeps such a value out of the report.
  p.numCPU = [] { return static_cast<int64_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))); };
  p.uptimeS = [] { return ur::UptimeS(); };
  p.version = std::string(build::BuildVersion);
  p.longVersion = build::Get().long_version;
  p.platform = "darwin-arm64";
  return p;
}

base::Status sendUsageReportJSON(const base::ContextPtr& ctx, const std::string& url, const std::string& json) {
  dialer::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.contentType = "application/json";
  req.body = json + "\n";
  // URPostInsecurely stays a stored setting only: a report goes to a
  // server whose certificate checks out, or nowhere.
  req.insecureSkipVerify = false;
  dialer::HTTPOptions opts;
  // Bound by the context alone, as long as it lives.
  opts.timeout = std::chrono::hours(24 * 365);
  opts.readBody = false;
  // An error here means that the exchange itself failed. Once a response arrives the result is Ok
  // whatever its status, and Serve then logs the report as sent.
  auto resp = dialer::HTTPDo(ctx, req, opts);
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

// conns is a plain pointer and clock a reference, neither owned here, so both must outlive the
// service; the model is shared and kept alive by it.
Service::Service(config::WrapperPtr cfg, std::shared_ptr<model::model> model, connections::Service* conns,
                 bool noUpgrade, base::Clock& clock, Probes probes)
    : cfg_(std::move(cfg)),
      model_(std::move(model)),
      conns_(conns),
      noUpgrade_(noUpgrade),
      clock_(clock),
      probes_(std::move(probes)) {}

Service::~Service() = default;

int64_t Service::UptimeS() const { return probes_.uptimeS(); }

base::Result<Report> Service::ReportData(const base::ContextPtr& ctx) {
  return reportData(ctx, static_cast<int>(cfg_->Options().URAccepted), false);
}

base::Result<Report> Service::ReportDataPreview(const base::ContextPtr& ctx, int version) {
  return reportData(ctx, version, true);
}

// Builds the record in three parts: figures for the lower versions, the additions for version 3,
// then the model's statistics. preview goes to the model alone and decides whether its block
// counters are left as they are.
base::Result<Report> Service::reportData(const base::ContextPtr& ctx, int version, bool preview) {
  const auto opts = cfg_->Options();
  const auto defaultFolder = cfg_->DefaultFolder();
  const auto folders = cfg_->FolderList();
  const auto devices = cfg_->DeviceList();

  // Sums and maxima are kept in bytes and turned into MiB at the end, so rounding happens once.
  // Two folders of 0.6 MiB give a total of 1 MiB and a largest folder of 0.
  int64_t totFiles = 0, maxFiles = 0, totBytes = 0, maxBytes = 0;
  if (model_) {
    for (const auto& f : folders) {
      auto snap = model_->DBSnapshot(f.ID);
      // A folder whose snapshot fails is left out of the sizes but still counts in NumFolders.
      if (!snap) continue;
      // The counts are copied so that the snapshot can be released at once and isn't held through
      // the benchmarks below.
      const auto g = (*snap)->GlobalSize();
      (*snap)->Release();
      totFiles += g.Files;
      maxFiles = std::max<int64_t>(maxFiles, g.Files);
      totBytes += g.Bytes;
      maxBytes = std::max<int64_t>(maxBytes, g.Bytes);
    }
  }

  Report r;
  r.URVersion = version;
  r.UniqueID = opts.URUniqueID;
  r.Version = probes_.version;
  r.LongVersion = probes_.longVersion;
  r.Platform = probes_.platform;
  r.NumFolders = static_cast<int64_t>(folders.size());
  r.NumDevices = static_cast<int64_t>(devices.size());
  r.TotFiles = totFiles;
  r.FolderMaxFiles = maxFiles;
  r.TotMiB = totBytes / kMiB;
  r.FolderMaxMiB = maxBytes / kMiB;
  r.MemoryUsageMiB = probes_.memoryUsageMiB();
  // The last argument selects the weak hash: the first run measures SHA-256 alone, the second
  // includes the weak hash. Both run for every version, previews included, and a low version drops
  // the results at the end.
  r.SHA256Perf = probes_.bench(ctx, 5, kBenchRound, false);
  r.HashPerf = probes_.bench(ctx, 5, kBenchRound, true);
  r.MemorySize = probes_.memorySizeMiB();
  r.NumCPU = probes_.numCPU();

  for (const auto& f : folders) {
    r.RescanIntvs.push_back(f.RescanIntervalS);
    switch (f.Type) {
      case config::FolderTypeSendOnly: r.FolderUses.SendOnly++; break;
      case config::FolderTypeSendReceive: r.FolderUses.SendReceive++; break;
      case config::FolderTypeReceiveOnly: r.FolderUses.ReceiveOnly++; break;
      // Receive-encrypted folders land here; they are counted in the version 3 part instead.
      default: break;
    }
    if (f.IgnorePerms) r.FolderUses.IgnorePerms++;
    if (f.IgnoreDelete) r.FolderUses.IgnoreDelete++;
    if (f.AutoNormalize) r.FolderUses.AutoNormalize++;
    const std::string& vt = f.Versioning.Type;
    if (vt == "simple") {
      r.FolderUses.SimpleVersioning++;
    } else if (vt == "external") {
      r.FolderUses.ExternalVersioning++;
    } else if (vt == "staggered") {
      r.FolderUses.StaggeredVersioning++;
    } else if (vt == "trashcan") {
      r.FolderUses.TrashcanVersioning++;
    } else if (!vt.empty()) {
      Log().Warnf("Unhandled versioning type for usage reports: {}", vt);
    }
  }
  // Sorted by value, so the list no longer follows the order of the folders.
  std::sort(r.RescanIntvs.begin(), r.RescanIntvs.end());

  for (const auto& d : devices) {
    if (d.Introducer) r.DeviceUses.Introducer++;
    if (!d.CertName.empty() && d.CertName != "talvorine") r.DeviceUses.CustomCertName++;
    switch (static_cast<int>(d.Compression)) {
      case 2: r.DeviceUses.CompressAlways++; break;
      case 0: r.DeviceUses.CompressMetadata++; break;
      case 1: r.DeviceUses.CompressNever++; break;
      default: Log().Warnf("Unhandled compression setting for usage reports: {}", static_cast<int>(d.Compression));
    }
    // Counts addresses, not devices: one device with "dynamic" and two tcp addresses adds 1 to
    // DynamicAddr and 2 to StaticAddr.
    for (const auto& a : d.Addresses) {
      if (a == "dynamic") {
        r.DeviceUses.DynamicAddr++;
      } else {
        r.DeviceUses.StaticAddr++;
      }
    }
  }

  r.Announce.GlobalEnabled = opts.GlobalAnnEnabled;
  r.Announce.LocalEnabled = opts.LocalAnnEnabled;
  for (const auto& s : opts.RawGlobalAnnServers) {
    if (s == "default" || s == "default-v4" || s == "default-v6") {
      r.Announce.DefaultServersDNS++;
    } else {
      r.Announce.OtherServers++;
    }
  }

  r.Relays.Enabled = opts.RelaysEnabled;
  for (const auto& addr : opts.ListenAddresses()) {
    // The exact match goes first, so the pool address counts as a default server even if it also
    // starts with one of the prefixes below. Listen addresses that fit neither test, such as plain
    // tcp ones, are not counted.
    if (addr == config::kRelayPoolAddress) {
      r.Relays.DefaultServers++;
    } else if (addr.starts_with("relay://") || addr.starts_with("dynamic+http")) {
      r.Relays.OtherServers++;
    }
  }

  r.UsesRateLimit = opts.MaxRecvKbps >= 1 || opts.MaxSendKbps > 0;
  // The three flags build on each other: pre-releases imply automatic upgrades, and those imply
  // manual ones. noUpgrade_ turns off all three.
  r.UpgradeAllowedManual = !noUpgrade_;
  r.UpgradeAllowedAuto = !noUpgrade_ && opts.AutoUpgradeIntervalH > 0;
  r.UpgradeAllowedPre = !noUpgrade_ && opts.AutoUpgradeIntervalH > 0 && opts.UpgradeToPreReleases;

  if (version > 2) {
    r.Uptime = probes_.uptimeS();
    r.NATType = conns_ != nullptr ? conns_->NATType() : "";
    r.AlwaysLocalNets = !opts.AlwaysLocalNets.empty();
    r.CacheIgnoredFiles = opts.CacheIgnoredFiles;
    r.OverwriteRemoteDeviceNames = opts.OverwriteRemoteDevNames;
    // An interval of 0 still counts as enabled; a negative one means off.
    r.ProgressEmitterEnabled = opts.ProgressUpdateIntervalS >= 0;
    r.CustomDefaultFolderPath = defaultFolder.Path != "~";
    r.CustomTrafficClass = opts.TrafficClass != 0;
    r.CustomTempIndexMinBlocks = opts.TempIndexMinBlocks != 10;
    r.TemporariesDisabled = opts.KeepTemporariesH == 0;
    // Compared with the default of 24 hours, so a value of 0 sets both this flag and
    // TemporariesDisabled.
    r.TemporariesCustom = opts.KeepTemporariesH != 24;
    r.LimitBandwidthInLan = opts.LimitBandwidthInLan;
    r.CustomReleaseURL = opts.ReleasesURL != config::kReleasesURL;
    r.RestartOnWakeup = opts.RestartOnWakeup;
    // Exactly one entry, "default", counts as not custom. A list that adds a server to "default"
    // is custom, and so is an empty list.
    r.CustomStunServers = !(opts.RawStunServers.size() == 1 && opts.RawStunServers[0] == "default");

    auto& v3 = r.FolderUsesV3;
    for (const auto& f : folders) {
      if (f.ScanProgressIntervalS < 0) v3.ScanProgressDisabled++;
      // A folder adds to exactly one of the three counters: 0 disables conflict copies, a negative
      // value leaves them unlimited, and a positive limit is "other".
      if (f.MaxConflicts == 0) {
        v3.ConflictsDisabled++;
      } else if (f.MaxConflicts < 0) {
        v3.ConflictsUnlimited++;
      } else {
        v3.ConflictsOther++;
      }
      if (f.DisableSparseFiles) v3.DisableSparseFiles++;
      if (f.DisableTempIndexes) v3.DisableTempIndexes++;
      // A threshold of 25 is the default and is counted in neither field.
      if (f.WeakHashThresholdPct < 0) {
        v3.AlwaysWeakHash++;
      } else if (f.WeakHashThresholdPct != 25) {
        v3.CustomWeakHashThreshold++;
      }
      if (f.FSWatcherEnabled) v3.FsWatcherEnabled++;
      // The map creates a name at 0 on first use, so names that no folder uses are absent and the
      // counts add up to the number of folders.
      v3.PullOrder[pullOrderName(static_cast<int64_t>(f.Order))]++;
      v3.FilesystemType[fs::FilesystemTypeString(f.FilesystemType)]++;
      v3.FsWatcherDelays.push_back(f.FSWatcherDelayS);
      if (f.MarkerName != config::DefaultMarkerName) v3.CustomMarkerName++;
      if (f.CopyOwnershipFromParent) v3.CopyOwnershipFromParent++;
      // Cut to whole seconds, so a window shorter than one second is reported as 0.
      v3.ModTimeWindowS.push_back(std::chrono::duration_cast<std::chrono::seconds>(f.ModTimeWindow()).count());
      v3.MaxConcurrentWrites.push_back(f.MaxConcurrentWrites);
      if (f.DisableFsync) v3.DisableFsync++;
      v3.BlockPullOrder[blockPullOrderName(static_cast<int64_t>(f.BlockPullOrder))]++;
      v3.CopyRangeMethod[fs::CopyRangeMethodString(f.CopyRangeMethod)]++;
      if (f.CaseSensitiveFS) v3.CaseSensitiveFS++;
      if (f.Type == config::FolderTypeReceiveEncrypted) v3.ReceiveEncrypted++;
    }
    // The delays alone are sorted. ModTimeWindowS and MaxConcurrentWrites stay in folder order, so
    // equal positions in the three lists don't belong to the same folder.
    std::sort(v3.FsWatcherDelays.begin(), v3.FsWatcherDelays.end());

    for (const auto& d : devices) {
      if (d.Untrusted) r.DeviceUsesV3.Untrusted++;
    }

    const auto gui = cfg_->GUI();
    // There is one GUI, so these counters end at 0 or 1, and a disabled GUI leaves them all at 0.
    if (gui.Enabled) {
      auto& g = r.GUIStats;
      g.Enabled++;
      if (gui.UseTLS()) g.UseTLS++;
      if (!gui.User.empty() && !gui.Password.empty()) g.UseAuth++;
      if (gui.InsecureAdminAccess) g.InsecureAdminAccess++;
      if (gui.Debugging) g.Debugging++;
      if (gui.InsecureSkipHostCheck) g.InsecureSkipHostCheck++;
      if (gui.InsecureAllowFrameLoading) g.InsecureAllowFrameLoading++;
      switch (guiListenKind(gui.Address())) {
        case listenKind::local: g.ListenLocal++; break;
        case listenKind::unspecified: g.ListenUnspecified++; break;
        case listenKind::other: break;
      }
      g.Theme[gui.Theme]++;
    }
  }

  if (model_) {
    model::UsageReport mr;
    model_->UsageReportingStats(mr, version, preview);
    // Filled by position: the values must follow the declaration order of the fields in the
    // report's record, here and for IgnoreStats below. Reordering either side would mix up the
    // figures without a compile error.
    r.BlockStats = {mr.BlockStats.Total,      mr.BlockStats.Renamed,           mr.BlockStats.Reused,
                    mr.BlockStats.Pulled,     mr.BlockStats.CopyOrigin,        mr.BlockStats.CopyOriginShifted,
                    mr.BlockStats.CopyElsewhere};
    r.TransportStats = mr.TransportStats;
    const auto& is = mr.IgnoreStats;
    r.IgnoreStats = {is.Lines,    is.Inverts,         is.Folded,      is.Deletable, is.Rooted,
                     is.Includes, is.EscapedIncludes, is.DoubleStars, is.Stars};
  }

  // Has to come last. The code above fills many fields without looking at the version, and this
  // step removes what the requested version doesn't hold; at version 0 no figures are left.
  if (auto st = r.ClearForVersion(version); !st) return base::Fail(st.error());
  return r;
}

base::Status Service::sendUsageReport(const base::ContextPtr& ctx) {
  auto r = ReportData(ctx);
  if (!r) return base::Fail(r.error());
  return sendUsageReportJSON(ctx, cfg_->Options().URURL, r->JSON());
}

bool Service::CommitConfiguration(const config::Configuration& from, const config::Configuration& to) {
  // Other option changes don't wake Serve, which reads the options afresh at each attempt.
  if (from.Options.URAccepted != to.Options.URAccepted || from.Options.URUniqueID != to.Options.URUniqueID ||
      from.Options.URURL != to.Options.URURL) {
    (void)forceRun_.TrySend(wake::forceRun);  // one pending run is enough
  }
  return true;
}

// Runs until the context ends. A forced run starts an attempt whatever the time, while a timer
// firing counts from due onwards. A failed report is logged and doesn't end the loop.
base::Status Service::Serve(const base::ContextPtr& ctx) {
  // Subscribed before the options are read, so that a change made in between still reaches
  // CommitConfiguration.
  cfg_->Subscribe(this);
  const base::Duration initial = std::chrono::seconds(cfg_->Options().URInitialDelayS);
  base::TimePoint due = clock_.Now() + initial;
  // The callback just queues a wake and doesn't block the clock. If a forced run already fills the
  // queue the firing is dropped, which is harmless because that run arms the timer again.
  auto timer = clock_.AfterFunc(initial, [this] { (void)forceRun_.TrySend(wake::timer); });
  base::Status result = base::Ok();
  for (;;) {
    auto w = forceRun_.Receive(*ctx);
    if (!w) {
      result = base::Fail(ctx->Err().value_or(w.error()));
      break;
    }
    // A firing left over from before the last attempt moved the timer.
    if (*w == wake::timer && clock_.Now() < due) continue;
    const auto opts = cfg_->Options();
    // Below version 2 nothing is built or sent, but the attempt still counts and the timer is
    // armed again.
    if (opts.URAccepted >= 2) {
      if (auto st = sendUsageReport(ctx); !st) {
        Log().Infoln("Usage report:", st.error().Text());
      } else {
        Log().Infof("Sent usage report (version {})", opts.URAccepted);
      }
    }
    // due must be set before Reset. Set afterwards it could lie just behind the firing, which
    // would then be skipped as a leftover, and a skipped firing doesn't arm the timer again.
    // Example: a forced run from 1790 s to 1805 s with the first firing at 1800 s moves due to
    // 88205 s, so the queued firing is ignored.
    due = clock_.Now() + kReportInterval;
    timer->Reset(kReportInterval);
    // Counted after the timer is armed, so whoever sees the new number can move a manual clock at
    // once.
    attempts_++;
  }
  timer->Stop();
  cfg_->Unsubscribe(this);
  return result;
}

}  // namespace talvorine::ur
