/*
 * Checks the stream cipher against a deliberately simple second implementation, recorded digests
 * and known answers for the primitives beneath it. Data is mostly cut into calls of varying size,
 * because a result that depended on the split would put two peers out of step. Inputs come from
 * fixed generator seeds, so a failing case repeats exactly. The salt is process-wide state shared
 * by the tests, and the one test that changes it restores the default before it asserts.
 */
#include "lib/salsa20stream/salsa20stream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

namespace quillora::salsa20stream {
namespace {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // Unsigned, so that a byte such as 0xe3 gives the indexes 14 and 3; a signed char would shift to
  // a negative index.
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
std::string Hex(std::span<const uint8_t> b) {
  return Hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The same n and seed give the same bytes in every run, since the sequence of mt19937 is fixed by
// the standard; each draw gives its low byte.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The construction written out byte by byte, straight from its definition:
// T0 = S ^ Salsa20(key, nonce), and after every 1024 bytes the next table is
// the Salsa20 encipherment (counter from 0) of that block's ciphertext.
class Reference {
 public:
  Reference(std::string key, std::string nonce, std::string_view seed, bool enc)
      : key_(std::move(key)), nonce_(std::move(nonce)), enc_(enc), tbl_(1024), pb_(1024) {
    std::vector<uint8_t> s(1024);
    if (seed.size() == 1024) {
      std::copy(seed.begin(), seed.end(), s.begin());
    } else {
      const std::string salt = Salt();
      // Calls OpenSSL directly instead of SeedMaterial, so the expected table depends neither on
      // the code under test nor on its memo.
      EXPECT_EQ(1, PKCS5_PBKDF2_HMAC(seed.data(), int(seed.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()), 16,
                                     EVP_sha1(), 1024, s.data()));
    }
    Encipher(s, tbl_);
  }
  std::string Process(std::string_view in) {
    std::string out(in.size(), '\0');
    for (size_t i = 0; i < in.size(); ++i) {
      uint8_t x = in[i];
      uint8_t y = x ^ tbl_[pos_];
      out[i] = static_cast<char>(y);
      // The feedback is the ciphertext in both modes: the output when enciphering, the input when
      // deciphering. That is what lets both ends derive the same next table.
      pb_[pos_] = enc_ ? y : x;
      if (++pos_ == 1024) {
        Encipher(pb_, tbl_);
        pos_ = 0;
      }
    }
    return out;
  }

 private:
  // The call takes no counter, so every table is made with the same leading keystream bytes. out
  // must already be as long as in.
  void Encipher(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    crypto_stream_salsa20_xor(out.data(), in.data(), in.size(), reinterpret_cast<const uint8_t*>(nonce_.data()),
                              reinterpret_cast<const uint8_t*>(key_.data()));
  }
  std::string key_, nonce_;
  bool enc_;
  std::vector<uint8_t> tbl_, pb_;
  size_t pos_ = 0;
};

const std::string kKey = RandomBytes(32, 1);
const std::string kNonce = RandomBytes(8, 2);
// At 16 bytes this seed takes the stretching path, so streams built from it also depend on the
// current salt.
const std::string kSeed = RandomBytes(16, 3);

// Continues the stream from wherever it stands, so it also works on one that is partly used. split
// must be above 0, or the loop never advances; the last call takes the rest, so 5000 bytes at
// split 3000 become calls of 3000 and 2000.
std::string Feed(Salsa20Stream& s, std::string_view in, size_t split) {
  std::string out(in.size(), '\0');
  for (size_t off = 0; off < in.size(); off += split) {
    size_t n = std::min(split, in.size() - off);
    s.XORKeyStream(out.data() + off, in.data() + off, n);
  }
  return out;
}

// Exercises libsodium alone, so a failure here points at the primitive and not at the table
// chaining.
TEST(Salsa20, KnownAnswer) {
  // 256-bit key 80 00 .. 00, nonce 0: the first 64 keystream bytes.
  std::string key(32, '\0');
  key[0] = '\x80';
  std::string nonce(8, '\0');
  std::vector<uint8_t> ks(64);
  // sodium_init returns 1 when the library is already running, so only a negative result counts as
  // failure.
  ASSERT_EQ(0, sodium_init() < 0);
  crypto_stream_salsa20(ks.data(), ks.size(), reinterpret_cast<const uint8_t*>(nonce.data()),
                        reinterpret_cast<const uint8_t*>(key.data()));
  EXPECT_EQ(Hex(ks),
            "e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
            "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117");
}

// The 25-byte case needs more than one 20-byte SHA-1 output and so covers a second PBKDF2 block.
// The last case gives its lengths explicitly, because construction from a plain literal would stop
// at the embedded NUL.
TEST(Pbkdf2Sha1, Rfc6070) {
  struct Case {
    std::string password, salt;
    int iterations;
    size_t len;
    const char* want;
  } cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.len);
    Pbkdf2Sha1(c.password, c.salt, c.iterations, out);
    EXPECT_EQ(Hex(out), c.want) << c.password << " " << c.iterations;
  }
}

TEST(Salsa20Stream, MatchesReferenceForAnySplit) {
  // 184397 bytes: 180 whole blocks and a tail of 77, so the run ends inside a block.
  const std::string data = RandomBytes(5 * 36864 + 77, 4);
  for (bool enc : {true, false}) {
    Reference ref(kKey, kNonce, kSeed, enc);
    const std::string want = ref.Process(data);
    // Splits below 1024 never reach the whole-block loop, while 1024 uses it for all but the tail.
    // With 1025 each call starts one byte further into a block, which mixes both paths within a
    // call.
    for (size_t split : {size_t(1), size_t(7), size_t(1023), size_t(1024), size_t(1025), size_t(36864), data.size()}) {
      Salsa20Stream s(kKey, kNonce, kSeed, enc);
      EXPECT_EQ(Feed(s, data, split), want) << "enc=" << enc << " split=" << split;
    }
    // Uneven splits, including empty calls, that wander across boundaries.
    Salsa20Stream s(kKey, kNonce, kSeed, enc);
    std::mt19937 rng(9);
    std::string out(data.size(), '\0');
    for (size_t off = 0; off < data.size();) {
      // Draws 0 to 2999 bytes; a draw of 0 makes an empty call and leaves off where it was.
      size_t n = std::min<size_t>(rng() % 3000, data.size() - off);
      s.XORKeyStream(out.data() + off, data.data() + off, n);
      off += n;
    }
    EXPECT_EQ(out, want) << "enc=" << enc << " random splits";
  }
}

std::string Sha256Hex(std::string_view b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(1, EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr));
  return Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Bytes recorded from the word-at-a-time stream that peers already run: the
// wide block loop must put the same bytes on the wire, however the input is
// split into calls.
TEST(Salsa20Stream, KnownAnswerOfTheWire) {
  std::string key(32, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
  std::string in(5000, '\0');
  // The pattern starts 7, 138, 13 and repeats every 256 bytes, so all whole input blocks are equal
  // and differences between output blocks come from the table alone.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>((i * 131 + 7) & 0xff);
  struct Case {
    bool enc;
    const char* sha256;
  } cases[] = {
      {true, "32fb4bde7d7a7c54a15d158f0975625490e6a2e65e26ebfda65b2220465f06b9"},
      {false, "acb8a8846ba9303a6a0cf9217c1c4a9bb51e2971d143e13bad1084e377d4d5ad"},
  };
  for (const Case& c : cases) {
    for (size_t split : {size_t(1), size_t(37), size_t(1000), size_t(1024), size_t(3000), in.size()}) {
      // The 16-byte seed is stretched, so the recorded digests hold only under the default salt.
      Salsa20Stream s(key, "nonce-08", "kat-seed-16bytes", c.enc);
      const std::string out = Feed(s, in, split);
      // One constant serves both modes: the first table is the same for each, and the modes part
      // only after 1024 bytes, when the feedback differs.
      EXPECT_EQ(Hex(std::string_view(out).substr(0, 16)), "60b4cae66958e6bb38aa18f460015554");
      EXPECT_EQ(Sha256Hex(out), c.sha256) << "enc=" << c.enc << " split=" << split;
    }
  }
}

// Each side against the byte-wise construction as its peer: what one
// enciphers, the other deciphers, in place, with splits that straddle
// block boundaries differently on the two sides.
TEST(Salsa20Stream, CrossesWithTheByteWiseConstruction) {
  const std::string plain = RandomBytes(9 * 1024 + 333, 11);
  for (size_t split : {size_t(5), size_t(1024), size_t(2500), size_t(36864)}) {
    Reference ref_enc(kKey, kNonce, kSeed, true);
    std::string wire = ref_enc.Process(plain);
    Salsa20Stream dec(kKey, kNonce, kSeed, false);
    for (size_t off = 0; off < wire.size(); off += split) {
      size_t n = std::min(split, wire.size() - off);
      // Deciphering in place overwrites the ciphertext that the next table needs. If the stream
      // did not take it first, the current block would still be right and the following one wrong.
      dec.XORKeyStream(wire.data() + off, wire.data() + off, n);
    }
    EXPECT_EQ(wire, plain) << "reference to stream, split=" << split;

    Salsa20Stream enc(kKey, kNonce, kSeed, true);
    std::string sent = plain;
    for (size_t off = 0; off < sent.size(); off += split) {
      size_t n = std::min(split, sent.size() - off);
      enc.XORKeyStream(sent.data() + off, sent.data() + off, n);
    }
    Reference ref_dec(kKey, kNonce, kSeed, false);
    EXPECT_EQ(ref_dec.Process(sent), plain) << "stream to reference, split=" << split;
  }
}

TEST(Salsa20Stream, RoundTripsAndWorksInPlace) {
  const std::string plain = RandomBytes(10000, 5);
  Salsa20Stream enc(kKey, kNonce, kSeed, true);
  std::string buf = plain;
  enc.XORKeyStream(buf.data(), buf.data(), 3000);  // in place
  // The first call stopped 952 bytes into the third block, so this one fills the last 72, runs six
  // whole blocks and leaves 784 bytes pending.
  enc.XORKeyStream(buf.data() + 3000, buf.data() + 3000, buf.size() - 3000);
  Reference ref(kKey, kNonce, kSeed, true);
  EXPECT_EQ(buf, ref.Process(plain));

  Salsa20Stream dec(kKey, kNonce, kSeed, false);
  std::string back = buf;
  dec.XORKeyStream(back.data(), back.data(), 1500);  // in place in decrypt mode too
  // Only the first 1500 bytes of back were deciphered, so the rest is read from buf, resuming 476
  // bytes into the second block.
  EXPECT_EQ(Feed(dec, std::string_view(buf).substr(1500), 333), plain.substr(1500));
  EXPECT_EQ(back.substr(0, 1500), plain.substr(0, 1500));
}

TEST(Salsa20Stream, EmptyCallAndBlockBoundary) {
  Salsa20Stream a(kKey, kNonce, kSeed, true), b(kKey, kNonce, kSeed, true);
  const std::string data = RandomBytes(2048, 6);
  // Null pointers are allowed with a length of 0, and the call must not move the stream; the
  // comparison with b at the end would show it.
  a.XORKeyStream(nullptr, nullptr, 0);
  std::string out(1024, '\0');
  a.XORKeyStream(out.data(), data.data(), 1024);
  // After a call that ends on the boundary the table is already refreshed.
  std::vector<uint8_t> peek(32);
  ASSERT_EQ(a.PeekTable(peek), 32u);
  Reference ref(kKey, kNonce, kSeed, true);
  std::string c0 = ref.Process(data.substr(0, 1024));
  std::vector<uint8_t> t1(1024);
  // Derives the second table by hand, as the first block's ciphertext XORed with the keystream.
  crypto_stream_salsa20_xor(t1.data(), reinterpret_cast<const uint8_t*>(c0.data()), 1024,
                            reinterpret_cast<const uint8_t*>(kNonce.data()),
                            reinterpret_cast<const uint8_t*>(kKey.data()));
  EXPECT_EQ(Hex(peek), Hex(std::span<const uint8_t>(t1.data(), 32)));
  EXPECT_EQ(out, Feed(b, data.substr(0, 1024), 1024));
}

// Without the feedback the same 1024 table bytes would serve every block, and equal plaintext
// blocks would give equal ciphertext.
TEST(Salsa20Stream, IdenticalBlocksEncipherDifferently) {
  const std::string block = RandomBytes(1024, 7);
  Salsa20Stream s(kKey, kNonce, kSeed, true);
  std::string c = Feed(s, block + block + block, 1024);
  EXPECT_NE(c.substr(0, 1024), c.substr(1024, 1024));
  EXPECT_NE(c.substr(1024, 1024), c.substr(2048, 1024));
}

TEST(Salsa20Stream, SeedHandling) {
  // Enciphering zeros yields the table itself, which makes the effect of the seed directly
  // visible.
  const std::string zeros(1024, '\0');
  std::vector<uint8_t> k(1024);
  crypto_stream_salsa20(k.data(), k.size(), reinterpret_cast<const uint8_t*>(kNonce.data()),
                        reinterpret_cast<const uint8_t*>(kKey.data()));
  // A 1024-byte seed is used as it is: C0 = P0 ^ S ^ K.
  const std::string seed1024 = RandomBytes(1024, 8);
  Salsa20Stream s(kKey, kNonce, seed1024, true);
  std::string c = Feed(s, zeros, 1024);
  // The casts drop the sign extension of char, which would otherwise break the comparison for
  // bytes from 0x80 up.
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(uint8_t(c[i]), uint8_t(seed1024[i]) ^ k[i]) << i;
  // Shorter seeds, up to 1023 bytes, are stretched.
  for (size_t len : {size_t(0), size_t(16), size_t(1023)}) {
    const std::string seed = RandomBytes(len, 10);
    std::vector<uint8_t> st(1024);
    Pbkdf2Sha1(seed, Salt(), 16, st);
    Salsa20Stream t(kKey, kNonce, seed, true);
    std::string out = Feed(t, zeros, 1024);
    for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(uint8_t(out[i]), st[i] ^ k[i]) << len << " " << i;
  }
  // Different seeds differ from the first byte on.
  Salsa20Stream x(kKey, kNonce, "0123456789abcdef", true), y(kKey, kNonce, "0123456789abcdeg", true);
  // The seeds differ only in their last character, yet stretching changes the first output byte.
  // Two seeds could agree on one byte by chance, but these inputs are fixed, so the result is
  // stable.
  EXPECT_NE(Feed(x, zeros.substr(0, 1), 1), Feed(y, zeros.substr(0, 1), 1));
}

TEST(Salsa20Stream, SaltIsASetting) {
  const std::string zeros(64, '\0');
  Salsa20Stream a(kKey, kNonce, kSeed, true);
  std::string ca = Feed(a, zeros, 64);
  SetSalt("0123456789ABCDEF");
  // The seed was already stretched under the default salt for a, so this also fails if the memo
  // ignores the salt in its key.
  Salsa20Stream b(kKey, kNonce, kSeed, true);
  std::string cb = Feed(b, zeros, 64);
  SetSalt(kDefaultSalt);
  EXPECT_NE(ca, cb);
  EXPECT_EQ(kDefaultSalt.size(), 16u);
}

}  // namespace
}  // namespace quillora::salsa20stream
