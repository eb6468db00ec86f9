// The fixed text formats: durations, %q and %v, JSON, RFC 3339, base64.
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/base/duration.h"
#include "lib/base/json.h"
#include "lib/base/quote.h"

namespace quillora::base {
namespace {

using namespace std::chrono_literals;

// Rows run both ways: the value is formatted to its text, and the text is parsed back to the
// value. Zero units inside a text are kept (1m0s, 1h0m0s), while a fraction loses its trailing
// zeros.
TEST(Duration, Table) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {3500ms + 2min + 1h, "1h2m3.5s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    // The smallest value is only formatted: its magnitude, 9223372036854775808 ns, is one more
    // than INT64_MAX.
    if (c.d != Duration(INT64_MIN)) {
      auto back = ParseDuration(c.text);
      ASSERT_TRUE(back) << c.text;
      EXPECT_EQ(*back, c.d) << c.text;
    }
  }
  // Parsing accepts more than FormatDuration writes: 1h30m has no seconds part. A number needs a
  // unit unless it is 0, and d is not a unit.
  EXPECT_EQ(*ParseDuration("1h30m"), Duration(90min));
  EXPECT_EQ(*ParseDuration("0"), Duration(0));
  EXPECT_FALSE(ParseDuration("10"));
  EXPECT_FALSE(ParseDuration("1d"));
  EXPECT_FALSE(ParseDuration(""));
}

// Printable text, including the Japanese row, passes through. Control characters, bytes that are
// not UTF-8 and invisible code points are escaped. The row starting with a zero byte gives its
// length, since a C string would end there.
TEST(Quote, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"日本", "\"日本\""},
      {"\u00ad", "\"\\u00ad\""},
      {"\u2028", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
  // Rune quoting escapes the single quote, as Quote escapes the double one.
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('\n'), "'\\n'");
}

TEST(V, Values) {
  EXPECT_EQ(V(1.5), "1.5");
  // Large and small values switch to an exponent of at least two digits: 123456 stays plain but
  // 1234567 does not, and 0.0001 stays plain but 0.00001 does not.
  EXPECT_EQ(V(100000000.0), "1e+08");
  EXPECT_EQ(V(123456.0), "123456");
  EXPECT_EQ(V(1234567.0), "1.234567e+06");
  EXPECT_EQ(V(0.0001), "0.0001");
  EXPECT_EQ(V(0.00001), "1e-05");
  EXPECT_EQ(V(0.0), "0");
  EXPECT_EQ(V(true), "true");
  EXPECT_EQ(V(-42), "-42");
  // The largest uint64_t; passed through a signed 64-bit type it would print as -1.
  EXPECT_EQ(V(uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(V(Duration(1500ms)), "1.5s");
  EXPECT_EQ(V(Error("boom")), "boom");
}

// Keys come out in the order of the calls. FieldOmit drops the empty error and the zero n, while
// Field keeps success although it is 0.
TEST(Json, WriterKeyOrderOmitEmptyAndEscapes) {
  JsonWriter w;
  w.BeginObject()
      .Field("success", 0)
      .FieldOmit("error", "")
      .Field("text", "<a href=\"x\">&</a>")
      .FieldOmit("n", int64_t{0})
      .Key("list")
      .BeginArray()
      .Int(1)
      .String("\u2028")
      .Null()
      .EndArray()
      .Key("nested")
      .BeginObject()
      .Field("b", true)
      .Field("f", 0.5)
      .EndObject()
      .EndObject();
  EXPECT_EQ(w.Body(),
            "{\"success\":0,\"text\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"list\":[1,\"\\u2028\",null],"
            "\"nested\":{\"b\":true,\"f\":0.5}}\n");
}

TEST(Json, StringControlAndInvalidBytes) {
  std::string out;
  // 0xff never starts a sequence and 0xc3 lacks its second byte, so each gives one U+FFFD.
  AppendJsonString(out, std::string("a\x01\n\xff\xc3", 5));
  EXPECT_EQ(out, "\"a\\u0001\\n\\ufffd\\ufffd\"");
}

// Unlike V, JsonFloat writes 100000000 in full and gives 1e-7 a one-digit exponent.
TEST(Json, Floats) {
  EXPECT_EQ(JsonFloat(1.5), "1.5");
  EXPECT_EQ(JsonFloat(100000000), "100000000");
  EXPECT_EQ(JsonFloat(1e21), "1e+21");
  EXPECT_EQ(JsonFloat(1e-7), "1e-7");
  EXPECT_EQ(JsonFloat(0.000001), "0.000001");
}

TEST(RFC3339, Table) {
  TimePoint t = TimePoint(std::chrono::seconds(1700000000)) + 123456789ns;
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.123456789Z");
  // The offset moves the printed clock, not the instant: 22:13:20 plus 8 h is 06:13:20 on the next
  // day.
  EXPECT_EQ(FormatRFC3339Nano(t, 8h), "2023-11-15T06:13:20.123456789+08:00");
  EXPECT_EQ(FormatRFC3339Nano(TimePoint(std::chrono::seconds(1700000000)) + 500ms, -5h - 30min),
            "2023-11-14T16:43:20.5-05:30");
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(TimePoint(std::chrono::seconds(0))), "1970-01-01T00:00:00Z");
}

TEST(Base64, BothForms) {
  // The first three bytes split into the 6-bit values 62, 63, 60 and 0. The first two are where
  // the alphabets differ: + and / against - and _.
  const std::string data("\xfb\xff\x00hi", 5);
  EXPECT_EQ(Base64Std(data), "+/8AaGk=");
  EXPECT_EQ(Base64RawURL(data), "-_8AaGk");
  EXPECT_EQ(*DecodeBase64Std("+/8AaGk="), data);
  EXPECT_EQ(*DecodeBase64RawURL("-_8AaGk"), data);
  // Padding is strict both ways: the URL form refuses the = sign and the standard form requires
  // it.
  EXPECT_FALSE(DecodeBase64RawURL("-_8AaGk="));
  EXPECT_FALSE(DecodeBase64Std("+/8AaGk"));
  EXPECT_EQ(Base64Std(""), "");
}

}  // namespace
}  // namespace quillora::base

#include "lib/base/http.h"

namespace quillora::base {
namespace {

TEST(Headers, CaseInsensitiveMultiValued) {
  Headers h;
  h.Set("content-type", "a");
  h.Add("Set-Cookie", "x=1");
  h.Add("set-cookie", "y=2");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  ASSERT_NE(h.Values("Set-Cookie"), nullptr);
  EXPECT_EQ(*h.Values("Set-Cookie"), (std::vector<std::string>{"x=1", "y=2"}));
  // The key was set in lower case, so iteration shows the canonical spelling.
  EXPECT_EQ(h.begin()->first, "Content-Type");
  h.Del("SET-COOKIE");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(CanonicalHeaderKey("x-forwarded-for"), "X-Forwarded-For");
}

}  // namespace
}  // namespace quillora::base
