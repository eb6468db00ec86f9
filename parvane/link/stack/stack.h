// The user-space TCP/IP stack of the link service: every TCP flow and UDP
// datagram routed into the device ends here, whatever its destination, and
// reaches the link runner as a connection (TCPConn) or a datagram
// (UDPPacket) whose local part is the address the program on this computer
// addressed.
//
// TCP runs on the distribution's build of lwIP, used as it is. That build
// accepts only its interface's own address and a listener matches one port,
// so each captured flow is mapped onto a unique internal source and the
// interface's one listen port, and back on output, with the checksums
// adjusted. lwIP keeps its state in globals: one stack per process at a
// time, and one task of the stack (the core task, fed through a mailbox)
// makes every lwIP call. UDP, ICMP echo and the checks of every packet from
// the device are our own code.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "parvane/link/device/device.h"
#include "parvane/link/link.h"
#include "parvane/link/stack/packet.h"

namespace parvane::link::stack {

// Bounds of the flow table.
struct Limits {
  // Handshakes in flight (a SYN seen, the handshake not complete).
  size_t max_handshakes = 2048;
  // Live flows: handshakes and flows the runner holds.
  size_t max_flows = 4096;
  // Flows the runner has closed and the TCP engine still finishes (FIN
  // exchange, TIME_WAIT); past this the oldest are dropped.
  size_t max_closing = 1024;
};

struct UDPStats {
  uint64_t packets_received = 0;
  uint64_t malformed_packets_received = 0;
  uint64_t checksum_errors = 0;
  uint64_t packets_sent = 0;
  uint64_t packet_send_errors = 0;
};

struct Stats {
  size_t flows = 0;       // live flows (handshakes included)
  size_t handshakes = 0;  // of which handshakes
  size_t closing = 0;     // closed by the runner, still finishing
  size_t engine_pcbs = 0;  // connections the TCP engine holds (TIME_WAIT included)
  uint64_t resets_sent = 0;     // answers to segments of no flow and refused SYNs
  uint64_t syns_refused = 0;    // SYNs past a limit
  uint64_t icmp_echo_replies = 0;
  uint64_t icmp_rate_limited = 0;
  UDPStats udp;
  std::array<uint64_t, static_cast<size_t>(Drop::kCount)> drops{};
  uint64_t Dropped(Drop d) const { return drops[static_cast<size_t>(d)]; }
  uint64_t DroppedTotal() const;
};

class Stack;
// An operation applied to a stack while it is built; New stops at the first
// error.
using Option = std::function<quillora::base::Status(Stack&)>;

// The options the service applies, in this order: default TTL 64, forwarding
// on, ICMP burst 50 and 1000 per second, TCP buffer range 4096 / 217088 /
// 4194304, congestion control "reno", Nagle off, receive-buffer moderation
// on, SACK on.
Option WithDefault();
Option WithDefaultTTL(uint8_t ttl);
Option WithForwarding(bool on);
Option WithICMPBurst(int burst);
Option WithICMPLimit(double per_second);
// The TCP engine's buffers are fixed (see the README): a range in order is
// accepted, one out of order fails.
Option WithTCPBufferSizeRange(int min, int def, int max);
// Only "reno" (the engine's own) is accepted.
Option WithTCPCongestionControl(const std::string& name);
Option WithTCPDelay(bool on);
Option WithTCPModerateReceiveBuffer(bool on);
Option WithTCPSACKEnabled(bool on);
// Ours: the flow table's bounds, and the clock of the ICMP rate limiter.
Option WithLimits(Limits limits);
Option WithClock(quillora::base::Clock& clock);

class Core;

class Stack final : public device::NetworkDispatcher {
 public:
  ~Stack() override;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Detaches from the device, stops the engine (every flow is reset and its
  // connection fails) and joins every task of the stack. Twice is harmless.
  void Close();
  // The one network interface.
  static constexpr int kNICID = 1;
  Stats GetStats() const;
  // Returns once no engine call is in progress (a packet delivered before
  // the call has been handled); false when the engine is down.
  bool Sync();

  // The device's dispatcher: checks the packet, hands UDP to the handler,
  // answers ICMP echo itself, and runs the engine on TCP.
  void DeliverNetworkPacket(uint16_t protocol, std::string packet, bool checksum_validated = false) override;

  // What the options set.
  struct Config {
    uint8_t ttl = 64;
    bool forwarding = false;
    int icmp_burst = 50;
    double icmp_limit = 1000;
    bool tcp_delay = true;
    bool moderate_receive_buffer = false;
    bool sack = false;
    std::string congestion_control = "reno";
    Limits limits;
    quillora::base::Clock* clock = nullptr;
  };
  Config& config() { return cfg_; }

 private:
  friend quillora::base::Result<std::unique_ptr<Stack>> New(device::Device*, Handler*, std::vector<Option>);
  Stack() = default;
  Config cfg_;
  std::shared_ptr<Core> core_;
  device::LinkEndpoint* endpoint_ = nullptr;
  std::atomic<bool> closed_{false};
};

// Builds the stack on the device's link endpoint and starts it. Errors:
// "empty device", a device that is no link endpoint of the stack, an
// option's text, or another stack running in this process.
quillora::base::Result<std::unique_ptr<Stack>> New(device::Device* device, Handler* handler,
                                                   std::vector<Option> options);

}  // namespace parvane::link::stack
