/*
 * Turns the settings of SMB, SFTP, S3 and WebDAV devices into address strings and back. Each
 * Create function joins the fields, escaping those that go into the user part or the query; its
 * Parse partner runs SplitAddress, which cuts the text into scheme, user part, host, path and raw
 * query, and then reads the remaining fields from the query. Both sides must use the same
 * parameter names, or a field is lost on the way back. RedactAddress uses the same splitter to
 * write an address again with its password dropped and certain query values blanked.
 */
#include "url_virtual/address.h"

#include <vector>

namespace quillora::url_virtual {

using httpserver::QueryEscape;
using httpserver::QueryUnescape;

namespace {

// Strips every leading and trailing c, not just one, so a path of slashes alone becomes empty.
std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Gives at least one part, an empty one for empty input, so callers may read parts[0] unchecked.
// The last part keeps any further separators: "a.b.c.d" with a limit of 3 gives "a", "b" and
// "c.d".
std::vector<std::string> Split(std::string_view s, char sep, size_t max_parts = SIZE_MAX) {
  std::vector<std::string> out;
  while (out.size() + 1 < max_parts) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  out.emplace_back(s);
  return out;
}

// The user part, escaped so that ":", "@", "/" and the like stay values.
std::string UserPart(const std::string& user, const std::string& password) {
  // A password without a user still gets a user part, ":password@".
  if (user.empty() && password.empty()) return "";
  return QueryEscape(user) + ":" + QueryEscape(password) + "@";
}

// An IPv6 address gets its brackets, so that the port stays apart.
std::string HostPort(const std::string& ip, const std::string& port) {
  if (ip.find(':') != std::string::npos && ip.find_first_of("[]") == std::string::npos) {
    return "[" + ip + "]:" + port;
  }
  return ip + ":" + port;
}

}  // namespace

std::string AddressParts::Hostname() const {
  // The brackets are looked at first because an IPv6 host has colons of its own: "[::1]:445" gives
  // "::1", while "nas:445" is cut at its last colon.
  if (!host.empty() && host.front() == '[' && host.find(']') != std::string::npos) {
    return host.substr(1, host.find(']') - 1);
  }
  size_t i = host.rfind(':');
  return i == std::string::npos ? host : host.substr(0, i);
}

std::string AddressParts::Port() const {
  if (!host.empty() && host.front() == '[' && host.find(']') != std::string::npos) {
    size_t end = host.find(']');
    // Only a colon right after the bracket starts a port; "[::1]" has none and gives an empty
    // string.
    if (end + 1 >= host.size() || host[end + 1] != ':') return "";
    return host.substr(end + 2);
  }
  size_t i = host.rfind(':');
  return i == std::string::npos ? "" : host.substr(i + 1);
}

base::Result<AddressParts> SplitAddress(std::string_view a) {
  AddressParts p;
  for (unsigned char c : a) {
    if (c < 0x20 || c == 0x7f) return base::Fail("invalid address: control character");
  }
  size_t colon = a.find("://");
  if (colon == std::string_view::npos || colon == 0) return base::Fail("invalid address: missing scheme");
  for (char c : a.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return base::Fail("invalid address: bad scheme");
    }
  }
  p.scheme = std::string(a.substr(0, colon));
  for (auto& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = a.substr(colon + 3);
  // The fragment goes before the query is looked for, so a "?" behind the "#" does not start a
  // query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // The path is cut off before the "@" is searched, so an "@" in the path is not taken for the end
  // of a user part.
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last "@" ends the user part and the first ":" inside it ends the user name, so "u:a:b@nas"
  // has the password "a:b".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view ui = authority.substr(0, at);
    authority = authority.substr(at + 1);
    p.has_user = true;
    std::string_view user = ui, pw;
    if (size_t c = ui.find(':'); c != std::string_view::npos) {
      user = ui.substr(0, c);
      pw = ui.substr(c + 1);
      p.has_password = true;
    }
    // Unescaping comes after the cuts, so that an escaped ":" or "@" stays part of its value.
    auto u = QueryUnescape(user);
    auto w = QueryUnescape(pw);
    if (!u || !w) return base::Fail("invalid address: bad escape in user part");
    p.user = std::move(*u);
    p.password = std::move(*w);
  }
  p.host = std::string(authority);
  auto dp = httpserver::PathUnescape(path);
  if (!dp) return base::Fail("invalid address: bad escape in path");
  p.path = std::move(*dp);
  return p;
}

