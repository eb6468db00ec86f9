// STUN datagrams hidden from plain view: each datagram carries an 8-byte
// clear prefix (0x01, three random bytes, the STUN magic cookie) and then
// the STUN message enciphered with the AES packet cipher under a key that
// every peer and the cloud's STUN service share.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kcp/crypt.h"
#include "lib/base/conn.h"

namespace quillora::conn {

// The 16-character obfuscation key: a deployment setting, set once at
// program start before any STUN connection is made.
inline constexpr std::string_view kDefaultStunKey = "Qv7mT2xL9pR4w#Kd";
std::string StunKey();
void SetStunKey(std::string_view key);

inline constexpr size_t kStunPrefix = 8;
inline constexpr size_t kStunMaxPayload = 4096 - kStunPrefix;

// "buffer overflow": a payload above 4,088 bytes.
const base::Error& ErrBufferOverflow();

class CryptStunConn final : public base::PacketConn {
 public:
  CryptStunConn(base::PacketConnPtr pc, std::unique_ptr<kcp::BlockCrypt> block)
      : pc_(std::move(pc)), block_(std::move(block)) {}

  // Returns the payload bytes sent.
  base::Result<size_t> WriteTo(std::string_view payload, const base::Addr& to) override;
  // Deciphers one datagram's payload into buf (at most 4,088 bytes are
  // read); a datagram shorter than the prefix reads as 0 bytes. The prefix
  // is not checked: a foreign datagram deciphers to garbage that the STUN
  // parser refuses.
  base::Result<base::Packet> ReadFrom(std::span<char> buf) override;
  base::Status Close() override { return pc_->Close(); }
  base::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return pc_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  base::PacketConnPtr pc_;
  std::mutex mu_;  // serialises the cipher, which keeps scratch state
  std::unique_ptr<kcp::BlockCrypt> block_;
};

// Wraps pc with the packet cipher under `key` (StunKey() by default) and the
// packet cipher's initial vector. A key the cipher refuses stops the program.
base::PacketConnPtr NewAESStunConn(base::PacketConnPtr pc);
base::PacketConnPtr NewAESStunConn(base::PacketConnPtr pc, std::string_view key,
                                   const kcp::PacketIV& iv = kcp::kDefaultPacketCipherIV);

}  // namespace quillora::conn
