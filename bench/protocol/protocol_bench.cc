// Encoding and decoding an index of 10 000 file records: our generated
// records beside libprotobuf's for the same schema.
#include <benchmark/benchmark.h>

#include "lib/protocol/bep.pb.h"
#include "talvorine/lib/protocol/messages.h"

namespace p = talvorine::protocol;

namespace {

constexpr int kFiles = 10000;

// The contents depend only on the loop indices, so each call builds the same records and the four
// benchmarks work on equal data.
p::Index OurIndex() {
  p::Index idx;
  idx.Folder = "default";
  for (int i = 0; i < kFiles; i++) {
    p::FileInfo& f = idx.Files.emplace_back();
    f.Name = "photos/2024/IMG_" + std::to_string(i) + ".HEIC";
    f.Size = 2500000 + i;
    f.ModifiedS = 1700000000 + i;
    f.ModifiedNs = 123456789;
    f.ModifiedBy = 0x1234567890ABCDEFull;
    f.Permissions = 0644;
    f.Sequence = i + 1;
    // Two version counters per file: d = 1 gives ID 0x1111111111111111 with value 1700000001, d =
    // 2 gives 0x2222222222222222 with 1700000002.
    for (uint64_t d = 1; d <= 2; d++) {
      p::Counter& c = f.Version.Counters.emplace_back();
      c.ID = d * 0x1111111111111111ull;
      c.Value = 1700000000 + d;
    }
    for (int b = 0; b < 4; b++) {
      p::BlockInfo& bl = f.Blocks.emplace_back();
      // Widened before multiplying; the four offsets are 0, 131072, 262144 and 393216.
      bl.Offset = int64_t{b} * 131072;
      bl.Size = 131072;
      bl.Hash = std::string(32, static_cast<char>('a' + b));
      bl.WeakHash = 0x01020304u + static_cast<uint32_t>(b);
    }
    f.BlocksHash = std::string(32, 'h');
  }
  return idx;
}

void BM_OursEncode(benchmark::State& st) {
  p::Index idx = OurIndex();
  size_t n = 0;
  for (auto _ : st) {
    // The string is new in each pass, so its allocation and release count in the time.
    std::string b = idx.Marshal();
    n = b.size();
    benchmark::DoNotOptimize(b);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_OursDecode(benchmark::State& st) {
  std::string b = OurIndex().Marshal();
  for (auto _ : st) {
    // A fresh message per pass keeps records from piling up; building and destroying it is timed
    // too.
    p::Index idx;
    if (!idx.Unmarshal(b)) st.SkipWithError("decode");
    benchmark::DoNotOptimize(idx);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}

void BM_LibprotobufEncode(benchmark::State& st) {
  protocol::Index idx;
  // Filled from our encoder's bytes before timing starts, so both encoders hold the same records.
  if (!idx.ParseFromString(OurIndex().Marshal())) st.SkipWithError("parse");
  size_t n = 0;
  for (auto _ : st) {
    std::string b = idx.SerializeAsString();
    // Throughput here counts libprotobuf's own output size.
    n = b.size();
    benchmark::DoNotOptimize(b);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_LibprotobufDecode(benchmark::State& st) {
  // The same input bytes as in BM_OursDecode, so the two decode rates compare directly.
  std::string b = OurIndex().Marshal();
  for (auto _ : st) {
    protocol::Index idx;
    if (!idx.ParseFromString(b)) st.SkipWithError("decode");
    benchmark::DoNotOptimize(idx);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}

}  // namespace

// Registration order is run order, which puts each pair side by side in the report.
BENCHMARK(BM_OursEncode);
BENCHMARK(BM_LibprotobufEncode);
BENCHMARK(BM_OursDecode);
BENCHMARK(BM_LibprotobufDecode);
BENCHMARK_MAIN();
