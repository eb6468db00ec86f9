#include "speedtest/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "lib/base/task.h"
#include "tests/httpstub/httpstub.h"

namespace quillora::speedtest::task {
namespace {

using namespace std::chrono_literals;

// Restores the package settings a test changes.
struct Settings {
  // The values are captured on construction, so the object has to be declared before a test's
  // first change. Its destructor also runs when a failed ASSERT returns early from the test.
  int workers = ProbeWorkers, port = ProbePort, probes = ProbesPerAddress, count = SpeedTestCount;
  std::string file = AddressFile, url = SpeedTestURL;
  base::Duration time = SpeedTestTime;
  double minSpeed = MinDownloadSpeed;
  ~Settings() {
    ProbeWorkers = workers;
    ProbePort = port;
    ProbesPerAddress = probes;
    SpeedTestCount = count;
    AddressFile = file;
    SpeedTestURL = url;
    SpeedTestTime = time;
    MinDownloadSpeed = minSpeed;
  }
};

// mkdtemp fills in the X's in place, so each call gets a fresh directory. Binary mode keeps "\r\n"
// as written, and the temporary stream is closed, hence flushed, before the path is returned.
std::string WriteAddressFile(const std::string& text) {
  char tmpl[] = "/tmp/speedtest-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  std::string p = std::string(tmpl) + "/ip.txt";
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

int LastByte(const std::string& ip) { return std::stoi(ip.substr(ip.rfind('.') + 1)); }

TEST(IPRanges, SpreadsOneCandidatePerBlock) {
  SetRandomSeed(1);
  struct Case {
    const char* entry;
    size_t count;
    const char* prefix;  // every candidate starts with it
    int lo, hi;          // range of the last byte
  } cases[] = {
      {"1.2.3.4", 1, "1.2.3.", 4, 4},     {"1.2.3.4/32", 1, "1.2.3.", 4, 4}, {"1.2.3.0/24", 1, "1.2.3.", 0, 254},
      {"10.0.0.0/30", 1, "10.0.0.", 0, 2}, {"10.0.0.5/30", 1, "10.0.0.", 4, 6}, {"1.2.0.0/16", 256, "1.2.", 0, 254},
  };
  for (const auto& c : cases) {
    // The last byte is random, so the bounds are checked over repeated draws.
    for (int round = 0; round < 20; ++round) {
      auto r = IPRanges(c.entry);
      ASSERT_TRUE(r) << c.entry;
      ASSERT_EQ(r->size(), c.count) << c.entry;
      for (const auto& ip : *r) {
        EXPECT_EQ(ip.rfind(c.prefix, 0), 0u) << ip;
        EXPECT_GE(LastByte(ip), c.lo) << ip;
        EXPECT_LE(LastByte(ip), c.hi) << ip;
      }
    }
  }
  // A /16 gives its /24 blocks in order.
  auto r = IPRanges("1.2.0.0/16");
  for (size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i].rfind("1.2." + std::to_string(i) + ".", 0), 0u);
}

TEST(IPRanges, SeededSourceRepeatsTheSpread) {
  SetRandomSeed(42);
  auto a = IPRanges("104.16.0.0/13");
  // The first spread advanced the shared generator, so it must be seeded again to repeat.
  SetRandomSeed(42);
  auto b = IPRanges("104.16.0.0/13");
  ASSERT_TRUE(a && b);
  // A /13 holds 2^(24-13) = 2048 blocks of size /24, with one candidate from each.
  EXPECT_EQ(a->size(), 2048u);
  EXPECT_EQ(*a, *b);
  std::set<int> seen;
  for (auto& ip : *a) seen.insert(LastByte(ip));
  EXPECT_GT(seen.size(), 100u);  // spread over the block, not one fixed byte
}

TEST(IPRanges, IPv6AndErrors) {
  auto one = IPRanges("2001:db8::7");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{"2001:db8::7"});
  auto r = IPRanges("2001:db8::/112");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].rfind("2001:db8::", 0), 0u) << (*r)[0];
  // "nonsense" has no dot, so it is tried as an IPv6 address and fails to parse. The message must
  // quote the entry as given, without the "/32" or "/128" added to a bare address.
  for (const char* bad : {"1.2.3.4/33", "1.2.3/24", "300.1.1.1", "2001:db8::/129", "nonsense", "1.2.3.4/x"}) {
    auto e = IPRanges(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().Text(), std::string("invalid CIDR address: ") + bad);
  }
}

TEST(NewPing, ReadsTheFileAndAppliesFallbacks) {
  Settings keep;
  AddressFile = WriteAddressFile("  1.2.3.4 \r\n\r\n5.6.7.0/24\r\n");
  // 65535 lies just above the highest accepted port, 65534.
  ProbePort = 65535;
  ProbeWorkers = 0;
  ProbesPerAddress = -1;
  auto p = NewPing();
  ASSERT_TRUE(p);
  EXPECT_EQ(ProbePort, 443);
  EXPECT_EQ(ProbeWorkers, 200);
  EXPECT_EQ(ProbesPerAddress, 4);
  ASSERT_EQ((*p)->ips().size(), 2u);
  EXPECT_EQ((*p)->ips()[0], "1.2.3.4");

  // The valid first line does not save the file: one bad entry fails the load.
  AddressFile = WriteAddressFile("1.2.3.4\nnot-a-range\n");
  EXPECT_FALSE(NewPing());
  AddressFile = "/nonexistent/ip.txt";
  EXPECT_FALSE(NewPing());
}

