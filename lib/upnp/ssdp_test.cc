/*
 * Checks the search message byte for byte, search answers good and bad, and the response head
 * reader that the answers go through. The answers run through one table, in which each row names
 * the error text and the error detail it expects.
 */
#include "lib/upnp/ssdp.h"

#include <gtest/gtest.h>

#include "lib/upnp/httpmsg.h"
#include "lib/upnp/igd.h"

namespace quillora::upnp {
namespace {

TEST(SsdpTest, SearchMessage) {
  EXPECT_EQ(SearchMessage(kIGDv1, std::chrono::seconds(10)),
            "M-SEARCH * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "MAN: \"ssdp:discover\"\r\n"
            "MX: 10\r\n"
            "USER-AGENT: quillora/1.0\r\n"
            "\r\n");
}

// An empty argument leaves its header out altogether, which is how the table gets answers without
// ST, USN or Location.
std::string Answer(std::string st, std::string location, std::string usn) {
  std::string a = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n";
  if (!st.empty()) a += "ST: " + st + "\r\n";
  if (!usn.empty()) a += "USN: " + usn + "\r\n";
  if (!location.empty()) a += "LOCATION: " + location + "\r\n";
  return a + "\r\n";
}

TEST(SsdpTest, Answers) {
  const std::string usn = "uuid:3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b::" + std::string(kIGDv1);
  // Each row is parsed as an answer to the v1 search. A row with an empty error must be accepted;
  // the two flags say which typed detail the error must carry, and both false means neither.
  struct Case {
    const char* name;
    std::string datagram;
    std::string error;  // empty: accepted
    bool unsupported = false;
    bool invalid_location = false;
  } cases[] = {
      {"accepted", Answer(kIGDv1, "http://192.168.1.1:5000/rootDesc.xml", usn), ""},
      {"a v2 gateway answering the v1 search", Answer(kIGDv2, "http://192.168.1.1:5000/d.xml", usn),
       "Unsupported UPnP device of type urn:schemas-upnp-org:device:InternetGatewayDevice:2", true},
      {"no ST at all", Answer("", "http://192.168.1.1:5000/d.xml", usn), "Unsupported UPnP device of type ", true},
      {"no Location", Answer(kIGDv1, "", usn), "invalid IGD response: no location specified"},
      {"no USN", Answer(kIGDv1, "http://192.168.1.1:5000/d.xml", ""), "invalid IGD response: USN not specified"},
      {"a location that is no URL", Answer(kIGDv1, ":5000/d.xml", usn), "missing protocol scheme", false, true},
      {"not HTTP", "NOTIFY * HTTP/1.1\r\n\r\n", "malformed HTTP response \"NOTIFY * HTTP/1.1\""},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"bad header line", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line: no colon here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ParseSearchAnswer(c.datagram, kIGDv1);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << a.error().Text();
      EXPECT_EQ(a->uuid, "3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b");
      EXPECT_EQ(a->location, "http://192.168.1.1:5000/rootDesc.xml");
      EXPECT_EQ(a->location_url.host, "192.168.1.1:5000");
      continue;
    }
    ASSERT_FALSE(a);
    // A substring is enough, because ParseUrl puts the quoted input in front of its message: the
    // row for ":5000/d.xml" looks only for "missing protocol scheme".
    EXPECT_NE(a.error().Text().find(c.error), std::string::npos) << a.error().Text();
    EXPECT_EQ(a.error().As<UnsupportedDeviceType>() != nullptr, c.unsupported);
    EXPECT_EQ(a.error().As<InvalidLocation>() != nullptr, c.invalid_location);
  }
}

// The indented line continues the Server header, giving "a b", lookups ignore the case of names,
// and `used` ends up just past the blank line, so the rest is "body". Empty input must fail.
TEST(SsdpTest, HeadReaderKeepsStatusTextAndFoldsLines) {
  size_t used = 0;
  std::string text = "HTTP/1.1 500 Internal Server Error\nServer: a\n  b\nX: 1\n\nbody";
  auto h = ParseResponseHead(text, &used);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->code, 500);
  EXPECT_EQ(h->status, "500 Internal Server Error");
  EXPECT_EQ(h->headers.Get("server"), "a b");
  EXPECT_EQ(h->headers.Get("x"), "1");
  EXPECT_EQ(text.substr(used), "body");
  EXPECT_FALSE(ParseResponseHead(""));
}

}  // namespace
}  // namespace quillora::upnp
