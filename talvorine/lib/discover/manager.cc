/*
 * Turns the configuration into a set of running finders and answers lookups from them through a
 * small cache per finder. A finder is keyed by an identity string, and CommitConfiguration
 * compares the identities the options call for with those in finders_, dropping and adding just
 * the difference. Those changes hold mut_ exclusively, while Lookup, Cache and ChildErrors share
 * it. The supervisor runs the finders together with cacheService, whose body subscribes to the
 * configuration and applies the first one, so without Serve or a direct CommitConfiguration call
 * there is nothing to ask.
 */
#include "talvorine/lib/discover/manager.h"

#include <algorithm>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "lib/base/json.h"
#include "lib/base/utf8.h"
#include "talvorine/lib/discover/global.h"
#include "talvorine/lib/discover/local.h"
#include "talvorine/lib/sync/sync.h"
#include "talvorine/lib/util/utils.h"

namespace talvorine::discover {

namespace {

const logger::LoggerPtr kLog = logger::Default().NewFacility("discover", "Remote device discovery");

// One value of finders_: the finder, the answers it gave per device, and how long those count. The
// cache lives and dies with the entry, so a finder that is removed and added again starts without
// old answers.
struct cachedFinder {
  std::shared_ptr<Finder> finder;
  svcutil::ServicePtr service;  // the same finder as a service, or null
  base::Duration cacheTime{};
  base::Duration negCacheTime{};
  std::shared_ptr<cache> c = std::make_shared<cache>();
  // What sup_->Add returned; removeLocked needs it to take the finder out of the supervisor.
  std::optional<uint64_t> token;
};

// The doubled braces are fmt's escape for a literal brace. Addresses pass through Printable
// because they may hold invalid UTF-8.
std::string EntryText(const CacheEntry& e) {
  return fmt::format("{{addresses:[{}] found:{} instanceID:{}}}", Printable(e.Addresses), e.found, e.instanceID);
}

std::string TimeText(base::TimePoint t) {
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

class manager;

// The "discovery cache" service: follows the configuration while it runs.
class cacheService final : public svcutil::Service {
 public:
  explicit cacheService(manager* m) : m_(m) {}
  base::Status Serve(const base::ContextPtr& ctx) override;
  std::string String() const override { return "discovery cache"; }

 private:
  manager* m_;
};

class manager final : public Manager {
 public:
  manager(const DeviceID& myID, config::WrapperPtr cfg, tlsconn::CertificatePtr cert, events::LoggerPtr evLogger,
          AddressListerPtr lister, ManagerOptions opts)
      : myID_(myID),
        cfg_(std::move(cfg)),
        cert_(std::move(cert)),
        evLogger_(std::move(evLogger)),
        addressLister_(std::move(lister)),
        clock_(opts.clock ? *opts.clock : base::RealClock()),
        opts_(std::move(opts)),
        mut_(sync::NewRWMutex()) {
    svcutil::Spec spec = svcutil::SpecWithDebugLogger(kLog);
    spec.backoff_jitter = svcutil::NoJitter;
    sup_ = std::make_unique<svcutil::Supervisor>("discover.Manager", spec);
    sup_->Add(std::make_shared<cacheService>(this));
  }
  // Members are destroyed in reverse order of declaration, which would take finders_ and mut_
  // before sup_. Resetting the supervisor first lets go of cacheService, which holds a raw pointer
  // to this manager, while both still exist.
  ~manager() override { sup_.reset(); }

  base::Status Serve(const base::ContextPtr& ctx) override { return sup_->Serve(ctx); }
  svcutil::Supervisor* OwnSupervisor() override { return sup_.get(); }
  std::optional<base::Error> Error() override { return std::nullopt; }

  // Runs the "discovery cache" service's body.
  base::Status serve(const base::ContextPtr& ctx) {
    (void)cfg_->Subscribe(this);
    // The copy is taken after Subscribe; the other way round, a change between the two calls would
    // be missed. At cancellation finders_ is left as it is, so another run merely reconciles it
    // with the configuration of that time.
    CommitConfiguration(config::Configuration{}, cfg_->RawCopy());
    ctx->Done().Wait();
    cfg_->Unsubscribe(this);
    return base::Ok();
  }

  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return base::Ok();
  }

  // The old configuration is ignored: finders_ itself is the state to compare with. That is why a
  // finder that could not be made earlier gets another try here, even when nothing in the options
  // has changed.
  bool CommitConfiguration(const config::Configuration&, const config::Configuration& to) override {
    const auto& o = to.Options;
    std::unique_lock lk(*mut_);
    std::vector<std::string> servers;
    if (o.GlobalAnnEnabled) servers = o.GlobalDiscoveryServers();
    // A set of identities makes order and duplicates irrelevant: servers {A, B} changed to {B, A}
    // give the same set, so both finders and their caches stay.
    std::set<std::string> wanted;
    for (const auto& s : servers) wanted.insert(GlobalIdentity(s));
    if (o.LocalAnnEnabled) {
      wanted.insert(IPv4LocalIdentity(o.LocalAnnPort));
      wanted.insert(IPv6LocalIdentity(o.LocalAnnMCAddr));
    }
    // Collected first, because removeLocked erases from finders_ and would invalidate the iterator
    // of the loop above.
    std::vector<std::string> gone;
    for (const auto& [id, f] : finders_) {
      if (!wanted.contains(id)) gone.push_back(id);
    }
    for (const auto& id : gone) removeLocked(id);

    if (o.GlobalAnnEnabled) {
      for (const auto& srv : servers) {
        std::string id = GlobalIdentity(srv);
        // Skips finders kept from before and also a server listed twice, whose first occurrence
        // has just been added.
        if (finders_.contains(id)) continue;
        auto gd = opts_.newGlobal ? opts_.newGlobal(srv, cert_, addressLister_, evLogger_)
                                  : NewGlobal(srv, cert_, addressLister_, evLogger_);
        // One bad server doesn't stop the rest. Its identity stays out of finders_, so the next
        // commit tries it again.
        if (!gd) {
          kLog->Warnln("Global discovery:", gd.error().Text());
          continue;
        }
        addLocked(id, *gd, kGlobalCacheTime, kGlobalNegCacheTime);
      }
    }
    if (o.LocalAnnEnabled) {
      // Pairs of identity and address to listen on, in the same order as warnings below. Port
      // 21027 becomes ":21027", while the multicast address is passed on unchanged.
      std::pair<std::string, std::string> locals[] = {
          {IPv4LocalIdentity(o.LocalAnnPort), ":" + std::to_string(o.LocalAnnPort)},
          {IPv6LocalIdentity(o.LocalAnnMCAddr), o.LocalAnnMCAddr},
      };
      const char* warnings[] = {"IPv4 local discovery:", "IPv6 local discovery:"};
      for (int i = 0; i < 2; ++i) {
        const auto& [id, addr] = locals[i];
        if (finders_.contains(id)) continue;
        auto ld = opts_.newLocal ? opts_.newLocal(myID_, addr, addressLister_, evLogger_)
                                 : NewLocal(myID_, addr, addressLister_, evLogger_);
        if (!ld) {
          kLog->Warnln(warnings[i], ld.error().Text());
          continue;
        }
        // With zero times the age tests in Lookup fail, so a local finder is asked at each lookup.
        // An error that carries a CacheFor still holds it back through validUntil.
        addLocked(id, *ld, base::Duration::zero(), base::Duration::zero());
      }
    }
    return true;
  }

  // A finder's error is cached and skipped, not returned, so the result is an empty list when
  // nobody knows the device. The shared lock is held during the finders' own lookups: entries
  // can't vanish meanwhile, but a configuration change has to wait. Lookups may run side by side
  // and then use the same caches.
  base::Result<std::vector<std::string>> Lookup(const base::ContextPtr& ctx, const DeviceID& deviceID) override {
    std::vector<std::string> addresses;
    {
      std::shared_lock lk(*mut_);
      for (const auto& [ident, f] : finders_) {
        auto [ce, ok] = f.c->Get(deviceID);
        if (ok) {
          // The comparison is strict: with five minutes, an entry is used at 4:59 and the finder
          // is asked again at 5:00.
          if (ce.found && clock_.Since(ce.when) < f.cacheTime) {
            kLog->Debugln("cached discovery entry for", deviceID.String(), "at", f.finder->String());
            kLog->Debugln("  cache:", EntryText(ce));
            addresses.insert(addresses.end(), ce.Addresses.begin(), ce.Addresses.end());
            continue;
          }
          // The longer of the two limits wins. With a negCacheTime of one minute, an error cached
          // for an hour holds for the hour, and one cached for a second still holds for the
          // minute.
          bool valid = clock_.Now() < ce.validUntil || clock_.Since(ce.when) < f.negCacheTime;
          if (!ce.found && valid) {
            kLog->Debugln("negative cache entry for", deviceID.String(), "at", f.finder->String(), "valid until",
                          TimeText(ce.when + f.negCacheTime), "or", TimeText(ce.validUntil));
            continue;
          }
        }
        auto addrs = f.finder->Lookup(ctx, deviceID);
        if (!addrs) {
          CacheEntry e;
          e.when = clock_.Now();
          if (auto d = CacheForOf(addrs.error())) e.validUntil = clock_.Now() + *d;
          // Replaces an earlier positive entry, so addresses from before a failed refresh are no
          // longer handed out or dumped.
          f.c->Set(deviceID, std::move(e));
          continue;
        }
        kLog->Debugln("lookup for", deviceID.String(), "at", f.finder->String());
        kLog->Debugln("  addresses:", Printable(*addrs));
        addresses.insert(addresses.end(), addrs->begin(), addrs->end());
        CacheEntry e;
        e.Addresses = *addrs;
        e.when = clock_.Now();
        // An empty answer counts as negative and is therefore kept for negCacheTime, not
        // cacheTime.
        e.found = !addrs->empty();
        f.c->Set(deviceID, std::move(e));
      }
    }
    // Trimming comes before sorting, since a leading blank would change an address's place in the
    // order.
    addresses = util::UniqueTrimmedStrings(addresses);
    std::sort(addresses.begin(), addresses.end());
    kLog->Debugln("lookup results for", deviceID.String());
    kLog->Debugln("  addresses: ", Printable(addresses));
    return addresses;
  }

  // Combines what Lookup cached with what the finders know themselves. Age is not checked, so
  // expired positive entries show up too. Of the result's fields, only the addresses and the
  // latest time are filled in.
  std::map<DeviceID, CacheEntry> Cache() override {
    std::map<DeviceID, CacheEntry> res;
    {
      std::shared_lock lk(*mut_);
      for (const auto& [ident, f] : finders_) {
        auto merge = [&](const std::map<DeviceID, CacheEntry>& m) {
          for (const auto& [dev, e] : m) {
            // Has to come before res[dev], which creates the entry; otherwise devices with nothing
            // but failures would appear with an empty address list.
            if (!e.found) continue;
            CacheEntry& r = res[dev];
            if (e.when > r.when) r.when = e.when;
            r.Addresses.insert(r.Addresses.end(), e.Addresses.begin(), e.Addresses.end());
          }
        };
        merge(f.c->Cache());
        merge(f.finder->Cache());
      }
    }
    for (auto& [dev, e] : res) e.Addresses = util::UniqueTrimmedStrings(e.Addresses);
    return res;
  }

  // Keyed by the finder's String, not by its identity in finders_, so finders sharing a String
  // would share one entry.
  std::map<std::string, std::optional<base::Error>> ChildErrors() override {
    std::shared_lock lk(*mut_);
    std::map<std::string, std::optional<base::Error>> out;
    for (const auto& [ident, f] : finders_) out[f.finder->String()] = f.finder->Error();
    return out;
  }

 private:
  // The caller holds mut_ exclusively and has checked that identity is absent. Overwriting an
  // entry would lose its token and leave the old finder in the supervisor.
  void addLocked(const std::string& identity, FinderServicePtr finder, base::Duration cacheTime,
                 base::Duration negCacheTime) {
    cachedFinder entry;
    entry.finder = finder;
    entry.service = finder;
    entry.cacheTime = cacheTime;
    entry.negCacheTime = negCacheTime;
    entry.token = sup_->Add(finder);
    finders_[identity] = std::move(entry);
    kLog->Infoln("Using discovery mechanism:", identity);
  }

  void removeLocked(const std::string& identity) {
    auto it = finders_.find(identity);
    if (it == finders_.end()) return;
    // A failed Remove is just logged; the entry goes either way, so lookups stop using the finder.
    if (it->second.token && !sup_->Remove(*it->second.token)) {
      kLog->Warnf("removing discovery {}: {}", identity, "service not found");
    }
    finders_.erase(it);
    // The trailing blank and the separator Infoln adds give two spaces in the log line, which the
    // tests match literally.
    kLog->Infoln("Stopped using discovery mechanism: ", identity);
  }

  const DeviceID myID_;
  const config::WrapperPtr cfg_;
  const tlsconn::CertificatePtr cert_;
  const events::LoggerPtr evLogger_;
  const AddressListerPtr addressLister_;
  // A reference: a clock passed in the options must outlive the manager.
  base::Clock& clock_;
  const ManagerOptions opts_;
  std::unique_ptr<svcutil::Supervisor> sup_;
  std::unique_ptr<sync::RWMutex> mut_;
  std::map<std::string, cachedFinder> finders_;  // guarded by mut_
};

// Defined down here because the call needs the complete manager class.
base::Status cacheService::Serve(const base::ContextPtr& ctx) { return m_->serve(ctx); }

}  // namespace

logger::LoggerPtr LogPtr() { return kLog; }
logger::Logger& Log() { return *kLog; }

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t r;
    size_t n = base::DecodeRune(s, &r);
    // A length of 0 means that no valid character starts here. One byte is replaced and skipped,
    // so the loop advances on bad input too: "a\xff" comes out as "a" followed by U+FFFD.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

// Joins with single blanks: {"a", "b"} gives "[a b]", an empty list "[]".
std::string Printable(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += Printable(list[i]);
  }
  return out + "]";
}

