/*
 * Checks the field-table writer and reader against each other and against fixed texts. Small
 * records cover the member kinds; the tests write them, read them back, and feed the reader wrong
 * kinds and numbers at and beyond the limits of their fields.
 */
#include <gtest/gtest.h>

#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"

namespace quillora::base {
namespace {

// Used as list element, table value, shared pointer target and direct member, so one type covers
// each way of nesting.
struct Inner {
  std::string Name;
  bool On = false;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("name", &Inner::Name, kOmitEmpty), JsonField("on", &Inner::On));
  }
};

struct Outer {
  int64_t ID = 0;
  std::string Text;
  uint64_t Size = 0;
  bool Allow = false;
  std::vector<Inner> List;
  std::map<std::string, Inner> Table;
  std::shared_ptr<Inner> Maybe;
  // Its omit flag has no effect, since JsonIsEmpty is false for records held by value.
  Inner ByValue;
  std::string Err;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("id", &Outer::ID, kOmitEmpty), JsonField("text", &Outer::Text, kOmitEmpty),
                      JsonField("size", &Outer::Size, kOmitEmpty), JsonField("allow", &Outer::Allow),
                      JsonField("list", &Outer::List, kOmitEmpty), JsonField("table", &Outer::Table, kOmitEmpty),
                      JsonField("maybe", &Outer::Maybe, kOmitEmpty), JsonField("byValue", &Outer::ByValue, kOmitEmpty),
                      JsonField("error", &Outer::Err));
  }
};

TEST(JsonRec, WriteInFieldOrderWithOmitEmpty) {
  Outer empty;
  // Allow and Err have no omit flag and appear even when false or empty; byValue appears without
  // its empty name.
  EXPECT_EQ(ToJson(empty), R"({"allow":false,"byValue":{"on":false},"error":""})");
  Outer full;
  full.ID = -5;
  full.Text = "<&>";
  // The largest uint64_t shows that the value passes through neither a signed type nor a double.
  full.Size = 18446744073709551615ULL;
  full.Allow = true;
  full.List = {{"a", true}, {"", false}};
  // Inserted as z then b, but written b first because std::map iterates in key order.
  full.Table = {{"z", {"zz", false}}, {"b", {"bb", true}}};
  full.Maybe = std::make_shared<Inner>(Inner{"m", true});
  full.Err = "e";
  std::string text = ToJson(full);
  EXPECT_EQ(text,
            R"({"id":-5,"text":"\u003c\u0026\u003e","size":18446744073709551615,"allow":true,)"
            R"("list":[{"name":"a","on":true},{"on":false}],"table":{"b":{"name":"bb","on":true},"z":{"name":"zz","on":false}},)"
            R"("maybe":{"name":"m","on":true},"byValue":{"on":false},"error":"e"})");
  auto back = FromJson<Outer>(text);
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing the written texts checks every field without needing an equality operator on the
  // records.
  EXPECT_EQ(ToJson(*back), text);
}

TEST(JsonRec, ReadCaseInsensitiveIgnoresUnknownAndRejectsWrongKinds) {
  // ID and TEXT match only through the case-blind search, and the nulls leave their fields at the
  // defaults.
  auto r = FromJson<Outer>(R"({"ID":7,"TEXT":"t","unknown":[1,2],"maybe":null,"list":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, 7);
  EXPECT_EQ(r->Text, "t");
  EXPECT_EQ(r->Maybe, nullptr);
  EXPECT_FALSE(FromJson<Outer>(R"({"id":"7"})"));
  EXPECT_FALSE(FromJson<Outer>(R"({"size":-1})"));
  EXPECT_FALSE(FromJson<Outer>(R"({"allow":1})"));
  // This one fails in the parser, whereas the [] below parses and is refused for not being an
  // object.
  EXPECT_FALSE(FromJson<Outer>("{"));
  EXPECT_FALSE(FromJson<Outer>("[]"));
}

// Narrow fields put the limits well inside what the parser can hold, so it is the reader's range
// checks that decide.
struct Narrow {
  int32_t I = 0;
  uint8_t U = 0;
  static constexpr auto JsonFields() { return std::tuple(JsonField("i", &Narrow::I), JsonField("u", &Narrow::U)); }
};

// Numbers a field cannot hold are refused, never wrapped or cast out of range
// (a float beyond the type's range is undefined behaviour to cast).
TEST(JsonRec, IntegersOutOfRangeAreRefused) {
  struct Case {
    const char* json;
    bool ok;
    int32_t i;
    uint8_t u;
  };
  // Whole floats such as 2147483647.0 are accepted. In refused rows the expected i and u are
  // placeholders that are never compared.
  const Case cases[] = {
      {R"({"i":-2147483648,"u":255})", true, INT32_MIN, 255},
      {R"({"i":2147483647.0,"u":0.0})", true, INT32_MAX, 0},
      {R"({"i":2147483648})", false, 0, 0},
      {R"({"i":-2147483649})", false, 0, 0},
      {R"({"i":1e30})", false, 0, 0},
      {R"({"i":-1e30})", false, 0, 0},
      {R"({"i":2147483648.0})", false, 0, 0},
      {R"({"i":1.5})", false, 0, 0},
      {R"({"u":256})", false, 0, 0},
      {R"({"u":-1})", false, 0, 0},
      {R"({"u":18446744073709551615})", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = FromJson<Narrow>(c.json);
    EXPECT_EQ(bool(r), c.ok) << c.json;
    // Testing r as well keeps a wrongly refused case from being dereferenced.
    if (r && c.ok) {
      EXPECT_EQ(r->I, c.i) << c.json;
      EXPECT_EQ(r->U, c.u) << c.json;
    }
  }
  auto big = FromJson<Outer>(R"({"id":1e300,"size":1e300})");
  EXPECT_FALSE(big);
  // This number arrives as an unsigned integer, so it is compared exactly; as a double it would
  // round up to 2^64.
  auto top = FromJson<Outer>(R"({"size":18446744073709551615})");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Size, UINT64_MAX);
}

}  // namespace
}  // namespace quillora::base
