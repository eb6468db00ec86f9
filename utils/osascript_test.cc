/*
 * Compares generated scripts character by character and checks the failure where there is no
 * script host.
 */
#include "utils/osascript.h"

#include <gtest/gtest.h>

namespace quillora::utils {
namespace {

TEST(OsaScript, BuildTell) {
  EXPECT_EQ(buildTell("Finder", {"L1", "L2"}), "tell application \"Finder\" \n L1 \n L2 \n end tell");
  // The empty line loses its text but keeps its line feed.
  EXPECT_EQ(buildTell("Finder", {"", "L2"}), "tell application \"Finder\" \n \n L2 \n end tell");
  EXPECT_EQ(build({"a", "", "b"}), "a b");
}

TEST(OsaScript, OutsideTextCannotEndTheString) {
  // Unescaped, the quote would end the literal, the line feed start a new statement and the last
  // backslash swallow the closing quote.
  std::string hostile = "Finder\"\ndo shell script \"rm -rf ~\" --\\";
  std::string script = buildTell(hostile, {});
  EXPECT_EQ(script, "tell application \"Finder\\\"\\ndo shell script \\\"rm -rf ~\\\" --\\\\\" \n end tell");
  EXPECT_EQ(QuoteAppleScript("smb://host/a\"b"), "\"smb://host/a\\\"b\"");
}

TEST(OsaScript, NoScriptHostOnThisPlatform) {
  auto r = OsaScriptTell("Finder", {"activate"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrNotSupported()));
}

}  // namespace
}  // namespace quillora::utils
