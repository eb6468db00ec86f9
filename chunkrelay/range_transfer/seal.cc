/*
 * Seals one chunk's plain bytes into an object of independently authenticated blocks, and opens
 * such blocks again. The chunk and block numbers feed both the nonce and the associated data, so
 * sealing and opening must be given the same pair. sealedReader pulls plain bytes from its source
 * on demand, seals one block at a time and serves it from a one-block cache. Read and Seek count
 * positions in sealed bytes, tags included.
 */
#include "chunkrelay/range_transfer/seal.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace quillora::chunkrelay::range_transfer {

namespace {

// Goes through uint64_t so that the shifts and the byte order don't depend on the sign of v.
void putLE(unsigned char* p, int64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i));
}

// The nonce and the associated data both name the chunk and the block; the
// key is new for every offer, so a nonce never repeats under a key.
struct binding {
  // The two numbers fill the first 16 of the 24 bytes; the rest stay zero.
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
  unsigned char ad[16];
  binding(int64_t chunk, int64_t block) {
    putLE(nonce, chunk);
    putLE(nonce + 8, block);
    putLE(ad, chunk);
    putLE(ad + 8, block);
  }
};

// sodium_init returns 1 when the library was already initialised, hence the test for 0 or more.
const bool kSodiumReady = sodium_init() >= 0;

}  // namespace

std::string NewRelayKey() {
  (void)kSodiumReady;
  std::string k(kKeySize, '\0');
  randombytes_buf(k.data(), k.size());
  return k;
}

// Rounds up to whole blocks, one tag for each: 65537 plain bytes make 2 blocks and 65569 sealed
// bytes, and 0 stays 0.
int64_t SealedSize(int64_t plain) {
  int64_t blocks = (plain + kPlainBlock - 1) / kPlainBlock;
  return plain + blocks * kTagSize;
}

std::string SealBlock(std::string_view key, int64_t chunk, int64_t block, std::string_view plain) {
  binding b(chunk, block);
  std::string out(plain.size() + kTagSize, '\0');
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &n,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), b.ad,
                                             sizeof b.ad, nullptr, b.nonce,
                                             reinterpret_cast<const unsigned char*>(key.data()));
  out.resize(n);
  return out;
}

base::Result<std::string> OpenBlock(std::string_view key, int64_t chunk, int64_t block, std::string_view sealed) {
  // The length is checked before kTagSize is subtracted below, where a shorter input would wrap
  // round to a huge size. A block of exactly 16 bytes is a sealed empty one.
  if (key.size() != kKeySize || sealed.size() < static_cast<size_t>(kTagSize)) {
    return base::Fail("sealed block does not open");
  }
  binding b(chunk, block);
  std::string out(sealed.size() - kTagSize, '\0');
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &n, nullptr,
                                                 reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                                                 b.ad, sizeof b.ad, b.nonce,
                                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return base::Fail("sealed block does not open");
  }
  out.resize(n);
  return out;
}

sealedReader::sealedReader(PlainReadAt source, int64_t plainLen, std::string key, int64_t chunk, bool reversed)
    : source_(std::move(source)),
      plainLen_(plainLen),
      sealedLen_(SealedSize(plainLen)),
      blocks_((plainLen + kPlainBlock - 1) / kPlainBlock),
      key_(std::move(key)),
      chunk_(chunk),
      reversed_(reversed) {}

// Fills cache_ with one sealed block. A failing source returns before cache_ and cached_ change,
// so the block held earlier stays usable.
base::Status sealedReader::load(int64_t objectBlock) {
  if (objectBlock == cached_) return base::Ok();
  // With 64 blocks reversed, object block 0 holds plain block 63. The plain number is also the one
  // sealed in, so OpenBlock needs that number, not the place in the object.
  int64_t plainBlock = reversed_ ? blocks_ - 1 - objectBlock : objectBlock;
  int64_t off = plainBlock * kPlainBlock;
  // The last plain block may be short: of 70000 bytes, block 1 starts at 65536 and has 4464.
  int64_t len = std::min(kPlainBlock, plainLen_ - off);
  std::string plain(static_cast<size_t>(len), '\0');
  int64_t got = 0;
  // The source may return less than asked for, so it is called until the block is full; 0 bytes
  // before that means the chunk ended early.
  while (got < len) {
    auto n = source_(std::span<char>(plain.data() + got, static_cast<size_t>(len - got)), off + got);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(base::ErrUnexpectedEOF());
    got += static_cast<int64_t>(*n);
  }
  cache_ = SealBlock(key_, chunk_, plainBlock, plain);
  cached_ = objectBlock;
  return base::Ok();
}

// Returns at most the rest of the current sealed block, so callers loop; 0 means the end or an
// empty buffer.
base::Result<size_t> sealedReader::Read(std::span<char> buf) {
  if (pos_ >= sealedLen_ || buf.empty()) return size_t{0};
  // Position 65552 is byte 0 of object block 1. This division holds as long as no block but the
  // object's last is short.
  int64_t block = pos_ / kSealedBlock, in = pos_ % kSealedBlock;
  if (auto s = load(block); !s) return base::Fail(s.error());
  size_t n = std::min(buf.size(), cache_.size() - static_cast<size_t>(in));
  std::memcpy(buf.data(), cache_.data() + in, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

base::Result<int64_t> sealedReader::Seek(int64_t offset, base::Whence whence) {
  int64_t abs;
  switch (whence) {
    case base::Whence::kStart:
      abs = offset;
      break;
    case base::Whence::kCurrent:
      abs = pos_ + offset;
      break;
    case base::Whence::kEnd:
      abs = sealedLen_ + offset;
      break;
    default:
      return base::Fail("invalid whence");
  }
  // A position past the end is accepted and makes Read return 0; a refused seek leaves pos_ as it
  // was.
  if (abs < 0) return base::Fail("negative position");
  pos_ = abs;
  return pos_;
}

}  // namespace quillora::chunkrelay::range_transfer
