/*
 * Opens a connection to the proxy listener for one flow, sends the connect header on it and, in a
 * separate step, copies the flow's bytes both ways. DialContext takes the secret first, then dials
 * through the creator, and gives the connection out only once Handshake has read an accepting
 * reply. Proxy2Streams is called afterwards on a pair of open connections and runs one CopyBuffer
 * loop for each direction. Flows dialled through one client share its atomic sequence counter and
 * its creator.
 */
#include "parvane/proxy/proxy.h"

#include <mutex>

#include "lib/base/task.h"
#include "parvane/common/pool/pool.h"

namespace parvane::proxy {

namespace base = quillora::base;

base::Result<base::ConnPtr> Base::DialContext(const base::ContextPtr&, const common::info::LinkInfo&) {
  return base::Fail(base::ErrNotSupported());
}

base::Result<base::PacketConnPtr> Base::DialUDP(const common::info::LinkInfo&) {
  return base::Fail(base::ErrNotSupported());
}

base::Result<base::PacketConnPtr> Socks5::DialUDP(const common::info::LinkInfo&) {
  return base::Fail(base::ErrNotSupported());
}

base::Result<base::ConnPtr> Socks5::DialContext(const base::ContextPtr& ctx, const common::info::LinkInfo& info) {
  HeaderSecretPtr secret = creator_->CurrentHeaderSecret();
  if (!secret) return base::Fail("no header secret");
  auto c = creator_->CreateProxyConn(ctx);
  if (!c) return base::Fail(base::Error("connect to " + Addr() + ": " + c.error().Text(), c.error()));
  if (auto s = Handshake(**c, *secret, info.SerializesSocksAddr()); !s) {
    (*c)->Close();
    return base::Fail(s.error());
  }
  return *c;
}

base::Status Socks5::Handshake(base::Conn& c, const HeaderSecret& secret, const common::info::Sock5Addr& addr) {
  pool::Buffer buf = pool::Get(1024);
  // Gives the buffer back to the pool on every return path below, the failing ones included.
  struct PutBack {
    pool::Buffer& b;
    ~PutBack() { (void)pool::Put(std::move(b)); }
  } put_back{buf};
  // fetch_add answers the old value, so a counter started at 1 puts 2 in the first header. A
  // number is used up even when the handshake then fails.
  uint32_t seq = seq_.fetch_add(1) + 1;
  auto l = EncodeSock5Request(buf.span(), secret, seq, addr);
  if (!l) return base::Fail(l.error());
  if (auto w = c.Write(std::string_view(buf.data(), *l)); !w) return base::Fail(w.error());
  (void)c.SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(5));
  char reply[kReplyLength];
  if (auto s = base::ReadFull(c, reply); !s) return s;
  if (reply[0] != 5 || reply[1] != 0) return base::Fail("resp error");
  (void)c.SetReadDeadline(base::TimePoint{});
  return base::Ok();
}

void CopyBuffer(base::Conn& dst, base::Conn& src) {
  pool::Buffer buf = pool::Get(20480);
  while (true) {
    auto n = src.Read(buf.span());
    if (!n || *n == 0) break;
    if (!dst.Write(std::string_view(buf.data(), *n))) break;
  }
  (void)pool::Put(std::move(buf));
}

void Proxy2Streams(const base::ConnPtr& a, const base::ConnPtr& b) {
  // The direction that ends first closes both, which ends the other.
  std::once_flag once;
  auto end = [&] {
    std::call_once(once, [&] {
      b->Close();
      a->Close();
    });
  };
  // The other direction runs on a pooled task: no thread is made and ended
  // per flow.
  base::TaskGroup back;
  back.Go([&] {
    CopyBuffer(*a, *b);
    end();
  });
  // This direction runs on the calling thread. The pooled task uses once, end, a and b by
  // reference, so the Wait below must come before they go out of scope.
  CopyBuffer(*b, *a);
  end();
  back.Wait();
}

}  // namespace parvane::proxy
