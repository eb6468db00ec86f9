// URL parsing and writing on the address forms the engine meets: listen
// and relay URLs, discovery servers with queries, the GUI override, bare
// host:port texts and malformed input.
#include "talvorine/lib/util/url.h"

#include <gtest/gtest.h>

namespace talvorine::util {
namespace {

TEST(URL, Parse) {
  struct Case {
    std::string_view in;
    std::string_view scheme, host, path, query, opaque;
  };
  const Case cases[] = {
      {"tcp://0.0.0.0:22000", "tcp", "0.0.0.0:22000", "", "", ""},
      {"quic://[::]:22000", "quic", "[::]:22000", "", "", ""},
      {"dynamic+https://relays.example/endpoint", "dynamic+https", "relays.example", "/endpoint", "", ""},
      {"https://disc.example/v2/?noannounce&id=ABC", "https", "disc.example", "/v2/", "noannounce&id=ABC", ""},
      {"unix:///tmp/gui.sock", "unix", "", "/tmp/gui.sock", "", ""},
      {"unixs:///tmp/gui.sock", "unixs", "", "/tmp/gui.sock", "", ""},
      {"KCP://host:1", "kcp", "host:1", "", "", ""},
      {"dynamic", "", "", "dynamic", "", ""},
      {"http://h/a%20b", "http", "h", "/a b", "", ""},
      {"mailto:x@y", "mailto", "", "", "", "x@y"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->Opaque, c.opaque) << c.in;
    if (c.in != "KCP://host:1") {
      EXPECT_EQ(u->String(), c.in);
    }
  }
}

TEST(URL, Refused) {
  struct Case {
    std::string_view in, why;
  };
  const Case cases[] = {
      {"192.0.2.1:22000", "first path segment in URL cannot contain colon"},
      {":22000", "missing protocol scheme"},
      {"tcp://host:abc", "invalid port \":abc\" after host"},
      {"http://[::1", "missing ']' in host"},
      {"http://h/a%zzb", "invalid URL escape \"%zz\""},
      {"tcp://a\x01", "invalid control character"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_NE(u.error().Text().find(c.why), std::string::npos) << u.error().Text();
    EXPECT_TRUE(u.error().Text().starts_with("parse \"")) << u.error().Text();
  }
}

TEST(URL, WritesAChangedPathEscaped) {
  auto u = ParseURL("https://disc.example:443/?id=X");
  ASSERT_TRUE(u.has_value());
  // The parsed "/" is already in standard form, so RawPath is empty and the longer Path is escaped
  // directly; the query is untouched.
  u->Path += "v2/";
  EXPECT_EQ(u->String(), "https://disc.example:443/v2/?id=X");
  URL gui;
  gui.Scheme = "http";
  gui.Host = "127.0.0.1:8384";
  gui.Path = "/";
  EXPECT_EQ(gui.String(), "http://127.0.0.1:8384/");
  // An unescaped '?' would start a query when read back, hence the %3F.
  gui.Path = "/a b?";
  EXPECT_EQ(gui.String(), "http://127.0.0.1:8384/a%20b%3F");
}

}  // namespace
}  // namespace talvorine::util
