/*
 * Finds agent devices and answers with one merged list. A single background run at a time starts
 * an SSDP search, a Samba scan and, under a condition, a cross-net scan; their candidates reach
 * one merging loop through a shared queue, and worker threads confirm them over HTTP. lastDevices_
 * carries results from call to call and is also updated while a run goes on, whereas the run's own
 * map holds what this run saw and replaces it at the end. mu_ guards both maps and the starting_
 * flag.
 */
#include "app/ssdpdiscovery.h"

#include <algorithm>
#include <cctype>

#include "app/log.h"
#include "cross_net_disc/trace.h"
#include "lib/base/jsonrec_read.h"
#include "lib/base/stop.h"

namespace quillora::app {
namespace {

using std::chrono::seconds;
namespace endpoint = cross_net_disc::endpoint;

constexpr const char* kSearchTarget = "Quillora:agent";
constexpr int kSearchWait = 5;
constexpr const char* kInfoPath = "/api/pre/ssdpInfo/";
constexpr int kWorkers = 6;
constexpr base::Duration kFirstWait = seconds(10);
constexpr base::Duration kJoinWait = seconds(6);
// An endpoint's answer is a small JSON record; more is refused.
constexpr size_t kMaxInfoBody = 64 << 10;

// Only kCross changes how start treats a candidate; the other two are told apart by whether they
// carry a DeviceID.
enum Source { kSsdp = 0, kSamba = 1, kCross = 2 };

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "SN|board": the text after the first "|" when it is not the first
// character, else the whole text stays with the first part.
std::pair<std::string, std::string> SplitBar(std::string_view s) {
  // Only the first bar splits: "SN1|a|b" gives "SN1" and "a|b", while "|a" stays whole with an
  // empty second part.
  size_t bar = s.find('|');
  if (bar == std::string_view::npos || bar < 1) return {std::string(s), ""};
  return {std::string(s.substr(0, bar)), std::string(s.substr(bar + 1))};
}

}  // namespace

// Case-sensitive prefixes. The comma belongs to the match, so "brisvel2" fails, whereas
// "zedevoder" may be followed by anything.
bool UsesSetup(std::string_view board) {
  return board.starts_with("brisvel,") || board.starts_with("zedevoder") || board.starts_with("Realtek,");
}

std::string SsdpDeviceListJson(const std::vector<SsdpDeviceInfo>& devices) {
  std::string out = "{\"result\":{\"devices\":[";
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i) out += ',';
    out += base::ToJson(devices[i]);
  }
  return out + "]}}";
}

ssdpDiscovery::ssdpDevice crossDeviceToSsdpDevice(const endpoint::CrossDevice& d) {
  const auto& p = d.Publish;
  ssdpDiscovery::ssdpDevice out;
  out.sdev.DeviceID = p.DeviceId;
  out.sdev.DeviceSerial = p.DeviceSerial;
  size_t bar = p.BoardName.find('|');
  // Keeps the part after the bar: "x|y" becomes "y", but "|y" and "y" stay as they are.
  out.sdev.BoardName = bar != std::string::npos && bar >= 1 ? p.BoardName.substr(bar + 1) : p.BoardName;
  out.sdev.Location = "http://" + p.LocalIP + ":" + std::to_string(p.TcpPort);
  // Only a device that did not reply gets the reverse addresses. start relies on this: a record
  // with a ReversePublicIP is listed without being probed over HTTP.
  if (!d.IsReply) {
    out.sdev.ReversePublicIP = p.PublicIPv4;
    out.sdev.ReverseLocalIP = p.TargetIP;
  }
  out.lastFound = d.GotTime;
  return out;
}

ssdpDiscovery::ssdpDiscovery(std::unique_ptr<endpoint::CrossNetClient> cross, DiscoveryOptions opts)
    : cross_(std::move(cross)), o_(std::move(opts)), clock_(o_.clock ? *o_.clock : base::RealClock()) {}

