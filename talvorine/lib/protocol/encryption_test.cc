// Keys, ciphers and encrypted formats: published vectors for both ciphers,
// a hand-written S2V beside the cipher's, the encrypted name layout, the
// encrypted record with its fake blocks and version, and the decryption
// failures a hostile record can cause.
#include "talvorine/lib/protocol/encryption.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>

#include "lib/base/quote.h"
#include "talvorine/lib/protocol/fileinfo.h"

namespace talvorine::protocol {
namespace {

// Spaces are dropped first, so a vector can be split for reading; then each pair of digits becomes
// one byte. An odd last digit is ignored, and std::stoi throws on a pair that does not start with
// a hex digit.
std::string Hex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// The size check does not stop the test, so the copy is bounded by the shorter of the two lengths
// and the rest of the array stays zero. A mistyped vector then fails the test without a read past
// its end.
template <size_t N>
std::array<uint8_t, N> Arr(std::string_view hex) {
  std::string b = Hex(hex);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

Key TestKey(uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// RFC 5297, appendix A.1 (deterministic) and A.2 (three header components,
// the last one a nonce).
TEST(AesSiv, Rfc5297Vectors) {
  Key k1 = Arr<32>("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  std::string ad1 = Hex("101112131415161718191a1b1c1d1e1f2021222324252627");
  std::string pt1 = Hex("112233445566778899aabbccddee");
  // The 16-byte synthetic IV comes first, then the ciphertext, exactly as long as the plaintext:
  // 16 + 14 = 30 bytes.
  std::string want1 = Hex("85632d07c6e8f37f950acd320a2ecc93 40c02b9690c4dc04daef7f6afe5c");
  std::string_view h1[] = {ad1};
  EXPECT_EQ(sivSeal(pt1, k1, h1), want1);
  auto back1 = sivOpen(want1, k1, h1);
  ASSERT_TRUE(back1) << back1.error().Text();
  EXPECT_EQ(*back1, pt1);

  Key k2 = Arr<32>("7f7e7d7c7b7a797877767574737271704041424344454647 48494a4b4c4d4e4f");
  std::string a = Hex("00112233445566778899aabbccddeeffdeaddadadeaddadaffeeddccbbaa99887766554433221100");
  std::string b = Hex("102030405060708090a0");
  std::string nonce = Hex("09f911029d74e35bd84156c5635688c0");
  // At 47 bytes this text takes the S2V branch for 16 bytes or more, while the 14-byte text above
  // takes the padding branch, so the two vectors cover both.
  std::string pt2 = "this is some plaintext to encrypt using SIV-AES";
  std::string want2 = Hex(
      "7bdb6e3b432667eb06f4d14bff2fbd0f cb900f2fddbe404326601965c889bf17dba77ceb094fa663b7a3f748ba8af829"
      "ea64ad544a272e9c485b62a3fd5c0d");
  std::string_view h2[] = {a, b, nonce};
  EXPECT_EQ(sivSeal(pt2, k2, h2), want2);
  auto back2 = sivOpen(want2, k2, h2);
  ASSERT_TRUE(back2) << back2.error().Text();
  EXPECT_EQ(*back2, pt2);
  // Any header component changed: authentication fails.
  std::string_view wrong[] = {a, b, std::string_view(nonce).substr(1)};
  auto bad = sivOpen(want2, k2, wrong);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrAuthenticationFailed()));
}

// S2V written out by hand from AES-CMAC (RFC 5297 section 2.4): the
// synthetic IV the cipher gives must be it, with the empty nonce counted as
// a header component of its own.
std::string HandS2V(const Key& key, std::vector<std::string_view> header, std::string_view pt) {
  auto cmac = [&](std::string_view msg) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr), EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> c(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    char cipher[] = "AES-128-CBC";
    // Length 0 makes OpenSSL measure the string itself, and the parameter wants a writable char
    // pointer, hence the local array. CMAC has no default cipher: without this parameter the init
    // call fails.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    std::string out(16, '\0');
    size_t n = 0;
    // Only the first 16 of the 32 key bytes are used here. SIV keeps the other half for its
    // counter-mode encryption, which plays no part in the synthetic IV.
    EXPECT_EQ(EVP_MAC_init(c.get(), key.data(), 16, params), 1);
    EXPECT_EQ(EVP_MAC_update(c.get(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size()), 1);
    EXPECT_EQ(EVP_MAC_final(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n, 16), 1);
    return out;
  };
  // Doubling in GF(2^128), most significant byte first: a left shift by one bit, with 0x87 folded
  // into the last byte if a one fell out at the top. So 80 00 .. 00 becomes 00 .. 00 87. The top
  // bit must be saved before the loop overwrites the first byte.
  auto dbl = [](std::string d) {
    uint8_t carry = static_cast<uint8_t>(d[0]) >> 7;
    for (size_t i = 0; i < 15; i++)
      d[i] = static_cast<char>(static_cast<uint8_t>(d[i]) << 1 | static_cast<uint8_t>(d[i + 1]) >> 7);
    d[15] = static_cast<char>(static_cast<uint8_t>(d[15]) << 1 ^ (carry ? 0x87 : 0));
    return d;
  };
  // There is no bounds check: m must fit into d from position at onwards. The calls below pass 16
  // bytes each time, into a string of at least 16.
  auto xorInto = [](std::string& d, std::string_view m, size_t at) {
    for (size_t i = 0; i < m.size(); i++) d[at + i] = static_cast<char>(d[at + i] ^ m[i]);
  };
  std::string d = cmac(std::string(16, '\0'));
  // The running value is doubled before each component is mixed in, so order and count both
  // matter. An empty component still changes the result, which is why a header of one empty string
  // differs from no header at all.
  for (std::string_view h : header) {
    d = dbl(d);
    xorInto(d, cmac(h), 0);
  }
  std::string t;
  // A long text gets the running value mixed into its last 16 bytes only; for 100 bytes that is
  // positions 84 to 99.
  if (pt.size() >= 16) {
    t = std::string(pt);
    xorInto(t, d, t.size() - 16);
  } else {
    // A short text is padded to one full block with 0x80 and zeros, and the running value is
    // doubled once more to set this case apart. Fifteen bytes plus 0x80 fill the block exactly; an
    // empty text becomes 80 followed by 15 zeros.
    t = dbl(d);
    std::string padded(pt);
    padded += '\x80';
    padded.resize(16, '\0');
    xorInto(t, padded, 0);
  }
  return cmac(t);
}

TEST(AesSiv, EmptyNonceComponentMatchesHandWrittenS2V) {
  Key k = TestKey(7);
  std::string ad = blockHashAdditionalData(131072);
  // The lengths sit around the 16-byte limit in S2V: 0, 1 and 15 are padded, while 16, 32 and 100
  // take the other branch.
  for (std::string pt : {std::string(), std::string("x"), std::string(15, 'y'), std::string(16, 'z'),
                         std::string(32, 'h'), std::string(100, 'q')}) {
    SCOPED_TRACE(pt.size());
    std::string plain = encryptDeterministic(pt, k);
    ASSERT_EQ(plain.size(), pt.size() + 16);
    // Equality here shows that the cipher passes its empty nonce as the last header component,
    // after the additional data if there is some. Leaving it out would change each stored name and
    // hash.
    EXPECT_EQ(plain.substr(0, 16), HandS2V(k, {""}, pt)) << "without additional data";
    std::string withAD = encryptDeterministic(pt, k, ad);
    EXPECT_EQ(withAD.substr(0, 16), HandS2V(k, {ad, ""}, pt)) << "with additional data";
    EXPECT_NE(plain, withAD);
    auto back = decryptDeterministic(withAD, k, ad);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, pt);
    EXPECT_FALSE(decryptDeterministic(withAD, k)) << "decrypted without its additional data";
    EXPECT_FALSE(decryptDeterministic(withAD, k, blockHashAdditionalData(0))) << "decrypted at another offset";
    EXPECT_FALSE(decryptDeterministic(plain, TestKey(8))) << "decrypted under another key";
  }
  // Fifteen bytes cannot even hold the synthetic IV, so this must be refused rather than treated
  // as an empty text.
  EXPECT_FALSE(decryptDeterministic(std::string(15, 'a'), k));
}

// draft-irtf-cfrg-xchacha, appendix A.3.1.
TEST(XChaCha20Poly1305, DraftVector) {
  Key key = Arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Nonce nonce = Arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::string aad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  std::string ct = Hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e");
  std::string tag = Hex("c0875924c1c7987947deafd8780acf49");
  std::string nonceBytes(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // The nonce is written in front of the ciphertext so that the opener needs nothing but the key:
  // 24 + 114 + 16 = 154 bytes.
  EXPECT_EQ(xchachaSeal(pt, aad, nonce, key), nonceBytes + ct + tag);
  // Without additional data (our blocks): nonce, ciphertext, tag, and back.
  std::string block = encrypt(pt, nonce, key);
  // The 40 extra bytes are the 24-byte nonce and the 16-byte tag. Only nonce and ciphertext are
  // compared with the vector, because the tag also covers the additional data, which is absent
  // here.
  EXPECT_EQ(block.size(), pt.size() + 40);
  EXPECT_EQ(block.substr(0, 24), nonceBytes);
  EXPECT_EQ(block.substr(24, ct.size()), ct) << "the keystream does not depend on the additional data";
  auto back = DecryptBytes(block, key);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, pt);
}

TEST(DecryptBytes, LengthsAndTampering) {
  Key k = TestKey(3);
  // One byte below the minimum of 24 + 16. It fails on length alone, while the 40 bytes of garbage
  // further down pass that check and fail at the tag.
  auto short39 = DecryptBytes(std::string(39, 'x'), k);
  ASSERT_FALSE(short39);
  EXPECT_EQ(short39.error().Text(), "data too short");
  std::string empty = encryptBytes("", k);
  ASSERT_EQ(empty.size(), 40u);
  auto e = DecryptBytes(empty, k);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_TRUE(e->empty());
  auto garbage = DecryptBytes(std::string(40, 'x'), k);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().Is(ErrAuthenticationFailed()));
  std::string block = encryptBytes("some data", k);
  // The same text under the same key must seal differently each time: reusing a nonce with this
  // cipher would reveal the XOR of the two texts.
  EXPECT_NE(block, encryptBytes("some data", k)) << "the nonce is not fresh";
  // One position in each part: the first nonce byte, the first ciphertext byte and the last tag
  // byte. With 9 bytes of text the block is 49 long, so the last position is 48.
  for (size_t at : {size_t{0}, size_t{24}, block.size() - 1}) {
    std::string t = block;
    t[at] ^= 1;
    EXPECT_FALSE(DecryptBytes(t, k)) << "a flipped bit at " << at << " went unnoticed";
  }
  EXPECT_FALSE(DecryptBytes(block, TestKey(4)));
}

TEST(Base32Hex, RoundTripsAndRefusals) {
  EXPECT_EQ(base32HexEncode(""), "");
  EXPECT_EQ(base32HexEncode("f"), "CO");  // RFC 4648 section 10, without padding
  EXPECT_EQ(base32HexEncode("foobar"), "CPNMUOJ1E8");
  // Base32 works in groups of five bytes, so lengths 0 to 39 meet each possible remainder eight
  // times. The cast wraps the values, which brings in bytes above 127.
  for (int n = 0; n < 40; n++) {
    std::string s;
    for (int i = 0; i < n; i++) s += static_cast<char>(i * 37 + n);
    auto back = base32HexDecode(base32HexEncode(s));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, s);
  }
  EXPECT_FALSE(base32HexDecode("CPNMUOJ1E8W"));  // W is past the alphabet
  EXPECT_FALSE(base32HexDecode("cpnmuoj1e8"));   // lower case
  EXPECT_FALSE(base32HexDecode("C"));            // no whole byte
}

