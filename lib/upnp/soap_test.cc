/*
 * Runs IGDService calls against control points on loopback and checks both sides: the request that
 * was sent and the result made from the reply. Gateway records the requests and lets a test pick
 * the reply by call number, which is how the retry with a permanent lease is observed. One test
 * reads from a plain socket instead, to see the header lines exactly as sent. Tests look at the
 * recorded requests after the call has returned.
 */
#include "lib/upnp/soap.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "lib/base/conn.h"

#include "lib/upnp/igd.h"
#include "tests/httpstub/httpstub.h"

namespace quillora::upnp {
namespace {

const std::string kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The code is a string so that a case can pass one that is no number. The description stays that
// of error 725 whatever the code, so the 718 case shows that the number alone decides about the
// retry.
std::string Fault(const std::string& code) {
  return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         code +
         "</errorCode><errorDescription>OnlyPermanentLeasesSupported</errorDescription></UPnPError></detail>"
         "</s:Fault></s:Body></s:Envelope>";
}

// A gateway control point on loopback that keeps every request.
struct Gateway {
  // Held while a request is recorded and answered, so replies are made one at a time and the call
  // number follows the order of recording.
  std::mutex mu;
  std::vector<tests::httpstub::Request> requests;
  // Must be set before the first request, since calling an empty std::function throws. n is 1 for
  // the first request, because it is the size after the push.
  std::function<tests::httpstub::Reply(const tests::httpstub::Request&, int n)> answer;
  // Declared last: members are destroyed in reverse order, so the server goes before the mutex,
  // the list and the function its handler uses. The handler holds this, so a Gateway has to stay
  // where it was built.
  tests::httpstub::Server server{[this](const tests::httpstub::Request& r) {
    std::lock_guard lk(mu);
    requests.push_back(r);
    return answer(r, static_cast<int>(requests.size()));
  }};
  // The local address need not be reachable; it only ends up as NewInternalClient in the request
  // body.
  IGDService Service() {
    IGDService s;
    s.UUID = "uuid-1";
    s.URL = server.URL() + "/ctl/IPConn";
    s.URN = kIP1;
    s.LocalIP = nat::IP::V4(192, 168, 1, 20);
    s.Timeout = std::chrono::seconds(5);
    return s;
  }
};

TEST(SoapTest, AddPortMappingRequest) {
  Gateway gw;
  // An empty body with status 200 is enough for AddPortMapping to succeed.
  gw.answer = [](const tests::httpstub::Request&, int) { return tests::httpstub::Reply{200, {}, ""}; };
  auto s = gw.Service();
  // The internal port comes first here, and the hour is sent as 3600 seconds.
  auto port = s.AddPortMapping("TCP", 8896, 40000, "quillora-40000", std::chrono::hours(1));
  ASSERT_TRUE(port) << port.error().Text();
  EXPECT_EQ(*port, 40000);
  ASSERT_EQ(gw.requests.size(), 1u);
  const auto& r = gw.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/ctl/IPConn");
  // Compares the whole body, so a change to the line breaks or tabs made in soap.cc fails here
  // too.
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\" ?>\n"
            "\t<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
            "\t<s:Body><u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
            "\t<NewRemoteHost></NewRemoteHost>\n"
            "\t<NewExternalPort>40000</NewExternalPort>\n"
            "\t<NewProtocol>TCP</NewProtocol>\n"
            "\t<NewInternalPort>8896</NewInternalPort>\n"
            "\t<NewInternalClient>192.168.1.20</NewInternalClient>\n"
            "\t<NewEnabled>1</NewEnabled>\n"
            "\t<NewPortMappingDescription>quillora-40000</NewPortMappingDescription>\n"
            "\t<NewLeaseDuration>3600</NewLeaseDuration>\n"
            "\t</u:AddPortMapping></s:Body>\n"
            "\t</s:Envelope>\n");
}

TEST(SoapTest, HeadersAsWrittenOnTheWire) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string raw;
  // Serves a single connection by hand. The deadline on it keeps the thread, and with it the join
  // below, from waiting forever on a stalled client.
  std::thread server([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    (*c)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(10));
    char buf[4096];
    // One read may return only part of the request, so the bytes are collected until the
    // envelope's closing tag and newline, which end the body. A failed read or a closed connection
    // also ends the loop.
    while (raw.find("</s:Envelope>\n") == std::string::npos) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      raw.append(buf, *n);
    }
    (void)(*c)->Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    (*c)->Close();
  });
  IGDService s;
  s.URL = "http://" + (*l)->ListenAddr().address + "/ctl/IPConn";
  s.URN = kIP1;
  s.LocalIP = nat::IP::V4(192, 168, 1, 20);
  auto port = s.AddPortMapping("TCP", 8896, 40000, "quillora-40000", std::chrono::hours(1));
  // Has to come before the first assertion: raw is written by the thread until then, and an
  // assertion that returned early would destroy a joinable std::thread and end the program.
  server.join();
  ASSERT_TRUE(port) << port.error().Text();
  // The leading line break on the header entries makes sure that each name starts a line, with the
  // exact spelling and case.
  for (const char* line : {"POST /ctl/IPConn HTTP/1.1\r\n",
                           "\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n",
                           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n", "\r\nUser-Agent: quillora/1.0\r\n",
                           "\r\nConnection: Close\r\n", "\r\nCache-Control: no-cache\r\n", "\r\nPragma: no-cache\r\n"}) {
    EXPECT_NE(raw.find(line), std::string::npos) << line << " not in:\n" << raw;
  }
}