TEST(Ping, ProbesCountLossAndStayWithinTheWorkers) {
  Settings keep;
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += "10.9.0." + std::to_string(i) + "\n";
  AddressFile = WriteAddressFile(lines);
  ProbeWorkers = 3;
  ProbesPerAddress = 4;
  ProbePort = 8443;
  auto p = NewPing();
  ASSERT_TRUE(p);
  std::mutex mu;
  std::map<std::string, int> tries;
  std::atomic<int> running{0}, most{0};
  // .1 to .10 answer every probe, .11 to .20 three of four, the rest never.
  (*p)->dial = [&](const std::string& address, base::Duration timeout) -> base::Result<base::ConnPtr> {
    EXPECT_EQ(timeout, 1s);
    int now = ++running;
    int m = most.load();
    // Raises most to now unless another thread has already stored a higher value; a failed
    // exchange reloads m, and the condition is checked again.
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    // Holds each probe open for a moment so that tasks overlap and a broken worker limit would
    // show in most.
    std::this_thread::sleep_for(1ms);
    int n;
    {
      std::lock_guard lk(mu);
      n = ++tries[address];
    }
    --running;
    int host = std::stoi(address.substr(address.rfind('.') + 1));
    EXPECT_EQ(address.substr(address.find(':')), ":8443");
    // An address's probes run in sequence, so n goes from 1 to 4 for each. Failing only the second
    // gives hosts 11 to 20 a loss of 1/4.
    if (host <= 10 || (host <= 20 && n != 2)) return base::ConnPair().first;
    return base::Fail("refused");
  };
  auto set = (*p)->Run();
  ASSERT_TRUE(set);
  EXPECT_LE(most.load(), 3);
  // Hosts 21 to 30 never connect and so have no record; the rest are sorted by loss, which puts
  // the ten loss-free ones first.
  ASSERT_EQ(set->items.size(), 20u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(set->items[i].data().Received, 4);
    EXPECT_FLOAT_EQ(set->items[i].lossRate, 0);
  }
  for (size_t i = 10; i < 20; ++i) {
    EXPECT_EQ(set->items[i].data().Sended, 4);
    EXPECT_EQ(set->items[i].data().Received, 3);
    EXPECT_FLOAT_EQ(set->items[i].lossRate, 0.25f);
  }
  // A failed probe does not cut the series short.
  for (int i = 1; i <= 30; ++i) EXPECT_EQ(tries["10.9.0." + std::to_string(i) + ":8443"], 4);
}

TEST(Ping, ProbesARealListenerOnLoopback) {
  Settings keep;
  // Port 0 lets the system choose a free port, which is read back from the listener's address
  // below.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->ListenAddr().address;
  base::TaskGroup tg;
  tg.Go([&] {
    while (auto c = (*l)->Accept()) (void)(*c)->Close();
  });
  AddressFile = WriteAddressFile("127.0.0.1\n");
  ProbePort = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto p = NewPing();
  ASSERT_TRUE(p);
  auto set = (*p)->Run();
  (void)(*l)->Close();
  // The accept loop ends only when Accept fails, so the listener has to be closed before this
  // wait.
  tg.Wait();
  ASSERT_TRUE(set);
  ASSERT_EQ(set->items.size(), 1u);
  EXPECT_EQ(set->items[0].data().IP, "127.0.0.1");
  EXPECT_EQ(set->items[0].data().Received, 4);
  EXPECT_GT(set->items[0].data().Delay, base::Duration::zero());
  EXPECT_EQ(set->items[0].data().Colo, "");
}

// The Server value picks the header to read and the other is ignored: "x-LAX" has no effect for
// AmazonS3, nor "NRT" for cloudflare.
TEST(Download, HeaderColo) {
  struct Case {
    const char* server;
    const char* ray;
    const char* pop;
    const char* want;
  } cases[] = {
      {"cloudflare", "8a1b2c3d4e5f-SJC", "", "SJC"}, {"cloudflare", "abc-sjc", "", ""},
      {"AmazonS3", "x-LAX", "FRA56-P2", "FRA"},       {"", "", "", ""},
      {"cloudflare", "", "NRT", ""},
  };
  for (const auto& c : cases) {
    base::Headers h;
    if (*c.server) h.Set("Server", c.server);
    if (*c.ray) h.Set("CF-RAY", c.ray);
    if (*c.pop) h.Set("x-amz-cf-pop", c.pop);
    EXPECT_EQ(getHeaderColo(h), c.want) << c.server << " " << c.ray << " " << c.pop;
  }
}

