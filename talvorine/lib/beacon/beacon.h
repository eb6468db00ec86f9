// The beacon: sends whatever payload it is given to every device on the
// local network and delivers the datagrams it hears, with their sources.
// Two kinds: IPv4 broadcast on a UDP port, IPv6 multicast to a group and
// port. It knows nothing of what the payload means; local discovery is its
// user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::beacon {

namespace base = quillora::base;

// One address of an interface with its mask, both as raw bytes (4 or 16).
struct IPNet {
  std::string ip;
  std::string mask;
};

// A network interface as the system lists it; flags are the IFF_* bits.
struct NetInterface {
  int index = 0;
  std::string name;
  unsigned flags = 0;
  std::vector<IPNet> addrs;
};
using InterfaceLister = std::function<base::Result<std::vector<NetInterface>>()>;
// Every interface of this network namespace, with its IPv4 and IPv6 addresses.
base::Result<std::vector<NetInterface>> SystemInterfaces();

// The directed broadcast address of an interface address: every byte the
// address OR NOT the mask (the mask aligned with the end of the address).
std::string bcast(const IPNet& n);
// Whether raw address bytes (4, or 16 in IPv4-mapped form) are a global
// unicast IPv4 address (private ranges count).
bool isGlobalUnicastIPv4(const std::string& ip);
// Where a broadcast goes: the directed broadcast address of every global
// unicast IPv4 address on a broadcast-capable interface, else only
// 255.255.255.255; dotted texts.
std::vector<std::string> broadcastDestinations(const std::vector<NetInterface>& ifs);

// One datagram heard.
struct recv {
  std::string data;
  base::Addr src;
};

class Interface : public svcutil::Service {
 public:
  // The reader's last error if it has one, else the writer's.
  virtual std::optional<base::Error> Error() = 0;
  // The next datagram and its source; after the beacon stopped, no data and
  // no source (nullopt) at once.
  virtual std::optional<recv> Recv() = 0;
  // Hands the payload to the writer, waiting until it takes it; after the
  // beacon stopped, returns at once and drops it.
  virtual void Send(std::string data) = 0;
};
using InterfacePtr = std::shared_ptr<Interface>;

struct Options {
  // The interface list; the system's when unset.
  InterfaceLister interfaces;
};

// IPv4 broadcast on the UDP port; nothing runs before Serve.
InterfacePtr NewBroadcast(int port, Options opts = {});
// IPv6 multicast to the group and port of address ("[ff12::8384]:21027").
InterfacePtr NewMulticast(std::string address, Options opts = {});

}  // namespace talvorine::beacon
