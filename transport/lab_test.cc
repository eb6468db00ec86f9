// Two devices in two LANs behind masquerading gateways of the network lab,
// the fake cloud (STUN, relay list, relays) on the public side: long
// transfers over the UDP link and over a relay link, also with random loss
// at a gateway, and relayed transfers that move onto the UDP link once it
// can be made. 256 MiB each with QUILLORA_LONG=1; 8 MiB otherwise (half
// of that per stream when two run at once).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "transport/cloud_util_test.h"
#include "transport/lab_util_test.h"
#include "transport/testing_util_test.h"

namespace quillora::transport {
namespace {

constexpr std::string_view kA = "AAAA0001";
constexpr std::string_view kB = "BBBB0002";
constexpr api::DeviceType kType = api::DeviceType::DeviceTypeUser;
constexpr int kStunPort = 3478;

bool LongRun() {
  const char* v = std::getenv("QUILLORA_LONG");
  return v != nullptr && std::string_view(v) == "1";
}
uint64_t TransferSize() { return LongRun() ? uint64_t{256} << 20 : uint64_t{8} << 20; }
// A long transfer may take this long per chunk at worst; each step of it
// is bounded by the sink's and the sender's own deadlines.
base::Duration TransferWait() { return LongRun() ? std::chrono::minutes(20) : std::chrono::minutes(2); }

swapsmux::SwapConn* AsSwap(const base::ConnPtr& c) { return dynamic_cast<swapsmux::SwapConn*>(c.get()); }

class TwoLans : public TwoDeviceTest {
 protected:
  void SetUp() override {
    NETLAB_SKIP_IF_UNAVAILABLE();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    lab_ = std::make_unique<netlab::Lab>(std::string(info->test_suite_name()) + "." + info->name());
    gwa_ = &lab_->AddGateway("gwa", netlab::Nat::kPortRestricted);
    gwb_ = &lab_->AddGateway("gwb", netlab::Nat::kPortRestricted);
    for (auto* gw : {gwa_, gwb_}) {
      // Home routers drop unsolicited datagrams sent to themselves.
      gw->Iptables({"-A", "INPUT", "-i", netlab::Gateway::kWanDevice, "-p", "udp", "-m", "conntrack", "--ctstate",
                    "NEW", "-j", "DROP"});
    }
    ha_ = &lab_->AddHost(*gwa_, "a");
    hb_ = &lab_->AddHost(*gwb_, "b");
    auto& pub = lab_->AddPublicHost("cloud");
    std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
    pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
    std::string ip = pub.Address();
    auto fc = fakecloud::FakeCloud::Start(
        {.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()},
         .args = {"-stun-ip1", ip, "-stun-ip2", second, "-stun-port1", std::to_string(kStunPort), "-peer", ip + ":0",
                  "-relay1", ip + ":0", "-relay2", ip + ":0"}});
    ASSERT_TRUE(fc.has_value()) << fc.error().Text();
    cloud_ = std::move(*fc);
    cfg_ = LabPunchConfig(cloud_->Addrs().stun);
    a_ = NewLabDevice(*ha_, std::string(kA), kServerKey, kUser, kTransKey);
    b_ = NewLabDevice(*hb_, std::string(kB), kServerKey, kUser, kTransKey);
    ASSERT_TRUE(a_ && b_);
    for (auto* d : {a_.get(), b_.get()}) d->hooks.PeerConfig = [this] { return std::make_shared<peer::Config>(cfg_); };
    UseCloudRelays(*a_, *cloud_);
    AddTestRoutes(*b_, &sunk_);
    TestDevice::Join(*a_, *b_);
    ta_ = NewTransport(*a_);
    tb_ = NewTransport(*b_);
  }

  void TearDown() override {
    CloseDevices();
    cloud_.reset();
    lab_.reset();
  }

  base::Result<api::PeerStream> Open(api::AccessType mask) {
    return RunIn(*ha_, [&] { return ta_->OpenStream2(base::Background(), kUser, kB, kType, mask, 0); });
  }
  TransportClientPtr Client() { return ta_->CreateClient(kUser, kB, kType); }

  // Drops every forwarded datagram at A's gateway: no STUN, no punching.
  void BlockUdp(bool block) {
    gwa_->Iptables({block ? "-I" : "-D", "FORWARD", "-p", "udp", "-j", "DROP"});
  }

  void ExpectWhole(std::future<Transfer>& f) {
    ASSERT_EQ(f.wait_for(TransferWait()), std::future_status::ready) << "the transfer did not end";
    Transfer t = f.get();
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(t.answered, t.sent) << "the sink's digest differs from what was sent";
  }

