// The engine database beside its anchors in one run:
// - 1 M puts through a write transaction with a checkpoint after each put,
//   against the same puts as plain LevelDB write batches of 64 KiB on a
//   store with the same options;
// - encoding and decoding FileInfoTruncated and VersionList records against
//   libprotobuf's generated code for the same schema.
// The ratio printed at the end is anchor time / our time (medians).
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/common/reporter.h"
#include "lib/db/structs.pb.h"
#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/db/structs.h"

namespace tv = talvorine::db;

namespace {

constexpr int kPuts = 1000000;
const std::string kValue(100, 'v');

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvdb-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Join(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

// Padding to nine digits makes byte order equal numeric order, so both benchmarks insert in
// ascending key order. Key(42) is k000000042, and the buffer needs 11 bytes with the terminator.
std::string Key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "k%09d", i);
  return b;
}

// The whole million goes through one transaction, and the Checkpoint after each put decides when
// gathered writes go out. Opening and closing the database fall outside the measured time, the
// final Commit inside it.
void BM_WriteTransaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir tmp;
    auto be = tv::backend::OpenLevelDB(tmp.Join("db"), talvorine::config::TuningSmall).value();
    auto tx = be->NewWriteTransaction().value();
    state.ResumeTiming();
    for (int i = 0; i < kPuts; i++) {
      if (!tx->Put(Key(i), kValue) || !tx->Checkpoint()) return state.SkipWithError("put");
    }
    if (!tx->Commit()) return state.SkipWithError("commit");
    state.PauseTiming();
    (void)be->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPuts);
}

void BM_PlainWriteBatch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempDir tmp;
    // leveldb::Options holds raw pointers, so lo is declared before ldb and outlives it.
    auto lo = tv::backend::ToLevelDB(tv::backend::OptsFor(tmp.Join("db"), talvorine::config::TuningSmall));
    lo.options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(lo.options, tmp.Join("db"), &raw).ok()) return state.SkipWithError("open");
    std::unique_ptr<leveldb::DB> ldb(raw);
    state.ResumeTiming();
    leveldb::WriteBatch batch;
    for (int i = 0; i < kPuts; i++) {
      batch.Put(Key(i), kValue);
      // Plays the part of the transaction's checkpoint. A put adds 1 tag byte, two length bytes, a
      // 10-byte key and a 100-byte value, 113 in all, after a 12-byte header. With a threshold of
      // 64 KiB the batch is written after 580 puts, at 12 + 580 * 113 = 65552 bytes.
      if (batch.ApproximateSize() >= tv::backend::kCheckpointBytes) {
        if (!ldb->Write(leveldb::WriteOptions(), &batch).ok()) return state.SkipWithError("write");
        batch.Clear();
      }
    }
    // Writes what the loop left below the threshold: at 580 puts a batch, 1724 batches cover
    // 999920 puts and 80 remain.
    if (!ldb->Write(leveldb::WriteOptions(), &batch).ok()) return state.SkipWithError("write");
    state.PauseTiming();
    ldb.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPuts);
}

BENCHMARK(BM_WriteTransaction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PlainWriteBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

constexpr int kRecords = 10000;

// Values are constants or follow from i, so each run encodes the same bytes and times can be
// compared between runs.
std::vector<tv::FileInfoTruncated> OurFiles() {
  std::vector<tv::FileInfoTruncated> out;
  for (int i = 0; i < kRecords; i++) {
    tv::FileInfoTruncated& f = out.emplace_back();
    f.Name = "photos/2024/IMG_" + std::to_string(i) + ".HEIC";
    f.Size = 2500000 + i;
    f.ModifiedS = 1700000000 + i;
    f.ModifiedNs = 123456789;
    f.ModifiedBy = 0x1234567890ABCDEFull;
    f.Permissions = 0644;
    f.Sequence = i + 1;
    f.RawBlockSize = 131072;
    f.BlocksHash = std::string(32, 'h');
    for (uint64_t d = 1; d <= 2; d++) {
      auto& c = f.Version.Counters.emplace_back();
      c.ID = d * 0x1111111111111111ull;
      c.Value = 1700000000 + d;
    }
  }
  return out;
}

// Each list has three versions with two devices each, filled with the bytes 0 to 5 so that no
// device appears twice. The middle version also has an invalid device and the last one is deleted,
// so those fields are encoded too.
std::vector<tv::VersionList> OurLists() {
  std::vector<tv::VersionList> out;
  for (int i = 0; i < kRecords; i++) {
    tv::VersionList& vl = out.emplace_back();
    for (int v = 0; v < 3; v++) {
      tv::FileVersion& fv = vl.RawVersions.emplace_back();
      auto& c = fv.Version.Counters.emplace_back();
      c.ID = 0x1111111111111111ull * static_cast<uint64_t>(v + 1);
      c.Value = 1700000000 + static_cast<uint64_t>(i);
      fv.Deleted = v == 2;
      for (int d = 0; d < 2; d++) fv.Devices.emplace_back(32, static_cast<char>(v * 2 + d));
      if (v == 1) fv.InvalidDevices.emplace_back(32, '\x7f');
    }
  }
  return out;
}

// Our encoder makes the input for both decoders, so they work on identical bytes.
template <typename T>
std::vector<std::string> Encoded(const std::vector<T>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.Marshal());
  return out;
}

