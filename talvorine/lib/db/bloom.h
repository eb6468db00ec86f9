// The Bloom filter of the indirection garbage collection: sized by
// capacity, false-positive rate and a maximum number of bits, over the
// 64-bit SipHash-2-4 of each member under a random 16-byte key. Members are
// 32-byte SHA-256 hashes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace talvorine::db {

class BloomFilter {
 public:
  static constexpr double kFalsePositiveRate = 0.01;
  static constexpr uint64_t kMaxBits = uint64_t{1} << 28;

  explicit BloomFilter(uint64_t capacity, double fp_rate = kFalsePositiveRate, uint64_t max_bits = kMaxBits);

  // Anything but a 32-byte hash stops the program.
  void Add(std::string_view hash);
  // Never false for a hash that was added.
  bool Has(std::string_view hash) const;

  uint64_t Bits() const { return bits_; }
  uint32_t Hashes() const { return k_; }

 private:
  uint64_t Hash(std::string_view hash) const;

  std::vector<uint64_t> words_;
  uint64_t bits_ = 0;
  uint32_t k_ = 1;
  unsigned char key_[16] = {};
};

}  // namespace talvorine::db
