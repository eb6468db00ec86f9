// The connect loop: passes over the configured devices that are not
// connected, or connected worse than a registered dialer could manage,
// dialing each device's addresses in priority groups and handing every
// connection to the accept loop.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "lib/base/task.h"
#include "talvorine/lib/connections/log.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/osutil/net.h"
#include "talvorine/lib/rand/rand.h"
#include "talvorine/lib/util/utils.h"

namespace talvorine::connections {

namespace {

using namespace std::chrono_literals;

// Sleep after the first pass. It doubles while below kNormalLoopSleep, giving 1, 2, 4, 8, 16 and
// 32 s, of which kMinLoopSleep lifts the first three to 5 s.
constexpr base::Duration kRampUpStep = 1s;
constexpr base::Duration kNormalLoopSleep = 60s;
constexpr base::Duration kMinLoopSleep = 5s;
constexpr base::Duration kDefaultRedial = 60s;
constexpr base::Duration kRecentlySeen = std::chrono::hours(24 * 7);
constexpr double kShortLivedS = 5.0;
// Lower priorities are better, so the largest int stands for "nothing to beat": any smaller
// priority passes it.
constexpr int kNoCutoff = 2147483647;

struct dialQueueEntry {
  DeviceID id;
  base::TimePoint lastSeen;
  bool shortLived = false;
  std::vector<dialTarget> targets;
};

// Long-lived before short-lived, then the most recently seen first; the
// devices not seen for 7 days come last, in random order.
void Sort(std::vector<dialQueueEntry>& q, base::TimePoint now) {
  std::sort(q.begin(), q.end(), [](const dialQueueEntry& a, const dialQueueEntry& b) {
    if (a.shortLived != b.shortLived) return !a.shortLived;
    return a.lastSeen > b.lastSeen;
  });
  base::TimePoint cutoff = now - kRecentlySeen;
  auto old = std::find_if(q.begin(), q.end(), [&](const dialQueueEntry& e) { return e.lastSeen < cutoff; });
  // A single old entry needs no shuffling, and with none at all old is q.end(), which must not be
  // dereferenced.
  if (q.end() - old >= 2) rand::Shuffle(std::span<dialQueueEntry>(&*old, static_cast<size_t>(q.end() - old)));
}

// Drops entries whose time has passed, since a missing key no longer holds back a dial, and
// returns the time until the nearest one left, at most 60 s. With entries due in 20 s and 90 s the
// result is 20 s.
base::Duration filterAndFindSleepDuration(service::nextDialMap& nextDialAt, base::TimePoint now) {
  base::Duration sleep = kNormalLoopSleep;
  for (auto it = nextDialAt.begin(); it != nextDialAt.end();) {
    if (it->second < now) {
      it = nextDialAt.erase(it);
      continue;
    }
    sleep = std::min(sleep, it->second - now);
    ++it;
  }
  return sleep;
}

}  // namespace

// Runs until ctx closes and returns its error. The redial times in nextDialAt live across passes,
// while the configuration is copied anew for each, so one pass works on one consistent copy and
// the next sees any change.
base::Status service::connect(const base::ContextPtr& ctx) {
  nextDialMap nextDialAt;
  base::Duration rampUp = kRampUpStep;
  while (true) {
    config::Configuration cfg = cfg_->RawCopy();
    int best = bestDialerPriority(cfg);
    Log().Debugln("Connection loop");
    bool initial = rampUp < kNormalLoopSleep;
    if (initial) Log().Debugln("Connection loop in initial rampup");
    base::TimePoint now = clock_.Now();
    dialDevices(ctx, now, cfg, best, nextDialAt, initial);

    base::Duration sleep;
    if (initial) {
      sleep = rampUp;
      rampUp *= 2;
    } else {
      sleep = filterAndFindSleepDuration(nextDialAt, now);
    }
    sleep = std::max(sleep, kMinLoopSleep);
    Log().Debugln("Next connection loop in", util::NiceDurationString(sleep));

    // Ends the sleep on an address change, on the timeout or when ctx closes. A newly announced
    // address has no entry in nextDialAt yet, so the next pass can dial it at once.
    auto [wait, cancel] = base::WithTimeout(ctx, sleep, clock_);
    auto woke = deviceAddressesChanged_.Receive(*wait);
    cancel();
    if (!woke && ctx->Done().Closed()) {
      // The tasks in groupClosers_ wait for dials that use this service, so they have to finish
      // before the loop returns.
      groupClosers_.Wait();
      return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
    }
  }
}

// The best priority the configuration allows. Without a valid dialer it stays kNoCutoff, and
// dialDevices then leaves out every device that has a connection, as no priority can be above it.
int service::bestDialerPriority(const config::Configuration& cfg) const {
  int best = kNoCutoff;
  for (const auto& [scheme, f] : dialers_) {
    if (f->Valid(cfg)) best = std::min(best, f->Priority());
  }
  return best;
}

// One pass: gathers the targets of all eligible devices, sorts the devices, then dials them one
// after another until the queue or the allowance runs out.
void service::dialDevices(const base::ContextPtr& ctx, base::TimePoint now, const config::Configuration& cfg,
                          int bestPriority, nextDialMap& nextDialAt, bool initial) {
  // The smaller of the two limits that are set, where 0 means unset: 100 and 50 give 50, 0 and 50
  // give 50, 100 and 0 give 100. Both at 0 leave dialing unlimited.
  int64_t limit = cfg.Options.ConnectionLimitEnough;
  if (limit == 0 || (cfg.Options.ConnectionLimitMax != 0 && cfg.Options.ConnectionLimitMax < limit)) {
    limit = cfg.Options.ConnectionLimitMax;
  }
  // How many connections this pass may add, for example 3 at a limit of 10 with 7 present. It
  // stays 0 when there is no limit, which the dial loop below takes as unbounded.
  int64_t allowance = 0;
  if (limit > 0) {
    int64_t current = model_.NumConnections();
    allowance = limit - current;
    if (allowance <= 0) {
      Log().Debugf("Skipping dial because we've reached the connection limit, current {} >= limit {}", current,
                   limit);
      return;
    }
  }

  auto stats = model_.DeviceStatistics();
  std::vector<dialQueueEntry> queue;
  for (const auto& dev : cfg.Devices) {
    if (dev.DeviceID == myID_ || dev.Paused) continue;
    // A second connection dialled while the first is still greeted could
    // reach the two ends in opposite orders; each end would keep another
    // one and close the other's, and neither would be left.
    if (dialPending(dev.DeviceID)) {
      Log().Debugf("Not dialing {} as a connection to it is still being set up", dev.DeviceID.String());
      continue;
    }
    int cutoff = kNoCutoff;
    if (auto [existing, ok] = model_.Connection(dev.DeviceID); ok && existing) {
      // No dialer could do better than what the device has.
      if (existing->Priority() <= bestPriority) continue;
      // Only a strictly better dialer is worth a second connection to the same device.
      cutoff = existing->Priority();
    }
    auto targets = resolveDialTargets(ctx, now, cfg, dev, nextDialAt, initial, cutoff);
    if (targets.empty()) continue;
    DeviceStatisticsEntry st;
    if (stats) {
      if (auto it = stats->find(dev.DeviceID); it != stats->end()) st = it->second;
    }
    queue.push_back({dev.DeviceID, st.LastSeen, st.LastConnectionDurationS < kShortLivedS, std::move(targets)});
  }
  Sort(queue, now);

  int64_t dialled = 0;
  for (auto& entry : queue) {
    auto conn = dialParallel(ctx, entry.id, std::move(entry.targets));
    if (!conn) continue;
    // Marked before the hand-over, so that a later pass calling dialPending cannot miss a
    // connection that is queued but not yet set up.
    conn->mark = markDialPending(entry.id);
    // Send takes the connection by move, so a copy is kept to close it with should Send fail.
    internalConn keep = *conn;
    if (!conns_.Send(std::move(*conn), *ctx)) {
      // The service stops; nobody will take it.
      (void)keep.Close();
      return;
    }
    // Counts every connection handed over, including one that improves on an existing connection.
    dialled++;
    if (allowance > 0 && dialled >= allowance) return;
  }
}

bool service::dialPending(const DeviceID& id) const {
  std::lock_guard lk(pendingDials_->mu);
  return pendingDials_->n.contains(id);
}

// Counts rather than flags, so that two marks for one device need two releases; the entry goes
// with the last, which is what dialPending tests. The release function holds pendingDials_ itself
// and not the service.
std::shared_ptr<dialMark> service::markDialPending(const DeviceID& id) {
  {
    std::lock_guard lk(pendingDials_->mu);
    pendingDials_->n[id]++;
  }
  return std::make_shared<dialMark>([p = pendingDials_, id] {
    std::lock_guard lk(p->mu);
    if (auto it = p->n.find(id); it != p->n.end() && --it->second <= 0) p->n.erase(it);
  });
}

// Turns the device's addresses into dialers, leaving out those not yet due, malformed, disallowed,
// without a usable dialer or no better than priorityCutoff. An address that cannot be used is
// skipped on its own and does not stop the others.
std::vector<dialTarget> service::resolveDialTargets(const base::ContextPtr& ctx, base::TimePoint now,
                                                    const config::Configuration& cfg,
                                                    const config::DeviceConfiguration& deviceCfg,
                                                    nextDialMap& nextDialAt, bool initial, int priorityCutoff) {
  std::vector<std::string> addrs = resolveDeviceAddrs(ctx, deviceCfg);
  Log().Debugln("Resolved device", deviceCfg.DeviceID.String(), "addresses:", fmt::format("[{}]", fmt::join(addrs, " ")));

  std::vector<dialTarget> targets;
  for (const std::string& a : addrs) {
    std::string key = deviceCfg.DeviceID.String() + "/" + a;
    // Ramp-up passes ignore the redial times, so every address is tried again in each of them.
    if (auto it = nextDialAt.find(key); it != nextDialAt.end() && !initial && it->second > now) {
      Log().Debugf("Not dialing {} via {} as it's not time yet", deviceCfg.DeviceID.String(), a);
      continue;
    }
    // Set before the checks, so an address that fails one of them is also held back for 60 s once
    // the ramp-up is over. A dialer that gets built replaces this with its own interval.
    nextDialAt[key] = now + kDefaultRedial;

    auto uri = util::ParseURL(a);
    if (!uri) {
      setConnectionStatus(a, uri.error());
      Log().Infof("Parsing dialer address {}: {}", a, uri.error().Text());
      continue;
    }
    if (!deviceCfg.AllowedNetworks.empty() &&
        !IsAllowedNetwork(uri->Host, deviceCfg.AllowedNetworks, opts_.resolve ? opts_.resolve : ResolveIP)) {
      setConnectionStatus(a, base::Error("network disallowed"));
      Log().Debugln("Network for", uri->String(), "is disallowed");
      continue;
    }
    auto factory = getDialerFactory(dialers_, cfg, *uri);
    if (!factory) {
      setConnectionStatus(a, factory.error());
      if (factory.error().Is(errSchemeUnsupported())) {
        Log().Debugf("Dialer for {}: {}", uri->String(), factory.error().Text());
      } else {
        Log().Infof("Dialer for {}: {}", uri->String(), factory.error().Text());
      }
      continue;
    }
    int priority = (*factory)->Priority();
    // Compares the dialer's plain priority, before the LAN adjustment below, so being on the LAN
    // alone never justifies replacing a connection: 20 against a cutoff of 20 is skipped even for
    // a LAN host.
    if (priority >= priorityCutoff) {
      Log().Debugf("Not dialing using {} as priority is not better than current connection ({} >= {})",
                   (*factory)->String(), priority, priorityCutoff);
      continue;
    }
    genericDialerPtr dialer = (*factory)->New(cfg_->Options(), tlsCfg_);
    nextDialAt[key] = now + dialer->RedialFrequency();
    // Puts a LAN address one step ahead of the same dialer's other addresses, as 19 before 20, so
    // dialParallel tries it in an earlier group.
    if (!(*factory)->AlwaysWAN() && isLANHost(uri->Host)) priority--;
    targets.push_back(dialTarget{a, std::move(dialer), priority, *uri, deviceCfg.DeviceID});
  }
  return targets;
}

// Replaces each "dynamic" entry with what discovery finds and keeps the rest as written. A missing
// discoverer or a failed lookup adds nothing, and duplicates are removed so that an address both
// configured and discovered is dialed once.
std::vector<std::string> service::resolveDeviceAddrs(const base::ContextPtr& ctx,
                                                     const config::DeviceConfiguration& deviceCfg) {
  std::vector<std::string> out;
  for (const std::string& a : deviceCfg.Addresses) {
    if (a != "dynamic") {
      out.push_back(a);
      continue;
    }
    if (!discoverer_) continue;
    if (auto found = discoverer_->Lookup(ctx, deviceCfg.DeviceID)) {
      out.insert(out.end(), found->begin(), found->end());
    }
  }
  return util::UniqueTrimmedStrings(out);
}

// Accepts a host with or without a port. A name is resolved first because isLAN needs an IP
// address; one that does not resolve counts as not local. The port 0 is a filler that isLAN strips
// again.
bool service::isLANHost(const std::string& host) const {
  std::string h = host;
  if (auto hp = base::SplitHostPort(host)) h = hp->first;
  auto ip = (opts_.resolve ? opts_.resolve : ResolveIP)(h);
  if (!ip) return false;
  return isLAN(base::Addr{"tcp", base::JoinHostPort(*ip, "0")});
}

// Checks from the cheapest test to the widest: loopback, then the configured AlwaysLocalNets, then
// the networks osutil::GetLans reports. Whatever cannot be parsed or looked up counts as not
// local.
bool service::isLAN(const base::Addr& addr) const {
  const std::string& net = addr.network;
  if (!(net.starts_with("tcp") || net.starts_with("udp") || net.starts_with("ip"))) return false;
  std::string host = addr.address;
  if (auto hp = base::SplitHostPort(addr.address)) host = hp->first;
  auto ip = quillora::nat::IP::Parse(host);
  if (!ip) return false;
  if (ip->IsLoopback()) return true;
  for (const std::string& n : cfg_->Options().AlwaysLocalNets) {
    auto in = NetworkContains(n, host);
    if (!in) {
      Log().Debugln("Network", n, "is malformed:", in.error().Text());
      continue;
    }
    if (*in) return true;
  }
  auto lans = osutil::GetLans();
  if (!lans) return false;
  for (const std::string& n : *lans) {
    if (auto in = NetworkContains(n, host); in && *in) return true;
  }
  return false;
}

// Dials all targets of one priority at once and returns the first connection made; the next group
// starts only when every dial of this one has failed. With priorities 10, 10 and 20, the last is
// tried after both others fail.
std::optional<internalConn> service::dialParallel(const base::ContextPtr& ctx, const DeviceID& id,
                                                  std::vector<dialTarget> targets) {
  std::map<int, std::vector<dialTarget>> groups;  // ascending priority
  for (auto& t : targets) groups[t.priority].push_back(std::move(t));

  for (auto& [priority, group] : groups) {
    // Shared with the tasks, which may outlive this call (the discarding
    // task waits for the slow dials of a group that already won).
    struct groupState {
      // One slot per target, as each dial sends at most one result.
      explicit groupState(size_t n) : results(n) {}
      base::Queue<internalConn> results;
      base::TaskGroup dials;
    };
    auto st = std::make_shared<groupState>(group.size());
    for (auto& t : group) {
      st->dials.Go([this, st, t, id, ctx] {
        auto c = t.Dial(ctx);
        setConnectionStatus(t.addr, c ? std::nullopt : std::optional<base::Error>(c.error()));
        if (!c) {
          Log().Debugln("dialing", id.String(), t.uri.String(), "error:", c.error().Text());
          return;
        }
        Log().Debugln("dialing", id.String(), t.uri.String(), "success:", c->String());
        st->results.Send(std::move(*c));
      });
    }
    base::TaskGroup& closer = groupClosers_;
    // Closing the queue after the last dial is what lets Receive below return empty when all of
    // them failed. It must come after the wait, since a dial may still send until then.
    closer.Go([st] {
      st->dials.Wait();
      st->results.Close();
    });
    auto first = st->results.Receive();
    if (first) {
      Log().Debugln("connected to", id.String(), priority, "using", first->String(), first->Priority());
      // Runs in the background so the caller gets the winner without waiting for slow dials. Once
      // all dials are done no further result can arrive, so this drains every late connection and
      // closes it.
      closer.Go([st, id, priority] {
        st->dials.Wait();
        std::vector<internalConn> rest;
        while (auto c = st->results.TryReceive()) rest.push_back(std::move(*c));
        Log().Debugln("discarding", rest.size(), "connections while connecting to", id.String(), priority);
        for (auto& c : rest) (void)c.Close();
      });
      return std::move(*first);
    }
    Log().Debugln("failed to connect to", id.String(), priority);
  }
  return std::nullopt;
}

}  // namespace talvorine::connections
