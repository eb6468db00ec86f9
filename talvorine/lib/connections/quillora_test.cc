/*
 * Tests the quil2 dialer and listener against a fake host that is installed as the process's
 * application manager. Outgoing dials get one end of an in-memory pair while the fake keeps the
 * other, so a test can play the far side. For incoming streams a test puts a named connection into
 * the per-URL delivery queue that the listener also reads, then takes the result from the
 * service's queue. The last test checks host name extraction alone.
 */
#include "talvorine/lib/connections/quillora.h"

#include <gtest/gtest.h>

#include <future>

#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/connections/registry/registry.h"
#include "talvorine/lib/connections/transports.h"
#include "talvorine/lib/events/events.h"

namespace talvorine::connections {
namespace {

using namespace std::chrono_literals;

// Fills the whole ID with one byte, so that Dev(3), Dev(4) and Dev(9) are distinct and
// reproducible.
DeviceID Dev(uint8_t b) {
  std::array<uint8_t, DeviceID::kLen> a{};
  a.fill(b);
  return DeviceID(a);
}

// A host whose dials give one end of an in-memory pair (or fail), and
// whose delivery queues are kept per URL.
class hostManager final : public appext::Manager {
 public:
  base::Result<base::ConnPtr> Dial(const base::ContextPtr&, const std::string& from, const DeviceID&,
                                   const util::URL& uri) override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so that a dial the host refuses still counts as asked.
    froms.push_back(from);
    if (fail) return base::Fail(*fail);
    auto [a, b] = base::ConnPair();
    // Only the far end of the latest dial is kept; a further dial replaces it.
    far = b;
    (void)uri;
    return a;
  }
  base::Result<DeviceID> GetDeviceID(const appext::TLSConnectionState& st) override {
    // The inverse of what the connections report: the server name is the text form of the device
    // ID.
    return protocol::DeviceIDFromString(st.ServerName);
  }
  base::Result<base::ListenerPtr> GetGuiListener(const std::string&, const std::string&) override {
    return base::Fail(appext::ErrNext());
  }
  void OnLocalFolderMissing(const DeviceID&, const DeviceID&, const std::string&) override {}
  std::shared_ptr<appext::ConnQueue> ServerConns(const std::string& uri) override {
    std::lock_guard lk(mu);
    auto& q = queues[uri];
    // Whichever side asks first creates the queue, so the test and the listener share it
    // regardless of which thread gets there earlier.
    if (!q) q = std::make_shared<appext::ConnQueue>(0);
    return q;
  }
  void SetGuiHandler(const std::string&, std::shared_ptr<appext::GuiHandler>) override {}

  std::mutex mu;
  std::optional<base::Error> fail;
  std::vector<std::string> froms;
  base::ConnPtr far;
  std::map<std::string, std::shared_ptr<appext::ConnQueue>> queues;
};

// A delivered stream that names its sender.
class namedConn final : public appext::Conn {
 public:
  namedConn(base::ConnPtr c, std::string name) : c_(std::move(c)), name_(std::move(name)) {}
  base::Result<size_t> Read(std::span<char> b) override { return c_->Read(b); }
  base::Result<size_t> Write(std::string_view d) override { return c_->Write(d); }
  base::Status Close() override { return c_->Close(); }
  base::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }
  appext::TLSConnectionState ConnectionState() const override {
    appext::TLSConnectionState s;
    s.ServerName = name_;
    return s;
  }

 private:
  base::ConnPtr c_;
  std::string name_;
};

// The manager is process-wide state. It is set before each test and removed afterwards, so no test
// meets the host of another.
class Quil2 : public ::testing::Test {
 protected:
  void SetUp() override { appext::SetMgr(host); }
  void TearDown() override { appext::SetMgr(nullptr); }
  std::shared_ptr<hostManager> host = std::make_shared<hostManager>();
};

config::OptionsConfiguration OptsWithListen(std::vector<std::string> listen) {
  config::OptionsConfiguration o;
  o.RawListenAddresses.assign(listen.begin(), listen.end());
  // Marks the list as given even when it is empty, which the case without a listen address depends
  // on.
  o.RawListenAddresses.SetPresent();
  return o;
}

TEST_F(Quil2, DialReportsTheDialledDeviceAsServerName) {
  // Two addresses, the first padded with spaces, show both that the first one is chosen and that
  // it is trimmed.
  auto d = quilloraDialerFactory().New(OptsWithListen({" quil2://share.AAA.0 ", "quil2://share.AAA.1"}), nullptr);
  auto uri = util::ParseURL("quil2://endpoint.BBB.0");
  ASSERT_TRUE(uri);
  auto c = d->Dial(base::Background(), Dev(9), *uri);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(host->froms, std::vector<std::string>{"quil2://share.AAA.0"}) << "the first listen address, trimmed";
  EXPECT_EQ(c->ConnType(), connTypeQuilloraClient);
  EXPECT_EQ(c->Priority(), 10);
  auto st = c->ConnectionState();
  EXPECT_EQ(st.ServerName, Dev(9).String());
  // No TLS runs over the host's stream, so everything except the server name must still have its
  // default value.
  EXPECT_FALSE(st.HandshakeComplete);
  EXPECT_EQ(st.Version, 0);
  EXPECT_TRUE(st.PeerCertificates.empty());
  EXPECT_TRUE(st.NegotiatedProtocol.empty());
  // The stream is the host's: bytes pass unchanged.
  ASSERT_TRUE(base::WriteAll(*c, "ping"));
  // Sized to the four bytes of "ping", which is how much ReadFull waits for.
  std::string got(4, '\0');
  ASSERT_TRUE(base::ReadFull(*host->far, got));
  EXPECT_EQ(got, "ping");
}

