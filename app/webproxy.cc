/*
 * Turns target URLs into host names under the device domain and resolves such names back into
 * targets. Register hashes device, kind and host into a key, stores the entry under it and writes
 * key and port into the address. Parse takes kind and port from the name but device, session and
 * user from the entry, so a name resolves only once it has been registered in the same table.
 * ChangeProxyUrl chains the two: it parses an existing address to learn its owner, then registers
 * the new target for that owner. Entries and latest session share one lock, and lookups hand out
 * copies.
 */
#include "app/webproxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace quillora::app {

namespace {

// The whole text must be a number: "8x" stops at the x and is invalid syntax, while a too long run
// of digits is consumed to its end and reported as out of range. A leading minus is accepted, so
// callers check the sign themselves.
base::Result<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return base::Fail(fmt::format("parsing \"{}\": invalid syntax", s));
  }
  if (ec == std::errc::result_out_of_range) return base::Fail(fmt::format("parsing \"{}\": value out of range", s));
  return v;
}

// Expects an IPv6 address without brackets, the form ParseProxyURL leaves in host. The copy gives
// inet_pton its terminating null, and 16 bytes hold the larger of the two address kinds.
bool isIP(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string defaultPort(const ProxyURL& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "http" ? "80" : "443";
}

// path ["?" query] ["#" fragment]
std::string pathTail(const ProxyURL& u) {
  std::string out = u.path;
  if (u.raw_query) out += "?" + *u.raw_query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

}  // namespace

base::Result<ProxyURL> ParseProxyURL(std::string_view text) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Fail("parse url: out of memory");
  std::string t(text);
  // The flags admit schemes curl itself does not know and keep dot segments such as "/a/../b" in
  // the path unresolved.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return base::Fail(fmt::format("parse \"{}\": {}", t, curl_url_strerror(rc)));
  }
  // Copies a part out and frees curl's own string. A part the URL lacks gives nullopt, so a
  // missing port stays empty instead of becoming the scheme's default.
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  ProxyURL out;
  out.scheme = part(CURLUPART_SCHEME).value_or("");
  out.host = part(CURLUPART_HOST).value_or("");
  if (out.host.size() > 1 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return base::Fail(fmt::format("parse \"{}\": no host", t));
  out.port = part(CURLUPART_PORT).value_or("");
  out.path = part(CURLUPART_PATH).value_or("");
  out.raw_query = part(CURLUPART_QUERY);
  out.fragment = part(CURLUPART_FRAGMENT);
  return out;
}

uint32_t webProxyHash(std::string_view server_device_id, std::string_view kind, std::string_view host,
                      const LanReverse* reverse) {
  uint32_t h = 0x811C9DC5u;
  auto add = [&](std::string_view s) {
    // Unsigned bytes matter: a signed char above 127 would be sign-extended and flip the upper
    // bits of h. The multiplication wraps modulo 2^32, as FNV needs.
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
  };
  // The order is part of the key; changing it changes the key of the same target. The target's
  // port is left out, so ports 80 and 8080 of one host share an entry, and the port travels in the
  // name instead.
  add("quillora");
  add(server_device_id);
  add(kind);
  add(host);
  if (reverse) add(reverse->LocalIP);
  return h;
}

std::string webProxyKey(uint32_t hash) {
  // A hash of six or more hex digits gives its first six (no leading
  // zeros); a smaller one is padded, which no longer hash can produce.
  std::string hex = fmt::format("{:x}", hash);
  if (hex.size() < 6) return std::string(6 - hex.size(), '0') + hex;
  return hex.substr(0, 6);
}

