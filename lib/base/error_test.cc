// Typed details of errors survive wrapping.
#include <gtest/gtest.h>

#include "lib/base/error.h"

namespace quillora::base {
namespace {

// A sample detail record for the tests below, which attach it to an error, wrap that error and
// look the record up again by type.
struct ExitDetail {
  int status;
};

TEST(ErrorDetail, FoundThroughWrapping) {
  Error cause("disk gone");
  Error e = Error::WithDetail("disk gone", ExitDetail{3}, cause);
  Error wrapped = Wrap("folder a", e);
  ASSERT_NE(wrapped.As<ExitDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<ExitDetail>()->status, 3);
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_EQ(wrapped.Text(), "folder a: disk gone");
  // The detail belongs to the error made around the cause, so the cause itself has none.
  EXPECT_EQ(cause.As<ExitDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<int>(), nullptr);  // another type is not found
}

TEST(ErrorDetail, OutermostWins) {
  Error inner = Error::WithDetail("x", ExitDetail{1});
  Error outer = Error::WithDetail("y", ExitDetail{4}, inner);
  // As searches from the outside in, so 4 hides the inner 1.
  EXPECT_EQ(outer.As<ExitDetail>()->status, 4);
}

}  // namespace
}  // namespace quillora::base
