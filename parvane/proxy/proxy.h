// The outgoing proxy client of the link service: every captured TCP flow
// becomes a new loopback connection to the application's proxy listener
// that starts with the connect header, and bytes are then copied both ways.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "parvane/common/common.h"
#include "parvane/common/info/info.h"
#include "parvane/proxy/header.h"

namespace parvane::proxy {

// Makes the connections to the proxy listener (the link runner).
class ProxyConnCreator {
 public:
  virtual ~ProxyConnCreator() = default;
  virtual quillora::base::Result<quillora::base::ConnPtr> CreateProxyConn(const quillora::base::ContextPtr& ctx) = 0;
  // The session's header secret; nullptr until the application posted one.
  virtual HeaderSecretPtr CurrentHeaderSecret() const = 0;
};

// An outgoing proxy client.
class Proxy {
 public:
  virtual ~Proxy() = default;
  virtual std::string Addr() const = 0;
  virtual quillora::base::Result<quillora::base::ConnPtr> DialContext(const quillora::base::ContextPtr& ctx,
                                                                      const common::info::LinkInfo& info) = 0;
  virtual quillora::base::Result<quillora::base::PacketConnPtr> DialUDP(const common::info::LinkInfo& info) = 0;
  virtual common::Proto Proto() const = 0;
};

// The stored address and protocol; dialling is "not supported".
class Base : public Proxy {
 public:
  Base(std::string addr, common::Proto proto) : addr_(std::move(addr)), proto_(proto) {}
  std::string Addr() const override { return addr_; }
  common::Proto Proto() const override { return proto_; }
  quillora::base::Result<quillora::base::ConnPtr> DialContext(const quillora::base::ContextPtr& ctx,
                                                              const common::info::LinkInfo& info) override;
  quillora::base::Result<quillora::base::PacketConnPtr> DialUDP(const common::info::LinkInfo& info) override;

 private:
  std::string addr_;
  common::Proto proto_;
};

// The client the runner uses: its connections come from the creator and
// carry the connect header.
class Socks5 final : public Base {
 public:
  // `seq` is the counter's start: the first header carries seq + 1.
  Socks5(std::string addr, common::Proto proto, uint32_t seq, ProxyConnCreator* creator)
      : Base(std::move(addr), proto), seq_(seq), creator_(creator) {}

  // A connection on which the listener accepted the header. Without a
  // header secret it fails with "no header secret" and dials nothing; a
  // failed dial is "connect to <addr>: <cause>"; a failed handshake closes
  // the connection and answers the handshake's error ("resp error" for a
  // reply other than 05 00, a time-out after 5 seconds of silence).
  quillora::base::Result<quillora::base::ConnPtr> DialContext(const quillora::base::ContextPtr& ctx,
                                                              const common::info::LinkInfo& info) override;
  quillora::base::Result<quillora::base::PacketConnPtr> DialUDP(const common::info::LinkInfo& info) override;

  // The counter's current value (the last number sent).
  uint32_t Seq() const { return seq_.load(); }

 private:
  quillora::base::Status Handshake(quillora::base::Conn& c, const HeaderSecret& secret,
                                   const common::info::Sock5Addr& addr);
  std::atomic<uint32_t> seq_;
  ProxyConnCreator* const creator_;
};

// Copies a pooled 20480-byte buffer at a time from src to dst until the end
// of src or an error.
void CopyBuffer(quillora::base::Conn& dst, quillora::base::Conn& src);
// Copies both ways between a and b; when either direction ends, closes b
// and then a (which ends the other direction), and returns once both copies
// have finished. Half-close is not carried through.
void Proxy2Streams(const quillora::base::ConnPtr& a, const quillora::base::ConnPtr& b);

}  // namespace parvane::proxy
