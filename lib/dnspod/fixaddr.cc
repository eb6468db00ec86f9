/*
 * Turns "host:port" texts into "ip:port" texts and dials them. FixAddr looks in the cache, then
 * asks ResolveDNS, which takes an override or passes an endpoint's answer from Lookup to
 * ParseAnswer. Overrides and cache have separate locks, and neither is held during a request. The
 * free functions share one resolver, which Default builds at first use and SetEndpoints discards
 * along with its cache.
 */
#include "lib/dnspod/fixaddr.h"

#include <random>

#include "lib/dnspod/hostsfile.h"
#include "lib/httpclient/client.h"
#include "lib/logger/logger.h"
#include "lib/nat/address.h"

namespace quillora::dnspod {

namespace {

logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("dnspod", "http dnspod resolver");
  return l;
}

// A fair coin and a fair pick, for any task.
size_t Pick(size_t n) {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  // Each draw changes the shared generator, so callers take turns. n must be at least 1, since n -
  // 1 would wrap around for 0.
  std::lock_guard g(mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

// An address a server of ours can have: none of loopback, unspecified,
// multicast or link-local (an answer naming one would turn our dials onto
// this computer or its link).
bool UsableAnswer(std::string_view text) {
  auto ip = nat::IP::Parse(text);
  return ip && !ip->IsLoopback() && !ip->IsUnspecified() && !ip->IsMulticast() && !ip->IsLinkLocalUnicast();
}

}  // namespace

const base::Error& ErrIpNotOk() {
  static const base::Error e("ip not ok");
  return e;
}

Resolver::Resolver(Options o)
    : o_(std::move(o)), clock_(o_.clock ? *o_.clock : base::RealClock()), overrides_(o_.overrides) {
  httpclient::Options ho;
  ho.timeout = kLookupTimeout;
  ho.connect_timeout = kLookupTimeout;
  // One byte over the limit lets a body of 1025 bytes through to ParseAnswer, which refuses it as
  // "ip not ok".
  ho.max_body = kMaxAnswer + 1;
  ho.protocols = "http,https";
  ho.no_proxy = true;
  http_ = std::make_unique<httpclient::Client>(ho);
}

// Defined here because the header only declares httpclient::Client, and unique_ptr needs the
// complete type to delete it.
Resolver::~Resolver() = default;

void Resolver::UpdateLocalHost(const std::map<std::string, std::string>& m) {
  {
    std::unique_lock g(overrides_mu_);
    for (const auto& [name, addr] : m) overrides_[name] = addr;
  }
  std::unique_lock g(cache_mu_);
  cache_.clear();
}

base::Result<std::string> Resolver::Lookup(const std::string& endpoint, std::string_view host) {
  auto resp = http_->Get(endpoint + std::string(host));
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail("http dns status " + std::to_string(resp->status));
  return std::move(resp->body);
}

base::Result<std::string> Resolver::ResolveDNS(std::string_view host) {
  {
    std::shared_lock g(overrides_mu_);
    // Names match exactly. An override is returned as it stands, without the UsableAnswer check,
    // so a hosts file may map a name to 127.0.0.1.
    if (auto it = overrides_.find(std::string(host)); it != overrides_.end()) return it->second;
  }
  size_t n = std::min<size_t>(o_.endpoints.size(), 2);
  if (n == 0) return base::Fail("no http dns endpoint");
  size_t first = n == 2 ? Pick(2) : 0;
  auto body = Lookup(o_.endpoints[first], host);
  // With first being 0 or 1, 1 - first is the other endpoint. It is asked only after a failed
  // request or a status other than 200, not after an answer that ParseAnswer refuses.
  if (!body && n == 2) body = Lookup(o_.endpoints[1 - first], host);
  if (!body) {
    Log().Debugln("http dns lookup failed, host=", host, "err=", body.error().Text());
    return base::Fail(body.error());
  }
  return ParseAnswer(*body);
}

base::Result<std::string> ParseAnswer(std::string_view body) {
  if (body.size() > kMaxAnswer) return base::Fail(ErrIpNotOk());
  std::vector<std::string_view> parts;
  std::string_view rest = body;
  for (;;) {
    size_t semi = rest.find(';');
    // At the last part semi is npos and substr takes all that remains, so even an empty body
    // yields one (empty) part.
    parts.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  std::string_view taken = parts.size() == 1 ? parts[0] : parts[Pick(parts.size())];
  if (taken.empty() || !UsableAnswer(taken)) return base::Fail(ErrIpNotOk());
  return std::string(taken);
}

std::string Resolver::FixAddr(std::string_view s) {
  auto hp = base::SplitHostPort(s);
  if (!hp) return std::string(s);
  if (nat::IP::Parse(hp->first)) return std::string(s);
  // Read before the lookup, so an entry's age includes the time the lookup took. An entry stored
  // at 0 s still serves at 299 s but no longer at 300 s.
  base::TimePoint now = clock_.Now();
  {
    std::shared_lock g(cache_mu_);
    if (auto it = cache_.find(std::string(s)); it != cache_.end() && it->second.t > now - kCacheTime) {
      return it->second.addr;
    }
  }
  auto ip = ResolveDNS(hp->first);
  // Nothing is stored on failure, so the next call asks again.
  if (!ip) return std::string(s);
  std::string addr = base::JoinHostPort(*ip, hp->second);
  std::unique_lock g(cache_mu_);
  cache_[std::string(s)] = Item{now, addr};
  return addr;
}

// --- the process-wide resolver

namespace {

std::mutex g_mu;
std::vector<std::string> g_endpoints;      // guarded by g_mu
std::shared_ptr<Resolver> g_resolver;      // guarded by g_mu; made at first use
// Kept apart from the resolver so that pins survive its replacement by SetEndpoints.
std::map<std::string, std::string> g_pins;  // guarded by g_mu: every UpdateLocalHost so far

std::shared_ptr<Resolver> Default() {
  std::lock_guard g(g_mu);
  if (!g_resolver) {
    Resolver::Options o;
    o.endpoints = g_endpoints;
    auto data = ReadHostsFile();
    if (data) o.overrides = HostsOverrides(*data);
    // Applied after the hosts file, so a pin replaces an entry of the same name.
    for (const auto& [name, addr] : g_pins) o.overrides[name] = addr;
    g_resolver = std::make_shared<Resolver>(std::move(o));
  }
  // Callers get shared ownership: a lookup under way keeps its resolver alive when SetEndpoints
  // drops it.
  return g_resolver;
}

}  // namespace

void SetEndpoints(std::vector<std::string> endpoints) {
  std::lock_guard g(g_mu);
  g_endpoints = std::move(endpoints);
  g_resolver.reset();  // the next use starts afresh with them
}

void UpdateLocalHost(const std::map<std::string, std::string>& m) {
  {
    // The block releases g_mu before Default locks it again; std::mutex is not recursive. If
    // Default builds the resolver now, it already finds these pins, and applying them again
    // changes nothing.
    std::lock_guard g(g_mu);
    for (const auto& [name, addr] : m) g_pins[name] = addr;
  }
  Default()->UpdateLocalHost(m);
}

base::Result<std::string> ResolveDNS(std::string_view host) { return Default()->ResolveDNS(host); }

std::string FixAddr(std::string_view addr) { return Default()->FixAddr(addr); }

base::Result<base::ConnPtr> DialTimeout(std::string_view network, std::string_view address, base::Duration limit) {
  // limit covers the dial alone; lookups in FixAddr run under kLookupTimeout.
  return base::Dial(network, FixAddr(address), limit);
}

base::Result<base::ConnPtr> Dial(std::string_view network, std::string_view address) {
  return DialTimeout(network, address, kDialTimeout);
}

}  // namespace quillora::dnspod
