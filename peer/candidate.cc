/*
 * Carries candidate addresses between peers as JSON, ranks them, widens them to nearby ports and
 * filters what a peer sent. Decoding is strict about types but lets unusable addresses through;
 * checkPeerCandidates drops those afterwards. It also limits the ranged entries, which matters
 * because updateRangeCandidates can add up to 68 candidates for each one.
 */
#include "peer/candidate.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "lib/base/json.h"
#include "lib/base/jsonrec_read.h"

namespace quillora::peer {
namespace {

using base::Fail;
using base::Result;
using nlohmann::json;

// A member of an object by key, matched exactly, else without regard to case.
const json* Member(const json& obj, std::string_view key) { return base::jsonrec_detail::FindKey(obj, key); }

base::Error TypeError(const json& j, std::string_view want, std::string_view field) {
  return base::Error(fmt::format("json: cannot unmarshal {} into candidate field {} of type {}", j.type_name(),
                                 field, want));
}

// An integer field; JSON numbers written with a fraction or exponent, or out
// of range, are refused.
base::Status ReadInt(const json& j, std::string_view field, int64_t& out) {
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64_t maximum would turn negative in the cast.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(TypeError(j, "int64", field));
    }
    out = static_cast<int64_t>(j.get<uint64_t>());
    return base::Ok();
  }
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return base::Ok();
  }
  return Fail(TypeError(j, "int64", field));
}

base::Status ReadString(const json& j, std::string_view field, std::string& out) {
  if (!j.is_string()) return Fail(TypeError(j, "string", field));
  out = j.get<std::string>();
  return base::Ok();
}

// Missing and null members both leave the default in place, and unknown members are ignored. A
// member of the wrong type fails the candidate.
Result<candidate> ReadCandidate(const json& j) {
  candidate c;
  if (j.is_null()) return c;
  if (!j.is_object()) return Fail(TypeError(j, "object", "candidate"));
  if (const json* addr = Member(j, "Addr"); addr != nullptr && !addr->is_null()) {
    if (!addr->is_object()) return Fail(TypeError(*addr, "object", "Addr"));
    if (const json* ip = Member(*addr, "IP"); ip != nullptr && !ip->is_null()) {
      std::string text;
      if (auto s = ReadString(*ip, "Addr.IP", text); !s) return Fail(s.error());
      if (!text.empty()) {
        auto parsed = nat::IP::Parse(text);
        if (!parsed) return Fail("invalid IP address: " + text);
        c.Addr.IP = *parsed;
      }
    }
    if (const json* port = Member(*addr, "Port"); port != nullptr && !port->is_null()) {
      // Read at 64 bits and range-checked before narrowing: 4294967376 cast straight to int would
      // typically become port 80.
      int64_t p = 0;
      if (auto s = ReadInt(*port, "Addr.Port", p); !s) return Fail(s.error());
      // Ports outside an int are no ports; the checks drop them.
      c.Addr.Port = p < 0 || p > 65535 ? -1 : static_cast<int>(p);
    }
    if (const json* zone = Member(*addr, "Zone"); zone != nullptr && !zone->is_null()) {
      if (auto s = ReadString(*zone, "Addr.Zone", c.Addr.Zone); !s) return Fail(s.error());
    }
  }
  if (const json* prio = Member(j, "Prio"); prio != nullptr && !prio->is_null()) {
    if (auto s = ReadInt(*prio, "Prio", c.Prio); !s) return Fail(s.error());
  }
  if (const json* range = Member(j, "Range"); range != nullptr && !range->is_null()) {
    if (!range->is_boolean()) return Fail(TypeError(*range, "bool", "Range"));
    c.Range = range->get<bool>();
  }
  return c;
}

}  // namespace

std::string candidate::String() const {
  // Negated as unsigned so that the lowest int64_t doesn't overflow. -16 prints as "-0x10", 65536
  // as "0x10000".
  std::string prio = Prio < 0 ? fmt::format("-{:#x}", -static_cast<uint64_t>(Prio)) : fmt::format("{:#x}", Prio);
  return prio + " " + Addr.String();
}

