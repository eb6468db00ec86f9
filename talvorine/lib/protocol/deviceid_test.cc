/*
 * Checks the text, binary and short forms of device IDs and the index ID helpers against fixed
 * strings and round trips. The parser tests derive their input from one canonical ID, altering its
 * case, separators, look-alike digits or check characters, so that each case differs from valid
 * text in a known way. The rejection cases also confirm that a failed parse leaves the receiver as
 * it was.
 */
#include "talvorine/lib/protocol/deviceid.h"

#include <gtest/gtest.h>

namespace talvorine::protocol {
namespace {

// Every byte differs, so swapped or shifted bytes change the result.
DeviceID Seq() {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; i++) b[i] = static_cast<uint8_t>(i);
  return DeviceID(b);
}

TEST(DeviceID, TextForms) {
  // In the all-0xFF row the first check character is N: each of thirteen 7s adds 31, doubled or
  // not, giving 403; 403 % 32 is 19, and 32 - 19 is 13.
  struct {
    DeviceID id;
    const char* text;
    const char* short_text;
  } cases[] = {
      {Seq(), "AAAQEAY-EAUDAOB-CAJBIFQ-YDIOB4B-IBCEQTC-QKRMFYX-YDENBWH-A5DYPQG", "AAAQEAY"},
      {LocalViewDeviceID(), "7777777-777777N-7777777-777777N-7777777-777777N-7777777-77777Q4", "7777777"},
      {GlobalViewDeviceID(), "7D4PR6H-Y7D4PRL-6HY7D4P-R6HY7DJ-4PR6HY7-D4PR6HM-Y7D4PR6-HY7D4A4", "7D4PR6H"},
      {ZeroDeviceID(), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.String(), c.text);
    EXPECT_EQ(ShortIDString(c.id.Short()), c.short_text);
    auto back = DeviceIDFromString(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.id);
  }
}

TEST(DeviceID, Luhn) {
  EXPECT_EQ(*Luhn32("AAAAAAAAAAAAA"), 'A');
  // Values 0 to 12 with every second one doubled add up to 42 + 72 = 114; 114 % 32 is 18, and 32 -
  // 18 is 14, 'O'.
  EXPECT_EQ(*Luhn32("ABCDEFGHIJKLM"), 'O');
  auto bad = Luhn32("AB9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "digit '9' not valid in alphabet \"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567\"");
}

TEST(DeviceID, ParserAccepts) {
  std::string canon = Seq().String();
  std::string lower, spaced, bare, typo;
  for (char c : canon) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : canon) spaced += c == '-' ? ' ' : c;
  for (char c : canon) if (c != '-') bare += c;
  // Puts the look-alike digits in place of the letters, the reverse of what the parser does.
  for (char c : canon) typo += c == 'O' ? '0' : c == 'I' ? '1' : c == 'B' ? '8' : c;
  std::string data52;  // without check characters
  for (size_t i = 0; i < 56; i++)
    if (i % 14 != 13) data52 += bare[i];
  for (const std::string& s : {canon, lower, spaced, bare, typo, data52, "==" + canon + "="}) {
    auto id = DeviceIDFromString(s);
    ASSERT_TRUE(id) << s << ": " << id.error().Text();
    EXPECT_EQ(*id, Seq()) << s;
  }
  // Each of these is empty once padding and separators are removed, which the parser takes as the
  // zero ID.
  for (const char* s : {"", "===", "- -", " "}) {
    auto id = DeviceIDFromString(s);
    ASSERT_TRUE(id) << s;
    EXPECT_EQ(*id, ZeroDeviceID());
  }
}

TEST(DeviceID, ParserRejects) {
  std::string canon = Seq().String();
  std::string bare;
  for (char c : canon) if (c != '-') bare += c;
  std::string wrong_check = bare;
  // Index 13 is the first check character; the choice between two letters guarantees that it
  // really changes.
  wrong_check[13] = wrong_check[13] == 'A' ? 'C' : 'A';
  std::string with9 = bare;
  with9[3] = '9';
  std::string data52;
  for (size_t i = 0; i < 56; i++)
    if (i % 14 != 13) data52 += bare[i];
  std::string data52_9 = data52;
  // With 52 characters no check is computed, so this 9 has to be caught by the base32 decoder
  // instead.
  data52_9[0] = '9';
  struct {
    std::string in;
    std::string err;
  } cases[] = {
      {wrong_check, "\"" + wrong_check + "\": check digit incorrect"},
      {with9, "digit '9' not valid in alphabet \"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567\""},
      {std::string(51, 'A'), "\"" + std::string(51, 'A') + "\": device ID invalid: incorrect length"},
      {std::string(53, 'A'), "\"" + std::string(53, 'A') + "\": device ID invalid: incorrect length"},
      {std::string(55, 'a'), "\"" + std::string(55, 'a') + "\": device ID invalid: incorrect length"},
      {std::string(57, 'A'), "\"" + std::string(57, 'A') + "\": device ID invalid: incorrect length"},
  };
  // The ID starts out non-zero so that a partial write or a reset would show. The lower-case row
  // expects its own spelling back, because the length error quotes the text as given.
  for (const auto& c : cases) {
    DeviceID id = Seq();
    auto st = id.UnmarshalText(c.in);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Text(), c.err);
    EXPECT_EQ(id, Seq()) << "receiver changed on failure";
  }
  EXPECT_FALSE(DeviceIDFromString(data52_9));
}

TEST(DeviceID, BinaryAndIndexID) {
  std::string b(Seq().View());
  // Bytes after the first 32 are ignored, while 31 are too few.
  EXPECT_TRUE(DeviceIDFromBytes(b + "x"));
  auto short_id = DeviceIDFromBytes(b.substr(0, 31));
  ASSERT_FALSE(short_id);
  char dst[31];
  auto m = Seq().MarshalTo(dst, sizeof dst);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "destination too short");
  EXPECT_EQ(Seq().Compare(LocalViewDeviceID()), -1);
  EXPECT_EQ(LocalViewDeviceID().Compare(Seq()), 1);
  EXPECT_EQ(Seq().Compare(Seq()), 0);
  // Bytes 0 to 7 with the first as the most significant.
  EXPECT_EQ(Seq().Short(), 0x0001020304050607u);

  EXPECT_EQ(IndexIDString(255), "0x00000000000000FF");
  EXPECT_EQ(*UnmarshalIndexID(MarshalIndexID(0x0102030405060708)), 0x0102030405060708u);
  auto bad = UnmarshalIndexID("1234567");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "incorrect IndexID length");
  // Two random 64-bit draws; a chance match is 1 in 2^64.
  EXPECT_NE(NewIndexID(), NewIndexID());
}

}  // namespace
}  // namespace talvorine::protocol
