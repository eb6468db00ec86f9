// A group stream across the network lab (root only; otherwise skipped with
// the reason): two devices in two LANs behind masquerading gateways (UDP
// dropped at A's, so the relays carry everything), the fake cloud's two
// relays, relay 2's path shaped to half relay 1's rate. A big transfer
// over a group stream on both relays against a plain stream on the faster
// relay 1, in the same iterations (ratio ours/anchor, target at least 1.3;
// 1.5 is what the two paths' rates allow).
#include <benchmark/benchmark.h>

#include "bench/transport/common.h"
#include "conn/pack.h"
#include "groupconn/rwconn.h"
#include "tests/fakecloud/client.h"
#include "transport/lab_util_test.h"
#include "transport/transport.h"

namespace {

using namespace quillora;
using namespace quillora::transportbench;
namespace netlab = tests::netlab;
namespace fakecloud = tests::fakecloud;
using tests::testdevice::TestDevice;

constexpr std::string_view kA = "AAAA0001";
const std::string kUser = "bench-user";
constexpr api::DeviceType kType = api::DeviceType::DeviceTypeUser;
// In kbit/s. Together they carry 240,000, which is 1.5 times relay 1 alone.
constexpr int kRelay1Kbit = 160000, kRelay2Kbit = 80000;
// 64 MiB, about 3.4 s at relay 1's rate, long enough for the shaping to govern the time.
constexpr uint64_t kRound = 64 << 20;

// The devices' hooks capture this, so the object must stay where it was built.
struct GroupWorld {
  std::unique_ptr<netlab::Lab> lab;
  netlab::Host *ha = nullptr, *hb = nullptr;
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  peer::Config cfg;
  std::vector<msg::ForwarderInfo> relays;
  std::unique_ptr<TestDevice> a, b;
  std::shared_ptr<transport::Transport> ta, tb;

  GroupWorld() {
    lab = std::make_unique<netlab::Lab>("TransportLabBench.Group");
    auto& gwa = lab->AddGateway("gwa", netlab::Nat::kPortRestricted);
    auto& gwb = lab->AddGateway("gwb", netlab::Nat::kPortRestricted);
    // Inserted at the head of the chain, so it is matched before the gateway's other forwarding
    // rules.
    gwa.Iptables({"-I", "FORWARD", "-p", "udp", "-j", "DROP"});
    ha = &lab->AddHost(gwa, "a");
    hb = &lab->AddHost(gwb, "b");
    auto& pub = lab->AddPublicHost("cloud");
    std::string ip = pub.Address();
    // Both relays live on one host and one interface; this second address is what lets the shaping
    // tell them apart.
    std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
    pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
    const std::string tc = netlab::FindTool("tc");
    // Traffic no filter claims falls into class 1:10, so relay 1 needs no filter but shares its
    // rate with whatever else the host sends from its first address.
    pub.Exec({tc, "qdisc", "replace", "dev", "eth0", "root", "handle", "1:", "htb", "default", "10"});
    // Both classes hang directly from the root, so neither can borrow the other's unused rate.
    // Only what the cloud host sends is shaped, which includes the leg from a relay to device b.
    pub.Exec({tc, "class", "add", "dev", "eth0", "parent", "1:", "classid", "1:10", "htb", "rate",
              std::to_string(kRelay1Kbit) + "kbit"});
    pub.Exec({tc, "class", "add", "dev", "eth0", "parent", "1:", "classid", "1:20", "htb", "rate",
              std::to_string(kRelay2Kbit) + "kbit"});
    // Matches on the source address, so only packets sent from the second address get the slower
    // class.
    pub.Exec({tc, "filter", "add", "dev", "eth0", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match",
              "ip", "src", second + "/32", "flowid", "1:20"});
    auto fc = fakecloud::FakeCloud::Start(
        {.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()},
         .args = {"-stun-ip1", ip, "-stun-ip2", second, "-stun-port1", "3478", "-relay1", ip + ":0", "-relay2",
                  second + ":0"}});
    Must(fc.has_value(), "fake cloud");
    cloud = std::move(*fc);
    auto state = cloud->State();
    Must(state.has_value(), "cloud state");
    // The relays were given port 0, so their real addresses are read back here. The order matters:
    // the first entry has to be the fast relay, which the anchor uses.
    for (int i = 0; i < 2; ++i) {
      msg::ForwarderInfo f;
      f.ServerAddr = cloud->Addrs().relays[i];
      f.ServerKey = (*state)["relayKeys"][i];
      relays.push_back(f);
    }
    cfg = transport::LabPunchConfig(cloud->Addrs().stun);
    a = transport::NewLabDevice(*ha, std::string(kA), kServerKey, kUser, kTransKey);
    b = transport::NewLabDevice(*hb, std::string(kB), kServerKey, kUser, kTransKey);
    Must(a && b, "devices");
    for (auto* d : {a.get(), b.get()}) {
      d->hooks.PeerConfig = [this] { return std::make_shared<peer::Config>(cfg); };
      d->Feature().MemoryTotal = int64_t{8} << 30;
    }
    // Device a does the dialing, and its lookup of relays is answered from the list above.
    a->hooks.FetchForwarders = [this](std::string_view, const msg::FetchForwarderRequest&) {
      msg::FetchForwarderResponse r;
      r.Status = "OK";
      r.Forwarders = relays;
      return base::Result<msg::FetchForwarderResponse>(r);
    };
    AddBenchSink(b->GetP2PRouter());
    TestDevice::Join(*a, *b);
    transport::Options o;
    o.relay_order = [] { return false; };  // relay 1 first
    ta = transport::NewTransport(*a, o);
    tb = transport::NewTransport(*b);
  }
  // The transports close before the devices they were built on. The cloud runs inside a namespace
  // of the lab, so the lab goes last.
  ~GroupWorld() {
    (void)tb->Close();
    (void)ta->Close();
    (void)a->Close();
    (void)b->Close();
    cloud.reset();
    lab.reset();
  }