// n is reset on each pass and ends as the size of one pass, which is then multiplied by the
// iterations. DoNotOptimize keeps the compiler from dropping a string nobody reads.
template <typename T>
void OursEncode(benchmark::State& state, const std::vector<T>& recs) {
  size_t n = 0;
  for (auto _ : state) {
    n = 0;
    for (const auto& r : recs) {
      std::string b = r.Marshal();
      n += b.size();
      benchmark::DoNotOptimize(b);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// A new T for each record means its construction and destruction are timed as well;
// LibprotobufDecode does the same, which keeps the two comparable.
template <typename T>
void OursDecode(benchmark::State& state, const std::vector<std::string>& enc) {
  size_t n = 0;
  for (const auto& b : enc) n += b.size();
  for (auto _ : state) {
    for (const auto& b : enc) {
      T r;
      if (!r.Unmarshal(b)) return state.SkipWithError("decode");
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Builds its messages by parsing our bytes before the loop, so both encoders serialise the same
// content. It also checks the format: if libprotobuf can't parse our output, the benchmark is
// skipped with an error.
template <typename P>
void LibprotobufEncode(benchmark::State& state, const std::vector<std::string>& enc) {
  std::vector<P> recs(enc.size());
  for (size_t i = 0; i < enc.size(); i++) {
    if (!recs[i].ParseFromString(enc[i])) return state.SkipWithError("parse");
  }
  size_t n = 0;
  for (auto _ : state) {
    n = 0;
    for (const auto& r : recs) {
      std::string b = r.SerializeAsString();
      n += b.size();
      benchmark::DoNotOptimize(b);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

template <typename P>
void LibprotobufDecode(benchmark::State& state, const std::vector<std::string>& enc) {
  size_t n = 0;
  for (const auto& b : enc) n += b.size();
  for (auto _ : state) {
    for (const auto& b : enc) {
      P r;
      if (!r.ParseFromString(b)) return state.SkipWithError("decode");
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Built on first use and kept for the whole process. The benchmarks fetch these sets as arguments,
// before the timing loop, so building them isn't timed. FilesEnc and ListsEnc are encoded from the
// same objects.
const std::vector<tv::FileInfoTruncated>& Files() {
  static auto* v = new std::vector<tv::FileInfoTruncated>(OurFiles());
  return *v;
}
const std::vector<tv::VersionList>& Lists() {
  static auto* v = new std::vector<tv::VersionList>(OurLists());
  return *v;
}
const std::vector<std::string>& FilesEnc() {
  static auto* v = new std::vector<std::string>(Encoded(Files()));
  return *v;
}
const std::vector<std::string>& ListsEnc() {
  static auto* v = new std::vector<std::string>(Encoded(Lists()));
  return *v;
}

void BM_FileInfoTruncatedEncode(benchmark::State& s) { OursEncode(s, Files()); }
void BM_FileInfoTruncatedEncodeLibprotobuf(benchmark::State& s) { LibprotobufEncode<::db::FileInfoTruncated>(s, FilesEnc()); }
// The record type has to be named here, because the argument is plain strings and gives nothing to
// deduce it from; OursEncode takes it from the vector.
void BM_FileInfoTruncatedDecode(benchmark::State& s) { OursDecode<tv::FileInfoTruncated>(s, FilesEnc()); }
void BM_FileInfoTruncatedDecodeLibprotobuf(benchmark::State& s) { LibprotobufDecode<::db::FileInfoTruncated>(s, FilesEnc()); }
void BM_VersionListEncode(benchmark::State& s) { OursEncode(s, Lists()); }
void BM_VersionListEncodeLibprotobuf(benchmark::State& s) { LibprotobufEncode<::db::VersionList>(s, ListsEnc()); }
void BM_VersionListDecode(benchmark::State& s) { OursDecode<tv::VersionList>(s, ListsEnc()); }
void BM_VersionListDecodeLibprotobuf(benchmark::State& s) { LibprotobufDecode<::db::VersionList>(s, ListsEnc()); }

BENCHMARK(BM_FileInfoTruncatedEncode);
BENCHMARK(BM_FileInfoTruncatedEncodeLibprotobuf);
BENCHMARK(BM_FileInfoTruncatedDecode);
BENCHMARK(BM_FileInfoTruncatedDecodeLibprotobuf);
BENCHMARK(BM_VersionListEncode);
BENCHMARK(BM_VersionListEncodeLibprotobuf);
BENCHMARK(BM_VersionListDecode);
BENCHMARK(BM_VersionListDecodeLibprotobuf);

// Keeps the median real time of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Single runs are stored first and then overwritten by the median, which the library reports
      // after them. Mean and deviation are skipped because they would replace it under the same
      // name. With one repetition there are no aggregates and the single run stays.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      times[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions by default: the ratio compares medians.
  quillora::bench::common::InitializeWithRepetitions(argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Anchor time over our time, so more than 1 means ours is faster: 120 against 100 prints 1.20x.
  // Both names of a pair must use the same time unit. A benchmark left out by a filter prints no
  // line, and want is just text, not a check.
  auto ratio = [&](const char* ours, const char* anchor, const char* want) {
    auto o = rep.times.find(ours), a = rep.times.find(anchor);
    if (o == rep.times.end() || a == rep.times.end() || o->second <= 0) return;
    std::printf("%-28s %.2fx of %s (want %s)\n", ours, a->second / o->second, anchor, want);
  };
  ratio("BM_WriteTransaction", "BM_PlainWriteBatch", ">= 0.9x");
  ratio("BM_FileInfoTruncatedEncode", "BM_FileInfoTruncatedEncodeLibprotobuf", ">= 1x");
  ratio("BM_FileInfoTruncatedDecode", "BM_FileInfoTruncatedDecodeLibprotobuf", ">= 1x");
  ratio("BM_VersionListEncode", "BM_VersionListEncodeLibprotobuf", ">= 1x");
  ratio("BM_VersionListDecode", "BM_VersionListDecodeLibprotobuf", ">= 1x");
  benchmark::Shutdown();
  return 0;
}