TEST_F(Quil2, DialErrors) {
  auto uri = util::ParseURL("quil2://bad");
  ASSERT_TRUE(uri);
  host->fail = base::Error("invalid uri");
  auto d = quilloraDialerFactory().New(OptsWithListen({"quil2://share.AAA.0"}), nullptr);
  auto c = d->Dial(base::Background(), Dev(9), *uri);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error() == *host->fail) << "the host's error comes back unchanged";

  // With the host willing again, the next failure can only come from the dialer itself.
  host->fail.reset();
  auto none = quilloraDialerFactory().New(OptsWithListen({}), nullptr);
  c = none->Dial(base::Background(), Dev(9), *uri);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "no listen address");
  // The one entry is left from the refused dial above; the dialer without an address returned
  // before it reached the host.
  EXPECT_TRUE(host->froms.size() == 1) << "the host is not asked without a listen address";
}

TEST_F(Quil2, ListenerHandsDeliveredStreamsToTheService) {
  auto uri = util::ParseURL("quil2://share.ABC.0");
  ASSERT_TRUE(uri);
  IncomingQueue conns(0);
  quilloraListenerFactory f;
  auto l = f.New(*uri, nullptr, nullptr, &conns, nullptr);
  EXPECT_EQ(l->WANAddresses().size(), 1u);
  EXPECT_EQ(l->WANAddresses().at(0).String(), "quil2://share.ABC.0");
  EXPECT_TRUE(l->LANAddresses().empty());
  EXPECT_EQ(l->NATType(), "unknown");
  EXPECT_EQ(l->String(), "quil2://share.ABC.0");
  EXPECT_EQ(l->Factory(), &f);
  std::vector<ListenerAddresses> told;
  // Registered before Serve because the listener announces its address at the start of its run and
  // does not repeat it.
  l->OnAddressesChanged([&](const ListenerAddresses& a) { told.push_back(a); });

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = std::async(std::launch::async, [&, ctx = ctx] { return l->Serve(ctx); });
  // The same queue object that the listener receives from, looked up by the identical URL text.
  auto q = host->ServerConns("quil2://share.ABC.0");
  auto [a, b] = base::ConnPair();
  ASSERT_TRUE(q->SendFor(std::make_shared<namedConn>(a, Dev(3).String()), 10s)) << "the listener took nothing";
  auto ic = conns.ReceiveFor(10s);
  ASSERT_TRUE(ic) << "nothing reached the service";
  EXPECT_EQ(ic->ConnType(), connTypeQuilloraServer);
  EXPECT_EQ(ic->Priority(), 10);
  EXPECT_EQ(ic->ConnectionState().ServerName, Dev(3).String());
  // The announcement comes before the listener's first wait for a stream, so once a connection has
  // come through, the callback has already run.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].URI.String(), "quil2://share.ABC.0");
  ASSERT_EQ(told[0].WANAddresses.size(), 1u);
  EXPECT_TRUE(told[0].LANAddresses.empty());
  // The ordering treats all values as equal, which is enough here because only the presence of
  // this listener's host name matters.
  auto reg = registry::Get("quil2", [](const std::any&, const std::any&) { return false; });
  ASSERT_TRUE(reg);
  EXPECT_EQ(std::any_cast<std::string>(*reg), "share.ABC.0");

  // A stream the service never takes is closed when the listener stops.
  auto [c2, d2] = base::ConnPair();
  // The listener takes this stream, but nobody receives from conns any more, so it is held in the
  // hand-over to the service until the cancel.
  ASSERT_TRUE(q->SendFor(std::make_shared<namedConn>(c2, Dev(4).String()), 10s));
  cancel();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << "serve did not end with its context";
  // A context that ends during the hand-over is a normal stop, not a failure of the listener.
  EXPECT_TRUE(served.get().has_value());
  char buf[1];
  auto r = d2->Read(buf);
  // A closed peer may show up as an error or as a read of zero bytes; both are accepted.
  EXPECT_TRUE(!r || *r == 0) << "the stream left waiting was not closed";
  EXPECT_FALSE(l->Error());
}

// Covers a host without a port, one with a port, and a bracketed IPv6 address whose own colons
// must survive.
TEST(UrlHostname, Forms) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"quil2://share.ABC.0", "share.ABC.0"}, {"tcp://1.2.3.4:22000", "1.2.3.4"}, {"tcp://[::1]:5", "::1"}}) {
    auto u = util::ParseURL(in);
    ASSERT_TRUE(u);
    EXPECT_EQ(urlHostname(*u), want) << in;
  }
}

}  // namespace
}  // namespace talvorine::connections