// ---- SMB

std::string CreateSambaUrl(const DeviceVirtualAddSamba& s) {
  std::string home = s.Home;
  for (auto& c : home) {
    if (c == '\\') c = '/';
  }
  // Home may be a bare share or a \\server\share path: "media" with IP "nas" and "\\nas\media"
  // both give "/nas/media". Folders below the share are dropped.
  auto parts = Split(Trim(home, '/'), '/');
  std::string share = parts.size() == 1 ? "/" + httpserver::PathEscape(s.IP) + "/" + httpserver::PathEscape(parts[0])
                                        : "/" + httpserver::PathEscape(parts[0]) + "/" + httpserver::PathEscape(parts[1]);
  return "smb://" + UserPart(s.Username, s.Password) + HostPort(s.IP, s.Port) + share +
         "?rid=" + QueryEscape(s.RelativeDeviceID) + "&domain=" + QueryEscape(s.Domain);
}

base::Result<Parsed<DeviceVirtualAddSamba>> ParseSambaUrlQs(std::string_view address) {
  auto p = SplitAddress(address);
  if (!p) return base::Fail(p.error());
  Parsed<DeviceVirtualAddSamba> out;
  auto& s = out.settings;
  if (p->has_user) {
    s.Username = p->user;
    s.Password = p->password;
  }
  s.IP = p->Hostname();
  // The share is kept as \\server\share: a backslash in the host would
  // move the server's name into the share when the address is made again.
  if (s.IP.find('\\') != std::string::npos) return base::Fail("invalid address: bad host");
  s.Port = p->Port();
  if (s.Port.empty()) s.Port = "445";
  auto parts = Split(Trim(p->path, '/'), '/');
  // A single path part is the share alone, and the host then stands in as the server name, so Home
  // has the two-part form that CreateSambaUrl reads back.
  s.Home = parts.size() == 1 ? "\\\\" + s.IP + "\\" + parts[0] : "\\\\" + parts[0] + "\\" + parts[1];
  // Errors in the query go to bad and do not make the parse fail.
  base::Error bad("");
  out.query = httpserver::ParseQuery(p->raw_query, &bad);
  s.RelativeDeviceID = out.query.Get("rid");
  s.Domain = out.query.Get("domain");
  if (s.Domain.empty()) s.Domain = "WORKGROUP";
  return out;
}

// ---- SFTP

std::string CreateSftpUrl(const DeviceVirtualAddSftp& s) {
  // Home gets exactly one leading slash and no trailing one: "docs/" becomes "/docs" and an empty
  // Home becomes "/".
  std::string home = "/" + std::string(Trim(s.Home, '/'));
  return "sftp://" + UserPart(s.Username, s.Password) + HostPort(s.IP, s.Port) + httpserver::EscapePath(home) +
         "?rid=" + QueryEscape(s.RelativeDeviceID) + (s.HostKey.empty() ? "" : "&hostkey=" + QueryEscape(s.HostKey));
}

base::Result<Parsed<DeviceVirtualAddSftp>> ParseSftpUrlQs(std::string_view address) {
  auto p = SplitAddress(address);
  if (!p) return base::Fail(p.error());
  Parsed<DeviceVirtualAddSftp> out;
  auto& s = out.settings;
  // An address without a path means the root, matching what CreateSftpUrl writes for an empty
  // Home.
  s.Home = p->path.empty() ? "/" : p->path;
  if (p->has_user) {
    s.Username = p->user;
    s.Password = p->password;
  }
  s.IP = p->Hostname();
  s.Port = p->Port();
  if (s.Port.empty()) s.Port = "22";
  base::Error bad("");
  out.query = httpserver::ParseQuery(p->raw_query, &bad);
  s.RelativeDeviceID = out.query.Get("rid");
  s.HostKey = out.query.Get("hostkey");
  return out;
}

// ---- S3

std::string CreateS3Url(const DeviceVirtualAddS3& s) {
  // The provider takes the place of the host, and the secret key travels from the Password field.
  return "s3://" + s.Provider + "?region=" + QueryEscape(s.Region) + "&accessKey=" + QueryEscape(s.AccessKey) +
         "&secretKey=" + QueryEscape(s.Password) + "&endpoint=" + QueryEscape(s.Endpoint) +
         "&acl=" + QueryEscape(s.ACL) + "&bcl=" + QueryEscape(s.BucketACL);
}