// A run uses this object's members and can outlast the GetDevices call that started it, so
// destruction waits for it.
ssdpDiscovery::~ssdpDiscovery() { runs_.Wait(); }

// The caller that finds no run going starts one and waits up to 10 seconds for it; others sleep a
// fixed 6 seconds. Either may return before the run ends, and then gets the earlier devices mixed
// with those added so far.
base::Result<std::vector<SsdpDeviceInfo>> ssdpDiscovery::GetDevices(netbios::ProbeScan& scanner,
                                                                    const std::string& cidr,
                                                                    const std::string& port) {
  bool running;
  {
    sync::MutexLock g(*mu_);
    running = starting_;
    starting_ = true;
  }
  if (!running) {
    auto done = std::make_shared<base::StopSignal>();
    // cidr, port and done are copied because the run may go on after this call returns. scanner is
    // held by reference and must outlive the run.
    runs_.Go([this, &scanner, cidr, port, done] { start(scanner, cidr, port, done); });
    (void)done->WaitFor(kFirstWait, clock_);
  } else {
    clock_.Sleep(kJoinWait);
  }
  std::vector<SsdpDeviceInfo> out;
  {
    sync::MutexLock g(*mu_);
    if (lastDevices_) {
      for (const auto& [id, d] : *lastDevices_) out.push_back(d.sdev);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SsdpDeviceInfo& a, const SsdpDeviceInfo& b) { return a.DeviceID < b.DeviceID; });
  return out;
}

void ssdpDiscovery::start(netbios::ProbeScan& scanner, std::string cidr, std::string port,
                          std::shared_ptr<base::StopSignal> done) {
  DeviceMap run;
  {
    sync::MutexLock g(*mu_);
    // add and access dereference lastDevices_ unchecked, so it must exist before any source or
    // worker starts.
    if (!lastDevices_) lastDevices_.emplace();
  }
  httpclient::Options ho;
  ho.timeout = o_.http_timeout;
  ho.connect_timeout = o_.http_timeout;
  // One byte above the limit, so that access can tell an answer of exactly 65536 bytes, which it
  // takes, from a longer one.
  ho.max_body = kMaxInfoBody + 1;
  ho.protocols = "http";
  ho.no_proxy = true;
  httpclient::Client client(ho);
  const base::TimePoint started = clock_.Now();
  base::Queue<ssdpDevice> confirm(kWorkers);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      while (auto c = confirm.Receive()) access(run, client, *c);
    });
  }

  SourceQueue sources(0);
  std::vector<std::thread> tasks;
  tasks.emplace_back([&] { startSsdp(sources); });
  tasks.emplace_back([&] { startSambaScan(scanner, cidr, port, sources); });
  // Counts the sources still running. Each must send exactly one candidate without a device as its
  // end marker, on failure too, or the loop below would wait on.
  int open = 2;
  if (cross_ && cross_net_disc::HasTrace()) {
    tasks.emplace_back([&] { startCrossNetScan(started, sources); });
    ++open;
  }
  while (open > 0) {
    auto c = sources.Receive();
    if (!c) break;
    if (!c->dev) {
      --open;
      continue;
    }
    ssdpDevice& cand = *c->dev;
    if (c->source == kCross) {
      auto [rec, fresh] = add(cand, started);
      addNewDevices(run, rec, started);
      if (fresh && cand.sdev.ReversePublicIP.empty()) (void)confirm.Send(cand);
      continue;
    }
    // Samba candidates have no DeviceID yet, so they skip the maps and go straight to a worker,
    // which learns the ID from the answer.
    if (!cand.sdev.DeviceID.empty()) {
      auto [rec, fresh] = add(cand, started);
      addNewDevices(run, rec, started);
      if (!fresh) continue;
    }
    (void)confirm.Send(cand);
  }
  // The order matters: once the sources are done, closing confirm ends the workers' loops, and
  // only after their join may run be moved, since they write to it.
  for (auto& t : tasks) t.join();
  confirm.Close();
  for (auto& w : workers) w.join();
  {
    sync::MutexLock g(*mu_);
    // Devices this run did not see drop out.
    lastDevices_ = std::move(run);
    starting_ = false;
  }
  done->Close();
}

