#include "cross_net_disc/endpoint/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cross_net_disc/trace.h"

namespace quillora::cross_net_disc::endpoint {
namespace {

namespace msg = sdkbase::message;
using std::chrono::milliseconds;
using std::chrono::seconds;

class FakeSuper final : public CrossNetSuper {
 public:
  std::string DeviceId() override { return "ME"; }
  // Copies the request by marshalling it and parsing it back, so a body that does not survive the
  // wire format fails the test. The prepared answer is handed out the same way.
  base::Status DiscRequestPeer(const msg::Message& m, const sdkbase::protowire::Record& body,
                               sdkbase::protowire::Record* reply) override {
    ++calls;
    message = m;
    // Cleared first so that fields of an earlier request cannot show up in the checks on this one.
    request.Reset();
    EXPECT_TRUE(request.Unmarshal(body.Marshal()));
    if (!answer) return base::Fail(answer.error());
    EXPECT_TRUE(reply->Unmarshal(answer->Marshal()));
    return base::Ok();
  }
  std::vector<std::string> GetLocalIPs() override { return {"192.168.1.2", "10.0.0.2"}; }
  int GetTcpPort() override { return 8896; }

  // An empty successful answer unless a test replaces it; an error stored here becomes the failure
  // of the request.
  base::Result<msg::DiscDeviceSearchResponse> answer = msg::DiscDeviceSearchResponse{};
  int calls = 0;
  msg::Message message;
  msg::DiscDeviceSearchRequest request;
};

base::PacketConnPtr Udp(const std::string& addr = "127.0.0.1:0") {
  auto s = base::ListenPacket("udp4", addr);
  EXPECT_TRUE(s) << s.error().Text();
  return *s;
}

int PortOf(base::PacketConn& c) {
  return std::atoi(base::SplitHostPort(c.LocalAddr().address)->second.c_str());
}

msg::DiscDevice Found(std::string id, std::vector<std::string> ips, int port) {
  msg::DiscDevice d;
  d.DiscDeviceId = std::move(id);
  d.LocalIPs = std::move(ips);
  d.UdpPort = port;
  return d;
}

// Datagrams that reach `c` within `wait`.
std::vector<std::string> Drain(base::PacketConn& c, base::Duration wait) {
  // One deadline covers the whole loop, so the call lasts the full wait even when datagrams arrive
  // early: the read that fails at the deadline is what ends it.
  std::vector<std::string> out;
  std::string buf(2048, '\0');
  (void)c.SetReadDeadline(base::RealClock().Now() + wait);
  while (auto p = c.ReadFrom(buf)) out.emplace_back(buf.data(), p->size);
  return out;
}

TEST(CrossNetClient, NotifyAsksTheServerAndSendsThreeRounds) {
  // Two devices of two addresses each: 12 requests, 50 ms after each
  // device in every round.
  auto a1 = Udp("127.0.0.1:0");
  int pa = PortOf(*a1);
  // Both addresses of a device share one port, because the server's answer carries a single
  // UdpPort for all its LocalIPs.
  auto a2 = Udp("127.0.0.2:" + std::to_string(pa));
  auto b1 = Udp("127.0.0.3:0");
  int pb = PortOf(*b1);
  auto b2 = Udp("127.0.0.4:" + std::to_string(pb));
  FakeSuper super;
  // The entry that is not an address must be skipped without costing DEV-B its other two.
  super.answer->Founds = {Found("DEV-A", {"127.0.0.1", "127.0.0.2"}, pa),
                          Found("DEV-B", {"127.0.0.3", "not-an-address", "127.0.0.4"}, pb)};
  CrossNetClient client(super);
  auto sock = Udp();
  auto start = base::RealClock().Now();
  ASSERT_TRUE(client.NotifyDevices(*sock));
  // The least the pauses add up to: 3 rounds x 2 devices x 50 ms = 300 ms.
  EXPECT_GE(base::RealClock().Since(start), milliseconds(300));

  EXPECT_EQ(super.message.Path, "/discdevice/search");
  EXPECT_EQ(super.message.Action, "POST");
  EXPECT_EQ(super.message.Version, "1.7.5");
  ASSERT_TRUE(super.request.Device);
  EXPECT_EQ(super.request.Device->DiscDeviceId, "ME");
  EXPECT_EQ(super.request.Device->UdpPort, PortOf(*sock));
  EXPECT_EQ(super.request.Device->TcpPort, 8896);
  EXPECT_EQ(super.request.Device->LocalIPs, (std::vector<std::string>{"192.168.1.2", "10.0.0.2"}));
  EXPECT_TRUE(super.request.Device->TraceItems.empty());

  int total = 0;
  for (auto* s : {&a1, &a2, &b1, &b2}) {
    auto got = Drain(**s, milliseconds(200));
    // One datagram per round on each socket; 4 sockets x 3 rounds give the 12 checked at the end.
    EXPECT_EQ(got.size(), 3u);
    total += static_cast<int>(got.size());
    for (const auto& d : got) {
      ASSERT_GT(d.size(), 4u);
      // The explicit length keeps the trailing zero byte, at which a plain C string would end. The
      // message follows these four bytes.
      EXPECT_EQ(d.substr(0, 4), std::string("\x97\x88\x02\x00", 4));
      msg::DiscPubReq r;
      ASSERT_TRUE(r.Unmarshal(d.substr(4)));
      EXPECT_EQ(r.FromDeviceId, "ME");
      EXPECT_EQ(r.ToDeviceId, s == &a1 || s == &a2 ? "DEV-A" : "DEV-B");
      EXPECT_EQ(r.Version, "1.7.5");
    }
  }
  EXPECT_EQ(total, 12);
}

TEST(CrossNetClient, ServerFailureSendsNothing) {
  auto dev = Udp();
  FakeSuper super;
  super.answer = base::Fail("discovery addr not found");
  CrossNetClient client(super);
  auto sock = Udp();
  auto s = client.NotifyDevices(*sock);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "discovery addr not found");
  EXPECT_TRUE(Drain(*dev, milliseconds(100)).empty());
}

TEST(CrossNetClient, TraceIsSentAndReusedForAMinute) {
  base::ManualClock clock;
  int traced = 0;
  SetTraceFunc([&](const base::ContextPtr&, std::string_view, int max_ttl) {
    ++traced;
    EXPECT_EQ(max_ttl, 8);
    return std::vector<TraceItem>{{1, "192.168.1.1"}, {2, "100.64.0.1"}};
  });
  FakeSuper super;
  CrossNetClient client(super, {.clock = &clock});
  auto sock = Udp();
  ASSERT_TRUE(client.NotifyDevices(*sock));
  EXPECT_EQ(super.request.Device->TraceItems, (std::vector<std::string>{"192.168.1.1", "100.64.0.1"}));
  clock.Advance(seconds(59));
  ASSERT_TRUE(client.NotifyDevices(*sock));
  EXPECT_EQ(traced, 1);
  EXPECT_EQ(super.request.Device->TraceItems.size(), 2u);
  // 59 + 2 = 61 s since the trace was taken. Reusing it at 59 s did not extend its life, otherwise
  // this call would not trace again.
  clock.Advance(seconds(2));
  ASSERT_TRUE(client.NotifyDevices(*sock));
  EXPECT_EQ(traced, 2);
  // The function is process-wide and refers to this test's locals, so it must be removed before
  // they go out of scope.
  SetTraceFunc(nullptr);
}

// Accepted by the client as it stands, since FromDeviceId is the id the fake reports as its own.
// The default local address differs from the loopback senders, so a test can tell a kept address
// from a replaced one.
msg::DiscPublish Pub(std::string id, std::string from = "ME", std::string local = "10.9.9.9", int tcp = 8897) {
  msg::DiscPublish p;
  p.DeviceId = std::move(id);
  p.DeviceSerial = "SN-" + p.DeviceId;
  p.BoardName = "brisvel,b1";
  p.FromDeviceId = std::move(from);
  p.LocalIP = std::move(local);
  p.PublicIPv4 = "203.0.113.9";
  p.TcpPort = tcp;
  return p;
}

// The client's receive loop on a socket of its own, fed by the test.
struct Receiver {
  // The order of the members matters: the client refers to the clock and the fake, and the thread
  // uses client, sock and start, so it is declared last and starts once they exist.
  base::ManualClock clock;
  FakeSuper super;
  CrossNetClient client{super, {.clock = &clock}};
  base::PacketConnPtr sock = Udp("127.0.0.1:0");
  base::TimePoint start = clock.Now() - std::chrono::seconds(1);
  std::thread loop{[this] { client.UdpRecv(*sock, start); }};
  // Closing the socket comes first because it ends the loop's blocking read; join would otherwise
  // keep waiting.
  ~Receiver() {
    (void)sock->Close();
    loop.join();
  }
  // Sends from a socket bound to ip, which is then the source address the client sees.
  void From(const std::string& ip, const std::string& data) {
    auto s = Udp(ip + ":0");
    ASSERT_TRUE(s->WriteTo(data, sock->LocalAddr()));
    (void)s->Close();
  }
  std::optional<CrossDevice> Next() {
    auto d = client.GetDevCh().ReceiveFor(seconds(5));
    if (!d) return std::nullopt;
    return *d;
  }
};

TEST(CrossNetClient, ReceivesAnswers) {
  Receiver r;
  // Ignored: too short, wrong magic, not decodable, for another device.
  r.From("127.0.0.20", std::string("\x97\x88\x03\x00", 4));
  r.From("127.0.0.20", "\x11\x22\x03\x00" + Pub("X").Marshal());
  r.From("127.0.0.20", std::string("\x97\x88\x03\x00\xff\xff\xff", 7));
  r.From("127.0.0.20", EncodeDatagram(kKindReply, Pub("OTHER", "SOMEONE-ELSE")));
  // A direct reply takes the sender's address.
  r.From("127.0.0.30", EncodeDatagram(kKindReply, Pub("DIRECT")));
  // The first device offered is DIRECT, so the four datagrams before it produced none.
  auto d = r.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Publish.DeviceId, "DIRECT");
  EXPECT_TRUE(d->IsReply);
  EXPECT_EQ(d->Publish.LocalIP, "127.0.0.30");
  // Another kind keeps the address it carries.
  r.From("127.0.0.30", EncodeDatagram(4, Pub("RELAYED")));
  d = r.Next();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->IsReply);
  EXPECT_EQ(d->Publish.LocalIP, "10.9.9.9");
  // A repeat within the scan is dropped.
  r.From("127.0.0.30", EncodeDatagram(kKindReply, Pub("DIRECT")));
  EXPECT_FALSE(r.client.GetDevCh().ReceiveFor(milliseconds(200)));
  EXPECT_EQ(r.client.GetDevices().size(), 2u);

  // 61 s later both are gone.
  r.clock.Advance(seconds(61));
  EXPECT_TRUE(r.client.GetDevices().empty());
  EXPECT_TRUE(r.client.GetDevices().empty());
}

