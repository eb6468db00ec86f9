// The bucket client's PUT and GET of 64 MiB beside curl signing the same
// requests (--aws-sigv4) to the same signature-checking stand-in bucket on
// loopback over TLS. Target: ours >= 0.9x curl's throughput each way.
// Each case reports MiB/s; the curl cases also report ours/curl.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "chunkrelay/r2/r2.h"
#include "chunkrelay/r2/testing_s3.h"
#include "lib/tlsconn/testing_util.h"

namespace {

using namespace quillora;
using namespace quillora::chunkrelay::r2;
namespace tt = quillora::tlsconn::testing;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSize = 64 << 20;
const Credentials kCreds{"0a46fc85654be9ab03e7805a8788162e",
                         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};
// Joins the bucket, account and endpoint domain given to the client below; the certificate and
// curl's URLs must carry the same name.
constexpr char kHost[] = "relay.acct.r2.test";

struct Env {
  tt::Pki pki;
  std::unique_ptr<testing::S3Stand> stand;
  std::unique_ptr<R2StorageV1> client;
  std::string data, file;
  double oursPut = 0, oursGet = 0;  // MiB/s
  Env() {
    pki.MakeCa("ca");
    pki.MakeCert("bucket", "ca", kHost, std::string("DNS:") + kHost);
    stand = std::make_unique<testing::S3Stand>(pki.Pem("bucket"), pki.Key("bucket"), kHost, kCreds);
    Options o;
    o.endpointDomain = "r2.test";
    o.port = stand->Port();
    o.roots = tlsconn::CertPool::New();
    (void)o.roots->AppendPEM(pki.Pem("ca"));
    client = std::move(*NewR2StorageV1("relay", "acct", kCreds.accessKeyId, kCreds.secretAccessKey, o));
    // The host name is made up, so the client is pointed at loopback directly; curl gets the same
    // through --resolve.
    client->ChangeEndpointIP("127.0.0.1", std::chrono::milliseconds(1));
    data.resize(kSize);
    uint32_t x = 7;
    for (auto& c : data) {
      // x wraps at 32 bits and the top byte is kept, since the low bits of such a generator repeat
      // quickly. From 7 the first x is 1025555898, giving byte 61.
      x = x * 1664525 + 1013904223;
      c = static_cast<char>(x >> 24);
    }
    file = pki.Path("payload.bin");
    // The temporary stream closes at the end of this statement, so the payload is flushed before
    // curl reads it.
    std::ofstream(file, std::ios::binary) << data;
  }
  std::vector<std::string> Curl() const {
    std::string port = std::to_string(stand->Port());
    // --fail turns an HTTP error status into a nonzero exit, which the callers test.
    return {"curl", "-sS", "--fail", "--cacert", pki.Path("ca.pem"), "--resolve",
            std::string(kHost) + ":" + port + ":127.0.0.1", "--aws-sigv4", "aws:amz:auto:s3", "--user",
            kCreds.accessKeyId + ":" + kCreds.secretAccessKey};
  }
  std::string URL(const std::string& key) const {
    return std::string("https://") + kHost + ":" + std::to_string(stand->Port()) + "/" + key;
  }
};

Env& env() {
  static Env* e = new Env();
  return *e;
}

double MiBps(Clock::duration d) {
  // Assumes that all of kSize was moved: 64 MiB in 2 s gives 32.
  return static_cast<double>(kSize) / (1 << 20) / std::chrono::duration<double>(d).count();
}

void BM_Put_Ours(benchmark::State& st) {
  auto& e = env();
  for (auto _ : st) {
    // Reading uses up the body, so each iteration needs a new one; it is made before the clock
    // starts.
    base::StringReader body(e.data);
    auto t0 = Clock::now();
    if (!e.client->UploadFile(base::Background(), "bench/ours", body)) st.SkipWithError("upload failed");
    auto d = Clock::now() - t0;
    st.SetIterationTime(std::chrono::duration<double>(d).count());
    // Overwritten by each iteration, so the counter and curl's ratio use the last one's rate, not
    // a mean.
    e.oursPut = MiBps(d);
  }
  st.counters["MiB/s"] = e.oursPut;
}

void BM_Put_Curl(benchmark::State& st) {
  auto& e = env();
  double curl = 0;
  for (auto _ : st) {
    auto args = e.Curl();
    // With this header the signature covers the literal UNSIGNED-PAYLOAD instead of a hash of the
    // body.
    args.insert(args.end(), {"-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", e.file, e.URL("bench/curl")});
    auto t0 = Clock::now();
    if (tt::Run(args) != 0) st.SkipWithError("curl upload failed");
    auto d = Clock::now() - t0;
    st.SetIterationTime(std::chrono::duration<double>(d).count());
    curl = MiBps(d);
  }
  st.counters["MiB/s"] = curl;
  // Stays 0 when our case was filtered out and oursPut was never set; 180 against 200 MiB/s gives
  // 0.9, the target.
  st.counters["ours/curl"] = curl > 0 ? e.oursPut / curl : 0;
}

void BM_Get_Ours(benchmark::State& st) {
  auto& e = env();
  e.stand->Put("bench/get", e.data);
  std::string buf(64 * 1024, '\0');
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto body = e.client->DownloadFile(base::Background(), "bench/get");
    int64_t n = 0;
    if (body) {
      for (;;) {
        auto r = (*body)->Read(buf);
        // A read error and the end of the body both leave the loop; the byte count checked after
        // it tells a full download from a short one.
        if (!r || *r == 0) break;
        n += static_cast<int64_t>(*r);
      }
      (void)(*body)->Close();
    }
    auto d = Clock::now() - t0;
    if (n != kSize) st.SkipWithError("short download");
    st.SetIterationTime(std::chrono::duration<double>(d).count());
    e.oursGet = MiBps(d);
  }
  st.counters["MiB/s"] = e.oursGet;
}

void BM_Get_Curl(benchmark::State& st) {
  auto& e = env();
  e.stand->Put("bench/get", e.data);
  double curl = 0;
  for (auto _ : st) {
    auto args = e.Curl();
    // Writing to /dev/null keeps the disk out of the time, just as our own case drops the bytes it
    // reads.
    args.insert(args.end(), {"-o", "/dev/null", e.URL("bench/get")});
    auto t0 = Clock::now();
    if (tt::Run(args) != 0) st.SkipWithError("curl download failed");
    auto d = Clock::now() - t0;
    st.SetIterationTime(std::chrono::duration<double>(d).count());
    curl = MiBps(d);
  }
  st.counters["MiB/s"] = curl;
  st.counters["ours/curl"] = curl > 0 ? e.oursGet / curl : 0;
}

// Ours first in each pair, so that the curl case can print the ratio.
BENCHMARK(BM_Put_Ours)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// Manual time makes the report use the durations set in the loop, which leave out building the
// arguments; three iterations move 192 MiB.
BENCHMARK(BM_Put_Curl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get_Ours)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get_Curl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