void ssdpDiscovery::startSsdp(SourceQueue& q) {
  auto search = o_.search ? o_.search : ssdp::Search;
  auto found = search(kSearchTarget, kSearchWait, "");
  if (!found) {
    Log().Warnln("ssdp search failed, err=", found.error().Text());
    (void)q.Send(Candidate{kSsdp, std::nullopt});
    return;
  }
  for (const ssdp::Service& s : *found) {
    if (!s.Server.starts_with("DEVICE_SERIAL:")) continue;
    ssdpDevice d;
    // The prefix "DEVICE_SERIAL:" is 14 characters long, so "DEVICE_SERIAL:SN1|b1" gives serial
    // "SN1" and board "b1".
    std::tie(d.sdev.DeviceSerial, d.sdev.BoardName) = SplitBar(std::string_view(s.Server).substr(14));
    if (!s.USN.starts_with("unique:")) continue;
    d.sdev.DeviceID = s.USN.substr(7);
    if (!s.Location.starts_with("http://")) continue;
    d.sdev.Location = s.Location;
    // The answering address replaces the advertised host.
    std::string tail = s.Location.substr(s.Location.rfind(':') + 1);
    if (auto hp = base::SplitHostPort(s.rawHeader.Get("SERVER_ADDR"))) {
      d.sdev.Location = "http://" + hp->first + ":" + tail;
    }
    (void)q.Send(Candidate{kSsdp, std::move(d)});
  }
  (void)q.Send(Candidate{kSsdp, std::nullopt});
}

void ssdpDiscovery::startSambaScan(netbios::ProbeScan& scanner, const std::string& cidr, const std::string& port,
                                   SourceQueue& q) {
  auto servers = scanner.ScanSambaServers(cidr);
  Log().Debugln("ssdp samba scan cidr=", cidr, "srvs=", servers.size());
  for (const auto& s : servers) {
    std::string name = Lower(s.NetbiosName);
    if (!name.starts_with("qel") && name != "zedevoder") continue;
    ssdpDevice d;
    d.sdev.Location = "http://" + s.NetbiosIP + ":" + port;
    d.sdev.BoardName = "zedevoder";
    (void)q.Send(Candidate{kSamba, std::move(d)});
  }
  (void)q.Send(Candidate{kSamba, std::nullopt});
}

void ssdpDiscovery::startCrossNetScan(base::TimePoint started, SourceQueue& q) {
  auto sock = base::ListenPacket("udp4", "0.0.0.0:0");
  if (!sock) {
    (void)q.Send(Candidate{kCross, std::nullopt});
    return;
  }
  base::PacketConnPtr pc = *sock;
  std::thread recv([&] { cross_->UdpRecv(*pc, started); });
  std::thread notify([&] {
    if (auto s = cross_->NotifyDevices(*pc); !s) Log().Debugln("cross net notify failed, err=", s.error().Text());
  });
  // Devices the client already knows go first; the loop below then takes new ones as they arrive.
  for (const auto& d : cross_->GetDevices()) (void)q.Send(Candidate{kCross, crossDeviceToSsdpDevice(d)});
  base::TimePoint deadline = clock_.Now() + o_.cross_window;
  while (true) {
    base::Duration left = deadline - clock_.Now();
    if (left <= base::Duration::zero()) break;
    auto d = cross_->GetDevCh().ReceiveFor(left, clock_);
    if (!d) break;
    (void)q.Send(Candidate{kCross, crossDeviceToSsdpDevice(*d)});
    // Each arrival resets the deadline rather than adding to it. Say the window is 6 seconds and
    // the extension 2: a device at second 1 moves the end to second 3.
    deadline = clock_.Now() + o_.cross_extend;
  }
  (void)pc->Close();
  notify.join();
  recv.join();
  (void)q.Send(Candidate{kCross, std::nullopt});
}

