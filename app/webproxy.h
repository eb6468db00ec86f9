// Web proxy names: a web page on or behind one of the user's devices is
// opened through a host name under the device domain that encodes the kind
// of proxy, a six-hex-digit key and the target port, served by this
// instance on its local port. This file keeps the table from keys to
// entries, makes such addresses, parses a host back into its entry and
// tells proxy requests from the others.
//
// Label: <kind> "-" <host part length> "-" <port length> "-" <key> <host
// part> <port>; the host part is always empty in the names made here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/sync/sync.h"

namespace quillora::app {

// The device domain by default: names under ".localhost" reach loopback in
// browsers and curl without a DNS record.
inline constexpr std::string_view kDefaultDeviceDomain = "quillora.localhost";

// Entry kinds: a web page through a device, a setup page through a LAN
// reverse, the router's setup page on this device, and that page through
// another device with a LAN reverse.
inline constexpr std::string_view kProxyKindPage = "p0";
inline constexpr std::string_view kProxyKindReverse = "r0";
inline constexpr std::string_view kProxyKindRouter = "p1";
inline constexpr std::string_view kProxyKindRouterReverse = "r1";

// A target reached back through a device's LAN.
struct LanReverse {
  std::string PublicIPv4;
  std::string LocalIP;
  int Port = 0;
};

struct webProxyItem {
  std::string serverDeviceId;  // the device through which the target is reached
  std::string userToken;       // empty: registration leaves it so
  std::string host;            // target host without port
  std::optional<LanReverse> reverse;
  // The session that registered the entry and its user (empty when the
  // user could not be told at registration): a proxy name answers only to
  // the login of the user it was made for.
  std::string sessionId;
  std::string user;
};

// A proxy host parsed back into its entry.
struct ParsedProxyHost {
  std::string kind;       // "p0", "p1", "r0" or "r1" (not checked here)
  std::string key;        // the entry's key
  std::string sessionId;  // the entry's session
  std::string host;       // target host: the encoded one, else the entry's
  int port = 0;           // 0 when the name carries none
  webProxyItem item;
};

// FNV-1a 32 over "quillora", the server device id, the kind, the target host
// and, with a reverse, its LocalIP.
uint32_t webProxyHash(std::string_view server_device_id, std::string_view kind, std::string_view host,
                      const LanReverse* reverse);
// The key of a hash: its first six lower-case hex digits, a hash of fewer
// digits padded with leading zeros.
std::string webProxyKey(uint32_t hash);

// Whether host (with or without ":port") is a proxy name under domain:
// the part before its first "-" is one of the four kinds. api_addr, the
// local API address, is never one.
bool NeedProxyHost(std::string_view host, std::string_view api_addr, std::string_view domain);

// The key-to-entry table of an instance, guarded by the instance's lock.
class appWebProxy {
 public:
  appWebProxy(sync::RWMutex& mu, std::string domain) : mu_(mu), domain_(std::move(domain)) {}

  const std::string& Domain() const { return domain_; }

  // Binds a new entry for target_url (replacing one of the same key) and
  // answers its proxy address on api_port. user is the session's user.
  base::Result<std::string> Register(std::string_view kind, std::string_view server_device_id,
                                     std::string_view session_id, std::string_view user,
                                     std::string_view target_url, const LanReverse* reverse,
                                     std::string_view api_port);
  // A host, host:port or whole address back into its entry.
  base::Result<ParsedProxyHost> Parse(std::string_view text) const;
  // The entry of a key and its session.
  base::Result<std::pair<webProxyItem, std::string>> getProxyInfo(std::string_view key) const;
  // A proxy address moved to another target port, or to a LAN IP; the new
  // entry belongs to the same device, session and user.
  base::Result<std::string> ChangeProxyUrl(std::string_view current, std::string_view new_url,
                                           std::string_view api_port);
  // The session given with the most recent registration.
  std::string LatestSession() const;
  size_t Size() const;

 private:
  sync::RWMutex& mu_;
  const std::string domain_;
  std::map<std::string, webProxyItem, std::less<>> deviceMap_;  // guarded by mu_
  std::string sessionId_;                                        // guarded by mu_
};

// The parts of an absolute URL the proxy needs (the host without brackets,
// the port empty when none is named, path, query and fragment as written).
struct ProxyURL {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  std::optional<std::string> raw_query;
  std::optional<std::string> fragment;
};
base::Result<ProxyURL> ParseProxyURL(std::string_view text);

}  // namespace quillora::app
