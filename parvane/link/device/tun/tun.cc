/*
 * Opens a Linux TUN interface and moves IP packets between it and the stack, with the kernel's
 * offload header when the interface accepts it. Open sets up the descriptor, then the MTU, then an
 * endpoint that reads and writes through this same object. With the header in use, reads strip it
 * and finish checksums the kernel left undone, plain writes send it zeroed, and WriteSegments
 * fills it in so that the kernel cuts up one large TCP segment. Closing makes a blocked read fail,
 * which ends the dispatch task.
 */
#include "parvane/link/device/tun/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace parvane::link::device::tun {

namespace base = quillora::base;

namespace {

// The offload header in front of every packet (struct virtio_net_hdr, in
// the host's byte order).
struct VnetHdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
// The struct is exchanged with the kernel as raw bytes, so padding would shift the start of every
// packet.
static_assert(sizeof(VnetHdr) == 10);
constexpr uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM

base::Status InterfaceMTU(const std::string& name, uint32_t* get, const uint32_t* set) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(base::ErrnoError("socket", errno));
  ifreq ifr{};
  // ifr is zeroed and at most 15 characters are copied, so the name stays NUL-terminated; a longer
  // one is cut.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int r = 0;
  if (set != nullptr) {
    ifr.ifr_mtu = static_cast<int>(*set);
    r = ::ioctl(s, SIOCSIFMTU, &ifr);
  } else {
    r = ::ioctl(s, SIOCGIFMTU, &ifr);
    if (r == 0) *get = static_cast<uint32_t>(ifr.ifr_mtu);
  }
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(s);
  if (r != 0) return base::Fail(base::ErrnoError(set ? "set mtu" : "get mtu", err));
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<TUN>> TUN::Open(const std::string& name, uint32_t mtu) {
  if (mtu == 0) mtu = 1500;
  std::unique_ptr<TUN> t(new TUN());
  {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::Error("create tun", base::ErrnoError("open /dev/net/tun", errno)));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    t->offload_ = ::ioctl(fd, TUNSETIFF, &ifr) == 0;
    if (t->offload_) {
      int hdr = sizeof(VnetHdr);
      unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
      if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0 || ::ioctl(fd, TUNSETOFFLOAD, offload) != 0) {
        // The header stays (it cannot be taken back); nothing is offloaded.
        ::ioctl(fd, TUNSETOFFLOAD, 0u);
      }
    } else {
      ifr = ifreq{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    }
    if (!t->offload_ && ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      base::Error e = base::ErrnoError("TUNSETIFF", errno);
      ::close(fd);
      return base::Fail(base::Wrap("create tun", e));
    }
    // TUNSETIFF writes back the name in use, which differs from the request when the kernel picks
    // the number, as for "tun%d".
    t->name_.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    auto f = PacketFile::New(fd);
    if (!f) {
      ::close(fd);
      return base::Fail(base::Wrap("create tun", f.error()));
    }
    t->nt_ = std::move(*f);
    // From here nt_ holds the descriptor, so a failure releases it through the destructor of t.
    if (auto s = InterfaceMTU(t->name_, nullptr, &mtu); !s) return base::Fail(base::Wrap("create tun", s.error()));
  }
  if (auto s = InterfaceMTU(t->name_, &t->mtu_, nullptr); !s) return base::Fail(base::Wrap("get mtu", s.error()));
  // With segmentation offload one read can return a segment far larger than the MTU, hence the
  // 65535-byte buffer; 0 makes the endpoint read at its MTU.
  auto ep = rwbased::Endpoint::New(t.get(), t->mtu_, t->offload_ ? 65535 : 0);
  if (!ep) return base::Fail(base::Wrap("create endpoint", ep.error()));
  t->endpoint_ = std::move(*ep);
  return t;
}

TUN::~TUN() {
  Close();
  endpoint_.reset();  // joins the dispatch task, whose read has failed
}