TEST(CrossNetClient, DirectReplyReplacesAnIndirectOneAfterTheTcpCheck) {
  auto service = *base::Listen("tcp", "127.0.0.40:0");
  int port = std::atoi(base::SplitHostPort(service->ListenAddr().address)->second.c_str());
  Receiver r;
  r.From("127.0.0.40", EncodeDatagram(4, Pub("DEV", "ME", "192.0.2.1", port)));
  ASSERT_TRUE(r.Next());
  // No service where the reply came from: the indirect answer stays.
  r.From("127.0.0.41", EncodeDatagram(kKindReply, Pub("DEV", "ME", "192.0.2.1", port)));
  r.client.WaitChecks();
  EXPECT_FALSE(r.client.GetDevCh().TryReceive());
  ASSERT_EQ(r.client.GetDevices().size(), 1u);
  EXPECT_FALSE(r.client.GetDevices()[0].IsReply);
  // Reachable: replaced and offered again.
  r.From("127.0.0.40", EncodeDatagram(kKindReply, Pub("DEV", "ME", "192.0.2.1", port)));
  // The id is already known, yet the device comes through the channel a second time because its
  // entry changed from indirect to direct.
  auto d = r.Next();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsReply);
  EXPECT_EQ(d->Publish.LocalIP, "127.0.0.40");
  EXPECT_TRUE(r.client.GetDevices()[0].IsReply);
  (void)service->Close();
}

}  // namespace
}  // namespace quillora::cross_net_disc::endpoint
