#include "talvorine/lib/connections/registry/registry.h"

#include <gtest/gtest.h>

namespace talvorine::connections::registry {
namespace {

// Prefers the smaller text.
bool TextLess(const std::any& a, const std::any& b) {
  return std::any_cast<std::string>(a) < std::any_cast<std::string>(b);
}

std::string Text(const std::optional<std::any>& v) { return v ? std::any_cast<std::string>(*v) : "<none>"; }

TEST(Registry, GetMatchesKeysThatPrefixTheScheme) {
  auto r = New();
  r->Register("tcp", std::string("B-tcp"));
  r->Register("tcp4", std::string("A-tcp4"));
  struct Case {
    std::string scheme, want;
  } cases[] = {
      {"tcp4", "A-tcp4"},  // both keys match; the ordering picks
      {"tcp", "B-tcp"},
      {"tcp6", "B-tcp"},
      {"quil2", "<none>"},
      {"tc", "<none>"},  // a key longer than the scheme is no prefix of it
  };
  for (const auto& c : cases) EXPECT_EQ(Text(r->Get(c.scheme, TextLess)), c.want) << c.scheme;

  // The ordering decides, not the key: with the opposite preference the
  // plain "tcp" value wins for "tcp4".
  auto more = [](const std::any& a, const std::any& b) { return TextLess(b, a); };
  EXPECT_EQ(Text(r->Get("tcp4", more)), "B-tcp");
}

TEST(Registry, EmptyRegistryNeverCallsLess) {
  auto r = New();
  int calls = 0;
  auto counting = [&](const std::any& a, const std::any& b) {
    calls++;
    return TextLess(a, b);
  };
  EXPECT_FALSE(r->Get("tcp", counting));
  EXPECT_EQ(calls, 0);
}

TEST(Registry, ValuesRegisteredTwiceAreHeldTwice) {
  auto r = New();
  r->Register("quil2", std::string("x"));
  r->Register("quil2", std::string("x"));
  int seen = 0;
  auto counting = [&](const std::any& a, const std::any& b) {
    seen++;
    return TextLess(a, b);
  };
  EXPECT_EQ(Text(r->Get("quil2", counting)), "x");
  EXPECT_GE(seen, 1);  // two values were compared
}

TEST(Registry, PackageFunctionsUseTheDefaultInstance) {
  Register("regtest-scheme", std::string("v"));
  EXPECT_EQ(Text(Get("regtest-scheme", TextLess)), "v");
  EXPECT_EQ(Text(Default().Get("regtest-scheme", TextLess)), "v");
}

}  // namespace
}  // namespace talvorine::connections::registry