bool CompleteChecksum(std::span<char> packet, size_t csum_start, size_t csum_offset) {
  // Subtracting step by step keeps large offsets from wrapping. For 40 bytes with start 20, offset
  // 16 leaves 4 bytes and passes; offset 19 leaves 1, too few for the checksum.
  if (csum_start > packet.size() || csum_offset > packet.size() - csum_start ||
      packet.size() - csum_start - csum_offset < 2) {
    return false;
  }
  // The checksum field already holds the pseudo-header sum and is summed along with the rest, so
  // it must not be cleared first. A sum of 0x1234 is stored as the bytes ED CB.
  uint16_t c = static_cast<uint16_t>(~OnesSum(std::string_view(packet.data() + csum_start, packet.size() - csum_start)));
  char be[2] = {static_cast<char>(c >> 8), static_cast<char>(c)};
  std::memcpy(packet.data() + csum_start + csum_offset, be, 2);
  return true;
}

// Without a family header on Linux, packets go straight to and from the
// caller's buffer; with the offload header, that header is read and written
// beside it.
base::Result<size_t> TUN::Read(std::span<char> buf) {
  if (!offload_) return nt_->Read(buf);
  while (true) {
    VnetHdr h{};
    iovec iov[2] = {{&h, sizeof h}, {buf.data(), buf.size()}};
    auto n = nt_->ReadV(iov);
    if (!n) return n;
    if (*n < sizeof h) continue;
    // The count includes the 10 header bytes: a read of 1510 is a packet of 1500.
    size_t len = std::min(*n - sizeof h, buf.size());
    completed_ = (h.flags & kNeedsCsum) != 0;
    // A packet whose checksum position does not fit inside it is dropped, and the next one is
    // read.
    if (completed_ && !CompleteChecksum(buf.first(len), h.csum_start, h.csum_offset)) continue;
    return len;
  }
}

base::Result<size_t> TUN::Write(std::string_view packet) {
  if (packet.empty()) return base::Fail("write tun: empty packet");
  uint8_t v = static_cast<uint8_t>(packet[0]) >> 4;
  if (v != 4 && v != 6) return base::Fail("write tun: not an IP packet");
  if (offload_) {
    // An all-zero header asks for no checksum or segmentation work. Its 10 bytes are left out of
    // the returned size.
    VnetHdr h{};
    iovec iov[2] = {{&h, sizeof h}, {const_cast<char*>(packet.data()), packet.size()}};
    auto n = nt_->WriteV(iov);
    if (!n) return base::Fail(n.error());
    return packet.size();
  }
  auto n = nt_->Write(packet);
  if (!n) return base::Fail(n.error());
  return packet.size();
}

base::Status TUN::WriteSegments(std::span<const std::string_view> pieces, uint16_t segment_size) {
  // iov has 64 entries and the offload header takes one, so 62 pieces fit.
  if (!offload_ || pieces.empty() || pieces[0].empty() || pieces.size() > 62) {
    return base::Fail(ErrNotSupported());
  }
  std::string_view head = pieces[0];
  bool v4 = static_cast<uint8_t>(head[0]) >> 4 == 4;
  size_t ip_len = v4 ? 20 : 40;
  // The first piece must hold all the headers, with TCP starting right after a 20-byte IPv4 or
  // 40-byte IPv6 header: at least 40 or 60 bytes.
  if (head.size() < ip_len + 20) return base::Fail("write tun: short segment header");
  VnetHdr h{};
  h.flags = kNeedsCsum;
  h.gso_type = v4 ? 1 : 4;  // VIRTIO_NET_HDR_GSO_TCPV4, _TCPV6
  h.hdr_len = static_cast<uint16_t>(head.size());
  h.gso_size = segment_size;
  // The kernel sums from the TCP header on and stores the result 16 bytes into it, at byte 36 of
  // an IPv4 packet or 56 of an IPv6 one.
  h.csum_start = static_cast<uint16_t>(ip_len);
  h.csum_offset = 16;
  iovec iov[64];
  iov[0] = {&h, sizeof h};
  for (size_t i = 0; i < pieces.size(); ++i) iov[i + 1] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  auto n = nt_->WriteV(std::span<const iovec>(iov, pieces.size() + 1));
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

// nt_ is still null when Open fails early and the destructor calls this.
base::Status TUN::Close() { return nt_ ? nt_->Close() : base::Ok(); }

}  // namespace parvane::link::device::tun
