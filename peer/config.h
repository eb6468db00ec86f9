// The tuning of one hole-punching run, handed out new by the application for
// every run.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/clock.h"

namespace quillora::peer {

// The cloud's STUN service (it speaks the obfuscated form): a deployment
// setting, dialled through FixAddr.
inline constexpr std::string_view kDefaultStunServer = "stun.quillora.invalid:3478";
// The most candidates a peer's list may hold, and the most of them that ask
// for a port range; a longer list fails the run before any probe.
inline constexpr int kDefaultMaxCandidates = 32;
inline constexpr int kDefaultMaxRanged = 2;

struct Config {
  // Wait before an attempt is probed again.
  base::Duration ProbeTimeout = std::chrono::seconds(1);
  // After a response, the next probe of that attempt is due this long after.
  base::Duration ProbeInterval = std::chrono::milliseconds(200);
  // The initiator chooses this long after the barrier.
  base::Duration DecisionTime = std::chrono::seconds(3);
  // The run gives up this long after the barrier.
  base::Duration PeerDeadline = std::chrono::seconds(6);
  // Writes the probe log lines to the process log.
  bool Verbose = false;
  // host:port of the server asked for the reflexive address.
  std::string StunServer = std::string(kDefaultStunServer);
  int MaxCandidates = kDefaultMaxCandidates;
  int MaxRanged = kDefaultMaxRanged;
};

}  // namespace quillora::peer