bool NeedProxyHost(std::string_view host, std::string_view api_addr, std::string_view domain) {
  // Compared before the port is cut off, since api_addr carries its own port.
  if (host == api_addr) return false;
  if (auto i = host.rfind(':'); i != std::string_view::npos && i > 0) host = host.substr(0, i);
  // The leading dot demands a whole label boundary: with domain "dev.example.test", a host ending
  // in ".xdev.example.test" does not match.
  std::string suffix = "." + std::string(domain);
  if (host.size() < suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  std::string_view kind = host;
  if (auto i = host.find('-', 1); i != std::string_view::npos) kind = host.substr(0, i);
  return kind == kProxyKindPage || kind == kProxyKindRouter || kind == kProxyKindReverse ||
         kind == kProxyKindRouterReverse;
}

base::Result<std::string> appWebProxy::Register(std::string_view kind, std::string_view server_device_id,
                                                std::string_view session_id, std::string_view user,
                                                std::string_view target_url, const LanReverse* reverse,
                                                std::string_view api_port) {
  auto u = ParseProxyURL(target_url);
  if (!u) return base::Fail(u.error());
  std::string key = webProxyKey(webProxyHash(server_device_id, kind, u->host, reverse));
  {
    // Entry and latest session change under one exclusive lock, so no reader sees one without the
    // other. Registering an existing key hands that entry to the newer session and user.
    std::unique_lock lk(mu_);
    sessionId_ = session_id;
    webProxyItem item;
    item.serverDeviceId = server_device_id;
    item.host = u->host;
    if (reverse) item.reverse = *reverse;
    item.sessionId = session_id;
    item.user = user;
    deviceMap_.insert_or_assign(key, std::move(item));
  }
  std::string port = defaultPort(*u);
  // For kind p0 and port 8080 this gives "p0-0-4-<key>8080": no host part, four port digits. The
  // address itself then names api_port, where this instance listens.
  std::string label = fmt::format("{}-0-{}-{}{}", kind, port.size(), key, port);
  return fmt::format("{}://{}.{}:{}{}", u->scheme, label, domain_, api_port, pathTail(*u));
}

base::Result<std::pair<webProxyItem, std::string>> appWebProxy::getProxyInfo(std::string_view key) const {
  std::shared_lock lk(mu_);
  auto it = deviceMap_.find(key);
  if (it == deviceMap_.end()) return base::Fail("proxy name not found");
  return std::make_pair(it->second, it->second.sessionId);
}

base::Result<ParsedProxyHost> appWebProxy::Parse(std::string_view text) const {
  auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0) return base::Fail("host error");
  std::string_view label = text.substr(0, dot);
  // Drops a scheme in front of the label. A "://" behind the first dot, say within a query, is no
  // scheme and is ignored.
  if (auto s = text.find("://"); s != std::string_view::npos && s < dot) label = text.substr(s + 3, dot - s - 3);
  auto dash = label.find('-');
  if (dash == std::string_view::npos) return base::Fail("invalid host");
  ParsedProxyHost out;
  out.kind = label.substr(0, dash);
  std::string_view rest = label.substr(dash + 1);
  auto d1 = rest.find('-');
  if (d1 == std::string_view::npos) return base::Fail("invalid host");
  // The third part is the rest: an encoded host keeps its dashes.
  auto d2 = rest.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return base::Fail("invalid host");
  auto host_len = parseDecimal(rest.substr(0, d1));
  if (!host_len) return base::Fail(host_len.error());
  auto port_len = parseDecimal(rest.substr(d1 + 1, d2 - d1 - 1));
  if (!port_len) return base::Fail(port_len.error());
  std::string_view tail = rest.substr(d2 + 1);
  // Both lengths are checked against the text before they are added, so
  // that no sum of two huge numbers wraps around.
  if (*host_len < 0 || *port_len < 0 || static_cast<uint64_t>(*host_len) > tail.size() ||
      static_cast<uint64_t>(*port_len) > tail.size() ||
      static_cast<uint64_t>(*host_len + *port_len + 6) != tail.size()) {
    return base::Fail("invalid host length");
  }
  // The length check guarantees at least six characters here. With "8-2-" in front, a tail of 16
  // characters splits into key 6, host 8 and port 2.
  std::string_view key = tail.substr(0, 6);
  std::string host(tail.substr(6, static_cast<size_t>(*host_len)));
  std::string_view port = tail.substr(6 + static_cast<size_t>(*host_len));
  auto info = getProxyInfo(key);
  if (!info) return base::Fail(info.error());
  out.key = key;
  out.item = std::move(info->first);
  out.sessionId = std::move(info->second);
  for (char& c : host) {
    if (c == '-') c = '.';
  }
  out.host = host.empty() ? out.item.host : host;
  if (!port.empty()) {
    auto p = parseDecimal(port);
    if (!p) return base::Fail(p.error());
    // A port length of five still admits 99999, and "-1" passes as a number, hence both bounds.
    if (*p < 0 || *p > 65535) return base::Fail(fmt::format("parsing \"{}\": port out of range", port));
    out.port = static_cast<int>(*p);
  }
  return out;
}

base::Result<std::string> appWebProxy::ChangeProxyUrl(std::string_view current, std::string_view new_url,
                                                      std::string_view api_port) {
  const bool cur_proxy = current.find(domain_) != std::string_view::npos;
  const bool new_proxy = new_url.find(domain_) != std::string_view::npos;
  // At least one side must mention the device domain; new_url alone decides which branch follows.
  if (!cur_proxy && !new_proxy) return base::Fail("Not proxy url");
  auto u = ParseProxyURL(new_url);
  if (!u) return base::Fail(u.error());
  std::string target_host;
  ParsedProxyHost owner;
  if (!new_proxy) {
    // A plain target in the LAN of the entry's device.
    if (!isIP(u->host)) return base::Fail("not lan IP");
    auto cur = Parse(current);
    if (!cur) return base::Fail(cur.error());
    if (std::to_string(cur->port) == u->port && cur->host == u->host) return base::Fail("The same url");
    target_host = u->host;
    owner = std::move(*cur);
  } else {
    // The proxy address with the target port changed in place of the
    // local port.
    if (u->port == api_port) return base::Fail("Target port is local");
    // Here the owner comes from new_url itself; current is not parsed. The port in the label is
    // the old target port, the one after the domain the wanted one.
    auto p = Parse(new_url);
    if (!p) return base::Fail(p.error());
    if (std::to_string(p->port) == u->port) return base::Fail("The same url");
    target_host = p->host;
    owner = std::move(*p);
  }
  // ParseProxyURL removed the brackets of an IPv6 host, and Register parses the target again, so
  // they must be put back before a port is appended.
  std::string host = target_host.find(':') != std::string::npos ? "[" + target_host + "]" : target_host;
  std::string target = fmt::format("{}://{}:{}{}", u->scheme, host, defaultPort(*u), pathTail(*u));
  // The result is registered as a page without a reverse, whatever kind the parsed address had.
  // Parse and Register each take the lock themselves, so it is not held across this method.
  return Register(kProxyKindPage, owner.item.serverDeviceId, owner.sessionId, owner.item.user, target, nullptr,
                  api_port);
}

std::string appWebProxy::LatestSession() const {
  std::shared_lock lk(mu_);
  return sessionId_;
}

size_t appWebProxy::Size() const {
  std::shared_lock lk(mu_);
  return deviceMap_.size();
}

}  // namespace quillora::app