std::string EncodeCandidates(const std::vector<candidate>& list) {
  // DecodeCandidates reads null back as an empty list.
  if (list.empty()) return "null";
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& c : list) {
    w.BeginObject();
    w.Key("Addr").BeginObject();
    w.Field("IP", c.Addr.IP.String());
    w.Field("Port", c.Addr.Port);
    w.Field("Zone", c.Addr.Zone);
    w.EndObject();
    w.Field("Prio", c.Prio);
    w.Field("Range", c.Range);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

Result<std::vector<candidate>> DecodeCandidates(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid character in candidate list");
  std::vector<candidate> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(TypeError(j, "array", "list"));
  for (const auto& e : j) {
    auto c = ReadCandidate(e);
    // One malformed entry fails the whole list.
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Overwrites each Prio from address kind and position. Later entries rank higher by 65536 a step,
// and a private address adds 4294967296, so a private entry at index 2 gets 4295098368. The
// private bonus outweighs position as long as the list has at most 65536 entries.
void setPriorities(std::vector<candidate>& list) {
  for (size_t i = 0; i < list.size(); i++) {
    int64_t prio = 0;
    if (list[i].Addr.IP.IsPrivate()) prio += int64_t{1} << 32;
    prio += static_cast<int64_t>(i) * 65536;
    list[i].Prio = prio;
  }
}

// Returns the input entries first, in order, followed by the added ports. Added entries copy only
// IP and zone, leaving Prio and Range at their defaults.
std::vector<candidate> updateRangeCandidates(const std::vector<candidate>& list) {
  std::vector<candidate> out;
  out.reserve(list.size() + 128);
  out = list;
  auto add = [&out](const candidate& c, int port) {
    // The first loop starts below zero for small ports: base port 10 starts at -22.
    if (port < 1) return;
    candidate n;
    n.Addr = UDPAddr{c.Addr.IP, port, c.Addr.Zone};
    out.push_back(std::move(n));
  };
  for (const auto& c : list) {
    if (!c.Range) continue;
    int p = c.Addr.Port;
    // Sixty-four consecutive ports around the base, then four more in steps of 32. Base 5000 gives
    // 4968 to 5031, then 5032, 5064, 5096 and 5128. The base port itself is added again, and both
    // loops stop short of 65535.
    for (int port = p - 32; port < p + 32 && port < 65535; port++) add(c, port);
    for (int port = p + 32; port < p + 160 && port < 65535; port += 32) add(c, port);
  }
  return out;
}

Result<std::vector<candidate>> checkPeerCandidates(std::vector<candidate> list, const Config& cfg) {
  // A negative limit counts as zero; cast directly to size_t it would become huge and let any list
  // pass. Both limits are checked before filtering, so entries that would be dropped still count.
  if (list.size() > static_cast<size_t>(std::max(cfg.MaxCandidates, 0))) {
    return Fail(fmt::format("peer offered {} candidates, more than the {} allowed", list.size(), cfg.MaxCandidates));
  }
  size_t ranged = 0;
  for (const auto& c : list) ranged += c.Range;
  if (ranged > static_cast<size_t>(std::max(cfg.MaxRanged, 0))) {
    return Fail(fmt::format("peer asked for {} ranged candidates, more than the {} allowed", ranged, cfg.MaxRanged));
  }
  // Unusable entries are dropped without an error, including the port -1 that ReadCandidate stores
  // for out-of-range ports. The result can therefore be an empty list that still counts as
  // success.
  std::erase_if(list, [](const candidate& c) {
    const nat::IP& ip = c.Addr.IP;
    return ip.Empty() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsBroadcast() ||
           c.Addr.Port < 1 || c.Addr.Port > 65535;
  });
  return list;
}

}  // namespace quillora::peer
