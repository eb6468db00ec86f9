/*
 * Checks that code, scope and identity survive wrapping, while the text stays readable.
 */
#include "sdkbase/errscope/errscope.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillora::sdkbase::errscope {
namespace {

TEST(ScopeErr, CarriesCodeScopeAndText) {
  Error e = NewScopeErr(Error("boom"), -1000, "filebasic");
  EXPECT_EQ(e.Text(), "boom");
  // The extra wrapper proves that the search goes down the chain and does not stop at the
  // outermost error.
  const ScopeErr* s = FindScopeErr(base::Wrap("outer", e));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, -1000);
  EXPECT_EQ(s->scope, "filebasic");
  EXPECT_EQ(FindScopeErr(Error("plain")), nullptr);
}

TEST(IsNotExist, Chains) {
  Error missing = base::ErrnoError("open /x", ENOENT);
  Error wrapped = Wrap(missing, "param invalid");
  EXPECT_EQ(wrapped.Text(), "param invalid: open /x: No such file or directory");
  EXPECT_TRUE(IsNotExist(wrapped));
  // A scope error also unwraps to its cause, so the missing file is still recognised beneath it.
  EXPECT_TRUE(IsNotExist(NewScopeErr(missing, -1001, "filebasic")));
  EXPECT_FALSE(IsNotExist(base::ErrnoError("open /x", EACCES)));
  EXPECT_FALSE(IsNotExist(Error("file does not exist")));  // text alone is not identity
}

}  // namespace
}  // namespace quillora::sdkbase::errscope
