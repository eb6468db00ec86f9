// What the user-space stack hands to the link runner: captured TCP flows as
// connections, captured UDP datagrams as packets that can be answered, and
// the runner's side of the hand-over (Handler).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/conn.h"

namespace parvane::link {

// A flow's four-tuple. For a captured flow the local part is the
// destination the program on this computer addressed, the remote part that
// program's own address and port. Addresses are 4 or 16 raw bytes.
struct TransportEndpointID {
  uint16_t LocalPort = 0;
  std::string LocalAddress;
  uint16_t RemotePort = 0;
  std::string RemoteAddress;

  bool operator==(const TransportEndpointID&) const = default;
  // The tuple with its field names, addresses in text form:
  // {LocalPort:53 LocalAddress:10.255.0.2 RemotePort:5000 RemoteAddress:10.255.0.1}
  std::string String() const;
};

// Text form of 4 or 16 raw address bytes ("10.255.0.2", "2001:db8::5");
// empty for any other length.
std::string IPString(std::string_view raw);
// Raw bytes of an IP text (4 bytes for IPv4, 16 for IPv6); nullopt when it
// is none.
std::optional<std::string> ParseIP(std::string_view text);
// "ip:port" with brackets around an IPv6 address.
std::string AddrString(std::string_view raw_ip, uint16_t port);

// A captured TCP flow: a connection plus its four-tuple.
class TCPConn : public quillora::base::Conn {
 public:
  virtual TransportEndpointID ID() const = 0;
};
using TCPConnPtr = std::shared_ptr<TCPConn>;

// A captured UDP datagram.
class UDPPacket {
 public:
  virtual ~UDPPacket() = default;
  // The payload.
  virtual std::string_view Data() const = 0;
  // Releases the packet; it owns nothing after the hand-over, so this does
  // nothing.
  virtual void Drop() = 0;
  virtual TransportEndpointID ID() const = 0;
  // The datagram's destination and source as "udp" addresses.
  virtual quillora::base::Addr LocalAddr() const = 0;
  virtual quillora::base::Addr RemoteAddr() const = 0;
  // Sends `data` back to the datagram's sender, from `from` when it is a UDP
  // address with an IP, else from the datagram's own destination.
  virtual quillora::base::Result<size_t> WriteBack(std::string_view data,
                                                   const std::optional<quillora::base::Addr>& from) = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// The runner's side: called for every captured flow and datagram.
class Handler {
 public:
  virtual ~Handler() = default;
  // Called on the task that delivered the handshake's last packet: must
  // not wait.
  virtual void AddTcpConn(TCPConnPtr conn) = 0;
  // Called on the task that delivers packets: must not wait.
  virtual void AddUdpPacket(UDPPacketPtr pkt) = 0;
};

}  // namespace parvane::link
