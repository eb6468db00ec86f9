// Local discovery: every 30 s one datagram on the LAN names this device,
// the addresses it listens on and a random instance ID; what others
// announce is kept and counts for 90 s. A device heard for the first time,
// after 90 s of silence or after a restart raises DeviceDiscovered and
// makes this device announce itself at once in return.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "talvorine/lib/beacon/beacon.h"
#include "talvorine/lib/discover/manager.h"

namespace talvorine::discover {

// The datagram's first four bytes (big-endian), and those of the older,
// incompatible format.
inline constexpr uint32_t Magic = 0x2EA7D90B;
inline constexpr uint32_t v13Magic = 0x7D79BC40;

// The announcement after the magic, in the Protocol Buffers wire format.
struct Announce {
  DeviceID ID;
  std::vector<std::string> Addresses;
  int64_t InstanceID = 0;

  size_t ProtoSize() const;
  // Appends the encoded message.
  void MarshalTo(std::string& out) const;
  std::string Marshal() const;
  // Decodes data into this message (fields merge; addresses append).
  base::Status Unmarshal(std::string_view data);
};

// How long an announcement counts, and how often we announce.
inline constexpr base::Duration CacheLifeTime = std::chrono::seconds(90);
inline constexpr base::Duration BroadcastInterval = std::chrono::seconds(30);
// Devices kept from what the LAN announced; over it, those not heard for
// CacheLifeTime go first, then the longest unheard.
inline constexpr size_t kDefaultMaxLocalDevices = 4096;

// The process's bound of the devices a local finder keeps (at least 1).
void SetMaxLocalDevices(size_t n);
size_t MaxLocalDevices();

struct LocalOptions {
  base::Clock* clock = nullptr;  // the real clock when null
  // Makes the beacon; NewBroadcast or NewMulticast when unset.
  std::function<beacon::InterfacePtr(bool multicast, const std::string& addr, int port)> newBeacon;
  // Devices kept; 0: the process's setting (SetMaxLocalDevices).
  size_t maxDevices = 0;
  // The instance ID the sender announces; a random one when unset.
  std::function<int64_t()> instanceID;
};

// address ":PORT" broadcasts over IPv4; "[group]:PORT" multicasts over IPv6.
base::Result<FinderServicePtr> NewLocal(const DeviceID& myID, const std::string& address, AddressListerPtr lister,
                                        events::LoggerPtr evLogger, LocalOptions opts = {});

// What the receiver does with one datagram from src (a local finder made by
// NewLocal): decoding, registration, the event. The receiver task's step,
// apart for fuzzing.
void HandleDatagram(FinderService& local, std::string_view data, const std::string& src);

// What a received announcement's addresses become, given the datagram's
// source: URLs with an unspecified or empty host take the source's host,
// others are kept as announced; unusable ones are left out.
std::vector<std::string> keptAddresses(const std::vector<std::string>& announced, const std::string& src);

}  // namespace talvorine::discover
