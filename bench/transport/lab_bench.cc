// Peer links across the network lab (root only; otherwise each benchmark
// says why it was skipped): two devices in two LANs behind masquerading
// gateways, the fake cloud's STUN and relays on the public side. Each link
// is measured beside its anchor on the same path, in the same iterations:
// - a stream over the UDP link (cipher and multiplexer over KCP) against a
//   raw KCP session with the same settings on another hole punched through
//   the same gateways, at 0% and 1% loss both ways at A's gateway (ratio
//   ours/anchor, target at least 0.8);
// - a stream over a relay link (cipher and multiplexer through the relay)
//   against raw TCP spliced through the same relay (target at least 0.7).
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/transport/common.h"
#include "conn/pack.h"
#include "kcp/listener.h"
#include "peer/engine.h"
#include "sdkbase/message/relaykeys.h"
#include "tests/fakecloud/client.h"
#include "transport/lab_util_test.h"
#include "transport/relaylink.h"
#include "transport/transport.h"
#include "transport/udplink.h"

namespace {

using namespace quillora;
using namespace quillora::transportbench;
using namespace std::chrono_literals;
namespace netlab = tests::netlab;
namespace fakecloud = tests::fakecloud;
using tests::testdevice::TestDevice;

constexpr std::string_view kA = "AAAA0001";
const std::string kUser = "bench-user";
constexpr api::DeviceType kType = api::DeviceType::DeviceTypeUser;
// A round over KCP is bound by its 40-ms interval and windows; a relay round
// only by the hosts' processors, so it is longer to be measurable.
constexpr uint64_t kUdpRound = 16 << 20;
constexpr uint64_t kRelayRound = 256 << 20;

// The lab, the cloud and two devices with transports; B sinks rounds.
struct World {
  std::unique_ptr<netlab::Lab> lab;
  netlab::Gateway* gwa = nullptr;
  netlab::Host *ha = nullptr, *hb = nullptr;
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  peer::Config cfg;
  std::vector<msg::ForwarderInfo> relays;
  std::unique_ptr<TestDevice> a, b;
  std::shared_ptr<transport::Transport> ta, tb;

  explicit World(const std::string& name) {
    lab = std::make_unique<netlab::Lab>("TransportLabBench." + name);
    gwa = &lab->AddGateway("gwa", netlab::Nat::kPortRestricted);
    auto& gwb = lab->AddGateway("gwb", netlab::Nat::kPortRestricted);
    for (auto* gw : {gwa, &gwb}) {
      gw->Iptables({"-A", "INPUT", "-i", netlab::Gateway::kWanDevice, "-p", "udp", "-m", "conntrack", "--ctstate",
                    "NEW", "-j", "DROP"});
    }
    ha = &lab->AddHost(*gwa, "a");
    hb = &lab->AddHost(gwb, "b");
    auto& pub = lab->AddPublicHost("cloud");
    std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
    pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
    std::string ip = pub.Address();
    auto fc = fakecloud::FakeCloud::Start(
        {.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()},
         .args = {"-stun-ip1", ip, "-stun-ip2", second, "-stun-port1", "3478", "-relay1", ip + ":0", "-relay2",
                  ip + ":0"}});
    Must(fc.has_value(), "fake cloud");
    cloud = std::move(*fc);
    auto state = cloud->State();
    Must(state.has_value(), "cloud state");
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
    for (auto* d : {a.get(), b.get()}) d->hooks.PeerConfig = [this] { return std::make_shared<peer::Config>(cfg); };
    a->hooks.FetchForwarders = [this](std::string_view, const msg::FetchForwarderRequest&) {
      msg::FetchForwarderResponse r;
      r.Status = "OK";
      r.Forwarders = relays;
      return base::Result<msg::FetchForwarderResponse>(r);
    };
    AddBenchSink(b->GetP2PRouter());
    TestDevice::Join(*a, *b);
    ta = transport::NewTransport(*a);
    tb = transport::NewTransport(*b);
  }
  ~World() {
    (void)ta->Close();
    (void)tb->Close();
    (void)a->Close();
    (void)b->Close();
    cloud.reset();
    lab.reset();
  }

  void Loss(double p) {
    gwa->Wan().SetLoss(netlab::Dir::kUp, p);
    gwa->Wan().SetLoss(netlab::Dir::kDown, p);
  }

  // A stream to B's sink over the link the mask names.
  base::ConnPtr SinkStream(api::AccessType mask, int peer_type) {
    auto s = transport::RunIn(*ha, [&] {
      return ta->OpenStream2(base::Background(), kUser, kB, kType, mask, 0);
    });
    Must(s.has_value() && s->peer_type == peer_type, "link stream");
    Must(conn::PackConnMessage(*s->conn, BenchMsg("/bench/sink", kUser)).has_value(), "sink request");
    return s->conn;
  }
};

// A raw KCP session on a hole of its own: both engines punch through the
// same gateways over an in-process side channel, then each side binds its
// port again, connected, with the UDP link's filter and KCP settings.
struct RawKcp {
  base::ConnPtr sender, receiver;
  std::vector<base::PacketConnPtr> socks;
  kcp::ListenerPtr listener;

