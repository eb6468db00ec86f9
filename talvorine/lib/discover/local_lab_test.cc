// Local discovery between two hosts of a lab LAN: one announces a test
// listener as tcp://0.0.0.0:PORT, the other hears it, rewrites the host to
// the sender's address and connects. Nothing leaves the lab.
#include <thread>

#include <gtest/gtest.h>

#include "talvorine/lib/discover/local.h"
#include "tests/netlab/netlab.h"

namespace talvorine::discover {
namespace {

using namespace std::chrono_literals;
namespace netlab = quillora::tests::netlab;

DeviceID Dev(uint8_t b) {
  std::array<uint8_t, DeviceID::kLen> a{};
  a.fill(b);
  return DeviceID(a);
}

class Fixed final : public AddressLister {
 public:
  explicit Fixed(std::vector<std::string> a) : addrs_(std::move(a)) {}
  std::vector<std::string> AllAddresses() override { return addrs_; }
  std::vector<std::string> ExternalAddresses() override { return {}; }

 private:
  std::vector<std::string> addrs_;
};

// A finder served from a task inside a host's namespace.
class NsFinder {
 public:
  NsFinder(netlab::Host& h, const DeviceID& id, std::vector<std::string> addrs) {
    auto f = NewLocal(id, ":21027", std::make_shared<Fixed>(std::move(addrs)), nullptr);
    EXPECT_TRUE(f) << f.error().Text();
    f_ = *f;
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx_ = c;
    cancel_ = cancel;
    h.Thread().Run([this] { task_ = std::thread([this] { (void)f_->Serve(ctx_); }); });
  }
  ~NsFinder() {
    cancel_();
    if (task_.joinable()) task_.join();
  }
  FinderService& operator*() { return *f_; }

 private:
  FinderServicePtr f_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread task_;
};

TEST(LocalLab, AnnouncedListenerIsReachedAtTheSendersAddress) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("LocalLab.Listener");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& a = lab.AddHost(gw, "a");
  auto& b = lab.AddHost(gw, "b");
  auto l = a.Thread().Run([] { return base::Listen("tcp", "0.0.0.0:0"); });
  ASSERT_TRUE(l) << l.error().Text();
  std::string port = base::SplitHostPort((*l)->ListenAddr().address)->second;

  NsFinder fa(a, Dev(0xA), {"tcp://0.0.0.0:" + port});
  NsFinder fb(b, Dev(0xB), {"tcp://0.0.0.0:1"});
  // A datagram sent before the other side's reader was bound is lost: the
  // next announcement comes within 30 s.
  std::vector<std::string> got;
  for (int i = 0; i < 900 && got.empty(); ++i) {
    got = *(*fb).Lookup(base::Background(), Dev(0xA));
    if (got.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(got, std::vector<std::string>{"tcp://" + a.Address() + ":" + port}) << "B never heard A";

  // The rewritten address leads to A's listener.
  std::string target = a.Address() + ":" + port;
  auto c = b.Thread().Run([&] { return base::Dial("tcp", target, 5s); });
  ASSERT_TRUE(c) << c.error().Text();
  auto in = (*l)->Accept();
  ASSERT_TRUE(in);
  EXPECT_EQ(base::SplitHostPort((*in)->RemoteAddr().address)->first, b.Address());
  (void)(*c)->Close();
  (void)(*in)->Close();
  (void)(*l)->Close();
  // A heard B in return (its announcement answered a new device).
  std::vector<std::string> back;
  for (int i = 0; i < 900 && back.empty(); ++i) {
    back = *(*fa).Lookup(base::Background(), Dev(0xB));
    if (back.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(back, std::vector<std::string>{"tcp://" + b.Address() + ":1"});
}

}  // namespace
}  // namespace talvorine::discover
