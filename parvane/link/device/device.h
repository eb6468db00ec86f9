// Devices: where the user-space stack gets its IP packets from and sends its
// packets to, and the link-endpoint operations the stack calls on them.
#pragma once

#include <cstdint>
#include <sys/uio.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/conn.h"
#include "lib/base/error.h"

namespace parvane::link::device {

inline constexpr uint16_t kIPv4 = 0x0800;
inline constexpr uint16_t kIPv6 = 0x86DD;

// The one's-complement sum of `data` as 16-bit big-endian words (an odd
// last byte padded with zero), folded to 16 bits: the core of every IP
// checksum.
uint16_t OnesSum(std::string_view data);

// The link layer's errors, as the stack sees them.
const quillora::base::Error& ErrInvalidEndpointState();  // "endpoint is in invalid state"
const quillora::base::Error& ErrNotSupported();          // "operation not supported"

// The stack's receiver of incoming packets.
class NetworkDispatcher {
 public:
  virtual ~NetworkDispatcher() = default;
  // One whole IP packet; the stack owns its bytes from here on.
  // `checksum_validated`: the device made or checked its transport checksum
  // itself (the kernel left it to the device), so the stack need not.
  virtual void DeliverNetworkPacket(uint16_t protocol, std::string packet, bool checksum_validated) = 0;
};

// The operations the stack calls on a link endpoint.
class LinkEndpoint {
 public:
  virtual ~LinkEndpoint() = default;
  // Records the dispatcher (nullptr detaches: packets are then dropped) and
  // starts reading packets on the first call. A detach waits for a delivery
  // in progress to finish.
  virtual void Attach(NetworkDispatcher* dispatcher) = 0;
  virtual bool IsAttached() const = 0;
  virtual quillora::base::Status WritePacket(std::string_view packet) = 0;
  // Writes in order and stops at the first failure: the number written.
  virtual size_t WritePackets(std::span<const std::string> packets) = 0;
  virtual quillora::base::Status WriteRawPacket(std::string_view packet) = 0;
  // True when WriteSegments is served.
  virtual bool CanWriteSegments() const { return false; }
  // One TCP segment of many MSS, given in pieces (headers, then payload),
  // that the device cuts into segments of `segment_size` payload bytes; its
  // TCP checksum field holds the pseudo-header sum only.
  virtual quillora::base::Status WriteSegments(std::span<const std::string_view> pieces, uint16_t segment_size) {
    (void)pieces;
    (void)segment_size;
    return quillora::base::Fail(ErrNotSupported());
  }
  virtual uint32_t MTU() const = 0;
  virtual void SetMTU(uint32_t mtu) = 0;
  virtual uint32_t Capabilities() const { return 0; }
  virtual uint16_t MaxHeaderLength() const { return 0; }
  virtual std::string LinkAddress() const { return ""; }
  virtual void SetLinkAddress(std::string_view) {}
  virtual uint32_t ARPHardwareType() const { return 0; }
  virtual void AddHeader(std::string&) {}
  virtual bool ParseHeader(std::string_view) { return true; }
  virtual void Wait() {}
  // Runs the on-close action, nothing else.
  virtual void Close() = 0;
  virtual void SetOnCloseAction(std::function<void()> action) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual quillora::base::Status Close() = 0;
  virtual std::string Name() const = 0;
  virtual std::string Type() const = 0;
};

// A device that can feed the stack.
class StackLinkEndpointProvider {
 public:
  virtual ~StackLinkEndpointProvider() = default;
  virtual LinkEndpoint* StackLinkEndpoint() = 0;
};

// A packet reader and writer: each read returns one whole packet, each write
// takes one.
class PacketReadWriter : public quillora::base::Reader, public quillora::base::Writer {
 public:
  // True when the packet of the last Read had its transport checksum made
  // by the device (asked only by the task that reads).
  virtual bool ChecksumValidated() const { return false; }
};

// A device that takes TCP segments of many MSS and cuts them itself.
class SegmentWriter {
 public:
  virtual ~SegmentWriter() = default;
  virtual bool CanWriteSegments() const = 0;
  virtual quillora::base::Status WriteSegments(std::span<const std::string_view> pieces, uint16_t segment_size) = 0;
};

// A packet descriptor (a TUN device, a datagram socket) made non-blocking,
// whose Close wakes a blocked Read or Write (which then fail with
// ErrClosed) before the descriptor is released.
class PacketFile final : public PacketReadWriter {
 public:
  // Takes the descriptor; fails when it cannot be made non-blocking.
  static quillora::base::Result<std::unique_ptr<PacketFile>> New(int fd);
  ~PacketFile() override;
  quillora::base::Result<size_t> Read(std::span<char> buf) override;
  quillora::base::Result<size_t> Write(std::string_view packet) override;
  // One packet from or to several buffers (a header before the packet).
  quillora::base::Result<size_t> ReadV(std::span<const iovec> iov);
  quillora::base::Result<size_t> WriteV(std::span<const iovec> iov);
  quillora::base::Status Close();
  int fd() const { return fd_; }

 private:
  PacketFile(int fd, int wake) : fd_(fd), wake_(wake) {}
  quillora::base::Status WaitReady(short events);
  bool Enter();
  void Leave();

  int fd_;
  int wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // calls in flight; guarded by mu_
};

}  // namespace parvane::link::device
