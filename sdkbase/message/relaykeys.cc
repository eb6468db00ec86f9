/*
 * Builds the texts that identify relay listeners and registrations, and puts NAT test results into
 * words. The two key builders depend on nothing but their arguments, so equal arguments give equal
 * keys and swapping the two devices gives a different one. The identifier builders draw their
 * bytes from Random, which ends the process on failure, so they have no error to return.
 */
#include "sdkbase/message/relaykeys.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace quillora::sdkbase::message {

namespace {

void Random(unsigned char* b, int n) {
  if (RAND_bytes(b, n) != 1) std::abort();  // no randomness: nothing safe to do
}

}  // namespace

std::string SmuxSwapKey(std::string_view user_token, std::string_view receiving_device,
                        std::string_view sending_device, int32_t slot, uint32_t name_unique) {
  return fmt::format("smuxswap:{}:{}:{}:{}:{}", user_token, receiving_device, sending_device, slot, name_unique);
}

std::string TcpSwapKey(std::string_view user_token, std::string_view own_device, std::string_view from_device,
                       int32_t slot) {
  // For token t and devices A and B, slot 0 gives tcpswap:t:A:B and slot 2 gives tcpswap:t:A:B:2.
  std::string key = fmt::format("tcpswap:{}:{}:{}", user_token, own_device, from_device);
  if (slot != 0) key += fmt::format(":{}", slot);
  return key;
}

std::string NewUUID() {
  unsigned char b[16];
  Random(b, sizeof b);
  // The high half becomes 4, the UUID version, and the low half stays random: 0xAB turns into
  // 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, the UUID variant: 0xFF turns into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string s;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

std::string NewForwarderRegistId() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char b[64];
  Random(b, sizeof b);
  // The remainder is 0 to 15, so a first byte of 37 gives 8 + 5 = 13 letters.
  size_t n = 8 + (b[0] % 16);
  std::string id;
  for (size_t i = 1; i < sizeof b && id.size() < n; i++) {
    // 208 is 4 times 52, so dropping larger values leaves exactly four byte values per letter;
    // using all 256 would favour the first 48 letters.
    if (b[i] < 208) id += kLetters[b[i] % 52];
  }
  while (id.size() < n) {  // rare: too many values were dropped
    Random(b, 1);
    if (b[0] < 208) id += kLetters[b[0] % 52];
  }
  return id + "-" + NewUUID();
}

std::string_view NatTypeText(int32_t nat_type) {
  switch (nat_type) {
    case 0: return "Test failed";
    case 1: return "Unexpected response from the STUN server";
    case 2: return "Not behind a NAT";
    case 3: return "UDP is blocked";
    case 4: return "Full cone NAT";
    case 5: return "Symmetric NAT";
    case 6: return "Restricted NAT";
    case 7: return "Port restricted NAT";
    case 8: return "Symmetric UDP firewall";
    default: return "Unknown";
  }
}

}  // namespace quillora::sdkbase::message