base::Result<Parsed<DeviceVirtualAddS3>> ParseS3UrlQs(std::string_view address) {
  auto p = SplitAddress(address);
  if (!p) return base::Fail(p.error());
  Parsed<DeviceVirtualAddS3> out;
  auto& s = out.settings;
  // The host is taken whole, without cutting off a port, because it holds the provider's name.
  s.Provider = p->host;
  base::Error bad("");
  out.query = httpserver::ParseQuery(p->raw_query, &bad);
  s.Region = out.query.Get("region");
  s.Endpoint = out.query.Get("endpoint");
  s.AccessKey = out.query.Get("accessKey");
  s.Password = out.query.Get("secretKey");
  s.ACL = out.query.Get("acl");
  s.BucketACL = out.query.Get("bcl");
  return out;
}

// ---- WebDAV

namespace {
constexpr std::string_view kVirtualWebdavPrefix = "VIRTUAL_WEBDAV_";
}

std::string CreateWebdavUrl(const DeviceVirtualAddWebdav& s) {
  std::string query = "?l=" + QueryEscape(s.URL) + "&u=" + QueryEscape(s.Username) + "&p=" + QueryEscape(s.Password);
  // Without a relative device the host is written as it stands, with no prefix, and
  // ParseWebdavUrlQs tells the two forms apart by that prefix.
  if (s.RelativeDeviceID.empty()) return "webdav://" + s.Host + query;
  std::string host = s.Host;
  if (host.empty()) {
    auto u = SplitAddress(s.URL);
    if (!u) return "";
    std::string port = u->Port();
    if (port.empty()) port = u->scheme == "https" ? "443" : "80";
    std::string name = u->Hostname();
    // Hostname() took the brackets off an IPv6 name; they go back on before the port is added.
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    host = name + ":" + port;
  }
  return "webdav://" + std::string(kVirtualWebdavPrefix) + s.RelativeDeviceID + "." + s.UserToken + "." + host + query;
}

base::Result<Parsed<DeviceVirtualAddWebdav>> ParseWebdavUrlQs(std::string_view address) {
  auto p = SplitAddress(address);
  if (!p) return base::Fail(p.error());
  Parsed<DeviceVirtualAddWebdav> out;
  auto& s = out.settings;
  if (p->host.starts_with(kVirtualWebdavPrefix)) {
    // The limit of 3 keeps the dots of the real host together: after the prefix,
    // "d1.tok.nas.local:80" gives "d1", "tok" and "nas.local:80". The device ID and the token must
    // therefore hold no dots.
    auto parts = Split(p->host, '.', 3);
    if (parts.size() < 3) return base::Fail("host not error");
    s.RelativeDeviceID = parts[0].substr(kVirtualWebdavPrefix.size());
    s.UserToken = parts[1];
    s.Host = parts[2];
  } else {
    s.Host = p->host;
  }
  base::Error bad("");
  out.query = httpserver::ParseQuery(p->raw_query, &bad);
  s.Password = out.query.Get("p");
  s.Username = out.query.Get("u");
  s.URL = out.query.Get("l");
  return out;
}

std::string RedactAddress(std::string_view address) {
  auto p = SplitAddress(address);
  // An address that cannot be split is not echoed, since its secret parts cannot be located.
  if (!p) return "<invalid address>";
  std::string out = p->scheme + "://";
  if (p->has_user) out += QueryEscape(p->user) + "@";
  out += p->host + httpserver::EscapePath(p->path);
  if (!p->raw_query.empty()) {
    std::string q;
    for (const auto& pair : Split(p->raw_query, '&')) {
      std::string name = pair.substr(0, pair.find('='));
      if (!q.empty()) q += "&";
      // The name stays and only the value goes: "u=bob&p=x" becomes "u=bob&p=". A new secret
      // parameter in a Create function needs its name added here.
      if (name == "secretKey" || name == "p" || name == "password") {
        q += name + "=";
      } else {
        q += pair;
      }
    }
    out += "?" + q;
  }
  return out;
}

}  // namespace quillora::url_virtual
