/*
 * Carries STUN messages as enciphered datagrams behind a clear 8-byte prefix. Writing builds the
 * prefix and enciphers the payload in a pooled buffer; reading drops the prefix and deciphers the
 * rest into the caller's buffer. The lock covers only the cipher call, so a blocked socket read
 * does not hold up a writer. The shared key is read when a connection is made, and a later change
 * does not reach existing ones.
 */
#include "conn/stun_conn.h"

#include <cstring>

#include "conn/bufpool.h"
#include "conn/header.h"
#include "conn/rand.h"

namespace quillora::conn {

namespace {
std::mutex key_mu;
// Returns a reference to the shared string, so the caller must hold key_mu for as long as it uses
// it.
std::string& KeyLocked() {
  static std::string key(kDefaultStunKey);
  return key;
}
}  // namespace

std::string StunKey() {
  std::lock_guard lk(key_mu);
  return KeyLocked();
}

void SetStunKey(std::string_view key) {
  std::lock_guard lk(key_mu);
  KeyLocked() = std::string(key);
}

const base::Error& ErrBufferOverflow() {
  static const base::Error e("buffer overflow");
  return e;
}

base::Result<size_t> CryptStunConn::WriteTo(std::string_view payload, const base::Addr& to) {
  if (payload.size() > kStunMaxPayload) return base::Fail(ErrBufferOverflow());
  PoolBuf buf = GetBuf(4096);
  char* p = buf.data();
  p[0] = 0x01;
  if (auto s = RandBytes(std::span<char>(p + 1, 3)); !s) return base::Fail(s.error());
  static constexpr char kCookie[4] = {0x21, 0x12, static_cast<char>(0xA4), 0x42};
  std::memcpy(p + 4, kCookie, 4);
  {
    std::lock_guard lk(mu_);
    block_->Encrypt(std::span<char>(p + kStunPrefix, payload.size()), payload);
  }
  auto n = pc_->WriteTo(std::string_view(p, kStunPrefix + payload.size()), to);
  if (!n) return n;
  // Sending 28 bytes reports 20. The comparison keeps the unsigned subtraction from wrapping.
  return *n > kStunPrefix ? *n - kStunPrefix : 0;
}

base::Result<base::Packet> CryptStunConn::ReadFrom(std::span<char> buf) {
  PoolBuf tmp = GetBuf(4096);
  // Asking for at most buf.size() + 8 bytes keeps the payload within buf, so first(n) below stays
  // in range.
  size_t want = std::min<size_t>(buf.size() + kStunPrefix, 4096);
  auto pkt = pc_->ReadFrom(std::span<char>(tmp.data(), want));
  if (!pkt) return pkt;
  if (pkt->size < kStunPrefix) return base::Packet{0, pkt->from};
  size_t n = pkt->size - kStunPrefix;
  {
    std::lock_guard lk(mu_);
    block_->Decrypt(buf.first(n), std::span<const char>(tmp.data() + kStunPrefix, n));
  }
  return base::Packet{n, pkt->from};
}

base::PacketConnPtr NewAESStunConn(base::PacketConnPtr pc) { return NewAESStunConn(std::move(pc), StunKey()); }

base::PacketConnPtr NewAESStunConn(base::PacketConnPtr pc, std::string_view key, const kcp::PacketIV& iv) {
  auto block = kcp::NewAESBlockCrypt(std::span<const char>(key.data(), key.size()), iv);
  if (!block) Fatal("stun cipher: " + block.error().Text());
  return std::make_shared<CryptStunConn>(std::move(pc), std::move(*block));
}

}  // namespace quillora::conn
