// Wire primitives at their edges; the generated records' behaviour is
// tested with the schema (sdkbase/message).
#include "sdkbase/protowire/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace quillora::sdkbase::protowire {
namespace {

TEST(Wire, VarintSizeAndRoundTrip) {
  const uint64_t values[] = {0, 1, 127, 128, 16383, 16384, (1ull << 32) - 1, 1ull << 63, UINT64_MAX};
  const size_t sizes[] = {1, 1, 1, 2, 2, 3, 5, 10, 10};
  for (size_t k = 0; k < std::size(values); k++) {
    char buf[10];
    char* start = PutVarintBack(buf + 10, values[k]);
    EXPECT_EQ(static_cast<size_t>(buf + 10 - start), sizes[k]);
    EXPECT_EQ(VarintSize(values[k]), sizes[k]);
    size_t i = 0;
    uint64_t v = 0;
    EXPECT_EQ(ReadVarint(start, sizes[k], i, v), kVarintOk);
    EXPECT_EQ(v, values[k]);
    EXPECT_EQ(i, sizes[k]);
  }
}

TEST(Wire, ZigZag) {
  EXPECT_EQ(ZigZag32(-1), 1u);
  EXPECT_EQ(ZigZag32(1), 2u);
  EXPECT_EQ(ZigZag32(INT32_MIN), 0xFFFFFFFFu);
  EXPECT_EQ(UnZigZag32(0xFFFFFFFFu), INT32_MIN);
  EXPECT_EQ(ZigZag64(INT64_MIN), UINT64_MAX);
  EXPECT_EQ(UnZigZag64(UINT64_MAX), INT64_MIN);
  EXPECT_EQ(UnZigZag64(3), -2);
}

TEST(Wire, SkipField) {
  struct Case {
    std::string data;
    size_t want;       // length skipped, or 0 for an error
    const char* text;  // error text
  };
  std::string deep(64, '\x0B');
  deep += std::string(64, '\x0C');
  const Case cases[] = {
      {"\x08\x96\x01", 3, ""},
      {"\x09" + std::string(8, 'x'), 9, ""},
      {"\x0D" "abcd", 5, ""},
      {"\x0A\x02hi", 4, ""},
      {"\x0C", 1, ""},              // an end key alone
      {"\x0B\x08\x01\x14", 4, ""},  // a group closed by another number's end
      {deep, 128, ""},
      {"\x0B\x0B", 0, "unexpected EOF"},
      {"\x0A\x05hi", 0, "unexpected EOF"},
      {"\x0E", 0, "proto: illegal wireType 6"},
      {std::string(65, '\x0B'), 0, "proto: unknown groups nested too deeply"},
      {"\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 0, "proto: negative length found during unmarshaling"},
      {"\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 0, "proto: integer overflow"},
  };
  for (const auto& c : cases) {
    size_t i = 0;
    auto st = SkipField(c.data.data(), c.data.size(), i, c.data.size());
    if (c.want) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(i, c.want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.text);
    }
  }
}

TEST(Wire, ReadLenChecks) {
  std::string d = "\x05" "abc";
  size_t i = 0, post = 0;
  auto st = ReadLen(d.data(), d.size(), i, post);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrUnexpectedEOF()));
}

}  // namespace
}  // namespace quillora::sdkbase::protowire
