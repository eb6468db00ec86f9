// Adler-32 (modulus 65521, starting value 1) over whole buffers, with a
// vectorised path where the processor has one, and the rolling form over a
// window that slides one byte at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talvorine::weakhash {

inline constexpr uint32_t kAdlerMod = 65521;

// The checksum of `data` continued from `adler` (1 for a fresh one).
uint32_t Adler32Update(uint32_t adler, std::string_view data);
inline uint32_t Adler32(std::string_view data) { return Adler32Update(1, data); }
// The plain byte-at-a-time form (tests and processors without AVX2).
uint32_t Adler32UpdateScalar(uint32_t adler, std::string_view data);

// Adler-32 of a window of fixed size, moved one byte at a time.
class RollingAdler32 {
 public:
  explicit RollingAdler32(size_t window);
  // Starts over with the checksum of one whole window.
  void Reset(std::string_view window);
  // Drops `out` (the window's oldest byte) and takes `in`.
  void Roll(uint8_t out, uint8_t in) {
    a_ += in;
    a_ += kAdlerMod - out;  // a_ < 2 * kAdlerMod + 255 here
    if (a_ >= kAdlerMod) a_ -= kAdlerMod;
    if (a_ >= kAdlerMod) a_ -= kAdlerMod;
    // b + a - (window * out + 1), every term already reduced.
    b_ += a_ + kAdlerMod - drop_[out];
    if (b_ >= kAdlerMod) b_ -= kAdlerMod;
    if (b_ >= kAdlerMod) b_ -= kAdlerMod;
  }
  uint32_t Sum32() const { return a_ | (b_ << 16); }
  size_t Window() const { return window_; }

 private:
  size_t window_;
  uint32_t a_ = 1, b_ = 0;
  // (window * byte + 1) mod 65521 for every byte value.
  std::array<uint32_t, 256> drop_{};
};

}  // namespace talvorine::weakhash
