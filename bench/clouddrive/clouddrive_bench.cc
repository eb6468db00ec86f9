// The cloud drives against curl on the same servers, all on loopback: one
// large object (64 MiB; 1 GiB with QUILLORA_LONG=1) read through the drive
// and uploaded through it with unknown length, beside curl's GET and PUT of
// the same bytes; S3 against the in-process stand (TLS, signatures checked;
// curl signs with --aws-sigv4), WebDAV against lighttpd. Also the listing
// of a folder of 10,000 objects through the S3 drive (no anchor: awscli is
// not installed here). Targets: throughput >= 0.8x curl's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/common/reporter.h"
#include "chunkrelay/r2/testing_s3.h"
#include "clouddrive/config.h"
#include "lib/objstore/testing_dav.h"
#include "lib/tlsconn/testing_util.h"

namespace {

using namespace quillora;
namespace sfs = std::filesystem;
using chunkrelay::r2::testing::S3Stand;

const sigv4::Credentials kCreds{"AKIDBENCH", "bench-secret"};

int64_t BigSize() {
  const char* l = std::getenv("QUILLORA_LONG");
  return l && std::string(l) == "1" ? int64_t{1} << 30 : int64_t{64} << 20;
}

std::string Chunk() {
  std::string c(1 << 20, 'q');
  for (size_t i = 0; i < c.size(); i += 7) c[i] = static_cast<char>(i * 31);
  return c;
}

// A source of BigSize() bytes of unknown length.
class Source final : public base::Reader {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    static const std::string c = Chunk();
    if (left_ == 0) return 0;
    size_t n = std::min({buf.size(), static_cast<size_t>(left_), c.size() - off_});
    std::memcpy(buf.data(), c.data() + off_, n);
    off_ = (off_ + n) % c.size();
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_ = BigSize();
  size_t off_ = 0;
};

struct World {
  std::string dir;
  tlsconn::testing::Pki pki;
  std::unique_ptr<S3Stand> stand;
  std::shared_ptr<tlsconn::CertPool> roots;
  std::unique_ptr<objstore::testing::DavServer> dav;
  std::shared_ptr<clouddrive::CloudNetFileSystem> s3, webdav;
  World() {
    char t[] = "/tmp/clouddrive-bench-XXXXXX";
    dir = ::mkdtemp(t);
    pki.MakeCa("ca");
    pki.MakeCert("srv", "ca", "s3.test", "DNS:s3.test,IP:127.0.0.1");
    stand = std::make_unique<S3Stand>(pki.Pem("srv"), pki.Key("srv"), "b.s3.test", kCreds);
    stand->multiBucket = true;
    std::string big;
    big.reserve(static_cast<size_t>(BigSize()));
    std::string c = Chunk();
    while (static_cast<int64_t>(big.size()) < BigSize()) big += c;
    {
      std::ofstream(dir + "/big.bin", std::ios::binary) << big;
      std::lock_guard lk(stand->mu);
      stand->buckets["bk"] = "2026-01-02T03:04:05.000Z";
      stand->stored["bk/big.bin"] = S3Stand::Stored{big, S3Stand::md5Hex(big), {}};
      for (int i = 0; i < 10000; ++i) stand->stored[fmt::format("bk/many/o{:05}", i)] = S3Stand::Stored{"x", "e", {}};
    }
    roots = tlsconn::CertPool::New();
    roots->AppendPEM(pki.Pem("ca"));
    objstore::SetRootStore(roots->store());
    objstore::SetConfigGetter(clouddrive::configFileGet);
    dav = std::make_unique<objstore::testing::DavServer>("u", "p");
    sfs::copy_file(dir + "/big.bin", dav->Root() + "/open/big.bin");
    clouddrive::S3Record r;
    r.AccessKey = kCreds.accessKeyId;
    r.Password = kCreds.secretAccessKey;
    r.Endpoint = fmt::format("https://127.0.0.1:{}", stand->Port());
    sdkbase::message::UserDevice d;
    d.DeviceId = "VIRTUAL_S3_BENCH";
    s3 = *clouddrive::NewS3FileSystem("", "abs", r, d, nullptr);
    clouddrive::WebdavRecord w;
    w.URL = dav->Url("open");
    webdav = *clouddrive::NewWebdavFileSystem("", "abs", w, d, nullptr);
  }
  ~World() {
    std::error_code ec;
    sfs::remove_all(dir, ec);
  }
  std::string S3Url(const std::string& key) const { return fmt::format("https://127.0.0.1:{}/bk/{}", stand->Port(), key); }
};

World& W() {
  static World* w = new World;
  return *w;
}

int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string CurlS3() {
  return fmt::format("curl -sS --fail --cacert {} --aws-sigv4 aws:amz:us-east-1:s3 --user {}:{}", W().pki.Path("ca.pem"),
                     kCreds.accessKeyId, kCreds.secretAccessKey);
}

void ReadThrough(benchmark::State& state, clouddrive::CloudNetFileSystem& fs) {
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    auto f = fs.OpenNetFile(base::Background(), "abs/" + std::string(&fs == W().s3.get() ? "bk/" : "") + "big.bin");
    if (!f) {
      state.SkipWithError(f.error().Text().c_str());
      return;
    }
    int64_t total = 0;
    for (;;) {
      auto n = (*f)->Read(buf);
      if (!n || *n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    (void)(*f)->Close();
    if (total != BigSize()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

void BM_S3Get_drive(benchmark::State& state) { ReadThrough(state, *W().s3); }
void BM_S3Get_curl(benchmark::State& state) {
  for (auto _ : state) {
    if (Run(CurlS3() + " -o /dev/null " + W().S3Url("big.bin")) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}
void BM_S3Put_drive(benchmark::State& state) {
  for (auto _ : state) {
    Source src;
    if (!W().s3->UploadNetFile(base::Background(), "abs/bk/up.bin", false, nullptr, netfs::UnknownFileInfo(), src)) {
      state.SkipWithError("upload failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}
void BM_S3Put_curl(benchmark::State& state) {
  for (auto _ : state) {
    if (Run(CurlS3() + " -T " + W().dir + "/big.bin " + W().S3Url("up-curl.bin")) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}
void BM_S3List10000_drive(benchmark::State& state) {
  for (auto _ : state) {
    auto l = W().s3->ListNetFile(base::Background(), "abs/bk/many");
    if (!l || l->size() != 10000) state.SkipWithError("listing failed");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
void BM_DavGet_drive(benchmark::State& state) { ReadThrough(state, *W().webdav); }
void BM_DavGet_curl(benchmark::State& state) {
  for (auto _ : state) {
    if (Run("curl -sS --fail -o /dev/null " + W().dav->Url("open") + "big.bin") != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}
void BM_DavPut_drive(benchmark::State& state) {
  for (auto _ : state) {
    Source src;
    if (!W().webdav->UploadNetFile(base::Background(), "abs/up.bin", false, nullptr, netfs::UnknownFileInfo(), src)) {
      state.SkipWithError("upload failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}
void BM_DavPut_curl(benchmark::State& state) {
  for (auto _ : state) {
    if (Run("curl -sS --fail -T " + W().dir + "/big.bin " + W().dav->Url("open") + "up-curl.bin") != 0) {
      state.SkipWithError("curl failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

BENCHMARK(BM_S3Get_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3Get_curl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3Put_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3Put_curl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3List10000_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavGet_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavGet_curl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavPut_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavPut_curl)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!tlsconn::testing::HaveCommand("lighttpd") || !tlsconn::testing::HaveCommand("curl")) {
    std::fprintf(stderr, "lighttpd and curl are needed (scripts/packages/clouddrive.txt)\n");
    return 1;
  }
  const bool median = quillora::bench::common::InitializeWithRepetitions(argc, argv);
  W();
  quillora::bench::common::CounterReporter rep({"bytes_per_second", "items_per_second"});
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::string suffix = std::string("/real_time") + (median ? "_median" : "");
  auto rate = [&](const std::string& name) {
    auto it = rep.rates.find(name + suffix);
    return it == rep.rates.end() ? 0.0 : it->second;
  };
  std::printf("object size %lld bytes\n", static_cast<long long>(BigSize()));
  for (const char* m : {"BM_S3Get", "BM_S3Put", "BM_DavGet", "BM_DavPut"}) {
    double a = rate(std::string(m) + "_drive"), b = rate(std::string(m) + "_curl");
    if (a > 0 && b > 0) std::printf("ratio %-12s %.2fx of curl's throughput (target >= 0.80x)\n", m, a / b);
  }
  benchmark::Shutdown();
  return 0;
}
