/*
 * Lends out byte buffers by size class and looks up digests of all-zero blocks. One ladder of
 * eight sizes indexes both the digest table and the pool's free lists, so their order and count
 * must agree. Get rounds a length up to a class, while Put files a buffer under its exact
 * capacity; each list has its own lock.
 */
#include "talvorine/lib/protocol/buffers.h"

#include <fmt/format.h>

#include "talvorine/lib/protocol/stop.h"

namespace talvorine::protocol {

namespace {

constexpr uint8_t Hex(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

// The 65 counts the closing NUL, so a literal without exactly 64 digits does not compile. Letters
// must be lowercase: "fa" becomes 15 << 4 | 10 = 250.
constexpr std::array<uint8_t, 32> H(const char (&s)[65]) {
  std::array<uint8_t, 32> d{};
  for (size_t i = 0; i < 32; i++) d[i] = static_cast<uint8_t>(Hex(s[2 * i]) << 4 | Hex(s[2 * i + 1]));
  return d;
}

constexpr std::array<std::array<uint8_t, 32>, 8> kEmptyBlockHashes = {
    H("fa43239bcee7b97ca62f007cc68487560a39e19f74f3dde7486db3f98df8e471"),
    H("8a39d2abd3999ab73c34db2476849cddf303ce389b35826850f9a700589b4a90"),
    H("07854d2fef297a06ba81685e660c332de36d5d18d546927d30daad6d7fda1541"),
    H("30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58"),
    H("5647f05ec18958947d32874eeb788fa396a05d0bab7c1b71f112ceb7e9b31eee"),
    H("bb9f8df61474d25e71fa00722318cd387396ca1736605e1248821cc0de3d3af8"),
    H("2daeb1f36095b44b318410b3f4e8b5d989dcc7bb023d1426c492dab0a3053e74"),
    H("080acf35a507ac9849cfcba47dc2ad83e01b75663a516279c8b9d243b719643e"),
};

// Index of the class of exactly size, or -1.
int ClassOf(size_t size) {
  const auto& s = StandardBlockSizes();
  for (size_t i = 0; i < s.size(); i++)
    if (s[i] == size) return static_cast<int>(i);
  return -1;
}

}  // namespace

const std::array<size_t, 8>& StandardBlockSizes() {
  static const std::array<size_t, 8> sizes = [] {
    std::array<size_t, 8> s{};
    size_t v = kMinBlockSize;
    for (auto& e : s) {
      e = v;
      v *= 2;
    }
    return s;
  }();
  return sizes;
}

std::optional<std::array<uint8_t, 32>> EmptyBlockHash(size_t size) {
  int i = ClassOf(size);
  if (i < 0) return std::nullopt;
  return kEmptyBlockHashes[static_cast<size_t>(i)];
}

Buffer BufferPool::Get(size_t n) {
  if (n > kMaxBlockSize) return Buffer(n, n);
  const auto& sizes = StandardBlockSizes();
  size_t i = 0;
  while (i < sizes.size() && sizes[i] < n) i++;
  if (i == sizes.size()) Stop(fmt::format("bug: tried to get impossible block len {}", n));
  // Larger classes are tried before allocating, so the capacity can far exceed n; one list is
  // locked at a time.
  for (size_t j = i; j < sizes.size(); j++) {
    std::lock_guard lock(lists_[j].mu);
    auto& f = lists_[j].free;
    if (!f.empty()) {
      Buffer b = std::move(f.back());
      f.pop_back();
      b.resize(n);
      return b;
    }
  }
  // Full class capacity lets Put keep the buffer later; smaller requests get exact storage that
  // Put drops.
  if (n >= 2048) return Buffer(n, sizes[i]);
  return Buffer(n, n);
}

void BufferPool::Put(Buffer b) {
  size_t c = b.capacity();
  if (c < kMinBlockSize || c > kMaxBlockSize) return;
  int i = ClassOf(c);
  if (i < 0) Stop(fmt::format("bug: tried to put impossible block cap {}", c));
  List& l = lists_[static_cast<size_t>(i)];
  // At 128 KiB this is 512 buffers, at 16 MiB it is 4.
  size_t keep = std::max<size_t>(2, kPoolBytesPerClass / c);
  std::lock_guard lock(l.mu);
  if (l.free.size() < keep) l.free.push_back(std::move(b));
}

Buffer BufferPool::Upgrade(Buffer b, size_t n) {
  if (b.capacity() >= n) {
    b.resize(n);
    return b;
  }
  // The old contents are not carried over to the new buffer.
  Put(std::move(b));
  return Get(n);
}

BufferPool& SharedBufferPool() {
  // Never destroyed, so it stays usable while other statics are torn down.
  static BufferPool* pool = new BufferPool();
  return *pool;
}

}  // namespace talvorine::protocol
