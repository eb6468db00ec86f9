// A link endpoint over a packet reader and writer: one task reads whole IP
// packets and hands them to the stack; the stack's outgoing packets are
// written back one call each.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "lib/base/task.h"
#include "parvane/link/device/device.h"

namespace parvane::link::device::rwbased {

class Endpoint final : public LinkEndpoint {
 public:
  // Fails with "MTU size is zero" for an MTU of 0. `rw` must outlive the
  // endpoint; closing it (so that its reads fail) ends the dispatch task.
  // Each read gets a buffer of `read_size` bytes (the MTU when 0; larger
  // for a device that hands over segments its offload left whole).
  static quillora::base::Result<std::unique_ptr<Endpoint>> New(PacketReadWriter* rw, uint32_t mtu,
                                                               uint32_t read_size = 0);
  // Joins the dispatch task: the reader must have been closed first.
  ~Endpoint() override;

  void Attach(NetworkDispatcher* dispatcher) override;
  bool IsAttached() const override;
  quillora::base::Status WritePacket(std::string_view packet) override;
  size_t WritePackets(std::span<const std::string> packets) override;
  quillora::base::Status WriteRawPacket(std::string_view packet) override;
  // Served when the reader and writer is a SegmentWriter that can.
  bool CanWriteSegments() const override;
  quillora::base::Status WriteSegments(std::span<const std::string_view> pieces, uint16_t segment_size) override;
  uint32_t MTU() const override { return mtu_.load(); }
  void SetMTU(uint32_t mtu) override { mtu_.store(mtu); }
  void Close() override;
  void SetOnCloseAction(std::function<void()> action) override;

  // True while the dispatch task runs.
  bool Dispatching() const { return dispatching_.load(); }

 private:
  Endpoint(PacketReadWriter* rw, uint32_t mtu, uint32_t read_size)
      : rw_(rw), mtu_(mtu), read_size_(read_size) {}
  void DispatchLoop();

  PacketReadWriter* const rw_;
  std::atomic<uint32_t> mtu_;
  const uint32_t read_size_;  // 0: the MTU
  // Held shared while a packet is delivered, exclusively to change the
  // dispatcher, so that a detached stack gets no more packets.
  mutable std::shared_mutex dispatch_mu_;
  NetworkDispatcher* dispatcher_ = nullptr;  // guarded by dispatch_mu_
  std::mutex mu_;
  std::function<void()> on_close_;  // guarded by mu_
  bool started_ = false;            // guarded by mu_
  std::atomic<bool> dispatching_{false};
  quillora::base::TaskGroup tasks_;
};

}  // namespace parvane::link::device::rwbased