  std::unique_ptr<netlab::Lab> lab_;
  netlab::Gateway *gwa_ = nullptr, *gwb_ = nullptr;
  netlab::Host *ha_ = nullptr, *hb_ = nullptr;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  peer::Config cfg_;
  SinkCounter sunk_;
};

struct LinkCase {
  std::string name;
  api::AccessType mask;
  int peer_type;
  double loss;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkTransfer : public TwoLans, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTransfer, CarriesALongStreamIntact) {
  const LinkCase& c = GetParam();
  auto r = Open(c.mask);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->peer_type, c.peer_type);
  if (c.loss > 0) {
    // Loss both ways at A's gateway, from the first byte of the transfer.
    gwa_->Wan().SetLoss(netlab::Dir::kUp, c.loss);
    gwa_->Wan().SetLoss(netlab::Dir::kDown, c.loss);
  }
  auto f = std::async(std::launch::async, [&] { return SinkStream(r->conn, TransferSize(), 21); });
  ExpectWhole(f);
  EXPECT_EQ(sunk_.bytes.load(), TransferSize());
}

INSTANTIATE_TEST_SUITE_P(Lab, LinkTransfer,
                         ::testing::Values(LinkCase{"Udp", api::kP2PByUDP, api::kPeerUdp, 0},
                                           LinkCase{"UdpLossy", api::kP2PByUDP, api::kPeerUdp, 0.01},
                                           LinkCase{"Relay", api::kForwarder0, api::kPeerForwarder0, 0},
                                           LinkCase{"RelayLossy", api::kForwarder0, api::kPeerForwarder0, 0.01}),
                         [](const ::testing::TestParamInfo<LinkCase>& i) { return i.param.name; });

// Transfers that pause halfway until the test lets them go on.
struct Paused {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> waiting{0};
  std::future<Transfer> Start(base::ConnPtr s, uint64_t n, uint64_t seed) {
    return std::async(std::launch::async, [this, s, n, seed] {
      return SinkStream(s, n, seed, [this] {
        ++waiting;
        gate.wait();
      });
    });
  }
};

TEST_F(TwoLans, RelayedTransferMovesToTheUdpLinkOnceItCanBeMade) {
  BlockUdp(true);
  auto relayed = Open(api::kForwarder0);
  ASSERT_TRUE(relayed.has_value()) << relayed.error().Text();
  ASSERT_EQ(relayed->peer_type, api::kPeerForwarder0);
  Paused p;
  auto f = p.Start(relayed->conn, TransferSize(), 31);
  ASSERT_TRUE(Eventually([&] { return p.waiting.load() == 1; }, TransferWait()));
  EXPECT_EQ(Client()->Peer(api::kPeerUdp), nullptr);

  BlockUdp(false);
  auto direct = Open(api::kP2PByUDP);
  ASSERT_TRUE(direct.has_value()) << direct.error().Text();
  ASSERT_EQ(direct->peer_type, api::kPeerUdp);
  EXPECT_TRUE(Eventually([&] { return AsSwap(relayed->conn)->IsSwapped(); })) << "the relayed stream moved";
  p.go.set_value();
  ExpectWhole(f);
}

TEST_F(TwoLans, WithBothRelaysOpenOnlyRelayTwosStreamsMove) {
  auto both = Open(api::kForwarder0 | api::kForwarder1);
  ASSERT_TRUE(both.has_value()) << both.error().Text();
  (void)both->conn->Close();
  auto c = Client();
  ASSERT_TRUE(Eventually([&] { return c->Peer(api::kPeerForwarder0) && c->Peer(api::kPeerForwarder1); }));
  auto s1 = Open(api::kForwarder0);
  auto s2 = Open(api::kForwarder1);
  ASSERT_TRUE(s1 && s2);
  Paused p;
  auto f1 = p.Start(s1->conn, TransferSize() / 2, 41);
  auto f2 = p.Start(s2->conn, TransferSize() / 2, 42);
  ASSERT_TRUE(Eventually([&] { return p.waiting.load() == 2; }, TransferWait()));

  auto direct = Open(api::kP2PByUDP);
  ASSERT_TRUE(direct.has_value()) << direct.error().Text();
  EXPECT_TRUE(Eventually([&] { return AsSwap(s2->conn)->IsSwapped(); })) << "relay 2's stream moved";
  EXPECT_FALSE(AsSwap(s1->conn)->IsSwapped()) << "relay 1's stayed";
  p.go.set_value();
  ExpectWhole(f1);
  ExpectWhole(f2);
}

}  // namespace
}  // namespace quillora::transport
