/*
 * Exercises the way from description XML to a list of port mapping services, and the resolution of
 * control URLs on its own. The helpers Service and Description assemble gateway documents from
 * strings, and Services runs decoding and selection on them as one step. The last test feeds
 * DecodeDescription directly with documents it has to refuse, next to one it has to accept.
 */
#include "lib/upnp/description.h"

#include <gtest/gtest.h>

#include "lib/upnp/igd.h"

namespace quillora::upnp {
namespace {

// Compares the printed URL, so path and query are checked together. The last two rows hold a bad
// percent escape and a control character: both make ParseUrl fail, and the location must come back
// unchanged.
TEST(DescriptionTest, ReplaceRawPath) {
  struct Case {
    const char* location;
    const char* control;
    const char* want;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "ctl/IPConn", "http://192.168.1.1:5000/rootDesc.xmlctl/IPConn"},
      {"http://192.168.1.1:5000/rootDesc.xml", "/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"http://192.168.1.1:5000/rootDesc.xml", "http://10.9.9.9:80/upnp/control?x=1",
       "http://192.168.1.1:5000/upnp/control?x=1"},
      {"http://192.168.1.1:5000/rootDesc.xml", "/ctl?a=b", "http://192.168.1.1:5000/ctl?a=b"},
      {"http://192.168.1.1:5000/rootDesc.xml?old=1", "", "http://192.168.1.1:5000/rootDesc.xml"},
      {"http://192.168.1.1:5000/rootDesc.xml?old=1", "?q=2", "http://192.168.1.1:5000/rootDesc.xml?q=2"},
      {"http://192.168.1.1:5000/rootDesc.xml", "/bad%zzescape", "http://192.168.1.1:5000/rootDesc.xml"},
      {"http://192.168.1.1:5000/rootDesc.xml", "/ctl\x01", "http://192.168.1.1:5000/rootDesc.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    auto loc = ParseUrl(c.location);
    ASSERT_TRUE(loc);
    EXPECT_EQ(replaceRawPath(*loc, c.control).String(), c.want);
  }
}

// An empty `ctl` leaves the controlURL element out altogether, which is how the "no control URL"
// case below is built.
std::string Service(const std::string& type, const std::string& id, const std::string& ctl) {
  std::string s = "<service><serviceType>" + type + "</serviceType><serviceId>" + id + "</serviceId>";
  if (!ctl.empty()) s += "<controlURL>" + ctl + "</controlURL>";
  return s + "</service>";
}

// A gateway description of version `v` whose connection device lists the
// given services.
std::string Description(int v, const std::string& services, const std::string& root_type = "") {
  std::string n = std::to_string(v);
  // `root_type` replaces the type of the root device only; the embedded WAN and connection devices
  // keep version `v`.
  std::string type = root_type.empty() ? "urn:schemas-upnp-org:device:InternetGatewayDevice:" + n : root_type;
  return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>" + type +
         "</deviceType><friendlyName>Router</friendlyName><deviceList><device><deviceType>urn:schemas-upnp-org:"
         "device:WANDevice:" +
         n +
         "</deviceType><friendlyName>WANDevice</friendlyName><deviceList><device><deviceType>urn:schemas-upnp-org:"
         "device:WANConnectionDevice:" +
         n + "</deviceType><serviceList>" + services + "</serviceList></device></deviceList></device></deviceList>" +
         "</device></root>";
}

// Both types are of version 1, so they are selected only in a document built with Description(1,
// ...).
const std::string kPPP1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const std::string kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Decoding errors and selection errors come back through the same result, so a test sees whichever
// step failed first. The UUID and local address are fixed here because they normally come from the
// search answer and the probe connection.
base::Result<std::vector<IGDService>> Services(const std::string& xml) {
  const std::string location = "http://192.168.1.1:5000/rootDesc.xml";
  auto root = DecodeDescription(xml);
  if (!root) return base::Fail(root.error());
  return getServiceDescriptions(location, *ParseUrl(location), *root, "uuid-1", nat::IP::V4(192, 168, 1, 20));
}

// The document lists PPP first, yet IP is expected at index 0: getServiceDescriptions walks the
// service types of the row in its outer loop and the listed services in its inner one.
TEST(DescriptionTest, IPServiceBeforePPP) {
  auto s = Services(Description(1, Service(kPPP1, "ppp", "/ctl/PPP") + Service(kIP1, "ip", "ctl/IP")));
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].URN, kIP1);
  // The control URL "ctl/IP" has no leading slash, so it is appended to "/rootDesc.xml" without a
  // separator; "/ctl/PPP" replaces the path instead.
  EXPECT_EQ((*s)[0].URL, "http://192.168.1.1:5000/rootDesc.xmlctl/IP");
  EXPECT_EQ((*s)[1].URN, kPPP1);
  EXPECT_EQ((*s)[1].URL, "http://192.168.1.1:5000/ctl/PPP");
  // The second part of the ID is the friendly name of the embedded WAN device, not "Router" from
  // the root.
  EXPECT_EQ((*s)[0].ID(), "uuid-1/WANDevice/ip/" + kIP1 + "/http://192.168.1.1:5000/rootDesc.xmlctl/IP");
  EXPECT_EQ((*s)[0].GetLocalIPAddress(), nat::IP::V4(192, 168, 1, 20));
}

