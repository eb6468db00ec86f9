// The stream cipher of the own message protocol: Salsa20 with ciphertext
// feedback every 1024 bytes. Both ends stay in step however the bytes are
// split into calls, as long as they process the same bytes in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace quillora::salsa20stream {

// The 16-character salt that stretches short seeds (PBKDF2-HMAC-SHA1). Every
// peer and the cloud must share it; it is a deployment setting, set once at
// program start before any stream is made.
inline constexpr std::string_view kDefaultSalt = "Quillora.Salsa16";
std::string Salt();
void SetSalt(std::string_view salt);

// PBKDF2 (RFC 8018) with HMAC-SHA1.
void Pbkdf2Sha1(std::string_view password, std::string_view salt, int iterations, std::span<uint8_t> out);

// The 1024 bytes of seed material S: the seed itself when it is 1024 bytes
// long, else PBKDF2-HMAC-SHA1(seed, Salt(), 16 iterations, 1024 bytes).
// A seed is stretched once per salt; later calls copy the result.
void SeedMaterial(std::string_view seed, std::span<uint8_t, 1024> out);

class Salsa20Stream {
 public:
  static constexpr size_t kBlockSize = 1024;

  // key: at least 32 bytes (first 32 used); nonce: at least 8 (first 8 used);
  // seed: at most 1024 bytes. Shorter or longer is a programming error.
  Salsa20Stream(std::string_view key, std::string_view nonce, std::string_view seed, bool enc);
  Salsa20Stream(const Salsa20Stream&) = delete;
  Salsa20Stream& operator=(const Salsa20Stream&) = delete;

  // Processes src into dst (same length; may be the same memory in either
  // mode) and advances the stream.
  void XORKeyStream(char* dst, const char* src, size_t n);
  void XORKeyStream(std::span<char> dst, std::string_view src);

  // The table bytes the next min(out.size(), rest of block) bytes will be
  // XORed with, without advancing: the header writer uses this to see what
  // its random prefix will look like on the wire.
  size_t PeekTable(std::span<uint8_t> out);

  static constexpr size_t BlockSize() { return kBlockSize; }

 private:
  void ProcessLocked(uint8_t* dst, const uint8_t* src, size_t n);

  std::mutex mu_;
  // One allocation: tbl_ (current table), pb_ (ciphertext of the block in
  // progress), ks_ (the first 1024 keystream bytes K, fixed for the stream's
  // life because the Salsa20 counter restarts at 0 for every table).
  std::unique_ptr<uint8_t[]> area_;  // guarded by mu_, as are the views below
  uint8_t* tbl_ = nullptr;
  uint8_t* pb_ = nullptr;
  uint8_t* ks_ = nullptr;
  size_t pos_ = 0;  // offset in the current block; guarded by mu_
  const bool enc_;
};

std::unique_ptr<Salsa20Stream> NewSalsa20Stream(std::string_view key, std::string_view nonce,
                                                std::string_view seed, bool enc);

// dst[i] = a[i] ^ b[i] for n bytes; dst may alias a or b.
void XorBytes(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace quillora::salsa20stream
