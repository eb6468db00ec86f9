// Cutting and hashing the chunks (what a receiver does to sign its file)
// against hashing the same bytes with OpenSSL SHA-256 alone. Target: at
// least 0.85 of SHA-256's throughput. 1 GiB of random bytes, held in memory
// and read 64 KiB at a time by both.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>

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
    SHA256_CTX c;
    SHA256_Init(&c);
    char buf[65536];
    for (;;) {
      auto n = r.Read(buf);
      if (!n || *n == 0) break;
      SHA256_Update(&c, buf, *n);
    }
    unsigned char md[32];
    SHA256_Final(md, &c);
    benchmark::DoNotOptimize(md);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

void BM_SplitAndSha256(benchmark::State& st) {
  const std::string& d = Data();
  for (auto _ : st) {
    auto c = fastcdc::NewChunker(base::Background(), {fastcdc::WithChunksSize(fastcdc::kEngineMinSize,
                                                                               fastcdc::kEngineAvgSize,
                                                                               fastcdc::kEngineMaxSize)});
    PieceReader r(d);
    unsigned char md[32];
    auto h = [&](int64_t, int64_t, std::string_view b) -> base::Status {
      SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), md);
      return base::Ok();
    };
    (void)(*c)->split(r, h);
    (void)(*c)->Finalize(h);
    benchmark::DoNotOptimize(md);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

}  // namespace

BENCHMARK(BM_Sha256Alone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SplitAndSha256)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