TEST(EncryptedNames, LayoutAndRoundTrip) {
  Key k = TestKey(1);
  for (std::string name : {std::string("a"), std::string("dir/file.txt"), std::string(400, 'n')}) {
    SCOPED_TRACE(name.size());
    std::string enc = encryptName(name, k);
    // Name encryption has to be deterministic: the same file must get the same encrypted name each
    // time, or it could not be found again.
    EXPECT_EQ(enc, encryptName(name, k));
    EXPECT_NE(enc, encryptName(name, TestKey(2)));
    // "X.talvorine-enc/YY/" then pieces of 200.
    size_t chars = (8 * (name.size() + 16) + 4) / 5;
    // Here chars is the base32 length of the 16-byte IV plus the name, at five bits a character,
    // rounded up. For the name "a" that is 17 bytes, 136 bits, so 28 characters.
    ASSERT_GT(enc.size(), 18u);
    EXPECT_NE(std::string_view("0123456789ABCDEFGHIJKLMNOPQRSTUV").find(enc[0]), std::string_view::npos);
    EXPECT_EQ(enc.substr(1, 15), ".talvorine-enc/");
    EXPECT_EQ(enc[18], '/');
    std::vector<std::string> parts;
    // Positions 0 to 18 hold the first character, the suffix, two characters and their slashes, so
    // pieces start at 19. The step of 201 skips a piece and the slash after it.
    for (size_t at = 19; at < enc.size(); at += 201) parts.push_back(enc.substr(at, 200));
    // Three characters are already spent on the first two parts. The 400-byte name gives 666
    // characters, so 663 are left, in pieces of 200, 200, 200 and 63.
    size_t rest = chars - 3;
    for (size_t i = 0; i < parts.size(); i++)
      EXPECT_EQ(parts[i].size(), std::min<size_t>(200, rest - i * 200)) << "piece " << i;
    auto back = decryptName(enc, k);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, name);
    EXPECT_FALSE(decryptName(enc, TestKey(2)));
  }
}