// Each row breaks one step of the selection: the root type, the version of the WAN device, the
// control URL, or the service type. The mixed version row overwrites the 11 characters of
// "WANDevice:1" with the same name in version 2, so a version 1 root no longer finds a WAN device
// of its own row.
TEST(DescriptionTest, SelectionFailures) {
  struct Case {
    const char* name;
    std::string xml;
    std::string error;  // empty: the one IP service of version 2
  } cases[] = {
      {"version 2 row", Description(2, Service("urn:schemas-upnp-org:service:WANIPConnection:2", "ip", "/c")), ""},
      {"not a gateway", Description(1, Service(kIP1, "ip", "/c"), "urn:schemas-upnp-org:device:MediaServer:1"),
       "[http://192.168.1.1:5000/rootDesc.xml] Malformed root device description: not an InternetGatewayDevice."},
      {"v1 gateway holding v2 devices", Description(1, "").replace(Description(1, "").find("WANDevice:1"), 11, "WANDevice:2"),
       "Malformed device description: no compatible service descriptions found."},
      {"no control URL", Description(1, Service(kIP1, "ip", "")),
       "[http://192.168.1.1:5000/rootDesc.xml] Malformed device description: no compatible service descriptions found."},
      {"only other services", Description(1, Service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "l3", "/l")),
       "no compatible service descriptions found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Services(c.xml);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(s->size(), 1u);
      continue;
    }
    ASSERT_FALSE(s);
    // Matching a substring lets a row give only the end of the message, without the location in
    // brackets.
    EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
  }
}

TEST(DescriptionTest, HostileDocumentsAreRefused) {
  // Each entity repeats the one before it ten times, so lol9 would expand to 10^8 copies of "lol",
  // about 300 MB. The expected error names the declaration, not the size.
  std::string bomb =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n"
      "]>\n<root><device><deviceType>&lol9;</deviceType></device></root>";
  auto r = DecodeDescription(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "XML: document type declarations are not accepted");

  // Every element is closed again, so the text is well formed and the depth limit is what has to
  // stop it, not a syntax error.
  std::string deep = "<root><device>";
  for (int i = 0; i < 5000; i++) deep += "<deviceList><device>";
  for (int i = 0; i < 5000; i++) deep += "</device></deviceList>";
  deep += "</device></root>";
  auto d = DecodeDescription(deep);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Text().find("nested deeper"), std::string::npos);

  // Empty input is told apart from broken input: it reports end of file, while an unclosed element
  // is a syntax error.
  EXPECT_TRUE(DecodeDescription("").error().Is(base::ErrEOF()));
  EXPECT_NE(DecodeDescription("<root><device>").error().Text().find("XML syntax error"), std::string::npos);
  // Undeclared entities stay as written.
  auto plain = DecodeDescription("<root><device><friendlyName>a &amp; b &x;</friendlyName></device></root>");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Device.FriendlyName, "a & b &x;");
}

}  // namespace
}  // namespace quillora::upnp
