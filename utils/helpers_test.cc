// The small stateless helpers: random letters, multiplexer addresses, byte
// counts, root-relative paths, leading numbers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "utils/bytecount.h"
#include "utils/executable.h"
#include "utils/firstnumber.h"
#include "utils/memory.h"
#include "utils/muxurl.h"
#include "utils/randstring.h"
#include "utils/realpath.h"

namespace quillora::utils {
namespace {

namespace fs = std::filesystem;

TEST(RandStringRunes, LettersOnly) {
  EXPECT_EQ(RandStringRunes(0), "");
  std::string s = RandStringRunes(100);
  ASSERT_EQ(s.size(), 100u);
  for (char c : s) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  // Two 32-letter strings agreeing by chance is so unlikely that equality would mean the generator
  // repeats itself.
  EXPECT_NE(RandStringRunes(32), RandStringRunes(32));
}

// http and https become tcp, with port 80 or 443 added to a bare host. The bracketed [::1] gets no
// port. Other schemes pass through as the network name, and matching is case-sensitive, so "HTTP"
// stays as it is.
TEST(ParseMuxUrl, Table) {
  struct Case {
    const char* in;
    const char* network;
    const char* address;
  };
  const Case ok[] = {
      {"https://a.example:8443", "tcp", "a.example:8443"},
      {"https://a.example", "tcp", "a.example:443"},
      {"http://a.example", "tcp", "a.example:80"},
      {"http://[::1]", "tcp", "[::1]"},
      {"tcp://1.2.3.4:5000", "tcp", "1.2.3.4:5000"},
      {"kcp://h", "kcp", "h"},
      {"HTTP://h", "HTTP", "h"},
  };
  for (auto& c : ok) {
    auto r = ParseMuxUrl(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->network, c.network) << c.in;
    EXPECT_EQ(r->address, c.address) << c.in;
  }
  // The input must contain "://" exactly once: the first has none, the second two.
  for (const char* bad : {"a.example:80", "tcp://a://b"}) {
    auto r = ParseMuxUrl(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "url error");
  }
}

// The unit is chosen before rounding, so 1048575, one byte short of 1M, prints as 1024.0K and not
// 1.0M. INT64_MAX is just under 8 * 2^60 and rounds to 8.0E.
TEST(ByteCountBinary, Table) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0B"},           {-5, "-5B"},           {1023, "1023B"},       {1024, "1.0K"},
      {1536, "1.5K"},      {1048575, "1024.0K"},  {1048576, "1.0M"},     {int64_t{1} << 30, "1.0G"},
      {int64_t{1} << 60, "1.0E"}, {INT64_MAX, "8.0E"},
  };
  for (auto& [n, want] : cases) EXPECT_EQ(ByteCountBinary(n), want) << n;
}

// A climb matters only if the joined path ends outside the root: "/r" with "../r/x" gives "/r/x"
// and stays. "/r/s" with "../s2/x" would give "/r/s2/x", which shares the root's text but not its
// last element, so the climb is dropped and the result is "/r/s/s2/x".
TEST(RealPathNormalize, JoinsInsideTheRoot) {
  struct Case {
    const char *root, *rel, *want;
  };
  const Case cases[] = {
      {"/Users/a/", "/Documents//x/", "/Users/a/Documents/x"},
      {"/r", "/x", "/r/x"},
      {"/r", "", "/r"},
      {"/r", "a/./b/../c", "/r/a/c"},
      {"/r", "../r/x", "/r/x"},  // climbs out and back in: unchanged
      {"/", "a/../b", "/b"},
      {"r", "x", "r/x"},
      // Climbing above the root stops at the root.
      {"/r", "../etc", "/r/etc"},
      {"/r", "/../../etc/passwd", "/r/etc/passwd"},
      {"/r", "..", "/r"},
      {"/r/s", "../s2/x", "/r/s/s2/x"},
      {"r", "../x", "r/x"},
      {".", "../x", "x"},
      {"/", "../x", "/x"},
  };
  for (auto& c : cases) EXPECT_EQ(RealPathNormalize(c.root, c.rel), c.want) << c.root << " + " << c.rel;
}

// Only a whole element counts, with both slash and backslash as separators; "..." and "..b" are
// ordinary names.
TEST(ContainsDotDot, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"..", true}, {"...", false}, {"a/..b/c", false}, {"a\\..\\b", true}, {"a/../b", true},
      {"/a/b", false}, {"a//..//", true}, {"", false},
  };
  for (auto& [p, want] : cases) EXPECT_EQ(ContainsDotDot(p), want) << p;
}

// The digit count includes leading zeros, so "042" gives 42 and 3. A tab is not skipped as a
// blank, and 25 digits overflow to the same (-1, 0) as no digits.
TEST(GetFirstNumberFromName, Table) {
  const std::tuple<const char*, int64_t, int> cases[] = {
      {"  042 copy.txt", 42, 3}, {"12", 12, 2}, {"x12", -1, 0}, {"", -1, 0}, {"   ", -1, 0},
      {"1234567890123456789012345 x", -1, 0}, {"\t1", -1, 0},
  };
  for (auto& [name, n, digits] : cases) EXPECT_EQ(GetFirstNumberFromName(name), std::make_pair(n, digits)) << name;
}

TEST(Process, ExecutableAndMemory) {
  auto exe = Executable();
  ASSERT_TRUE(exe);
  // The path must be absolute, so it holds whatever the working directory is.
  EXPECT_EQ(exe->front(), '/');
  EXPECT_TRUE(fs::exists(*exe));
  EXPECT_EQ(SysMemoryTotal, -1);
}

}  // namespace
}  // namespace quillora::utils
