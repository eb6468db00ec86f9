// Every random value of the engine: bytes, numbers, texts and shuffles, all
// drawn from the operating system's secure generator through one buffered,
// locked source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace talvorine::rand {

namespace base = quillora::base;

// Reads up to n bytes into buf.
using ReadFunc = std::function<base::Result<size_t>(char* buf, size_t n)>;

// A generator source over a buffered reader: 4096 bytes are read ahead.
class SecureSource {
 public:
  explicit SecureSource(ReadFunc rd);
  // 8 bytes as a big-endian number; a failing generator stops the program
  // with "randomness failure: <error>".
  uint64_t Uint64();
  // Uint64 with the top bit cleared.
  int64_t Int63() { return static_cast<int64_t>(Uint64() & ~(uint64_t{1} << 63)); }
  // Not seedable: stops the program with "SecureSource is not seedable".
  [[noreturn]] void Seed(int64_t);
  // Fills buf, reading as often as needed; an error of the generator ends it
  // early and is returned with the count read so far.
  std::pair<size_t, std::optional<base::Error>> Read(char* buf, size_t n);

 private:
  std::pair<size_t, std::optional<base::Error>> ReadLocked(char* buf, size_t n);
  ReadFunc rd_;
  std::mutex mut_;
  std::vector<char> buf_;  // guarded by mut_
  size_t pos_ = 0, end_ = 0;  // guarded by mut_
};

// The process-wide source over the operating system's generator.
SecureSource& SecureReader();

// The random-text alphabet: 55 characters without look-alikes.
inline constexpr std::string_view kAlphabet = "2345679abcdefghijkmnopqrstuvwxyzACDEFGHJKLMNPQRSTUVWXYZ";

std::pair<size_t, std::optional<base::Error>> Read(char* buf, size_t n);
// n characters drawn uniformly from the alphabet.
std::string String(size_t n);
// Uniform in [0, n); n > 0.
int64_t Intn(int64_t n);
int64_t Intn(SecureSource& src, int64_t n);

// Shuffles in place into a uniformly random order; fewer than two elements
// are left alone without drawing.
template <typename T>
void Shuffle(std::span<T> s, SecureSource& src = SecureReader()) {
  if (s.size() < 2) return;
  for (size_t i = s.size() - 1; i > 0; i--) {
    size_t j = static_cast<size_t>(Intn(src, static_cast<int64_t>(i + 1)));
    std::swap(s[i], s[j]);
  }
}
template <typename T>
void Shuffle(std::vector<T>& v, SecureSource& src = SecureReader()) {
  Shuffle(std::span<T>(v), src);
}

}  // namespace talvorine::rand