// Records cand unless this run already has something better: an entry found after started that is
// confirmed, or that has no reverse address while cand has one. Returns the record that stands and
// whether it is cand, which tells start if a probe is due.
std::pair<ssdpDiscovery::ssdpDevice, bool> ssdpDiscovery::add(const ssdpDevice& cand, base::TimePoint started) {
  sync::MutexLock g(*mu_);
  auto it = lastDevices_->find(cand.sdev.DeviceID);
  if (it != lastDevices_->end() && it->second.lastFound && *it->second.lastFound > started &&
      (it->second.access || (it->second.sdev.ReversePublicIP.empty() && !cand.sdev.ReversePublicIP.empty()))) {
    return {it->second, false};
  }
  (*lastDevices_)[cand.sdev.DeviceID] = cand;
  return {cand, true};
}

// Applies much the same preference to the run's map, except that a confirmed rec replaces an
// unconfirmed entry even when it has a reverse address.
void ssdpDiscovery::addNewDevices(DeviceMap& run, const ssdpDevice& rec, base::TimePoint started) {
  sync::MutexLock g(*mu_);
  auto it = run.find(rec.sdev.DeviceID);
  if (it != run.end() && it->second.lastFound && *it->second.lastFound > started &&
      (it->second.access ||
       (it->second.sdev.ReversePublicIP.empty() && !rec.sdev.ReversePublicIP.empty() && !rec.access))) {
    return;
  }
  run[rec.sdev.DeviceID] = rec;
}

void ssdpDiscovery::access(DeviceMap& run, const httpclient::Client& client, const ssdpDevice& cand) {
  // A failed probe removes the device from both maps, so it also leaves the list callers see
  // during the run.
  auto fail = [&](const std::string& why) {
    if (!cand.sdev.DeviceID.empty()) {
      sync::MutexLock g(*mu_);
      lastDevices_->erase(cand.sdev.DeviceID);
      run.erase(cand.sdev.DeviceID);
    }
    Log().Debugln("scan location=", cand.sdev.Location, "err=", why);
  };
  // The request is made without holding mu_, so workers probe in parallel and callers can read the
  // list meanwhile.
  auto resp = client.Get(cand.sdev.Location + kInfoPath);
  if (!resp) return fail(resp.error().Text());
  // Anything but 200 (a redirect too) leaves the candidate unconfirmed.
  if (resp->status != 200) return;
  if (resp->body.size() > kMaxInfoBody) return fail("answer too large");
  auto info = base::FromJson<SsdpDeviceInfoResponse>(resp->body);
  if (!info) return fail(info.error().Text());
  if (!info->error.empty() || !info->result || !info->result->device || info->result->device->DeviceType != 0) {
    return fail("resp error");
  }
  const SsdpDeviceInfo& got = *info->result->device;
  ssdpDevice d = cand;
  // The candidate's own ID and serial win over the answer's; the answer only fills them when
  // empty. The remaining fields below come from the answer.
  if (d.sdev.DeviceID.empty()) d.sdev.DeviceID = got.DeviceID;
  if (d.sdev.DeviceSerial.empty()) d.sdev.DeviceSerial = got.DeviceSerial;
  d.sdev.NeedInitial = got.NeedInitial;
  d.sdev.Bind = got.Bind;
  d.sdev.ServerConnected = got.ServerConnected;
  d.sdev.Version = got.Version;
  d.sdev.Brand = got.Brand;
  d.sdev.DeviceType = got.DeviceType;
  // A time after the run's start together with access makes add and addNewDevices keep this record
  // against later candidates of the same run.
  d.lastFound = clock_.Now();
  d.access = true;
  sync::MutexLock g(*mu_);
  (*lastDevices_)[d.sdev.DeviceID] = d;
  run[d.sdev.DeviceID] = d;
}

}  // namespace quillora::app