base::Error NewCachedError(std::string text, base::Duration cacheFor) {
  return base::Error::WithDetail(std::move(text), CacheFor{cacheFor});
}

// For a plain error Lookup gets nullopt, leaves validUntil unset and relies on negCacheTime alone.
std::optional<base::Duration> CacheForOf(const base::Error& e) {
  if (const auto* c = e.Detail<CacheFor>()) return c->d;
  return std::nullopt;
}

// These strings are the keys of finders_. The whole URL is part of the key, so changing an option
// such as "?nolookup" replaces the finder; the differing prefixes keep the three kinds apart.
std::string GlobalIdentity(const std::string& url) { return "global discovery server " + url; }
std::string IPv4LocalIdentity(int64_t port) { return fmt::format("IPv4 local broadcast discovery on port {}", port); }
std::string IPv6LocalIdentity(const std::string& addr) {
  return fmt::format("IPv6 local multicast discovery on address {}", addr);
}

std::shared_ptr<Manager> NewManager(const DeviceID& myID, config::WrapperPtr cfg, tlsconn::CertificatePtr cert,
                                    events::LoggerPtr evLogger, AddressListerPtr lister, ManagerOptions opts) {
  return std::make_shared<manager>(myID, std::move(cfg), std::move(cert), std::move(evLogger), std::move(lister),
                                   std::move(opts));
}

// Writes the addresses and leaves out times, found and instanceID. An empty map gives an empty
// object.
std::string CacheJSON(const std::map<DeviceID, CacheEntry>& m) {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [id, e] : m) {
    w.Key(id.String());
    w.BeginObject();
    w.Key("addresses");
    w.BeginArray();
    for (const auto& a : e.Addresses) w.String(a);
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace talvorine::discover
