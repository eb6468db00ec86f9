// The edge-address selection against real networks: in a network lab, a
// selecting host reaches candidate blocks (one /24 each) through their
// own hosts. The answering blocks each hold the bucket stand-in on every
// address of the block, behind a delay and loss of their own; the silent
// ones lead to a host that drops everything. The selection probes, filters
// and downloads through each, and the fastest block comes first.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "chunkrelay/r2/r2.h"
#include "chunkrelay/r2/testing_s3.h"
#include "lib/findcfips/findcfips.h"
#include "lib/tlsconn/testing_util.h"
#include "speedtest/task/task.h"
#include "speedtest/utils/utils.h"
#include "tests/netlab/netlab.h"
#include "utils/randstring.h"

namespace quillora::findcfips {
namespace {

using namespace std::chrono_literals;
namespace netlab = tests::netlab;
namespace r2 = chunkrelay::r2;

constexpr char kBucket[] = "relay";
constexpr char kAccount[] = "acct";
constexpr char kDomain[] = "r2.test";

// The block of candidate k: "198.18.<k>.0/24" (the benchmarking block).
std::string Block(int k) { return "198.18." + std::to_string(k) + ".0/24"; }
bool InBlock(const std::string& ip, int k) { return ip.rfind("198.18." + std::to_string(k) + ".", 0) == 0; }

TEST(SelectionLab, FastestBlockComesFirst) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  struct Edge {
    int block;
    std::chrono::milliseconds delay;
    double loss;  // towards the edge
  };
  // Block 1 is the fastest; block 3 loses most of its probes; blocks 10
  // to 19 never answer.
  const std::vector<Edge> answering = {{1, 2ms, 0}, {2, 150ms, 0}, {3, 30ms, 0.75}, {4, 60ms, 0}};
  std::vector<int> silent;
  for (int k = 10; k < 20; ++k) silent.push_back(k);

  netlab::Lab lab("SelectionLab.FastestBlockComesFirst");
  auto& sel = lab.AddPublicHost("sel");
  auto& sink = lab.AddPublicHost("sink");
  sink.Sysctl("net.ipv4.ip_forward", "0");

  tlsconn::testing::Pki pki;
  const std::string host = std::string(kBucket) + "." + kAccount + "." + kDomain;
  ASSERT_TRUE(pki.MakeCa("ca") && pki.MakeCert("bucket", "ca", host, "DNS:" + host));
  const r2::Credentials creds{utils::RandStringRunes(32), utils::RandStringRunes(64)};

  std::vector<netlab::Host*> edges;
  std::vector<std::unique_ptr<r2::testing::S3Stand>> stands;
  for (const auto& e : answering) {
    auto& h = lab.AddPublicHost("edge" + std::to_string(e.block));
    // Every address of the block is the edge host's own.
    h.Exec({"ip", "route", "add", "local", Block(e.block), "dev", "lo"});
    sel.Exec({"ip", "route", "add", Block(e.block), "via", h.Address()});
    if (e.delay > 0ms) h.Uplink().SetDelay(e.delay);
    if (e.loss > 0) h.Uplink().SetLoss(netlab::Dir::kDown, e.loss);
    stands.push_back(h.Thread().Run([&] {
      return std::make_unique<r2::testing::S3Stand>(pki.Pem("bucket"), pki.Key("bucket"), host, creds, "0.0.0.0:443");
    }));
    stands.back()->Put("test/1.bin", std::string(2 << 20, 't'));
    edges.push_back(&h);
  }
  for (int k : silent) sel.Exec({"ip", "route", "add", Block(k), "via", sink.Address()});

  std::string ranges;
  for (const auto& e : answering) ranges += Block(e.block) + "\r\n";
  for (int k : silent) ranges += Block(k) + "\r\n";
  ranges.resize(ranges.size() - 2);
  SetRangeList(ranges);

  Init();
  speedtest::task::ProbePort = 443;
  speedtest::task::ProbesPerAddress = 4;
  speedtest::task::ProbeWorkers = 100;
  speedtest::task::SpeedTestCount = 5;
  speedtest::utils::MaxAverageDelay = 9999ms;
  speedtest::utils::MinAverageDelay = 0ms;
  speedtest::utils::MaxLossRate = 0;

  r2::Options o;
  o.endpointDomain = kDomain;
  o.port = 443;
  o.roots = tlsconn::CertPool::New();
  ASSERT_TRUE(o.roots->AppendPEM(pki.Pem("ca")));
  r2::Downloader tester(kBucket, kAccount, creds.accessKeyId, creds.secretAccessKey, o);

  const std::string dir = lab.Folder() + "/cache";
  std::filesystem::create_directories(dir);
  auto got = sel.Thread().Run([&] { return FindIPs(dir, true, &tester); });
  for (auto& s : stands) {
    auto* h = edges[static_cast<size_t>(&s - stands.data())];
    h->Thread().Run([&] { s.reset(); });
  }
  ASSERT_TRUE(got) << got.error().Text();
  std::string list;
  for (const auto& ip : *got) list += ip + " ";
  SCOPED_TRACE("selected: " + list);
  ASSERT_FALSE(got->empty());
  EXPECT_TRUE(InBlock(got->front(), 1)) << "the fastest block is not first";
  for (const auto& ip : *got) {
    for (int k : silent) EXPECT_FALSE(InBlock(ip, k)) << ip << " never answered";
  }
  // The slow block, when chosen, comes after the faster ones.
  auto at = [&](int k) {
    auto it = std::find_if(got->begin(), got->end(), [&](const std::string& ip) { return InBlock(ip, k); });
    return it == got->end() ? -1 : static_cast<int>(it - got->begin());
  };
  EXPECT_GE(at(2), 0) << "the slow but whole block was dropped";
  EXPECT_GT(at(2), at(4)) << "150 ms ranks before 60 ms";
  EXPECT_GT(at(4), at(1));
}

}  // namespace
}  // namespace quillora::findcfips
