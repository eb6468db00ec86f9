// Candidates: the addresses a peer may be reached at, their priorities, the
// compact JSON list the two sides swap, the port ranges a peer may ask to be
// probed, and the checks a received list must pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "peer/config.h"
#include "peer/stun/udpaddr.h"

namespace quillora::peer {

using stun::UDPAddr;

struct candidate {
  UDPAddr Addr;
  int64_t Prio = 0;
  // Asks the receiver to probe a range of ports around Addr.
  bool Range = false;

  // Equal when IP and port are; priority, range flag and zone are not
  // compared.
  bool operator==(const candidate& o) const { return Addr.IP == o.Addr.IP && Addr.Port == o.Addr.Port; }
  // The priority in hexadecimal and the address: "0x10000 203.0.113.7:40000".
  std::string String() const;
};

// The list as the peer expects it: a compact JSON array of
// {"Addr":{"IP":..,"Port":..,"Zone":..},"Prio":..,"Range":..}, every key
// present; null for an empty list.
std::string EncodeCandidates(const std::vector<candidate>& list);
// Reads such a list (keys also without regard to case; unknown keys are
// ignored; an empty "IP" is no address).
base::Result<std::vector<candidate>> DecodeCandidates(std::string_view json);

// Rewrites the priorities in place: 2^32 for an address in a private range
// (10/8, 172.16/12, 192.168/16, fc00::/7), plus 65,536 times the position.
void setPriorities(std::vector<candidate>& list);

// The list followed, for each candidate with Range set and port p, by the
// ports p-32 .. p+31 and then p+32, p+64, p+96, p+128 (ports from 1 and
// below 65535 only), each with priority 0 and no range.
std::vector<candidate> updateRangeCandidates(const std::vector<candidate>& list);

// A peer's list as this side will probe it: more than cfg.MaxCandidates
// candidates or more than cfg.MaxRanged ranged ones fail with an error;
// candidates that are unspecified, loopback, multicast or broadcast, have no
// IP, or a port outside 1..65535, are dropped.
base::Result<std::vector<candidate>> checkPeerCandidates(std::vector<candidate> list, const Config& cfg);

}  // namespace quillora::peer
