// The two small enumerations shared by the link service's runner and proxy:
// the network of a captured flow and the protocol of an outgoing proxy.
#pragma once

#include <cstdint>
#include <string>

namespace parvane::common {

enum class Network : uint8_t { kTCP = 0, kUDP = 1 };
// "tcp", "udp", or "network(N)" for any other value.
std::string NetworkString(Network n);

enum class Proto : uint8_t { kDirect = 0, kReject = 1, kSocks5 = 2 };
// "direct", "reject", "socks5", or "proto(N)" for any other value.
std::string ProtoString(Proto p);

}  // namespace parvane::common
