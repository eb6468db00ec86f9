#include "lib/base/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace quillora::base {
namespace {

// NaN and the infinities have no JSON form: they are written as null, so
// that what the writer gives stays readable.
TEST(JsonWriter, NonFiniteNumbersAreNull) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    double v;
    const char* want;
  } cases[] = {{nan, "null"}, {-nan, "null"}, {inf, "null"}, {-inf, "null"}, {1.5, "1.5"}, {-0.25, "-0.25"}};
  for (const auto& c : cases) {
    EXPECT_EQ(JsonFloat(c.v), c.want) << c.v;
    JsonWriter w;
    w.BeginObject().Field("v", c.v).FieldOmit("o", c.v).Key("a").BeginArray().Double(c.v).EndArray().EndObject();
    std::string text = w.Take();
    auto j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    if (std::isfinite(c.v)) {
      EXPECT_EQ(j["v"].get<double>(), c.v) << text;
    } else {
      EXPECT_EQ(text, R"({"v":null,"o":null,"a":[null]})");
    }
  }
}

}  // namespace
}  // namespace quillora::base