TEST(EncryptedNames, SlashifyTable) {
  // 403 is 1 + 2 + 200 + 200, which ends exactly on a piece boundary: no slash may follow the last
  // piece. One more character opens a new piece.
  std::string long403(403, 'A');
  struct {
    std::string in, out;
  } cases[] = {
      {"ABC", "A.talvorine-enc/BC"},
      {"ABCDE", "A.talvorine-enc/BC/DE"},
      {long403, "A.talvorine-enc/AA/" + std::string(200, 'A') + "/" + std::string(200, 'A')},
      {long403 + "Z", "A.talvorine-enc/AA/" + std::string(200, 'A') + "/" + std::string(200, 'A') + "/Z"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(slashify(c.in), c.out) << c.in.size();
    auto back = deslashify(c.out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.in);
  }
}

TEST(EncryptedNames, DeslashifyTable) {
  struct {
    std::string in;
    std::optional<std::string> out;  // none: "invalid encrypted path"
  } cases[] = {
      {"A.talvorine-enc", "A"},
      {"A.talvorine-enc/BC/DE", "ABCDE"},
      {"A.talvorine-enc//B/C//DE/", "ABCDE"},  // every slash goes
      {"A.talvorine-enBC", std::nullopt},     // 14 characters of suffix
      {".talvorine-enc", std::nullopt},       // 14 characters in all
      {"AB.talvorine-enc/CD", std::nullopt},
      {"A.other-suffix/BC", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    auto got = deslashify(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), "invalid encrypted path: " + base::Quote(c.in));
      // A path refused for its layout has to be refused by the full name decryption as well.
      EXPECT_FALSE(decryptName(c.in, TestKey(1)));
    }
  }
  // A layout in place but not base32, or not ours.
  EXPECT_FALSE(decryptName("A.talvorine-enc/b!", TestKey(1)));
  // The sealed name is 17 bytes in 28 characters. With 30 characters the text no longer stands for
  // those bytes, so the extra ones must not be quietly dropped.
  EXPECT_FALSE(decryptName(encryptName("x", TestKey(1)) + "00", TestKey(1)));
}

