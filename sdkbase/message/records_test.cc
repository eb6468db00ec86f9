// Behaviour of the records beyond their codec: product channel and feature
// flags, the cluster request's tag, group-stream frames and option tables,
// relay and swap key texts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "lib/base/conn.h"
#include "sdkbase/message/channel.h"
#include "sdkbase/message/cluster.h"
#include "sdkbase/message/groupframe.h"
#include "sdkbase/message/relaykeys.h"

namespace quillora::sdkbase::message {
namespace {

// Turns upper-case hexadecimal into bytes for the expected encodings. Anything else, blanks and
// lower-case letters included, is skipped, so 0a would lose its a; a single digit left at the end
// adds no byte.
std::string Hex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

bool Letters(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return !s.empty();
}

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx" in lower-case hexadecimal.
bool UUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

TEST(Channel, RolesAndTexts) {
  ProductChannel c = ClientProductChannel();
  EXPECT_EQ(c.Size(), 58u);
  EXPECT_TRUE(c.Param.empty());
  EXPECT_EQ(StorageProductChannel().Size(), 63u);
  EXPECT_EQ(StorageProductChannel().Channel, "official-storage");
  EXPECT_EQ(GetDeviceLocale(nullptr), "");
  EXPECT_EQ(GetDeviceLocale(&c), "zh_CN");
  EXPECT_EQ(SmsVendor(nullptr), "default");
  EXPECT_EQ(SmsVendor(&c), "vendorQuillora");
  c.Oem.clear();
  EXPECT_EQ(SmsVendor(&c), "default");
  // BannerWord cuts the prefix vendor and lower-cases the rest; a text without the whole prefix,
  // such as vendo, comes back unchanged.
  EXPECT_EQ(BannerWord("vendorQuillora"), "quillora");
  EXPECT_EQ(BannerWord("vendor"), "");
  EXPECT_EQ(BannerWord("vendo"), "vendo");
  EXPECT_EQ(BannerWord("acme"), "acme");
  EXPECT_EQ(DeviceTypeText(DeviceType::DeviceTypeShare), "DeviceTypeShare");
  EXPECT_EQ(DeviceTypeText(static_cast<DeviceType>(5)), "5");
}

// DeviceFeatureFrom reads its argument by member name, so these names have to match the ones it
// uses. MemoryTotal is -1, which gives the longest varint.
struct FakeAppFeature {
  bool SearchSupported = true, ActionSupported = true, BisyncSupported = false, ArchiveSupported = true,
       SMBSupported = true, SFTPSupported = true, WebDavSupported = true, S3CIncrement = true,
       WebdavLocalMount = true, ImageThumbnail = true, VideoThumbnail = true, SsdpAdvertise = false,
       RecycleSupported = false, RelaySupported = true;
  int64_t MemoryTotal = -1;
};

TEST(Channel, FeatureFlags) {
  FakeAppFeature client;
  // False flags are absent from the encoding. A negative MemoryTotal takes ten bytes after its key
  // 60, because the varint is sign-extended to 64 bits; the whole is 31 bytes.
  EXPECT_EQ(DeviceFeatureFrom(client).Marshal(),
            Hex("08 01 10 01 18 01 28 01 30 01 38 01 40 01 48 01 50 01 60 FF FF FF FF FF FF FF FF FF 01 68 01"));
  FakeAppFeature storage;
  storage.BisyncSupported = true;
  // BisyncSupported adds a key byte and a value byte: 31 + 2 = 33.
  EXPECT_EQ(DeviceFeatureFrom(storage).Size(), 33u);
}

// Computes HMAC-SHA256 directly with OpenSSL, so the tag is checked against a separate calculation
// and not against SignClusterRequest itself.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

TEST(Cluster, TagOverEncodingAndUserToken) {
  std::string key(56, '\0');
  for (int i = 0; i < 56; i++) key[i] = static_cast<char>(i * 7);
  ZidovClusterRequest req;
  req.DeviceBussinessId = 7;
  req.ProtocolDeviceId = "D";
  req.Random = "ab";
  ASSERT_TRUE(SignClusterRequest(req, key, "tok"));
  // Fields 1 to 3 as bytes, then the token; only 48 key bytes count.
  EXPECT_EQ(req.Hash, Hmac(key.substr(0, 48), Hex("08 07 12 01 44 1A 02 61 62") + "tok"));
  EXPECT_EQ(req.Marshal().substr(0, 9), Hex("08 07 12 01 44 1A 02 61 62"));
  // Key 22 is field 4 with a length, and 20 is that length, 32, the size of the tag.
  EXPECT_EQ(req.Marshal().substr(9, 2), Hex("22 20"));

  // Signing again replaces the tag; the old tag is not part of the input.
  std::string first = req.Hash;
  ASSERT_TRUE(SignClusterRequest(req, key, "tok"));
  EXPECT_EQ(req.Hash, first);
  // Byte 50 lies past the 48 that enter the tag, so flipping it must change nothing.
  key[50] ^= 1;
  ASSERT_TRUE(SignClusterRequest(req, key, "tok"));
  EXPECT_EQ(req.Hash, first);
  ASSERT_TRUE(SignClusterRequest(req, key, "tok2"));
  EXPECT_NE(req.Hash, first);
}

TEST(Cluster, ShortKeyIsRefused) {
  ZidovClusterRequest req;
  auto st = SignClusterRequest(req, std::string(47, 'k'), "tok");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "server key too short");
  EXPECT_TRUE(req.Hash.empty());
  EXPECT_FALSE(NewClusterRequest(1, "D", "", "tok"));
}

TEST(Cluster, NewRequest) {
  auto req = NewClusterRequest(9, "ABC-DEF", std::string(56, 'k'), "tok");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Random.size(), 32u);
  EXPECT_TRUE(Letters(req->Random));
  EXPECT_EQ(req->Hash.size(), 32u);
  EXPECT_NE(NewClusterRandom(), NewClusterRandom());
}

