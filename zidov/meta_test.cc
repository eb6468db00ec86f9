/*
 * Checks that device and folder records survive the way to text and back, how empty and malformed
 * texts are treated, and which device a meta text names.
 */
#include "zidov/meta.h"

#include <gtest/gtest.h>

namespace quillora::zidov {
namespace {

namespace msg = sdkbase::message;

TEST(Meta, DeviceMetaRoundTripsInTheURLSafeAlphabet) {
  struct Case {
    int64_t id;
    int32_t type;
    std::string device, name;
  } cases[] = {
      {7, 1, "d1", "n"},
      // Bytes that standard base64 writes with "+" and "/" and padding.
      {-1, 0, "\xfb\xff\xbf", "\xfe\xfe"},
      {0, 0, "", "x"},
  };
  for (const auto& c : cases) {
    msg::ZidovDevice d;
    d.BussinessId = c.id;
    d.DeviceType = c.type;
    d.DeviceId = c.device;
    d.DeviceName = c.name;
    auto text = toDeviceMeta(d);
    ASSERT_TRUE(text);
    // The round trip alone would also pass with the standard alphabet or with padding, so the
    // characters are checked separately.
    EXPECT_EQ(text->find_first_of("+/="), std::string::npos) << *text;
    auto back = fromDeviceMeta(*text);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, d);
  }
}

TEST(Meta, EmptyTextIsTheEmptyRecordAndForeignCharactersFail) {
  auto d = fromDeviceMeta("");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, msg::ZidovDevice{});
  auto f = fromFolderMeta("");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, msg::ZidovFolder{});
  // The asterisk here and the space in the next text lie outside the base64 alphabet.
  EXPECT_FALSE(fromDeviceMeta("ab*d"));
  EXPECT_FALSE(fromFolderMeta("a b"));
  // Valid base64 whose bytes are not the record (a field of wire type 7).
  EXPECT_FALSE(fromFolderMeta("Dw"));
}

TEST(Meta, FolderMetaRoundTripsAndNamesDevices) {
  msg::ZidovFolder f;
  f.ZidovId = 12;
  f.OwnerId = 3;
  f.LatestVersion = 99;
  f.RelativePath = "/nas/Data/team";
  auto text = toFolderMeta(f);
  ASSERT_TRUE(text);
  auto back = fromFolderMeta(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);

  msg::ZidovDevice d;
  d.DeviceId = "PC1";
  auto meta = toDeviceMeta(d);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(MetaNamesDevice(*meta, "PC1"));
  EXPECT_FALSE(MetaNamesDevice(*meta, "PC2"));
  // The empty text is a valid empty record, yet it must not count as naming an empty device.
  EXPECT_FALSE(MetaNamesDevice("", ""));
  // Text that cannot be decoded gives false, not an error.
  EXPECT_FALSE(MetaNamesDevice("!!", "PC1"));
}

}  // namespace
}  // namespace quillora::zidov
