/*
 * Feeds hand-built search answers to parseResponse and checks the services or the error that come
 * back. The LOCATION in an answer points at a loopback server, so the description fetch, the local
 * address probe and the picking of services run as one path with no multicast search. The failing
 * cases use servers that stall, send too much, send a refused document or do not exist, and also
 * check how long the call takes. localIP is then tested alone.
 */
#include "lib/upnp/igd.h"

#include <gtest/gtest.h>

#include "lib/base/conn.h"
#include "lib/upnp/ssdp.h"
#include "tests/httpstub/httpstub.h"

namespace quillora::upnp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Holds a single connection service two device levels below the root, so one service is expected.
// Its control URL is relative, which makes the test show that it is resolved against the
// location's host.
const std::string kDescription =
    "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>Router</friendlyName>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
    "<friendlyName>WANDevice</friendlyName><deviceList><device><deviceType>"
    "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service><serviceType>"
    "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1"
    "</serviceId><controlURL>/ctl/IPConn</controlURL></service></serviceList></device></deviceList></device>"
    "</deviceList></device></root>";

// The USN reads "uuid:gw-1::" and then the type; the part between "uuid:" and "::" is what comes
// back as the UUID, "gw-1".
std::string AnswerFor(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nST: " + std::string(kIGDv1) + "\r\nUSN: uuid:gw-1::" + kIGDv1 +
         "\r\nLOCATION: " + location + "\r\n\r\n";
}

// The limit bounds the fetch, while the fixed seven seconds only travel into IGDService::Timeout.
// The two differ by default, so mixing them up would fail the Timeout check.
base::Result<std::vector<IGDService>> Parse(const std::string& location, base::Duration limit = seconds(5)) {
  return parseResponse(kIGDv1, AnswerFor(location), base::RealClock().Now() + limit, seconds(7));
}

TEST(IgdTest, AnswerToServices) {
  tests::httpstub::Server stub([](const tests::httpstub::Request& r) {
    EXPECT_EQ(r.target, "/rootDesc.xml");
    return tests::httpstub::Reply{200, {}, kDescription};
  });
  auto s = Parse(stub.URL() + "/rootDesc.xml");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->size(), 1u);
  IGDService& svc = (*s)[0];
  EXPECT_EQ(svc.URL, stub.URL() + "/ctl/IPConn");
  EXPECT_EQ(svc.GetLocalIPAddress().String(), "127.0.0.1");
  EXPECT_EQ(svc.Timeout, seconds(7));
  // The second part is the friendly name of the WAN device, not "Router" from the root device.
  EXPECT_EQ(svc.ID(), "gw-1/WANDevice/urn:upnp-org:serviceId:WANIPConn1/urn:schemas-upnp-org:service:"
                      "WANIPConnection:1/" +
                          stub.URL() + "/ctl/IPConn");
}

TEST(IgdTest, HostileOrBrokenGateways) {
  // Accepts connections (the kernel does) but never answers.
  auto silent = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(silent);
  std::string silent_url = "http://" + (*silent)->ListenAddr().address + "/rootDesc.xml";

  // 10 << 20 is 10485760 bytes, ten times the default cap of 1048576 that the expected error
  // names.
  std::string big(10 << 20, ' ');
  tests::httpstub::Server stub([&](const tests::httpstub::Request& r) -> tests::httpstub::Reply {
    if (r.target == "/big.xml") return {200, {}, big};
    if (r.target == "/missing.xml") return {404, {}, ""};
    // Fully expanded, the entity is only 6 * 10 = 60 characters, so the case passes because the
    // DOCTYPE is refused and not because of a size limit.
    if (r.target == "/bomb.xml") {
      return {200, {},
              "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
              "<root><device><deviceType>&b;</deviceType></device></root>"};
    }
    return {200, {}, kDescription};
  });
  struct Case {
    const char* name;
    std::string location;
    std::string error;
    // Only the silent server needs the deadline to end; the others get
    // time enough to send their first megabyte on a loaded machine.
    milliseconds deadline = seconds(10);
  } cases[] = {
      {"a server that never answers", silent_url, "i/o timeout", milliseconds(500)},
      {"a 10 MB description", stub.URL() + "/big.xml", "exceeds 1048576 bytes"},
      {"an entity bomb", stub.URL() + "/bomb.xml", "document type declarations are not accepted"},
      {"a missing description", stub.URL() + "/missing.xml", "bad status code:404 Stub"},
      {"nobody listening", "http://127.0.0.1:1/rootDesc.xml", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto s = Parse(c.location, c.deadline);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
    // The five seconds are slack for a loaded machine: the silent server, with its 500 ms
    // deadline, must be given up within 5.5 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.deadline + seconds(5)) << "not bounded by the deadline";
  }
}

TEST(IgdTest, AnswersThatAreDropped) {
  // A location that is no URL is dropped without an error.
  auto s = Parse("http://1.2.3.4:5/%zz");
  // "%zz" is not a valid percent escape, so the URL does not parse and the result is an empty list
  // that still counts as success.
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->empty());
  // An answer of another type is an error of its own kind.
  auto v2 = parseResponse(kIGDv2, AnswerFor("http://127.0.0.1:1/d.xml"), base::RealClock().Now() + seconds(1),
                          seconds(1));
  // The answer carries the version 1 type but version 2 was searched for. The error names the type
  // and not a refused connection, although nobody is expected on port 1.
  ASSERT_FALSE(v2);
  EXPECT_TRUE(v2.error().As<UnsupportedDeviceType>());
}

TEST(IgdTest, LocalAddressProbeNeedsAPort) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // Nothing calls Accept: the kernel completes the connection from the listen queue, which is
  // enough for the probe to learn its own address.
  auto ok = localIP(*ParseUrl("http://" + (*l)->ListenAddr().address + "/d.xml"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->String(), "127.0.0.1");
  // No default port is filled in for http, so a location without one fails.
  EXPECT_FALSE(localIP(*ParseUrl("http://127.0.0.1/rootDesc.xml")));
}

}  // namespace
}  // namespace quillora::upnp