TEST(GroupFrame, WriteAndRead) {
  GroupConnAckMessage ack;
  ack.Seq = 1;
  ack.ConnAckSeqs = {0, 0};
  ack.Speeds = {0, 0};
  auto frame = PackGroupFrame(kGroupFrameAck, ack);
  ASSERT_TRUE(frame);
  // 0A 00 is the body length 10, low byte first, and the body starts after four bytes. The zeros
  // in both lists are kept: 22 02 00 00 is field 4 with two packed entries.
  EXPECT_EQ(*frame, Hex("0A 00 01 00 08 01 22 02 00 00 2A 02 00 00"));

  auto [a, b] = base::ConnPair();
  GroupConnResponse ok;
  ok.Err = "OK";
  ASSERT_TRUE(WriteGroupFrame(*a, kGroupFrameRequest, ok));
  // A default message has no body bytes, so its frame is only a head; the second read expects an
  // empty body and not an end of stream.
  ASSERT_TRUE(WriteGroupFrame(*a, kGroupFrameRequest, GroupConnResponse()));
  GroupConnResponse got;
  auto type = ReadGroupFrameInto(*b, got);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, kGroupFrameRequest);
  EXPECT_EQ(got.Err, "OK");
  auto empty = ReadGroupFrame(*b);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->body.empty());

  // A length beyond the buffer is refused before the body is read.
  std::string big = Hex("FD 1F 01 00");
  // FD 1F is 0x1FFD = 8189, one more than the largest body in the MaxMessage test. Only the head
  // is sent, so the next read starts at a fresh frame.
  ASSERT_TRUE(base::WriteAll(*a, big));
  auto refused = ReadGroupFrame(*b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid protocol version");

  // A stream that ends inside a frame.
  ASSERT_TRUE(base::WriteAll(*a, Hex("05 00 01 00 08")));
  // The head promises 5 body bytes and one arrives; closing turns the wait for the rest into an
  // unexpected end.
  a->Close();
  auto cut = ReadGroupFrame(*b);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::ErrUnexpectedEOF()));
}

TEST(GroupFrame, MaxMessage) {
  GroupConnResponse r;
  r.Err = std::string(8185, 'x');  // key, two length bytes: 8188 in all
  EXPECT_TRUE(PackGroupFrame(2, r));
  // Now 8189 bytes: the length 8186 still takes two bytes, so a single byte decides between
  // accepted and refused.
  r.Err += 'x';
  auto f = PackGroupFrame(2, r);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "invalid protocol version");
}

