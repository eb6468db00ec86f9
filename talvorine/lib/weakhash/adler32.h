// Adler-32 (modulus 65521, starting value 1) over whole buffers, with a
// vectorised path where the processor has one, and the rolling form over a
// window that slides one byte at a time.
#pragma once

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

// Adler-32 of a window of fixed size, moved one byte at a time. The sums
// are kept exactly (a window of at most 16 MiB keeps them within 64 bits),
// so a step is two additions with nothing to wait for; the modulus is taken
// only when the checksum is read.
class RollingAdler32 {
 public:
  explicit RollingAdler32(size_t window) : window_(window) {}
  // Starts over with the checksum of one whole window.
  void Reset(std::string_view window) {
    a_ = 1;
    b_ = window_;
    uint64_t w = window_;
    for (size_t i = 0; i < window.size(); ++i) {
      auto x = uint8_t(window[i]);
      a_ += x;
      b_ += (w - i) * x;
    }
  }
  // Drops `out` (the window's oldest byte) and takes `in`.
  void Roll(uint8_t out, uint8_t in) {
    a_ += uint64_t(in) - out;
    b_ += a_ - window_ * out - 1;
  }
  uint32_t Sum32() const { return A() | B() << 16; }
  // The two halves of the checksum, for callers that test one first.
  uint32_t A() const { return uint32_t(a_ % kAdlerMod); }
  uint32_t B() const { return uint32_t(b_ % kAdlerMod); }
  size_t Window() const { return window_; }

 private:
  uint64_t window_;
  uint64_t a_ = 1;  // 1 + the bytes of the window
  uint64_t b_ = 0;  // window + each byte times its distance from the end
};

}  // namespace talvorine::weakhash
