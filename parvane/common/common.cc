/*
 * Maps the two enumerations to their text; a value outside the named ones falls through the switch
 * and is printed as its number, such as network(7).
 */
#include "parvane/common/common.h"

#include <fmt/format.h>

namespace parvane::common {

std::string NetworkString(Network n) {
  switch (n) {
    case Network::kTCP:
      return "tcp";
    case Network::kUDP:
      return "udp";
  }
  return fmt::format("network({})", static_cast<int>(n));
}

std::string ProtoString(Proto p) {
  switch (p) {
    case Proto::kDirect:
      return "direct";
    case Proto::kReject:
      return "reject";
    case Proto::kSocks5:
      return "socks5";
  }
  return fmt::format("proto({})", static_cast<int>(p));
}

}  // namespace parvane::common
