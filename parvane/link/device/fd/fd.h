// A device over an already open packet descriptor (a TUN descriptor handed
// over by another process, one end of a datagram socket pair in tests).
#pragma once

#include <memory>
#include <string>

#include "parvane/link/device/device.h"
#include "parvane/link/device/rwbased/rwbased.h"

namespace parvane::link::device::fd {

class FD final : public Device, public StackLinkEndpointProvider {
 public:
  // `name` is the descriptor number in decimal: else "cannot open fd: %s";
  // an MTU of 0 fails with "create endpoint: MTU size is zero". The device
  // owns the descriptor from then on.
  static quillora::base::Result<std::unique_ptr<FD>> Open(const std::string& name, uint32_t mtu);
  ~FD() override;

  std::string Type() const override { return "fd"; }
  std::string Name() const override { return std::to_string(fd_); }
  LinkEndpoint* StackLinkEndpoint() override { return endpoint_.get(); }
  rwbased::Endpoint& Endpoint() { return *endpoint_; }
  // Closes the descriptor, which ends the dispatch task.
  quillora::base::Status Close() override;

 private:
  FD() = default;
  int fd_ = -1;
  uint32_t mtu_ = 0;
  std::unique_ptr<PacketFile> file_;
  std::unique_ptr<rwbased::Endpoint> endpoint_;
};

}  // namespace parvane::link::device::fd
