// This side's candidates: the interface addresses (or the socket's own
// address) and the address the STUN service sees, asked over the
// obfuscated STUN connection.
#pragma once

#include <string_view>
#include <vector>

#include "lib/base/conn.h"
#include "peer/candidate.h"

namespace quillora::peer {

// How long the STUN service has to answer.
inline constexpr base::Duration kStunTimeout = std::chrono::seconds(5);

// The socket's address (or, for a socket bound to all addresses, every
// address of router::FilterInterfaceAddrs with the socket's port), then the
// reflexive address and a guess of the reflexive IP with the local port
// when the STUN service answers; priorities set. A socket on a loopback
// address fails with "Connecting over loopback not supported".
base::Result<std::vector<candidate>> GatherCandidates(const base::PacketConnPtr& socket, std::string_view stun_server);

// The address the STUN service at stun_server ("host:port") sees the socket
// at. Failures: "Couldn't resolve STUN server", the socket's errors (a 5 s
// limit each way), the codec's parse errors, and "No address provided by
// STUN server" for a reply that is no binding success for our request with
// an address.
base::Result<UDPAddr> getReflexive(const base::PacketConnPtr& socket, std::string_view stun_server);

}  // namespace quillora::peer
