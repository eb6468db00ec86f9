/*
 * Checks the padding, cipher, base64 and token functions against fixed values, round trips and the
 * openssl program, which must be installed for the comparison. Token tests mostly use a manual
 * clock, so ticks at the very edge of the window give exact results. Lambdas take the place of the
 * key lookup. The token window is global to the process, so the test that changes it also restores
 * it.
 */
#include "utils/blockcipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "lib/base/base64.h"
#include "utils/timetext.h"

namespace quillora::utils {
namespace {

std::string HexOf(std::string_view d) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable keeps c >> 4 within 0 to 15; a negative char would index outside
  // the table.
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The cipher text of the openssl command line for the same key and vector.
std::string OpensslCbc(const std::string& key, const std::string& iv, const std::string& plain) {
  // The plaintext goes through a file, so quotes in it, as in the JSON sample, never reach the
  // shell.
  std::string in = testing::TempDir() + "/plain.bin";
  FILE* f = std::fopen(in.c_str(), "wb");
  std::fwrite(plain.data(), 1, plain.size(), f);
  std::fclose(f);
  // Given the key and vector directly, openssl derives nothing from a password and writes no salt
  // header. It applies PKCS#7 padding by default, so its output matches what follows the vector in
  // our text.
  std::string cmd = "openssl enc -aes-128-cbc -K " + HexOf(key) + " -iv " + HexOf(iv) + " -in " + in;
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

TEST(Pkcs7, PadAndUnpad) {
  EXPECT_EQ(*pkcs7Pad(std::string(16, 'a'), 16), std::string(16, 'a') + std::string(16, '\x10'));
  EXPECT_EQ(*pkcs7Pad("a", 16), "a" + std::string(15, '\x0f'));
  EXPECT_EQ(pkcs7Pad("a", 0).error().Text(), "invalid blocksize");
  EXPECT_EQ(pkcs7Pad("", 16).error().Text(), "invalid PKCS7 data (empty or not padded)");
  EXPECT_EQ(*pkcs7Unpad(std::string(32, '\x20'), 16), "");  // pad checked against length only
  // The rows reach the refusals in turn: empty input, 15 bytes that are no whole block, a pad
  // length of 0, a pad length of 33 in 16 bytes of data, and a last byte of 2 preceded by a 1.
  struct Bad {
    std::string in;
    const char* err;
  } bad[] = {
      {"", "invalid PKCS7 data (empty or not padded)"},
      {std::string(15, '\x01'), "invalid padding on input"},
      {std::string(15, 'a') + '\0', "invalid padding on input"},
      {std::string(15, 'a') + '\x21', "invalid padding on input"},
      {std::string(14, 'a') + "\x01\x02", "invalid padding on input"},
  };
  for (const auto& b : bad) EXPECT_EQ(pkcs7Unpad(b.in, 16).error().Text(), b.err);
}

TEST(BlockCipher, MatchesOpensslWithInjectedVector) {
  const std::string key = "0123456789abcdef", iv = "fedcba9876543210";
  // The lengths 1, 15, 16 and 7 cover both extremes of padding: 15 leaves room for a single pad
  // byte, and 16 forces a whole extra block.
  for (std::string plain : {std::string("x"), std::string(15, 'p'), std::string(16, 'q'), std::string("{\"a\":1}")}) {
    auto text = blockEncryptWithIV(key, iv, plain);
    ASSERT_TRUE(text);
    auto raw = DecodeWebSafe64(*text);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->substr(0, 16), iv);
    EXPECT_EQ(HexOf(raw->substr(16)), HexOf(OpensslCbc(key, iv, plain))) << plain;
    EXPECT_EQ(*BlockDecrypt(key, *text), plain);
  }
}

TEST(BlockCipher, FreshVectorAndSizes) {
  const std::string key(16, 'k');
  auto a = BlockEncrypt(key, std::string(15, 'x'));
  auto b = BlockEncrypt(key, std::string(15, 'x'));
  ASSERT_TRUE(a && b);
  // Key and plaintext are equal, so only the random vector can make the two texts differ.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 43u);  // 32 bytes before encoding
  EXPECT_EQ(*BlockDecrypt(key, *a), std::string(15, 'x'));
  EXPECT_EQ(*BlockDecrypt(key, *b), std::string(15, 'x'));
}

TEST(BlockCipher, DecryptErrors) {
  const std::string key(16, 'k');
  // The three lengths stop at different checks: 15 is shorter than the vector, 40 leaves 24 bytes
  // after it, which is no whole number of blocks, and 16 leaves nothing to unpad.
  EXPECT_EQ(BlockDecrypt(key, EncodeWebSafe64(std::string(15, 'a'))).error().Text(), "input too small");
  EXPECT_EQ(BlockDecrypt(key, EncodeWebSafe64(std::string(40, 'a'))).error().Text(), "invalid padding on input");
  EXPECT_EQ(BlockDecrypt(key, EncodeWebSafe64(std::string(16, 'a'))).error().Text(),
            "invalid PKCS7 data (empty or not padded)");
  EXPECT_FALSE(BlockDecrypt(key, "a!b"));
}

TEST(WebSafe64, Table) {
  // The bytes fb ff split into the six-bit values 62, 63 and 60. The first two are where the
  // web-safe alphabet differs from the standard one.
  EXPECT_EQ(EncodeWebSafe64("\xfb\xff"), "-_8");
  EXPECT_EQ(*DecodeWebSafe64("-_8"), "\xfb\xff");
  EXPECT_EQ(*DecodeWebSafe64("-_8="), "\xfb\xff");  // padding present
  EXPECT_FALSE(DecodeWebSafe64("abcde"));           // length 1 mod 4
}

TEST(SessionToken, VerifiesOnlyWithSameKeyAndValue) {
  base::ManualClock clock;
  auto lookup = [](int64_t id) -> std::pair<std::string, std::string> {
    if (id == 42) return {"device-hash", "user-uuid"};
    return {"", ""};
  };
  const std::string tick = RefTimeTick(clock);
  std::string token = HashSession("abcdefgh", tick, "device-hash", "user-uuid", "42");
  EXPECT_EQ(DeviceVerify(token, lookup, clock), "user-uuid");
  // The 2 is the length of "42"; the 35 is three separators plus the 32 bytes of the MAC.
  EXPECT_EQ(DecodeWebSafe64(token)->size(), 8u + tick.size() + 2 + 35);
  // Issued for another key or value.
  EXPECT_EQ(DeviceVerify(HashSession("abcdefgh", tick, "other", "user-uuid", "42"), lookup, clock), "");
  EXPECT_EQ(DeviceVerify(HashSession("abcdefgh", tick, "device-hash", "other", "42"), lookup, clock), "");
  // Any changed character of the token text.
  for (size_t i = 0; i < token.size(); i++) {
    std::string t = token;
    // The replacement differs from the original character in every case, even where that is
    // already an A.
    t[i] = t[i] == 'A' ? 'B' : 'A';
    EXPECT_EQ(DeviceVerify(t, lookup, clock), "") << i;
  }
}

// A token verifies only while its time tick lies within the window around
// the verifier's clock, either way; outside it, as for a wrong token.
TEST(SessionToken, TimeWindow) {
  base::ManualClock clock;
  const int64_t now = std::stoll(RefTimeTick(clock));
  // Answers the same for any id, so the outcomes below depend on the tick alone.
  auto lookup = [](int64_t) -> std::pair<std::string, std::string> { return {"device-hash", "user-uuid"}; };
  auto verify = [&](const std::string& tick) {
    return DeviceVerify(HashSession("abcdefgh", tick, "device-hash", "user-uuid", "7"), lookup, clock);
  };
  EXPECT_EQ(TokenWindow(), std::chrono::hours(1));
  // With the default window of 3600 seconds, the rows sit on each edge and one second past it. The
  // rest are a far-off tick, an empty one, one with trailing letters and one too large for 64
  // bits.
  struct Case {
    std::string tick;
    bool ok;
  } cases[] = {
      {std::to_string(now), true},         {std::to_string(now - 3600), true}, {std::to_string(now + 3600), true},
      {std::to_string(now - 3601), false}, {std::to_string(now + 3601), false}, {"0", false},
      {"", false},                         {"12ab", false},                      {"99999999999999999999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(c.tick), c.ok ? "user-uuid" : "") << c.tick;
    // Whoever's the token is, a tick outside the window is told apart.
    std::string t = HashSession("abcdefgh", c.tick, "any-key", "any-user", "7");
    // The token is made with a key the lookup would not return, which makes no difference because
    // this call compares no MAC.
    EXPECT_EQ(DeviceTokenOutsideWindow(t, clock), !c.ok) << c.tick;
  }
  // Not a device token at all.
  EXPECT_FALSE(DeviceTokenOutsideWindow("not-a-token", clock));
  // The id "x" is not a number, so the text does not count as a device token and the answer is
  // false despite its old tick.
  EXPECT_FALSE(DeviceTokenOutsideWindow(HashSession("a", "0", "k", "v", "x"), clock));
  // A token issued now stops verifying once the clock has moved past the window.
  const std::string token = HashSession("abcdefgh", std::to_string(now), "device-hash", "user-uuid", "7");
  clock.Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  EXPECT_EQ(DeviceVerify(token, lookup, clock), "");
  SetTokenWindow(std::chrono::hours(2));
  // The token is now 3601 seconds old, which two hours cover. The window applies at the time of
  // checking and is not stored in the token.
  EXPECT_EQ(DeviceVerify(token, lookup, clock), "user-uuid");
  // Other tests in this process rely on the default, as the check of TokenWindow() above does.
  SetTokenWindow(kDefaultTokenWindow);
}

TEST(SessionToken, MalformedTokensDoNotCallLookup) {
  int calls = 0;
  auto lookup = [&](int64_t) -> std::pair<std::string, std::string> {
    calls++;
    return {"k", "v"};
  };
  // In order: an empty id, an id with a letter, two separators, one separator, and an id beyond 64
  // bits. SplitToken refuses them all, before the lookup could run.
  for (std::string raw : {std::string("a|b||mac"), std::string("a|b|x1|mac"), std::string("a|b|1"),
                          std::string("a|b"), std::string("a|b|99999999999999999999|m")}) {
    EXPECT_EQ(DeviceVerify(EncodeWebSafe64(raw), lookup), "") << raw;
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(DeviceVerify("not base64!", lookup), "");
}

}  // namespace
}  // namespace quillora::utils