  explicit RawKcp(World& w) {
    auto [ca, cb] = base::ConnPair();
    struct Side {
      netlab::Host* h;
      base::ConnPtr ch;
      bool initiator;
      base::PacketConnPtr sock;
      base::Result<std::shared_ptr<peer::Conn>> link = base::Fail("not run");
      char token[32];
    } sides[2] = {{w.ha, ca, true, nullptr}, {w.hb, cb, false, nullptr}};
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) {
      Side& s = sides[i];
      s.sock = *transport::RunIn(*s.h, [] { return base::ListenPacket("udp", ":0"); });
      // The engine gathers the addresses of the namespace it runs in.
      transport::RunIn(*s.h, [&] { runs[i] = std::thread([&s, &w] {
        auto exchange = [&s](std::string_view local) -> std::string {
          msg::UdpCandicate mine;
          mine.Json = std::string(local);
          if (!conn::PackConnMessage(*s.ch, mine)) return "";
          msg::UdpCandicate theirs;
          if (!conn::UnpackConnMessage(*s.ch, theirs)) return "";
          return theirs.Json;
        };
        s.link = peer::ConnectSockOpt(s.sock, exchange, transport::CreateP2PSyncFn(s.token, s.ch), s.initiator, 5,
                                      w.cfg);
      }); });
    }
    for (auto& t : runs) t.join();
    Must(sides[0].link && sides[1].link, "raw punch");
    base::PacketConnPtr kcp_socks[2];
    for (int i = 0; i < 2; ++i) {
      std::string local = sides[i].sock->LocalAddr().String();
      std::string remote = (*sides[i].link)->RemoteAddr().String();
      (void)sides[i].sock->Close();
      auto c = transport::RunIn(*sides[i].h, [&] { return transport::NewConnectedUDPConn(local, remote); });
      Must(c.has_value(), "raw rebind");
      kcp_socks[i] = std::make_shared<transport::StunKcpConn>(*c, true);
      socks.push_back(kcp_socks[i]);
    }
    listener = *kcp::ServeConn(kcp_socks[1]);
    auto s = kcp::NewConn((*sides[0].link)->RemoteAddr().String(), kcp_socks[0]);
    Must(s.has_value(), "raw kcp");
    transport::ApplyKcpSettings(**s);
    sender = *s;
    Must(sender->Write("hello").has_value(), "raw first segment");
    auto r = listener->AcceptKCP();
    Must(r.has_value(), "raw accept");
    transport::ApplyKcpSettings(**r);
    receiver = *r;
    char hello[5];
    Must(base::ReadFull(*receiver, hello).has_value(), "raw hello");
  }
  ~RawKcp() {
    (void)sender->Close();
    (void)receiver->Close();
    (void)listener->Close();
    for (auto& s : socks) (void)s->Close();
  }
};

// Raw TCP through one relay: two registrations of one record, spliced.
struct RawRelay {
  base::ConnPtr sender, receiver;

  RawRelay(World& w, const msg::ForwarderInfo& f) {
    msg::ForwarderRegistRequest reg;
    reg.Id = msg::NewForwarderRegistId();
    reg.FromDevice = std::string(kA);
    reg.ToDevice = std::string(kB);
    reg.NameUnique = 1;
    auto key = transport::SplitLinkKey(f.ServerKey, "relay key");
    Must(key.has_value(), "relay key");
    auto regist = [&](netlab::Host& h, bool first) {
      auto c = transport::RunIn(h, [&] { return base::Dial("tcp", f.ServerAddr, 10s); });
      Must(c.has_value(), "relay dial");
      auto wr = transport::NewHeaderWriter(*key, *c);
      msg::ForwarderRegistRequest r = reg;
      r.Regist = first;
      Must(wr && (*wr)->WriteMessageData(transport::RelayRegistMessage(kUser), r), "relay registration");
      return *c;
    };
    sender = regist(*w.ha, true);
    receiver = regist(*w.hb, false);
  }
  ~RawRelay() {
    (void)sender->Close();
    (void)receiver->Close();
  }
};

// Rounds over the anchor and over ours, alternating, both into a sink.
void CompareRounds(benchmark::State& state, base::Conn& anchor_out, base::Conn& ours_out, uint64_t round,
                   double target) {
  double anchor = 0, ours = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    SendRound(anchor_out, round);
    anchor += Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    SendRound(ours_out, round);
    double o = Seconds(t0);
    ours += o;
    state.SetIterationTime(o);
  }
  double bytes = static_cast<double>(state.iterations()) * round;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  double anchor_mibps = bytes / anchor / (1 << 20), ours_mibps = bytes / ours / (1 << 20);
  Report(state, anchor_mibps, ours_mibps, ours_mibps / anchor_mibps, target, "MiBps");
}

bool LabReady(benchmark::State& state) {
  std::string why = netlab::SkipReason();
  if (why.empty()) return true;
  state.SkipWithError(why.c_str());
  return false;
}

void BM_UdpLinkVsRawKcp(benchmark::State& state) {
  if (!LabReady(state)) return;
  double loss = static_cast<double>(state.range(0)) / 100;
  World w("Udp" + std::to_string(state.range(0)));
  base::ConnPtr ours = w.SinkStream(api::kP2PByUDP, api::kPeerUdp);
  RawKcp raw(w);
  std::thread sink([&] { SinkRounds(*raw.receiver); });
  w.Loss(loss);
  CompareRounds(state, *raw.sender, *ours, kUdpRound, 0.8);
  w.Loss(0);
  (void)raw.sender->Write(std::string(8, '\0'));
  sink.join();
  (void)ours->Close();
}
BENCHMARK(BM_UdpLinkVsRawKcp)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RelayLinkVsRawRelayTcp(benchmark::State& state) {
  if (!LabReady(state)) return;
  World w("Relay");
  base::ConnPtr ours = w.SinkStream(api::kForwarder0, api::kPeerForwarder0);
  RawRelay raw(w, w.relays[0]);
  std::thread sink([&] { SinkRounds(*raw.receiver); });
  CompareRounds(state, *raw.sender, *ours, kRelayRound, 0.7);
  (void)raw.sender->Write(std::string(8, '\0'));
  sink.join();
  (void)ours->Close();
}
BENCHMARK(BM_RelayLinkVsRawRelayTcp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
