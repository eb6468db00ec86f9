// Cutting and hashing the chunks (what a receiver does to sign its file)
// against hashing the same bytes with OpenSSL SHA-256 alone. Target: at
// least 0.85 of SHA-256's throughput. 1 GiB of random bytes, held in memory
// and read 64 KiB at a time by both. The cutting alone, and the gear loop
// alone (cut points found in place), show where the difference goes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "bench/common/reporter.h"
#include "fastcdc/fastcdc.h"

using namespace quillora;

namespace {

const std::string& Data() {
  static const std::string d = [] {
    std::string s(size_t{1} << 30, '\0');
    std::mt19937_64 g(1);
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      uint64_t v = g();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  }();
  return d;
}

// A chunker with the transfer engine's sizes.
std::unique_ptr<fastcdc::FastCDC> EngineChunker() {
  return std::move(*fastcdc::NewChunker(base::Background(), {fastcdc::WithChunksSize(fastcdc::kEngineMinSize,
                                                                                      fastcdc::kEngineAvgSize,
                                                                                      fastcdc::kEngineMaxSize)}));
}

class PieceReader final : public base::Reader {
 public:
  explicit PieceReader(std::string_view d) : d_(d) {}
  base::Result<size_t> Read(std::span<char> b) override {
    size_t n = std::min({b.size(), size_t{65536}, d_.size() - pos_});
    std::memcpy(b.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

void BM_Sha256Alone(benchmark::State& st) {
  const std::string& d = Data();
  for (auto _ : st) {
    PieceReader r(d);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    char buf[65536];
    for (;;) {
      auto n = r.Read(buf);
      if (!n || *n == 0) break;
      EVP_DigestUpdate(c, buf, *n);
    }
    unsigned char md[32];
    EVP_DigestFinal_ex(c, md, nullptr);
    EVP_MD_CTX_free(c);
    benchmark::DoNotOptimize(md);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

void BM_SplitAndSha256(benchmark::State& st) {
  const std::string& d = Data();
  for (auto _ : st) {
    auto c = EngineChunker();
    PieceReader r(d);
    unsigned char md[32];
    auto h = [&](int64_t, int64_t, std::string_view b) -> base::Status {
      SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), md);
      return base::Ok();
    };
    (void)c->split(r, h);
    (void)c->Finalize(h);
    benchmark::DoNotOptimize(md);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

// The cutting alone, to show what it adds to the hashing.
void BM_SplitAlone(benchmark::State& st) {
  const std::string& d = Data();
  for (auto _ : st) {
    auto c = EngineChunker();
    PieceReader r(d);
    int64_t chunks = 0;
    auto h = [&](int64_t, int64_t, std::string_view) -> base::Status {
      chunks++;
      return base::Ok();
    };
    (void)c->split(r, h);
    (void)c->Finalize(h);
    benchmark::DoNotOptimize(chunks);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

// The gear loop alone: cut points found in place, nothing copied.
void BM_BreakpointsInPlace(benchmark::State& st) {
  const std::string& d = Data();
  auto c = EngineChunker();
  for (auto _ : st) {
    size_t p = 0, chunks = 0;
    while (p < d.size()) {
      size_t e = c->breakpoint(std::string_view(d).substr(p));
      if (e == 0) break;
      p += e;
      chunks++;
    }
    benchmark::DoNotOptimize(chunks);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

}  // namespace

BENCHMARK(BM_Sha256Alone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SplitAndSha256)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SplitAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BreakpointsInPlace)->Unit(benchmark::kMillisecond)->Iterations(3);

namespace {

// Prints the throughput of cutting and hashing as a fraction of hashing alone.
class RatioReporter : public quillora::bench::common::TimeReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    double mine = time_["BM_SplitAndSha256"], anchor = time_["BM_Sha256Alone"];
    if (mine > 0 && anchor > 0) {
      std::printf("split + SHA-256 over 1 GiB: %.0f ms against SHA-256 alone %.0f ms: %.2fx its throughput (target >= 0.85x)\n",
                  mine, anchor, anchor / mine);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
