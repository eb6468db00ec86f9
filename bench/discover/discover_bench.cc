// The global discovery client against curl, in one run, both talking to the
// fake cloud's discovery server over loopback, a new TLS connection per
// request on both sides:
// - 1,000 lookups (GET ?device=ID) against one curl run fetching the same
//   1,000 URLs (target <= 1.2x of curl's time);
// - 1,000 announcements (POST with the device's client certificate)
//   against one `curl --cert` run posting the same bodies (target <= 1.2x).
#include <benchmark/benchmark.h>

#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/common/reporter.h"
#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/discover/global.h"
#include "talvorine/lib/tlsutil/tlsutil.h"
#include "tests/fakecloud/client.h"

namespace {

namespace base = quillora::base;
namespace d = talvorine::discover;
namespace fc = quillora::tests::fakecloud;
namespace tt = quillora::tlsconn::testing;

constexpr int kRequests = 1000;

class Lister final : public d::AddressLister {
 public:
  std::vector<std::string> AllAddresses() override { return ExternalAddresses(); }
  std::vector<std::string> ExternalAddresses() override { return {"quil2://endpoint.bench.0"}; }
};

struct Setup {
  std::unique_ptr<fc::FakeCloud> cloud;
  std::string dir, server;
  quillora::tlsconn::CertificatePtr cert;
  talvorine::protocol::DeviceID id;
  bool ok = false;

  Setup() {
    auto c = fc::FakeCloud::Start({.args = {"-gdisc", "127.0.0.1:0"}});
    if (!c) return;
    cloud = std::move(*c);
    dir = cloud->Id().dir + "/bench";
    std::filesystem::create_directories(dir);
    auto ce = talvorine::tlsutil::NewCertificate(dir + "/cert.pem", dir + "/key.pem", "talvorine", 1);
    if (!ce) return;
    cert = *ce;
    unsigned char* der = nullptr;
    int n = i2d_X509(cert->leaf(), &der);
    id = talvorine::protocol::NewDeviceID(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
    server = "https://" + cloud->Addrs().gdisc + "/";
    ok = true;
  }
  d::FinderServicePtr Client(const std::string& options) {
    auto g = d::NewGlobal(server + options, cert, std::make_shared<Lister>(), nullptr);
    return g ? *g : nullptr;
  }
  // A curl configuration naming the URL kRequests times, each answer dropped.
  std::string UrlFile(const std::string& url) {
    std::string path = dir + "/urls-" + std::to_string(std::hash<std::string>{}(url)) + ".txt";
    std::ofstream f(path);
    for (int i = 0; i < kRequests; ++i) f << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    return path;
  }
};

Setup& TheSetup() {
  static Setup* s = new Setup();
  return *s;
}

// Both sides open a new connection per request: curl is told to close it and
// not to resume TLS sessions; our client dials anew every time.
const std::string kCurl = "curl -s -k --no-sessionid -H 'Connection: close' ";

double Seconds(const std::string& cmd) {
  auto start = std::chrono::steady_clock::now();
  tt::Run({"sh", "-c", cmd});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LookupsOurs(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ok) return state.SkipWithError("the fake cloud did not start");
  auto g = s.Client("?insecure&noannounce");
  // Something to find.
  (void)d::AnnounceOnce(*s.Client("?insecure"), base::Background());
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto r = g->Lookup(base::Background(), s.id);
      if (!r) return state.SkipWithError(r.error().Text().c_str());
    }
  }
}

void BM_LookupsCurl(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ok) return state.SkipWithError("the fake cloud did not start");
  std::string urls = s.UrlFile(s.server + "?device=" + s.id.String());
  for (auto _ : state) state.SetIterationTime(Seconds(kCurl + "--config " + urls));
}

void BM_AnnouncementsOurs(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ok) return state.SkipWithError("the fake cloud did not start");
  auto g = s.Client("?insecure");
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) (void)d::AnnounceOnce(*g, base::Background());
  }
  if (g->Error()) state.SkipWithError(g->Error()->Text().c_str());
}

void BM_AnnouncementsCurl(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ok) return state.SkipWithError("the fake cloud did not start");
  std::string urls = s.UrlFile(s.server);
  std::string cmd = kCurl + "--cert " + s.dir + "/cert.pem --key " + s.dir +
                    "/key.pem -H 'Content-Type: application/json' -d '{\"addresses\":[\"quil2://endpoint.bench.0\"]}' "
                    "--config " + urls;
  for (auto _ : state) state.SetIterationTime(Seconds(cmd));
}

BENCHMARK(BM_LookupsOurs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupsCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnnouncementsOurs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnnouncementsCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each benchmark's median real time in seconds (the runs report milliseconds).
class Times final : public quillora::bench::common::TimeReporter {
 public:
  double Seconds(const std::string& name) const {
    auto it = time_.find(name);
    return it == time_.end() ? 0 : it->second / 1e3;
  }
};

}  // namespace

int main(int argc, char** argv) {
  (void)quillora::bench::common::InitializeWithRepetitions(argc, argv);
  Times rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto t = [&](const std::string& name) { return rep.Seconds(name); };
  auto line = [](const char* what, double ours, double curl) {
    if (ours > 0 && curl > 0) {
      std::printf("ratio %-48s %.2fx of curl's time (%.0f ms against %.0f ms; target <= 1.20x)\n", what, ours / curl,
                  ours * 1e3, curl * 1e3);
    }
  };
  line("1,000 global lookups, a TLS connection each", t("BM_LookupsOurs"), t("BM_LookupsCurl"));
  line("1,000 announcements with a client certificate", t("BM_AnnouncementsOurs"), t("BM_AnnouncementsCurl"));
  benchmark::Shutdown();
  return 0;
}
