// The TUN device of the link service. On Linux: /dev/net/tun with IFF_TUN
// and IFF_NO_PI, so packets carry no family header. Where the kernel offers
// it, the device also takes the offload header (IFF_VNET_HDR): the kernel
// then hands over TCP segments of up to 64 KiB whole and leaves their
// checksums to us; Read completes them, so every packet that leaves the
// device is an ordinary, fully checksummed IP packet.
#pragma once

#include <memory>
#include <string>

#include "parvane/link/device/device.h"
#include "parvane/link/device/rwbased/rwbased.h"

namespace parvane::link::device::tun {

class TUN final : public Device, public StackLinkEndpointProvider, public PacketReadWriter, public SegmentWriter {
 public:
  // Creates the interface `name` with `mtu` (1500 for 0) and a link endpoint
  // with the MTU the interface reports. Texts: "create tun: %w",
  // "get mtu: %w", "create endpoint: %w".
  static quillora::base::Result<std::unique_ptr<TUN>> Open(const std::string& name, uint32_t mtu);
  ~TUN() override;

  // One packet; with the offload header, segments up to 64 KiB.
  quillora::base::Result<size_t> Read(std::span<char> buf) override;
  quillora::base::Result<size_t> Write(std::string_view packet) override;
  bool ChecksumValidated() const override { return completed_; }
  // With the offload header: one TCP segment of many MSS (IPv4 or IPv6),
  // cut by the kernel.
  bool CanWriteSegments() const override { return offload_; }
  quillora::base::Status WriteSegments(std::span<const std::string_view> pieces, uint16_t segment_size) override;
  std::string Type() const override { return "tun"; }
  // The interface's actual name.
  std::string Name() const override { return name_; }
  LinkEndpoint* StackLinkEndpoint() override { return endpoint_.get(); }
  rwbased::Endpoint& Endpoint() { return *endpoint_; }
  uint32_t MTU() const { return mtu_; }
  // True when the kernel hands over whole segments (the offload header).
  bool Offload() const { return offload_; }
  // Closes the interface: the dispatch task's read fails and it ends.
  quillora::base::Status Close() override;

 private:
  TUN() = default;
  std::unique_ptr<PacketFile> nt_;
  std::unique_ptr<rwbased::Endpoint> endpoint_;
  uint32_t mtu_ = 0;
  std::string name_;
  bool offload_ = false;
  bool completed_ = false;  // the last Read completed a checksum; the reading task's
};

// Completes a checksum the kernel left partial: the 16-bit field at
// csum_start + csum_offset holds the pseudo-header sum, and the checksum
// covers the packet from csum_start on. False when the offsets fall outside
// the packet.
bool CompleteChecksum(std::span<char> packet, size_t csum_start, size_t csum_offset);

}  // namespace parvane::link::device::tun
