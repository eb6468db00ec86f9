// The configuration's format version, default ports, and the built-in lists
// that the word "default" stands for in the listen addresses, the global
// discovery servers and the STUN servers.
//
// The service hosts below are settings of ours: the host application
// replaces the listen addresses, announce servers, relays and reporting
// endpoints of every engine instance at start, so these placeholders under
// a reserved domain are never contacted by the product.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvorine::config {

inline constexpr int64_t CurrentVersion = 35;
inline constexpr int DefaultTCPPort = 22000;
inline constexpr int DefaultQUICPort = 22000;
inline constexpr int DefaultGUIPort = 8384;

// ---- Settings ----
// The relay pool, as a listen address ("dynamic+https", path "/endpoint").
inline constexpr std::string_view kRelayPoolAddress = "dynamic+https://relays.quillora.invalid/endpoint";
// Global discovery: the main server (in both address families' lists) and
// the IPv4 and IPv6 servers, each with the device ID of its certificate.
inline constexpr std::string_view kDiscoveryMainHost = "discovery.quillora.invalid";
inline constexpr std::string_view kDiscoveryMainID = "XAZSY6K-7PQ5K5P-MMMUQZD-LUETLRV-ARBD6IT-HNI3LEV-DH5HN6L-3ZMH6AD";
inline constexpr std::string_view kDiscoveryV4Host = "discovery-v4.quillora.invalid";
inline constexpr std::string_view kDiscoveryV4ID = "NK776BN-5UOISLR-RH47CZZ-ZDDVKIL-CS2466H-BB7KGTZ-I4Z2YFU-PHWGCQP";
inline constexpr std::string_view kDiscoveryV6Host = "discovery-v6.quillora.invalid";
inline constexpr std::string_view kDiscoveryV6ID = "QUKAWS7-TORIEVG-XMH6PA5-VVG3GT3-IX4GDDF-PLENRU6-DUW2H3V-ZKKQZAC";
// STUN: one primary server, then fourteen fallbacks (the eighth on port
// 10000, the others on 3478).
inline constexpr std::string_view kPrimaryStunServer = "stun.quillora.invalid:3478";
inline constexpr std::array<std::string_view, 14> kFallbackStunServers = {
    "stun1.quillora.invalid:3478",  "stun2.quillora.invalid:3478",  "stun3.quillora.invalid:3478",
    "stun4.quillora.invalid:3478",  "stun5.quillora.invalid:3478",  "stun6.quillora.invalid:3478",
    "stun7.quillora.invalid:3478",  "stun8.quillora.invalid:10000", "stun9.quillora.invalid:3478",
    "stun10.quillora.invalid:3478", "stun11.quillora.invalid:3478", "stun12.quillora.invalid:3478",
    "stun13.quillora.invalid:3478", "stun14.quillora.invalid:3478",
};
// Endpoints of usage reports, the release feed and crash reports (the
// options' defaults).
inline constexpr std::string_view kUsageReportURL = "https://usage.quillora.invalid/newdata";
inline constexpr std::string_view kReleasesURL = "https://releases.quillora.invalid/meta.json";
inline constexpr std::string_view kCrashReportURL = "https://crash.quillora.invalid/newcrash";

// Former defaults that the migrations recognise, by whole text only: the
// two announce servers that version 11 files name (replaced by "default" on
// the way to version 12) and the release feed of files before version 14
// (replaced by kReleasesURL).
inline constexpr std::string_view kFormerAnnounceServerV4 = "udp4://announce.quillora.invalid:22026";
inline constexpr std::string_view kFormerAnnounceServerV6 = "udp6://announce-v6.quillora.invalid:22026";
inline constexpr std::string_view kFormerReleasesURL =
    "https://feed.quillora.invalid/v1/repos/talvorine/releases?per_page=30";

// ---- The lists "default" stands for, built once from the settings. ----
// tcp://0.0.0.0:22000, the relay pool, quic://0.0.0.0:22000.
const std::vector<std::string>& DefaultListenAddresses();
// The main server with "noannounce", then the IPv4 server with "nolookup".
const std::vector<std::string>& DefaultDiscoveryServersV4();
// The main server with "noannounce", then the IPv6 server with "nolookup".
const std::vector<std::string>& DefaultDiscoveryServersV6();
// The IPv4 list followed by the IPv6 list.
const std::vector<std::string>& DefaultDiscoveryServers();
const std::vector<std::string>& DefaultPrimaryStunServers();
const std::vector<std::string>& DefaultFallbackStunServers();

}  // namespace talvorine::config
