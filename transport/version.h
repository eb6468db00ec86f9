// The version gates: what a peer may be asked for, by the version its
// NetInfo reports ("0.2.62" when it reports none).
#pragma once

#include <string_view>

namespace quillora::transport {

// The version of a peer that reports none.
inline constexpr std::string_view kUnversionedPeer = "0.2.62";
inline constexpr std::string_view kGateSecondRelay = "1.2.1";
inline constexpr std::string_view kGateTransportCtl = "1.3.2";

// The peer's version parses and is not below "1.2.1": a second relay may
// be used.
bool SupportsSecondRelay(std::string_view version);
// The peer's version parses and is strictly above "1.3.2": a big transfer
// on a LAN link may leave the cipher after its first 16 MiB.
bool SupportsTransportCtl(std::string_view version);
// The peer's version parses and is not below "1.3.2": a relayed stream may
// become a group stream.
bool SupportsGroupStream(std::string_view version);

}  // namespace quillora::transport
