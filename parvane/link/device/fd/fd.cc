/*
 * Turns a descriptor number given as text into a packet file and puts a link endpoint on top,
 * which reads and writes its packets through that file.
 */
#include "parvane/link/device/fd/fd.h"

#include <fmt/format.h>

#include <charconv>

namespace parvane::link::device::fd {

namespace base = quillora::base;

base::Result<std::unique_ptr<FD>> FD::Open(const std::string& name, uint32_t mtu) {
  int n = -1;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size() || n < 0) {
    return base::Fail(fmt::format("cannot open fd: {}", name));
  }
  std::unique_ptr<FD> d(new FD());
  d->fd_ = n;
  d->mtu_ = mtu;
  // Checked before PacketFile takes the descriptor, so after a zero MTU it is still open and the
  // caller's to close.
  if (mtu == 0) return base::Fail(base::Error("create endpoint: MTU size is zero"));
  auto f = PacketFile::New(n);
  if (!f) return base::Fail(base::Wrap("create endpoint", f.error()));
  d->file_ = std::move(*f);
  auto ep = rwbased::Endpoint::New(d->file_.get(), mtu);
  if (!ep) return base::Fail(base::Wrap("create endpoint", ep.error()));
  d->endpoint_ = std::move(*ep);
  return d;
}

FD::~FD() {
  // The endpoint's destructor joins the dispatch task, which ends only when its read fails, so the
  // file is closed first.
  Close();
  endpoint_.reset();
}

base::Status FD::Close() { return file_ ? file_->Close() : base::Ok(); }

}  // namespace parvane::link::device::fd