TEST(EncryptedNames, IsEncryptedParentTable) {
  std::string first = "A.talvorine-enc";
  // The parts are the components of a directory path. Components after the second must be exactly
  // 200 characters long, because a shorter piece can only end a name and so has nothing below it.
  // With three or more parts the second one's length is not looked at.
  struct {
    std::vector<std::string> parts;
    bool want;
  } cases[] = {
      {{first}, true},
      {{first, "BC"}, true},
      {{first, "BC", std::string(200, 'D')}, true},
      {{first, "B", std::string(200, 'D')}, true},  // the second is not checked then
      {{first, "B"}, false},
      {{first, "BCD"}, false},
      {{"AB.talvorine-enc"}, false},
      {{"A.talvorine-enc2"}, false},
      {{}, false},
      {{first, "BC", std::string(199, 'D')}, false},
      {{first, "BC", std::string(200, 'D'), std::string(201, 'E')}, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(IsEncryptedParent(c.parts), c.want)
        << c.parts.size() << " parts, first " << (c.parts.empty() ? "" : c.parts[0]);
  }
}

// Declared ahead because Plain, just below, calls it before its definition.
std::vector<Counter> Counters(std::vector<std::pair<uint64_t, uint64_t>> cs);

// Builds a consistent plain record: each block starts where the previous one ended, and Size grows
// along. Sizes 131072, 131072 and 500 give offsets 0, 131072 and 262144 and a Size of 262644.
// Permissions, times, ModifiedBy and weak hashes differ from what an encrypted record shows, so a
// value left in the clear is noticed.
FileInfo Plain(const std::string& name, std::vector<int64_t> sizes) {
  FileInfo f;
  f.Name = name;
  f.Type = FileInfoTypeFile;
  f.ModifiedS = 1700000000;
  f.ModifiedNs = 5;
  f.Permissions = 0600;
  f.Sequence = 42;
  f.RawBlockSize = 131072;
  f.ModifiedBy = 77;
  f.Version.Counters = Counters({{5, 3}, {9, 4}});
  for (int64_t s : sizes) {
    BlockInfo& b = f.Blocks.emplace_back();
    b.Offset = f.Size;
    b.Size = s;
    // The new block is already in the list when its letter is chosen, so the first block gets 'b',
    // the next 'c' and so on. Each hash has 32 bytes, like a SHA-256 digest.
    b.Hash = std::string(32, static_cast<char>('a' + f.Blocks.size()));
    b.WeakHash = 99;
    f.Size += s;
  }
  return f;
}

std::vector<Counter> Counters(std::vector<std::pair<uint64_t, uint64_t>> cs) {
  std::vector<Counter> out;
  for (auto [id, v] : cs) {
    Counter& c = out.emplace_back();
    c.ID = id;
    c.Value = v;
  }
  return out;
}

TEST(EncryptedRecords, FakeBlocksVersionAndRoundTrip) {
  Key k = TestKey(9);
  FileInfo f = Plain("dir/data.bin", {131072, 131072, 500});
  FileInfo enc = encryptFileInfo(f, k);
  ASSERT_EQ(enc.Blocks.size(), 3u);
  // Each encrypted block is 40 bytes longer, for nonce and tag: 131072 becomes 131112. The last
  // block's 500 bytes count as 1024, so its size is 1064 and its real length stays hidden. Offsets
  // add up the enlarged sizes, 2 * 131112 = 262224.
  int64_t sizes[] = {131112, 131112, 1064}, offsets[] = {0, 131112, 262224};
  Key fileKey = FileKey(f.Name, k);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(enc.Blocks[i].Size, sizes[i]) << i;
    EXPECT_EQ(enc.Blocks[i].Offset, offsets[i]) << i;
    EXPECT_EQ(enc.Blocks[i].WeakHash, 0u);
    // The hash is sealed under the key of this file, bound to the offset of the plain block. For
    // the second block that is 131072, not the 131112 shown in the encrypted record.
    auto h = decryptDeterministic(enc.Blocks[i].Hash, fileKey, blockHashAdditionalData(f.Blocks[i].Offset));
    ASSERT_TRUE(h) << i;
    EXPECT_EQ(*h, f.Blocks[i].Hash);
  }
  // The fake blocks must add up to the record's size: 262224 + 1064.
  EXPECT_EQ(enc.Size, 263288);
  // The two counters, 3 and 4, collapse into a single one with the fixed ID 1 and their sum, so
  // the wrapper does not tell which devices changed the file.
  ASSERT_EQ(enc.Version.Counters.size(), 1u);
  EXPECT_EQ(enc.Version.Counters[0].ID, 1u);
  EXPECT_EQ(enc.Version.Counters[0].Value, 7u);
  EXPECT_EQ(enc.Permissions, 0644u);
  EXPECT_EQ(enc.ModifiedS, 1234567890);
  EXPECT_EQ(enc.ModifiedNs, 0);
  EXPECT_EQ(enc.ModifiedBy, 0u);
  EXPECT_EQ(enc.Sequence, 42);
  EXPECT_EQ(enc.RawBlockSize, 131112);
  EXPECT_EQ(enc.Name, encryptName(f.Name, k));
  // Everything replaced in the wrapper comes back, because the whole plain record is sealed inside
  // it in the Encrypted field.
  auto back = DecryptFileInfo(enc, k);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, f);
  // The same plain hash at another offset gives another fake hash.
  FileInfo same = Plain("dir/data.bin", {131072, 131072, 500});
  same.Blocks[1].Hash = same.Blocks[0].Hash;
  FileInfo enc2 = encryptFileInfo(same, k);
  // Sealing is deterministic, so an unchanged block of the same file keeps its fake hash from one
  // record to the next.
  EXPECT_EQ(enc2.Blocks[0].Hash, enc.Blocks[0].Hash);
  EXPECT_NE(enc2.Blocks[1].Hash, enc2.Blocks[0].Hash);
}

