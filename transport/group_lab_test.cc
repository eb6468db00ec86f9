// A group stream in the network lab: two devices in two LANs behind
// masquerading gateways (UDP dropped at A's, so that the relays carry
// everything), the fake cloud's two relays on the public side, relay 2 on
// a second address whose path is shaped to half relay 1's rate. The stream
// starts on relay 1 and its second member runs over relay 2; a long
// transfer arrives intact whichever side sends the bulk. 256 MiB each way
// with QUILLORA_LONG=1; 8 MiB otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "groupconn/rwconn.h"
#include "transport/cloud_util_test.h"
#include "transport/group_util_test.h"
#include "transport/lab_util_test.h"

namespace quillora::transport {
namespace {

constexpr std::string_view kA = "AAAA0001";
constexpr std::string_view kB = "BBBB0002";
constexpr api::DeviceType kType = api::DeviceType::DeviceTypeUser;
constexpr int kStunPort = 3478;
// The relays' paths, from the cloud towards either device.
constexpr int kRelay1Kbit = 120000, kRelay2Kbit = 60000;

bool LongRun() {
  const char* v = std::getenv("QUILLORA_LONG");
  return v != nullptr && std::string_view(v) == "1";
}
uint64_t TransferSize() { return LongRun() ? uint64_t{256} << 20 : uint64_t{8} << 20; }
base::Duration TransferWait() { return LongRun() ? std::chrono::minutes(20) : std::chrono::minutes(2); }

class GroupLab : public TwoDeviceTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    NETLAB_SKIP_IF_UNAVAILABLE();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    lab_ = std::make_unique<netlab::Lab>(std::string(info->test_suite_name()) + "." + info->name());
    auto& gwa = lab_->AddGateway("gwa", netlab::Nat::kPortRestricted);
    auto& gwb = lab_->AddGateway("gwb", netlab::Nat::kPortRestricted);
    gwa.Iptables({"-I", "FORWARD", "-p", "udp", "-j", "DROP"});
    ha_ = &lab_->AddHost(gwa, "a");
    hb_ = &lab_->AddHost(gwb, "b");
    auto& pub = lab_->AddPublicHost("cloud");
    const std::string ip = pub.Address();
    const std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
    pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
    // Whatever leaves the cloud from relay 2's address gets half the rate.
    const std::string tc = netlab::FindTool("tc");
    pub.Exec({tc, "qdisc", "replace", "dev", "eth0", "root", "handle", "1:", "htb", "default", "10"});
    pub.Exec({tc, "class", "add", "dev", "eth0", "parent", "1:", "classid", "1:10", "htb", "rate",
              std::to_string(kRelay1Kbit) + "kbit"});
    pub.Exec({tc, "class", "add", "dev", "eth0", "parent", "1:", "classid", "1:20", "htb", "rate",
              std::to_string(kRelay2Kbit) + "kbit"});
    pub.Exec({tc, "filter", "add", "dev", "eth0", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match",
              "ip", "src", second + "/32", "flowid", "1:20"});
    auto fc = fakecloud::FakeCloud::Start(
        {.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()},
         .args = {"-stun-ip1", ip, "-stun-ip2", second, "-stun-port1", std::to_string(kStunPort), "-peer", ip + ":0",
                  "-relay1", ip + ":0", "-relay2", second + ":0"}});
    ASSERT_TRUE(fc.has_value()) << fc.error().Text();
    cloud_ = std::move(*fc);
    cfg_ = LabPunchConfig(cloud_->Addrs().stun);
    a_ = NewLabDevice(*ha_, std::string(kA), kServerKey, kUser, kTransKey);
    b_ = NewLabDevice(*hb_, std::string(kB), kServerKey, kUser, kTransKey);
    ASSERT_TRUE(a_ && b_);
    for (auto* d : {a_.get(), b_.get()}) {
      d->hooks.PeerConfig = [this] { return std::make_shared<peer::Config>(cfg_); };
      d->Feature().MemoryTotal = int64_t{8} << 30;
    }
    UseCloudRelays(*a_, *cloud_);
    AddTestRoutes(*b_);
    AddSourceRoute(*b_);
    TestDevice::Join(*a_, *b_);
    Options o;
    o.relay_order = [] { return false; };  // relay 1 first: the main member's link
    ta_ = NewTransport(*a_, o);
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

  std::unique_ptr<netlab::Lab> lab_;
  netlab::Host *ha_ = nullptr, *hb_ = nullptr;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  peer::Config cfg_;
};

TEST_P(GroupLab, GroupStreamOverBothRelaysCarriesALongTransferIntact) {
  const int direction = GetParam();
  // Both relay links first.
  for (auto mask : {api::kForwarder0, api::kForwarder1}) {
    auto s = Open(mask);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    (void)s->conn->Close();
  }
  auto client = ta_->CreateClient(kUser, kB, kType);
  ASSERT_TRUE(Eventually([&] { return client->Peer(4) && client->Peer(5); }));

  auto g = RunIn(*ha_, [&] { return ta_->OpenGroupStream(base::Background(), kUser, kB, kType, direction, 1); });
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(g->peer_type, api::kPeerForwarder0);
  ASSERT_TRUE(std::dynamic_pointer_cast<groupconn::RWConn>(g->conn)) << "a plain stream came back";
  auto f = std::async(std::launch::async, [&] {
    return direction == 0 ? SinkStream(g->conn, TransferSize(), 5) : SourceStream(g->conn, TransferSize(), 6);
  });
  ASSERT_EQ(f.wait_for(TransferWait()), std::future_status::ready) << "the transfer did not end";
  Transfer t = f.get();
  EXPECT_EQ(t.error, "");
  EXPECT_TRUE(t.answered == t.sent) << "the digest of what arrived differs";
}

INSTANTIATE_TEST_SUITE_P(Lab, GroupLab, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param == 0 ? std::string("DialerSends") : std::string("ListenerSends");
                         });

}  // namespace
}  // namespace quillora::transport
