// Whole-datagram cipher: each datagram is enciphered on its own, with no state
// carried from one to the next.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::kcp {

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  // Both write src.size() bytes into the front of dst, which must be at least
  // as long; dst and src may be the same buffer or disjoint ones.
  virtual void Decrypt(std::span<char> dst, std::span<const char> src) = 0;
  virtual void Encrypt(std::span<char> dst, std::span<const char> src) = 0;
};

using PacketIV = std::array<uint8_t, 16>;

// Default of the packet cipher's initial vector. Every party exchanging these
// datagrams must use the same 16 bytes, so programs take it from their
// settings; this is the value they use when nothing overrides it.
inline constexpr PacketIV kDefaultPacketCipherIV = {0x51, 0x75, 0x69, 0x6c, 0x6c, 0x6f, 0x72, 0x61,
                                                    0x2d, 0x70, 0x6b, 0x74, 0x2d, 0x69, 0x76, 0x31};

// AES in cipher-feedback mode (128-bit segments), restarted from `iv` for
// every datagram. The key is 16, 24 or 32 bytes. An instance is not safe for
// two concurrent Encrypt (or two Decrypt) calls; one of each is fine.
base::Result<std::unique_ptr<BlockCrypt>> NewAESBlockCrypt(std::span<const char> key,
                                                           const PacketIV& iv = kDefaultPacketCipherIV);

}  // namespace quillora::kcp