TEST(EncryptedRecords, KindsAndVersionSums) {
  Key k = TestKey(9);
  FileInfo dir = Plain("d", {});
  dir.Type = FileInfoTypeDirectory;
  FileInfo link = Plain("l", {});
  link.Type = FileInfoTypeSymlink;
  link.SymlinkTarget = "target";
  FileInfo gone = Plain("g", {});
  gone.Deleted = true;
  FileInfo invalid = Plain("i", {10});
  // The value is LocalFlagMustRescan, one of the bits in LocalFlagsInvalid. The flag itself must
  // not appear in the encrypted record, only its effect.
  invalid.LocalFlags = 0x4;
  // Directories, links and deleted files have no data to stand for, so they get neither fake
  // blocks nor a size.
  for (FileInfo* f : {&dir, &link, &gone}) {
    FileInfo e = encryptFileInfo(*f, k);
    EXPECT_TRUE(e.Blocks.empty()) << f->Name;
    EXPECT_EQ(e.Size, 0) << f->Name;
    EXPECT_TRUE(e.SymlinkTarget.empty());
  }
  // A link is shown as a directory, so neither its kind nor its target can be read from the
  // wrapper.
  EXPECT_EQ(encryptFileInfo(link, k).Type, FileInfoTypeDirectory);
  EXPECT_EQ(encryptFileInfo(dir, k).Type, FileInfoTypeDirectory);
  EXPECT_TRUE(encryptFileInfo(gone, k).Deleted);
  FileInfo ei = encryptFileInfo(invalid, k);
  EXPECT_TRUE(ei.RawInvalid) << "local flags make a record invalid";
  EXPECT_EQ(ei.LocalFlags, 0u);
  // The sum wraps at 2^64 and rises with any counter.
  struct {
    std::vector<std::pair<uint64_t, uint64_t>> counters;
    uint64_t want;
  } sums[] = {
      {{}, 0},
      {{{5, 3}, {9, 4}}, 7},
      {{{1, UINT64_MAX}, {2, 2}}, 1},
  };
  for (auto& s : sums) {
    FileInfo f = Plain("v", {1});
    f.Version.Counters = Counters(s.counters);
    // Even a version without counters yields one counter, with the value 0. UINT64_MAX + 2 wraps
    // around to 1.
    EXPECT_EQ(encryptFileInfo(f, k).Version.Counters.at(0).Value, s.want);
  }
}

