/*
 * Turns text from outside into checked relay values: the JSON of a relay path and of the messages
 * that carry one, the upper bound of a Range header, and the cache key of a small thumbnail.
 * Parsing never throws on malformed JSON; failures come back as a Result, except for the range
 * parser, which answers 0. Both JSON readers send a path through the same validator, so its field
 * rules hold however the path arrived. The thumbnail pair runs in sequence: one function cuts the
 * device prefix off a URL path, the other checks the remainder and builds the key.
 */
#include "app/relaytexts.h"

#include <charconv>
#include <climits>
#include <nlohmann/json.hpp>

#include "lib/fs/path.h"

namespace quillora::app {

namespace {

using json = nlohmann::json;

constexpr std::string_view kSmallThumbPrefix = "/imageonline/small/";

// The error values are function-local statics, built on first use and returned by reference, so no
// initialisation order across files matters.
const base::Error& errBadRelayPath() {
  static const base::Error e("invalid relay path");
  return e;
}

const base::Error& errBadRelayMessage() {
  static const base::Error e("invalid relay request");
  return e;
}

const base::Error& errThumbPath() {
  static const base::Error e("invalid path");
  return e;
}

// True for exactly n characters of 0-9 or a-f. Upper case is refused, so one name has one
// spelling.
bool lowerHexOf(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The whole of s must be a decimal number that fits int64_t: "12x", an empty string and an
// overflowing value all give nullopt. Spaces are not skipped, so callers trim first.
std::optional<int64_t> rangeNumber(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether a device id can name a folder of the cache: one plain element.
bool plainCacheElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// Empty sessionId and fromDeviceToken are left out; relayPathOf accepts their absence and keeps
// the field's default, so the pair round-trips.
json relayPathObject(const r2RelayPath& p) {
  json j = {{"remotePath", p.RemotePath}, {"userToken", p.UserToken}};
  if (!p.SessionID.empty()) j["sessionId"] = p.SessionID;
  if (!p.FromDeviceToken.empty()) j["fromDeviceToken"] = p.FromDeviceToken;
  j["deviceType"] = p.DeviceType;
  j["accessType"] = p.AccessType;
  j["objectName"] = p.ObjectName;
  return j;
}

base::Result<r2RelayPath> relayPathOf(const json& j) {
  if (!j.is_object()) return base::Fail(errBadRelayPath());
  r2RelayPath p;
  // A missing key is fine and leaves the default; a key of the wrong type fails the whole path.
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* k, int& out) {
    auto it = j.find(k);
    if (it == j.end()) return true;
    if (!it->is_number_integer()) return false;
    // Read wide and compare before narrowing, so that 3000000000 is refused instead of wrapping
    // into a negative int.
    const int64_t v = it->get<int64_t>();
    if (v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
  };
  if (!str("remotePath", p.RemotePath) || !str("userToken", p.UserToken) || !str("sessionId", p.SessionID) ||
      !str("fromDeviceToken", p.FromDeviceToken) || !num("deviceType", p.DeviceType) ||
      !num("accessType", p.AccessType) || !str("objectName", p.ObjectName)) {
    return base::Fail(errBadRelayPath());
  }
  // The object name goes into bucket keys: nothing but the random part.
  if (p.RemotePath.empty() || !lowerHexOf(p.ObjectName, kRelayObjectNameHex)) return base::Fail(errBadRelayPath());
  // Last, because extra_ is derived from the fields read above.
  p.Fill();
  return p;
}

}  // namespace

// Rebuilds extra_ from the fields, clearing it first so that a token since emptied does not
// linger. Call it again after changing a field. The session key is spelled "sessionID" here but
// "sessionId" in the JSON.
void r2RelayPath::Fill() {
  extra_.clear();
  extra_["userToken"] = UserToken;
  extra_["deviceType"] = DeviceType;
  extra_["accessType"] = AccessType;
  if (!SessionID.empty()) extra_["sessionID"] = SessionID;
  if (!FromDeviceToken.empty()) extra_["fromDeviceToken"] = FromDeviceToken;
}

std::string relayPathJson(const r2RelayPath& p) { return relayPathObject(p).dump(); }

base::Result<r2RelayPath> relayPathFromJson(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail(errBadRelayPath());
  return relayPathOf(j);
}

// need_path only decides whether a missing path is an error; a path that is present must be valid
// either way.
base::Result<relayMessage> decodeRelayMessage(std::string_view text, bool need_path) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(errBadRelayMessage());
  relayMessage m;
  auto from = j.find("fromClientID");
  if (from == j.end() || !from->is_string() || from->get<std::string>().empty()) {
    return base::Fail(errBadRelayMessage());
  }
  m.fromClientID = from->get<std::string>();
  if (auto ip = j.find("relayIP"); ip != j.end()) {
    if (!ip->is_string()) return base::Fail(errBadRelayMessage());
    m.relayIP = ip->get<std::string>();
  }
  if (auto p = j.find("path"); p != j.end()) {
    auto path = relayPathOf(*p);
    if (!path) return base::Fail(path.error());
    m.path = std::make_shared<r2RelayPath>(std::move(*path));
  } else if (need_path) {
    return base::Fail(errBadRelayMessage());
  }
  auto u = j.find("unique");
  auto d = j.find("data");
  if (u == j.end() || !u->is_object() || d == j.end() || !d->is_object()) return base::Fail(errBadRelayMessage());
  // The parser takes text, so the object is serialised again. The same goes for data below, whose
  // bytes may therefore differ from the sender's in spacing and key order.
  auto unique = chunkrelay::types::DownloaderUniqueFromJson(u->dump());
  if (!unique) return base::Fail(unique.error());
  m.unique = *unique;
  m.data = d->dump();
  return m;
}

// Gives the exclusive end of the furthest bounded range: "bytes=0-99,200-299" yields 300. A part
// without exactly one dash, including the empty part of an empty header or a trailing comma, makes
// the whole result 0.
int64_t parseRangeMax(std::string_view header) {
  if (header.starts_with("bytes=")) header.remove_prefix(6);
  int64_t max = 0;
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    std::string_view part = header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto dash = part.find('-');
    if (dash == std::string_view::npos || part.find('-', dash + 1) != std::string_view::npos) return 0;
    std::string_view first = part.substr(0, dash);
    while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
    while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
    // A suffix range ("-500": the last 500 bytes) lies at the file's end,
    // which no bound short of the size reaches.
    if (first.empty()) return 0;
    std::string_view last = part.substr(dash + 1);
    while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
    while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
    // INT64_MAX is excluded because adding one to it would overflow.
    if (auto v = rangeNumber(last); v && *v >= 0 && *v < INT64_MAX && *v + 1 > max) max = *v + 1;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return max;
}

// For device "d1" and rest "a/b.jpg" the key is "d1/imageonline/small/d1/a/b.jpg": the device id
// names both the outer folder and the one inside it.
base::Result<std::string> smallThumbnailKey(std::string_view device_id, std::string_view rest) {
  if (!plainCacheElement(device_id)) return base::Fail(errThumbPath());
  if (rest.find('\0') != std::string_view::npos) return base::Fail(errThumbPath());
  // Every element of rest stays a name: no "..", no back-slash climbing.
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("/\\", start);
    std::string_view el = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Refused even where cleaning would fold it away, as in "a/../b"; a name such as "a..b"
    // passes.
    if (el == "..") return base::Fail(errThumbPath());
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string dev(device_id);
  std::string rel = fs::CleanPath("imageonline/small/" + dev + "/" + std::string(rest));
  if (rel.starts_with('/')) rel.erase(0, 1);
  const std::string folder = "imageonline/small/" + dev + "/";
  // Checked on the cleaned path, since that is what is returned; the size test refuses the folder
  // itself.
  if (!rel.starts_with(folder) || rel.size() == folder.size()) return base::Fail(errThumbPath());
  return dev + "/" + rel;
}

base::Result<std::string> smallThumbnailRest(std::string_view device_id, std::string_view url_path) {
  // The prefix, the device id and one slash: 19 + 2 + 1 = 22 for "d1", so
  // "/imageonline/small/d1/a.jpg" leaves "a.jpg". The length test comes before the substr and the
  // index, which rely on it, and also refuses an empty rest.
  const size_t cut = device_id.size() + kSmallThumbPrefix.size() + 1;
  if (!url_path.starts_with(kSmallThumbPrefix) || url_path.size() <= cut ||
      url_path.substr(kSmallThumbPrefix.size(), device_id.size()) != device_id ||
      url_path[kSmallThumbPrefix.size() + device_id.size()] != '/') {
    return base::Fail(errThumbPath());
  }
  return std::string(url_path.substr(cut));
}

}  // namespace quillora::app
