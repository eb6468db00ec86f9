/*
 * Checks the envelope's exact text, including a negative success code, and that it parses back to
 * the same values.
 */
#include "sdkbase/models/response.h"

#include <gtest/gtest.h>

namespace quillora::sdkbase::models {
namespace {

TEST(SDKNormalResponse, KeyOrderOmitEmptyAndRoundTrip) {
  SDKNormalResponse r{{"a<b", "device", -403}, "d&e"};
  EXPECT_EQ(r.ToJson(), R"({"error":"a\u003cb","scope":"device","success":-403,"detail":"d\u0026e"})");
  EXPECT_EQ(SDKNormalResponse{}.ToJson(), "{}");
  auto back = ParseSDKNormalResponse(r.ToJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Envelope.Error, "a<b");
  EXPECT_EQ(back->Envelope.Success, -403);
  EXPECT_EQ(back->Detail, "d&e");
  // An array is valid JSON but no object, so it is refused.
  EXPECT_FALSE(ParseSDKNormalResponse("[1]"));
}

}  // namespace
}  // namespace quillora::sdkbase::models