// Hostile records: another file's sealed record under a name, a record
// sealed under another key, a wrapper without a sealed record.
TEST(EncryptedRecords, DecryptionFailures) {
  Key k = TestKey(9);
  FileInfo a = encryptFileInfo(Plain("a", {10}), k);
  FileInfo b = encryptFileInfo(Plain("b", {10}), k);
  // The file key is derived from the name on the wrapper, here a's, while the record inside was
  // sealed under b's key, so authentication fails.
  FileInfo swapped = a;
  swapped.Encrypted = b.Encrypted;
  EXPECT_FALSE(DecryptFileInfo(swapped, k)) << "a's name opened b's record";
  // Sealed for name "b" under the file key of "a": a record that lies about its name.
  FileInfo liar = a;
  // The key fits, so authentication passes, and only comparing the name inside with the one on the
  // wrapper can catch this.
  liar.Encrypted = encryptBytes(Plain("b", {10}).Marshal(), FileKey("a", k));
  auto lie = DecryptFileInfo(liar, k);
  ASSERT_FALSE(lie);
  EXPECT_TRUE(lie.error().Is(ErrEncryptedNameMismatch())) << lie.error().Text();
  EXPECT_FALSE(DecryptFileInfo(a, TestKey(10)));
  FileInfo bare = a;
  bare.Encrypted.clear();
  EXPECT_EQ(DecryptFileInfo(bare, k).error().Text(), "data too short");
  // The list is replaced up to the first failure.
  std::vector<FileInfo> list = {a, bare, b};
  ASSERT_FALSE(decryptFileInfos(list, k));
  EXPECT_EQ(list[0].Name, "a");
  EXPECT_EQ(list[1], bare);
  // This record would open on its own, so finding it untouched shows that the loop stops at the
  // failure instead of skipping it.
  EXPECT_EQ(list[2], b);
}

