// The TUN device of the link service. On Linux: /dev/net/tun with IFF_TUN
// and IFF_NO_PI, so packets carry no family header.
#pragma once

#include <memory>
#include <string>

#include "parvane/link/device/device.h"
#include "parvane/link/device/rwbased/rwbased.h"

namespace parvane::link::device::tun {

class TUN final : public Device, public StackLinkEndpointProvider, public PacketReadWriter {
 public:
  // Creates the interface `name` with `mtu` (1500 for 0) and a link endpoint
  // with the MTU the interface reports. Texts: "create tun: %w",
  // "get mtu: %w", "create endpoint: %w".
  static quillora::base::Result<std::unique_ptr<TUN>> Open(const std::string& name, uint32_t mtu);
  ~TUN() override;

  quillora::base::Result<size_t> Read(std::span<char> buf) override;
  quillora::base::Result<size_t> Write(std::string_view packet) override;
  std::string Type() const override { return "tun"; }
  // The interface's actual name.
  std::string Name() const override { return name_; }
  LinkEndpoint* StackLinkEndpoint() override { return endpoint_.get(); }
  rwbased::Endpoint& Endpoint() { return *endpoint_; }
  uint32_t MTU() const { return mtu_; }
  // Closes the interface: the dispatch task's read fails and it ends.
  quillora::base::Status Close() override;

 private:
  TUN() = default;
  std::unique_ptr<PacketFile> nt_;
  std::unique_ptr<rwbased::Endpoint> endpoint_;
  uint32_t mtu_ = 0;
  std::string name_;
};

}  // namespace parvane::link::device::tun
