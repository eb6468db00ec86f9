/*
 * Checks the hashes in both directions against Python's bcrypt module, and checks that passwords
 * or hashes outside the accepted form are refused. Python runs as a child process through the
 * shell, and the comparison is skipped when the module cannot be used.
 */
#include "talvorine/lib/api/bcrypt.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvorine::api {
namespace {

// The system Python with its bcrypt module, the reference these hashes must
// agree with; "" when it cannot run.
std::string Python(const std::string& script, const std::string& a, const std::string& b) {
  // Inside single quotes the shell reads everything literally except the quote itself, which is
  // closed, escaped and reopened: it's becomes 'it'\''s'.
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string cmd = "/usr/bin/python3 -c " + quote(script) + " " + quote(a) + " " + quote(b) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A script that fails counts as no answer, even if it printed something first.
  if (::pclose(p) != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool HavePythonBcrypt() { return Python("import bcrypt; print('ok')", "", "") == "ok"; }

TEST(Bcrypt, AgreesWithPythonBothWays) {
  if (!HavePythonBcrypt()) GTEST_SKIP() << "python3-bcrypt is not installed (scripts/setup installs it)";
  for (const std::string& pw : std::vector<std::string>{"secret", "caf\xc3\xa9 au lait", std::string(72, 'z'),
                                                        "with:colon and 'quote'"}) {
    SCOPED_TRACE(pw);
    auto ours = BcryptHash(pw);
    ASSERT_TRUE(ours.has_value()) << ours.error().Text();
    EXPECT_TRUE(ours->starts_with("$2a$10$")) << *ours;
    EXPECT_EQ(Python("import bcrypt,sys; print(bcrypt.checkpw(sys.argv[1].encode(), sys.argv[2].encode()))", pw, *ours),
              "True");
    const std::string theirs = Python(
        "import bcrypt,sys; print(bcrypt.hashpw(sys.argv[1].encode(), bcrypt.gensalt(rounds=10, prefix=b'2a')).decode())",
        pw, "");
    ASSERT_TRUE(theirs.starts_with("$2a$10$")) << theirs;
    EXPECT_TRUE(BcryptCompare(theirs, pw));
    // For the password of 72 bytes the added letter makes 73, which is refused for its length; the
    // shorter ones fail on the hash.
    EXPECT_FALSE(BcryptCompare(theirs, pw + "x"));
  }
}

TEST(Bcrypt, RefusesWhatItWouldTruncate) {
  const auto h72 = BcryptHash(std::string(72, 'a'));
  ASSERT_TRUE(h72.has_value());
  EXPECT_TRUE(BcryptCompare(*h72, std::string(72, 'a')));
  EXPECT_FALSE(BcryptCompare(*h72, std::string(73, 'a'))) << "a 73rd byte would be ignored";

  auto h73 = BcryptHash(std::string(73, 'a'));
  ASSERT_FALSE(h73.has_value());
  EXPECT_EQ(h73.error().Text(), "bcrypt: password length exceeds 72 bytes");
  // The explicit length of 5 keeps the NUL and the letters after it, where a plain literal would
  // end at "ab".
  EXPECT_FALSE(BcryptHash(std::string("ab\0cd", 5)).has_value()) << "the bytes after a NUL would be ignored";

  const auto h = BcryptHash("pw");
  ASSERT_TRUE(h.has_value());
  EXPECT_NE(*h, *BcryptHash("pw")) << "salted";
  // These fail on the shape of the hash: the last has 34 characters and another version mark,
  // where 60 are needed.
  for (const std::string& bad : std::vector<std::string>{"", "pw", "$2a$10$short", "$1$abcdefgh$" + std::string(22, 'a')}) {
    EXPECT_FALSE(BcryptCompare(bad, "pw")) << bad;
  }
  EXPECT_FALSE(BcryptCompare(*h, ""));
}

}  // namespace
}  // namespace talvorine::api