TEST(Keys, DerivationsAndToken) {
  Key k = KeyFromPassword("folder-1", "secret");
  EXPECT_EQ(k, KeyFromPassword("folder-1", "secret"));
  EXPECT_NE(k, KeyFromPassword("folder-2", "secret"));
  EXPECT_NE(k, KeyFromPassword("folder-1", "secreT"));
  EXPECT_NE(FileKey("a", k), FileKey("b", k));
  EXPECT_EQ(FileKey("a", k), FileKey("a", k));
  std::string t = PasswordToken("folder-1", "secret");
  // A 16-byte synthetic IV, the 9-byte salt and the 8 bytes of the folder ID.
  EXPECT_EQ(t.size(), 16u + 9 + 8);
  EXPECT_EQ(t, PasswordToken("folder-1", "secret"));
  EXPECT_NE(t, PasswordToken("folder-1", "other"));
  EXPECT_NE(t, PasswordToken("folder-2", "secret"));
  // The token is sealed under the folder key without additional data, so whoever derives the same
  // key from ID and password can open it and compare the contents.
  auto opened = decryptDeterministic(t, k);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, FixedSalt() + "folder-1");
  auto keys = keysFromPasswords({{"folder-1", "secret"}, {"x", "y"}});
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at("folder-1"), k);
}

// The salt is ours, set in one place: both ends must use the same one.
TEST(Keys, FixedSaltSetting) {
  EXPECT_EQ(FixedSalt(), std::string(kDefaultFixedSalt));
  EXPECT_EQ(kDefaultFixedSalt.size(), 9u);
  Key before = FileKey("n", TestKey(1));
  EXPECT_FALSE(SetFixedSalt("short"));
  EXPECT_FALSE(SetFixedSalt("ten chars!"));
  // Nine bytes long, so the length is right and the zero byte is what gets it refused. The
  // explicit length matters: without it the string would end after "nine".
  EXPECT_FALSE(SetFixedSalt(std::string("nine\0byte", 9)));
  ASSERT_TRUE(SetFixedSalt("otherSalt"));
  EXPECT_NE(FileKey("n", TestKey(1)), before);
  // The salt is shared by the whole process, so it has to be put back for the other tests. The
  // check before this line does not end the test when it fails, so the default is still restored.
  ASSERT_TRUE(SetFixedSalt(kDefaultFixedSalt));
  EXPECT_EQ(FileKey("n", TestKey(1)), before);
}

}  // namespace
}  // namespace talvorine::protocol
