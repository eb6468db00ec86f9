// Texts that name relayed connections and swap listeners, the identifier of
// a relay registration, and the names of NAT types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillora::sdkbase::message {

// The swap key of a relayed session's listener: "smuxswap", the user token,
// the receiving device, the sending device, the relay slot and the
// registration number, joined with ":".
std::string SmuxSwapKey(std::string_view user_token, std::string_view receiving_device,
                        std::string_view sending_device, int32_t slot, uint32_t name_unique);

// The key of a listener of single relayed TCP connections: "tcpswap", the
// user token, the own device, the initiating device and, when not 0, the
// relay slot, joined with ":".
std::string TcpSwapKey(std::string_view user_token, std::string_view own_device, std::string_view from_device,
                       int32_t slot);

// A new relayed-connection identifier: 8 to 23 random letters, "-" and a
// random version 4 UUID.
std::string NewForwarderRegistId();

// A random version 4 UUID in its 36-character text form.
std::string NewUUID();

// The text of a udpNatType value ("Unknown" for values without one).
std::string_view NatTypeText(int32_t nat_type);

}  // namespace quillora::sdkbase::message
