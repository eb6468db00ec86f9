#include "parvane/link/device/rwbased/rwbased.h"

namespace parvane::link::device::rwbased {

namespace base = quillora::base;

base::Result<std::unique_ptr<Endpoint>> Endpoint::New(PacketReadWriter* rw, uint32_t mtu, uint32_t read_size) {
  if (mtu == 0) return base::Fail("MTU size is zero");
  return std::unique_ptr<Endpoint>(new Endpoint(rw, mtu, read_size));
}

Endpoint::~Endpoint() { tasks_.Wait(); }

void Endpoint::Attach(NetworkDispatcher* dispatcher) {
  {
    std::unique_lock lk(dispatch_mu_);
    dispatcher_ = dispatcher;
  }
  std::lock_guard lk(mu_);
  if (dispatcher == nullptr || started_) return;
  started_ = true;
  dispatching_ = true;
  tasks_.Go([this] { DispatchLoop(); });
}

bool Endpoint::IsAttached() const {
  std::shared_lock lk(dispatch_mu_);
  return dispatcher_ != nullptr;
}

void Endpoint::DispatchLoop() {
  // Segments an offload left whole are read into one scratch buffer and
  // copied out at their size, so that a queued packet never holds 64 KiB.
  std::string scratch;
  if (read_size_ > mtu_.load()) scratch.resize(read_size_);
  while (true) {
    std::string buf;
    base::Result<size_t> n = size_t{0};
    if (scratch.empty()) {
      // The packet keeps this buffer: it goes to the stack without a copy.
      buf.resize_and_overwrite(mtu_.load(), [](char*, size_t len) { return len; });
      n = rw_->Read(buf);
      if (n) buf.resize(std::min(*n, buf.size()));
    } else {
      n = rw_->Read(scratch);
      if (n) buf.assign(scratch.data(), std::min(*n, scratch.size()));
    }
    if (!n) break;  // the device was closed: reception ends for good
    if (*n == 0) continue;
    uint16_t proto;
    switch (static_cast<uint8_t>(buf[0]) >> 4) {
      case 4:
        proto = kIPv4;
        break;
      case 6:
        proto = kIPv6;
        break;
      default:
        continue;
    }
    std::shared_lock lk(dispatch_mu_);
    if (dispatcher_ == nullptr) continue;
    dispatcher_->DeliverNetworkPacket(proto, std::move(buf));
  }
  dispatching_ = false;
}

base::Status Endpoint::WritePacket(std::string_view packet) {
  if (!rw_->Write(packet)) return base::Fail(ErrInvalidEndpointState());
  return base::Ok();
}

size_t Endpoint::WritePackets(std::span<const std::string> packets) {
  size_t n = 0;
  for (const auto& p : packets) {
    if (!WritePacket(p)) break;
    ++n;
  }
  return n;
}

base::Status Endpoint::WriteRawPacket(std::string_view) { return base::Fail(ErrNotSupported()); }

void Endpoint::Close() {
  std::function<void()> action;
  {
    std::lock_guard lk(mu_);
    action = on_close_;
  }
  if (action) action();
}

void Endpoint::SetOnCloseAction(std::function<void()> action) {
  std::lock_guard lk(mu_);
  on_close_ = std::move(action);
}

}  // namespace parvane::link::device::rwbased