  // Opens a plain stream from a to b over the paths the mask allows, and aborts the benchmark if
  // that fails.
  api::PeerStream Open(api::AccessType mask) {
    auto s = transport::RunIn(*ha, [&] { return ta->OpenStream2(base::Background(), kUser, kB, kType, mask, 0); });
    Must(s.has_value(), "relay stream");
    return *s;
  }
};

void BM_GroupStreamTwoRelaysVsFasterRelay(benchmark::State& state) {
  std::string why = netlab::SkipReason();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  GroupWorld w;
  api::PeerStream anchor = w.Open(api::kForwarder0);
  // Had the stream taken another path, the ratio would compare against the wrong baseline.
  Must(anchor.peer_type == api::kPeerForwarder0, "anchor on relay 1");
  (void)w.Open(api::kForwarder1).conn->Close();
  auto g = transport::RunIn(*w.ha, [&] {
    return w.ta->OpenGroupStream(base::Background(), kUser, kB, kType, api::kGroupDialerSends, 1);
  });
  // Checks the type as well as success, so that a plain connection cannot be measured as a group
  // stream.
  Must(g.has_value() && std::dynamic_pointer_cast<groupconn::RWConn>(g->conn) != nullptr, "group stream");
  // Each stream first asks b's router for the sink; after that the same connection carries bare
  // rounds. This stays outside the timed loop.
  for (auto* s : {&anchor.conn, &g->conn}) {
    Must(conn::PackConnMessage(**s, BenchMsg("/bench/sink", kUser)).has_value(), "sink request");
  }
  double anchor_s = 0, ours_s = 0;
  // The two rounds run one after the other, so they never compete for relay 1. SendRound returns
  // only after the acknowledgement, so the time covers delivery and not just filling buffers.
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    SendRound(*anchor.conn, kRound);
    anchor_s += Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    SendRound(*g->conn, kRound);
    double o = Seconds(t0);
    ours_s += o;
    state.SetIterationTime(o);
  }
  double bytes = static_cast<double>(state.iterations()) * kRound;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Both sides move the same bytes, 192 MiB over three iterations. If the anchor took 10 s and the
  // group 7.5 s, that is 19.2 against 25.6 MiB/s, a ratio of 1.33.
  double anchor_mibps = bytes / anchor_s / (1 << 20), ours_mibps = bytes / ours_s / (1 << 20);
  // Report's parameters are named as seconds but take rates here; the last argument names the
  // counters accordingly.
  Report(state, anchor_mibps, ours_mibps, ours_mibps / anchor_mibps, 1.3, "MiBps");
  // Eight zero bytes are a round of length 0, which ends the sink's loop on b.
  for (auto* s : {&anchor.conn, &g->conn}) {
    (void)(*s)->Write(std::string(8, '\0'));
    (void)(*s)->Close();
  }
}
// Manual time makes the benchmark report the group stream's seconds alone, without the anchor's
// round.
BENCHMARK(BM_GroupStreamTwoRelaysVsFasterRelay)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