TEST(GroupFrame, OptionTable) {
  const auto& t = GroupConnTable();
  const int want_seq[] = {640, 640, 480, 480, 320, 320, 320, 320};
  for (int i = 0; i < 8; i++) EXPECT_EQ(ReceiverOptionFor(t[i].write_bucket, {}).SeqFeatureMax, want_seq[i]) << i;
  EXPECT_EQ(GroupConnEntryFor(0), 6);
  EXPECT_EQ(GroupConnEntryFor(1), 7);
  EXPECT_EQ(GroupConnEntryFor(2), -1);

  GroupConnRequest r6;
  r6.StreamId = 5;
  r6.Unique = 2;
  r6.ConnSize = 2;
  r6.ReceiverOption = protowire::Box<GroupConnReceiverOption>(ReceiverOptionFor(t[6].write_bucket, t[6].out_types));
  // 3A 0D opens the nested option of 13 bytes. In it C0 02 is 64 + 2 * 128 = 320, the
  // SeqFeatureMax expected for row 6 above.
  EXPECT_EQ(r6.Marshal(), Hex("08 05 18 02 20 02 3A 0D 10 C0 02 18 20 22 02 08 04 22 02 08 04"));
  // 80 80 80 01 is 2097152, and DC 0B is 92 + 11 * 128 = 1500.
  EXPECT_EQ(SenderOptionFor(t[7].write_bucket, t[7].in_types).Marshal(),
            Hex("08 80 80 80 01 18 40 20 DC 0B 2A 02 08 04 2A 02 08 04"));
}

TEST(GroupFrame, PathSets) {
  struct Case {
    int32_t type;
    bool main;
    GroupMainLink link;
    uint32_t want;
  };
  // Each want is a bit set. For type 3 with main false, the UDP link gives 0x5BF, which is 0x1FF
  // without bit 6 and with bit 10, while the relay link gives 0x440, bits 6 and 10 alone. Types 5
  // and -1 give the empty set.
  const Case cases[] = {
      {0, true, GroupMainLink::kOther, 0x1FF},  {0, false, GroupMainLink::kUdp, 0x1FF},
      {1, true, GroupMainLink::kOther, 0x403},  {1, false, GroupMainLink::kOther, 0x403},
      {2, false, GroupMainLink::kOther, 0x43F}, {3, true, GroupMainLink::kUdp, 0x1FF},
      {3, false, GroupMainLink::kUdp, 0x5BF},   {3, false, GroupMainLink::kRelay0, 0x440},
      {4, true, GroupMainLink::kRelay0, 0x1FF}, {4, false, GroupMainLink::kRelay0, 0x57F},
      {4, false, GroupMainLink::kOther, 0x4FF}, {5, true, GroupMainLink::kOther, 0},
      {-1, false, GroupMainLink::kOther, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupConnPathSet(c.type, c.main, c.link), c.want) << c.type;
}

TEST(RelayKeys, Texts) {
  EXPECT_EQ(SmuxSwapKey("u", "r", "s", 1, 2), "smuxswap:u:r:s:1:2");
  EXPECT_EQ(TcpSwapKey("u", "me", "from", 0), "tcpswap:u:me:from");
  // A nonzero number is appended to the key; 0, as in the line above, leaves it out.
  EXPECT_EQ(TcpSwapKey("u", "me", "from", 1), "tcpswap:u:me:from:1");
  // The id is random, so many are drawn. Its prefix has letters only, which makes the first dash
  // the split although the UUID holds dashes too.
  for (int i = 0; i < 50; i++) {
    std::string id = NewForwarderRegistId();
    size_t dash = id.find('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_GE(dash, 8u);
    EXPECT_LE(dash, 23u);
    EXPECT_TRUE(Letters(id.substr(0, dash))) << id;
    EXPECT_TRUE(UUIDv4(id.substr(dash + 1))) << id;
  }
  EXPECT_EQ(NatTypeText(4), "Full cone NAT");
  EXPECT_EQ(NatTypeText(0), "Test failed");
  EXPECT_EQ(NatTypeText(9), "Unknown");
}

}  // namespace
}  // namespace quillora::sdkbase::message
