// Object streams of mirror listings: writing and scanning a million
// MirrorTransferFile records, reported in MB/s of stream bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/io.h"
#include "sdkbase/message/fi.qpb.h"
#include "sdkbase/message/objstream.h"
#include "sdkbase/message/pool.h"

namespace {

namespace q = quillora::sdkbase::message;
namespace base = quillora::base;

// Both the number of records written and the count BM_ScanMirrorTransferFile checks against.
constexpr int kRecords = 1000000;

// Collects the stream in memory and always reports the full length as written, so the write row
// holds no file or socket cost.
class StringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    out.append(d);
    return d.size();
  }
  std::string out;
};

// Reads a stream held elsewhere without copying it.
class ViewReader final : public base::Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Hands out at most what is left. Once the view is used up n is 0, and every further call
    // returns 0 rather than an error.
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

std::vector<q::MirrorTransferFile> Listing() {
  std::vector<q::MirrorTransferFile> files(kRecords);
  for (int i = 0; i < kRecords; i++) {
    auto& f = files[i];
    // Record 1234 becomes photos/2026/album-1/IMG_1234.jpg with a size of 1000000 + 1234 * 37 =
    // 1045658, so paths and numbers vary but are the same in every run.
    f.Path = "photos/2026/album-" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ".jpg";
    f.FileSize = 1000000 + static_cast<uint64_t>(i) * 37;
    f.ModTime = 1765700000000 + static_cast<uint64_t>(i);
    f.Mode = 0644;
  }
  return files;
}

// The list is built on the first call and shared by later ones. It is held through a pointer that
// is never deleted, so no time goes into freeing a million records at exit.
const std::vector<q::MirrorTransferFile>& Files() {
  static const auto* files = new std::vector<q::MirrorTransferFile>(Listing());
  return *files;
}

// Returns a fresh copy of the whole stream on each call. The move is needed because out is a
// member of w, and a plain return would copy it.
std::string Stream() {
  StringWriter w;
  for (const auto& f : Files()) (void)q::WriteMirrorTransferFile(w, f);
  return std::move(w.out);
}

void BM_WriteMirrorTransferFile(benchmark::State& state) {
  const auto& files = Files();
  size_t bytes = 0;
  StringWriter w;
  // Reserves 64,000,000 bytes before timing starts, so the string need not grow while records
  // average 64 bytes or less.
  w.out.reserve(64 * kRecords);
  for (auto _ : state) {
    w.out.clear();  // keeps its capacity: the stream's memory is not what is measured
    for (const auto& f : files) {
      if (!q::WriteMirrorTransferFile(w, f)) state.SkipWithError("write failed");
    }
    bytes = w.out.size();
    benchmark::DoNotOptimize(w.out.data());
  }
  // bytes holds the size of one pass, and each pass writes the same records, so multiplying by the
  // iterations gives the total.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["records"] = kRecords;
}
BENCHMARK(BM_WriteMirrorTransferFile)->Unit(benchmark::kMillisecond);

void BM_ScanMirrorTransferFile(benchmark::State& state) {
  const std::string stream = Stream();
  for (auto _ : state) {
    // A new reader and scanner are needed in each pass because the reader consumes its view; the
    // stream itself is untouched.
    ViewReader r(stream);
    q::ObjectScanner s(r, 65536);
    size_t n = 0;
    q::MirrorTransferFile f;
    while (s.Scan()) {
      // The record is reused to keep its allocations, so it is reset to let nothing from the
      // previous one remain.
      f.Reset();
      if (!f.Unmarshal(s.Object())) state.SkipWithError("decode failed");
      n++;
    }
    // Catches a scan that ended early, which would otherwise show up as a falsely high speed.
    if (n != kRecords) state.SkipWithError("record count");
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_ScanMirrorTransferFile)->Unit(benchmark::kMillisecond);

// Splitting alone, without decoding.
void BM_ScanProtobufObjectSplitOnly(benchmark::State& state) {
  const std::string stream = Stream();
  for (auto _ : state) {
    ViewReader r(stream);
    q::ObjectScanner s(r, 65536);
    size_t n = 0;
    while (s.Scan()) n++;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_ScanProtobufObjectSplitOnly)->Unit(benchmark::kMillisecond);

// The split function alone over the whole stream held in memory.
void BM_ScanProtobufObjectInMemory(benchmark::State& state) {
  const std::string stream = Stream();
  for (auto _ : state) {
    std::string_view rest = stream;
    size_t n = 0;
    for (;;) {
      q::ScanStep step = q::ScanProtobufObject(rest, true);
      // The loop ends at the first step without a token; until then advance says how many bytes
      // the step used up.
      if (!step.token) break;
      // Only the start of the view moves, so no stream bytes are copied.
      rest.remove_prefix(step.advance);
      n++;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_ScanProtobufObjectInMemory)->Unit(benchmark::kMillisecond);

void BM_PoolGetPut(benchmark::State& state) {
  for (auto _ : state) {
    q::Buffer b = q::Get(state.range(0));
    benchmark::DoNotOptimize(b.data());
    // The buffer is moved back, so b must not be used after this.
    q::Put(std::move(b));
  }
}
// Runs each of the two sizes with 1, 2 and 4 threads, which shows what sharing the pool costs.
BENCHMARK(BM_PoolGetPut)->Arg(100)->Arg(4000)->ThreadRange(1, 4);

}  // namespace

BENCHMARK_MAIN();