// A value of 0 counts as not started, so 310 is taken whole. After that the old value weighs 29/31
// and the sample 2/31: 310 falls to 290, and 620 adds 40.
TEST(Download, MovingAverage) {
  ewma e;
  e.Add(0);
  EXPECT_EQ(e.Value(), 0);
  e.Add(310);
  EXPECT_EQ(e.Value(), 310);
  e.Add(0);
  EXPECT_DOUBLE_EQ(e.Value(), 290);
  e.Add(620);
  EXPECT_DOUBLE_EQ(e.Value(), 290.0 * 29 / 31 + 40);
}

// A loopback server that answers every request with a body sent in pieces
// over some time (no length), so that the measurement sees several slices.
class SlowServer {
 public:
  // Twenty pieces 15 ms apart take at least 300 ms. With the 1 s limit used below a slice is 10
  // ms, so the body spans many slices.
  explicit SlowServer(std::string extraHeaders) {
    l_ = *base::Listen("tcp", "127.0.0.1:0");
    tg_.Go([this, h = std::move(extraHeaders)] {
      while (auto c = l_->Accept()) {
        char buf[4096];
        (void)(*c)->Read(buf);  // the request head (small)
        std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + h + "\r\n";
        if (!(*c)->Write(head)) continue;
        std::string piece(64 * 1024, 'x');
        for (int i = 0; i < 20; ++i) {
          if (!(*c)->Write(piece)) break;
          std::this_thread::sleep_for(15ms);
        }
        (void)(*c)->Close();
      }
    });
  }
  // Closing the listener makes Accept fail, which ends the task; waiting first would block.
  ~SlowServer() {
    (void)l_->Close();
    tg_.Wait();
  }
  int Port() const {
    auto a = l_->ListenAddr().address;
    return std::stoi(a.substr(a.rfind(':') + 1));
  }

 private:
  base::ListenerPtr l_;
  base::TaskGroup tg_;
};

// Four sent and four received make the records loss-free. They keep the order given, which is the
// order the downloads are tried in.
utils::PingDelaySet Candidates(std::vector<std::string> ips) {
  utils::PingDelaySet s;
  for (auto& ip : ips) {
    utils::CloudflareIPData d;
    d.ping->IP = ip;
    d.ping->Sended = d.ping->Received = 4;
    s.items.push_back(d);
  }
  return s;
}

TEST(Download, MeasuresThroughTheForcedAddress) {
  Settings keep;
  SlowServer srv("Server: cloudflare\r\nCF-RAY: 77aa-AMS\r\n");
  ProbePort = srv.Port();
  // The name never resolves: only the forced address is dialled.
  SpeedTestURL = "http://speedtest.invalid/big.bin";
  SpeedTestTime = 1s;
  SpeedTestCount = 10;
  MinDownloadSpeed = 0;
  // 127.0.0.2 is no listener: its download fails, it still joins and sorts last.
  auto out = TestDownloadSpeed(Candidates({"127.0.0.2", "127.0.0.1"}));
  EXPECT_EQ(SpeedTestCount, 2);  // lowered to the input's length
  ASSERT_EQ(out.items.size(), 2u);
  EXPECT_EQ(out.items[0].data().IP, "127.0.0.1");
  EXPECT_GT(out.items[0].DownloadSpeed, 0);
  EXPECT_EQ(out.items[0].data().Colo, "AMS");
  EXPECT_EQ(out.items[1].DownloadSpeed, 0);
  EXPECT_EQ(out.items[1].data().Colo, "");

  // A minimum speed keeps out the failed one.
  MinDownloadSpeed = 0.0001;
  // Set again because the first call lowered it to 2. The minimum of 0.0001 MB/s is about 105
  // bytes per second, so it shuts out the failed download but not the working one.
  SpeedTestCount = 10;
  out = TestDownloadSpeed(Candidates({"127.0.0.2", "127.0.0.1"}));
  ASSERT_EQ(out.items.size(), 1u);
  EXPECT_EQ(out.items[0].data().IP, "127.0.0.1");

  EXPECT_TRUE(TestDownloadSpeed(utils::PingDelaySet{}).items.empty());
}

TEST(Download, NonOKAndEndlessRedirectsMeasureNothing) {
  Settings keep;
  std::atomic<int> hops{0};
  tests::httpstub::Server s([&](const tests::httpstub::Request& r) {
    tests::httpstub::Reply out;
    if (r.target == "/missing") {
      out.status = 404;
      return out;
    }
    ++hops;
    out.status = 302;
    // Each answer names a new target, so no URL comes up twice and the chain ends by the number of
    // redirects.
    out.headers.Set("Location", "/loop" + std::to_string(hops.load()));
    return out;
  });
  auto a = s.Address();
  ProbePort = std::stoi(a.substr(a.rfind(':') + 1));
  SpeedTestTime = 2s;
  SpeedTestURL = "http://speedtest.invalid/missing";
  EXPECT_EQ(downloadHandler("127.0.0.1").first, 0);
  SpeedTestURL = "http://speedtest.invalid/start";
  EXPECT_EQ(downloadHandler("127.0.0.1").first, 0);
  EXPECT_EQ(hops.load(), 11);  // the first answer and ten followed redirects
}

}  // namespace
}  // namespace quillora::speedtest::task
