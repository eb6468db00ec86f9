// The link a successful hole-punching run gives: the punching socket seen as
// a connection to the chosen peer address.
#pragma once

#include "lib/base/conn.h"
#include "peer/stun/udpaddr.h"

namespace quillora::peer {

class Conn final : public base::Conn {
 public:
  // local: this side's address as the peer saw it; remote: the chosen peer
  // address.
  Conn(base::PacketConnPtr conn, stun::UDPAddr local, stun::UDPAddr remote);

  // One datagram from the remote address; datagrams from anywhere else are
  // skipped.
  base::Result<size_t> Read(std::span<char> buf) override;
  // The whole buffer as one datagram to the remote address.
  base::Result<size_t> Write(std::string_view data) override;
  base::Status Close() override { return conn_->Close(); }
  base::Addr LocalAddr() const override { return {"udp", local_.String()}; }
  base::Addr RemoteAddr() const override { return {"udp", remote_.String()}; }
  base::Status SetReadDeadline(base::TimePoint t) override { return conn_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return conn_->SetWriteDeadline(t); }

  const stun::UDPAddr& Local() const { return local_; }
  const stun::UDPAddr& Remote() const { return remote_; }

 private:
  const base::PacketConnPtr conn_;
  const stun::UDPAddr local_, remote_;
  const base::Addr remote_addr_;
};

}  // namespace quillora::peer
