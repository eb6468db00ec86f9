/*
 * Runs CleanPath over a table of rooted, relative and empty inputs, including names such as "..a"
 * that begin with dots yet are ordinary elements.
 */
#include "lib/base/path.h"

#include <gtest/gtest.h>

namespace quillora::base {
namespace {

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},           {"//", "/"},
      {"abc", "abc"},     {"abc/", "abc"},      {"a//b", "a/b"},      {"a/./b", "a/b"},
      {"a/b/..", "a"},    {"a/../..", ".."},    {"../../x", "../../x"}, {"/..", "/"},
      {"/../x", "/x"},    {"/a/b/../../..", "/"}, {"a/../b/./c/", "b/c"}, {"/Users/a/", "/Users/a"},
      {"..", ".."},       {"./..", ".."},       {"a/..", "."},        {"/r/../etc", "/etc"},
      {".../x", ".../x"}, {"..a/b", "..a/b"},   {"a/b/../../../c", "../c"},
  };
  // EXPECT keeps going after a mismatch, and the streamed input tells which row failed.
  for (auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace quillora::base
