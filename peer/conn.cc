/*
 * Binds a packet socket to one peer address: Write sends there, and Read loops until a datagram
 * from there arrives or the socket fails.
 */
#include "peer/conn.h"

namespace quillora::peer {

Conn::Conn(base::PacketConnPtr conn, stun::UDPAddr local, stun::UDPAddr remote)
    : conn_(std::move(conn)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      remote_addr_{"udp", remote_.String()} {}

base::Result<size_t> Conn::Read(std::span<char> buf) {
  while (true) {
    // A skipped datagram has already overwritten buf.
    auto pkt = conn_->ReadFrom(buf);
    if (!pkt) return base::Fail(pkt.error());
    if (pkt->from.network == remote_addr_.network && pkt->from.address == remote_addr_.address) return pkt->size;
  }
}

base::Result<size_t> Conn::Write(std::string_view data) { return conn_->WriteTo(data, remote_addr_); }

}  // namespace quillora::peer