TEST(SoapTest, AddPortMappingFailures) {
  // Each case lists the gateway's replies and the lease expected in each call. When the error body
  // cannot be decoded, the decoder's error is reported in place of the HTTP status, as the last
  // three cases show.
  struct Case {
    const char* name;
    std::vector<tests::httpstub::Reply> replies;  // one per call
    std::string error;                            // empty: success
    std::vector<std::string> leases;              // NewLeaseDuration of each call
  } cases[] = {
      {"error 725 repeats once with lease 0",
       {{500, {}, Fault("725")}, {200, {}, ""}},
       "",
       {"3600", "0"}},
      {"725 twice: the permanent lease fails too",
       {{500, {}, Fault("725")}, {500, {}, Fault("725")}},
       "AddPortMapping: 500 Stub",
       {"3600", "0"}},
      {"another UPnP error", {{500, {}, Fault("718")}}, "AddPortMapping: 500 Stub", {"3600"}},
      {"an error body that is no XML", {{500, {}, "<s:Envelope><unclosed>"}}, "XML syntax error", {"3600"}},
      {"an empty error body", {{500, {}, ""}}, "EOF", {"3600"}},
      {"an error code that is no number", {{500, {}, Fault("x1")}}, "strconv.ParseInt", {"3600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway per case, so that call numbers start at 1 again.
    Gateway gw;
    // Call n takes reply n - 1; at() throws if the client makes more calls than the case has
    // replies for.
    gw.answer = [&](const tests::httpstub::Request&, int n) { return c.replies.at(n - 1); };
    auto port = gw.Service().AddPortMapping("TCP", 8896, 40000, "quillora-40000", std::chrono::hours(1));
    if (c.error.empty()) {
      EXPECT_TRUE(port) << port.error().Text();
    } else {
      ASSERT_FALSE(port);
      EXPECT_NE(port.error().Text().find(c.error), std::string::npos) << port.error().Text();
    }
    // Catches a missing or an unwanted retry: error 718 must leave one request with lease 3600,
    // while 725 must leave two, with 3600 and then 0.
    ASSERT_EQ(gw.requests.size(), c.leases.size());
    for (size_t i = 0; i < c.leases.size(); i++) {
      EXPECT_NE(gw.requests[i].body.find("<NewLeaseDuration>" + c.leases[i] + "</NewLeaseDuration>"),
                std::string::npos);
    }
  }
}

TEST(SoapTest, ExternalAddress) {
  auto answer = [](const std::string& ip) {
    return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
           "<NewExternalIPAddress>" +
           ip + "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
  };
  Gateway gw;
  std::string next = answer("198.20.0.1");
  // Captures next by reference, so assigning to it changes the reply of the following call.
  gw.answer = [&](const tests::httpstub::Request&, int) { return tests::httpstub::Reply{200, {}, next}; };
  auto ip = gw.Service().GetExternalIPAddress();
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(ip->String(), "198.20.0.1");
  // The action has no arguments, so its element closes itself and sits directly between the Body
  // tags.
  EXPECT_NE(gw.requests[0].body.find("<s:Body><u:GetExternalIPAddress xmlns:u=\"" + kIP1 + "\" /></s:Body>"),
            std::string::npos);

  next = answer("not an address");
  ip = gw.Service().GetExternalIPAddress();
  ASSERT_TRUE(ip);
  // Text that is no address is a success with an empty IP, unlike the malformed XML below, which
  // is an error.
  EXPECT_TRUE(ip->Empty());

  next = "<broken";
  EXPECT_FALSE(gw.Service().GetExternalIPAddress());
  gw.answer = [](const tests::httpstub::Request&, int) { return tests::httpstub::Reply{501, {}, ""}; };
  auto failed = gw.Service().GetExternalIPAddress();
  ASSERT_FALSE(failed);
  // The reply has an empty body, yet the error is the HTTP status and not "EOF" as for
  // AddPortMapping: this call does not report a decoding error for a failed request.
  EXPECT_EQ(failed.error().Text(), "GetExternalIPAddress: 501 Stub");
}

TEST(SoapTest, DeletePortMapping) {
  Gateway gw;
  gw.answer = [](const tests::httpstub::Request&, int) { return tests::httpstub::Reply{200, {}, ""}; };
  ASSERT_TRUE(gw.Service().DeletePortMapping("TCP", 40000));
  // The fragment runs from the opening to the closing tag, so it also pins that no internal port,
  // client or lease is sent.
  EXPECT_NE(gw.requests[0].body.find("<u:DeletePortMapping xmlns:u=\"" + kIP1 +
                                     "\">\n\t<NewRemoteHost></NewRemoteHost>\n\t<NewExternalPort>40000"
                                     "</NewExternalPort>\n\t<NewProtocol>TCP</NewProtocol>\n\t</u:DeletePortMapping>"),
            std::string::npos);
}

}  // namespace
}  // namespace quillora::upnp
