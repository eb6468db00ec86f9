/*
 * Sets and tests k_ bits per member in a bit array packed into 64-bit words. Add and Has derive
 * the same positions from one keyed hash, so both must change together. The key is drawn once per
 * filter, so set bits mean nothing under another filter's key.
 */
#include "talvorine/lib/db/bloom.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>

#include "talvorine/lib/protocol/stop.h"
#include "talvorine/lib/rand/rand.h"

namespace talvorine::db {

BloomFilter::BloomFilter(uint64_t capacity, double fp_rate, uint64_t max_bits) {
  double n = static_cast<double>(std::max<uint64_t>(capacity, 1));
  double ln2 = std::log(2.0);
  double m = std::ceil(-n * std::log(fp_rate) / (ln2 * ln2));
  bits_ = std::clamp<uint64_t>(static_cast<uint64_t>(m), 64, max_bits);
  // Computed from the clamped size, so a filter cut down to max_bits uses fewer hashes. Capacity
  // 1000 at rate 0.01 gives 9586 bits, 7 hashes and 150 words.
  k_ = static_cast<uint32_t>(std::max(1.0, std::round(static_cast<double>(bits_) / n * ln2)));
  words_.assign((bits_ + 63) / 64, 0);
  // The key's read result is of no consequence: any key works.
  (void)rand::Read(reinterpret_cast<char*>(key_), sizeof key_);
}

uint64_t BloomFilter::Hash(std::string_view hash) const {
  if (hash.size() != 32) protocol::Stop("bug: bloomFilter.hash passed something not a SHA256 hash");
  unsigned char out[crypto_shorthash_siphash24_BYTES];
  crypto_shorthash_siphash24(out, reinterpret_cast<const unsigned char*>(hash.data()), hash.size(), key_);
  uint64_t h = 0;
  for (int i = 7; i >= 0; i--) h = (h << 8) | out[i];
  return h;
}

// Positions by double hashing of the one 64-bit hash.
void BloomFilter::Add(std::string_view hash) {
  uint64_t h = Hash(hash);
  // Setting the low bit keeps b from being zero, which would put all k_ probes on one position.
  uint64_t a = h, b = (h >> 32) | 1;
  for (uint32_t i = 0; i < k_; i++) {
    uint64_t pos = (a + i * b) % bits_;
    words_[pos / 64] |= uint64_t{1} << (pos % 64);
  }
}

bool BloomFilter::Has(std::string_view hash) const {
  uint64_t h = Hash(hash);
  uint64_t a = h, b = (h >> 32) | 1;
  for (uint32_t i = 0; i < k_; i++) {
    uint64_t pos = (a + i * b) % bits_;
    if ((words_[pos / 64] & (uint64_t{1} << (pos % 64))) == 0) return false;
  }
  return true;
}

}  // namespace talvorine::db
