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
  // Small packets read into a large buffer (one an offload may fill) are
  // copied out at their size, so that a packet the stack keeps (a datagram)
  // never holds 64 KiB.
  // The read buffer is kept for the next read when its packet is copied
  // out: a buffer of 64 KiB made and freed for every small packet costs an
  // allocation and a free that makes the allocator merge its free lists.
  constexpr size_t kKeepWhole = 4096;
  std::string rbuf;
  while (true) {
    size_t size = read_size_ != 0 ? read_size_ : mtu_.load();
    if (rbuf.size() != size) rbuf.resize_and_overwrite(size, [](char*, size_t len) { return len; });
    auto n = rw_->Read(rbuf);
    if (!n) break;  // the device was closed: reception ends for good
    if (*n == 0) continue;
    std::string buf;
    if (size > kKeepWhole && *n <= kKeepWhole) {
      buf.assign(rbuf.data(), *n);
    } else {
      // A large packet keeps this buffer: it goes to the stack without a copy.
      buf = std::move(rbuf);
      rbuf = std::string();
      buf.resize(std::min(*n, buf.size()));
    }
    bool validated = rw_->ChecksumValidated();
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
    dispatcher_->DeliverNetworkPacket(proto, std::move(buf), validated);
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

bool Endpoint::CanWriteSegments() const {
  auto* sw = dynamic_cast<SegmentWriter*>(rw_);
  return sw != nullptr && sw->CanWriteSegments();
}

base::Status Endpoint::WriteSegments(std::span<const std::string_view> pieces, uint16_t segment_size) {
  auto* sw = dynamic_cast<SegmentWriter*>(rw_);
  if (sw == nullptr) return base::Fail(ErrNotSupported());
  if (!sw->WriteSegments(pieces, segment_size)) return base::Fail(ErrInvalidEndpointState());
  return base::Ok();
}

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
