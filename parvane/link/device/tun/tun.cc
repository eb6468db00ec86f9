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

base::Status InterfaceMTU(const std::string& name, uint32_t* get, const uint32_t* set) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(base::ErrnoError("socket", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int r = 0;
  if (set != nullptr) {
    ifr.ifr_mtu = static_cast<int>(*set);
    r = ::ioctl(s, SIOCSIFMTU, &ifr);
  } else {
    r = ::ioctl(s, SIOCGIFMTU, &ifr);
    if (r == 0) *get = static_cast<uint32_t>(ifr.ifr_mtu);
  }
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
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      base::Error e = base::ErrnoError("TUNSETIFF", errno);
      ::close(fd);
      return base::Fail(base::Wrap("create tun", e));
    }
    t->name_.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    auto f = PacketFile::New(fd);
    if (!f) {
      ::close(fd);
      return base::Fail(base::Wrap("create tun", f.error()));
    }
    t->nt_ = std::move(*f);
    if (auto s = InterfaceMTU(t->name_, nullptr, &mtu); !s) return base::Fail(base::Wrap("create tun", s.error()));
  }
  if (auto s = InterfaceMTU(t->name_, &t->mtu_, nullptr); !s) return base::Fail(base::Wrap("get mtu", s.error()));
  auto ep = rwbased::Endpoint::New(t.get(), t->mtu_);
  if (!ep) return base::Fail(base::Wrap("create endpoint", ep.error()));
  t->endpoint_ = std::move(*ep);
  return t;
}

TUN::~TUN() {
  Close();
  endpoint_.reset();  // joins the dispatch task, whose read has failed
}

// Without a family header on Linux, packets go straight to and from the
// caller's buffer.
base::Result<size_t> TUN::Read(std::span<char> buf) { return nt_->Read(buf); }

base::Result<size_t> TUN::Write(std::string_view packet) {
  if (packet.empty()) return base::Fail("write tun: empty packet");
  uint8_t v = static_cast<uint8_t>(packet[0]) >> 4;
  if (v != 4 && v != 6) return base::Fail("write tun: not an IP packet");
  auto n = nt_->Write(packet);
  if (!n) return base::Fail(n.error());
  return packet.size();
}

base::Status TUN::Close() { return nt_ ? nt_->Close() : base::Ok(); }

}  // namespace parvane::link::device::tun
