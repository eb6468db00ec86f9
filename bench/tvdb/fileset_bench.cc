// The file sets of the engine database at scale, in one run (each step
// builds on the database the earlier ones left, so they run once, in order):
// - N local records of 8 blocks each stored through FileSet.Update in
//   batches of 1000 (time, bytes on disk, peak RSS), beside a plain LevelDB
//   that gets the same key-value writes, recorded from our run and replayed
//   in batches of the same size: our time should stay within 2x of it;
// - 100 000 of those records again, unchanged;
// - a remote index of 100 000 records from 1, 5 and 20 devices;
// - local and remote WithNeed over N names, and a recount of their folder;
// - the indirection GC over the first database.
// N is 1 000 000, or TVDB_BENCH_RECORDS. Peak RSS is the process's so far.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/db/fileinfobatch.h"
#include "talvorine/lib/db/set.h"

namespace tv = talvorine::db;
namespace be = talvorine::db::backend;
namespace base = quillora::base;
using talvorine::protocol::FileInfo;

namespace {

// The variable is read anew on each call, and later benchmarks compare what they stored or saw
// with a fresh call, so it has to stay the same for the whole run. Text that doesn't start with a
// number counts as 0.
int64_t Records() {
  const char* v = std::getenv("TVDB_BENCH_RECORDS");
  return v ? std::atoll(v) : 1000000;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvdb-fileset-bench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer.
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

// Adds up the regular files of the whole tree. With the error_code constructor a missing directory
// gives an empty walk and the result 0.
int64_t DirBytes(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) n += static_cast<int64_t>(e.file_size(ec));
  }
  return n;
}

double PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB, so one division gives MiB.
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

talvorine::protocol::DeviceID Dev(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b.fill(n);
  return talvorine::protocol::DeviceID(b);
}

// The result depends on nothing but the arguments, so the same i builds an equal record again;
// BM_UnchangedAgain relies on that. Record(1234, 8) is photos/1/IMG_1234.HEIC with 8 blocks of 128
// KiB, 1048576 bytes in all. Sequence is left for the caller to set.
FileInfo Record(int64_t i, int blocks, uint64_t version = 1) {
  FileInfo f;
  f.Name = "photos/" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ".HEIC";
  f.Type = talvorine::protocol::FileInfoTypeFile;
  f.ModifiedS = 1700000000 + i;
  f.Permissions = 0644;
  f.RawBlockSize = 128 << 10;
  auto& c = f.Version.Counters.emplace_back();
  c.ID = 0x1234567890ABCDEFull;
  c.Value = version;
  for (int b = 0; b < blocks; b++) {
    auto& bi = f.Blocks.emplace_back();
    bi.Hash.assign(32, '\0');
    // A number no other block shares as long as blocks is at most 8: i = 2, b = 3 gives 16 + 3 + 1
    // = 20. A ninth block would get the number of the next record's first one.
    uint64_t x = static_cast<uint64_t>(i) * 8 + static_cast<uint64_t>(b) + 1;
    // The 8 bytes of x are laid out four times over the 32 bytes and XORed with a mask that
    // depends on the position alone, so different x still give different hashes.
    for (int k = 0; k < 32; k++) bi.Hash[size_t(k)] = static_cast<char>((x >> ((k % 8) * 8)) ^ (k * 31));
    // 1 << 17 is 128 KiB, the same as RawBlockSize and Size, so the blocks leave no gaps: block 3
    // starts at 393216. A new block size has to be changed in each of these places.
    bi.Offset = int64_t(b) << 17;
    bi.Size = 128 << 10;
    bi.WeakHash = static_cast<uint32_t>(x);
  }
  f.Size = int64_t(blocks) << 17;
  return f;
}

// ---- recording the key-value writes of our run ----

// One op per record: 'P' key value, 'D' key, 'C' checkpoint, 'M' commit;
// lengths as 4-byte little-endian numbers.
class OpLog {
 public:
  explicit OpLog(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {}
  ~OpLog() {
    if (f_) std::fclose(f_);
  }
  // Nothing once closed.
  void Op(char op, std::string_view k = {}, std::string_view v = {}) {
    if (!f_) return;
    std::fputc(op, f_);
    // A put of a 3-byte key and a 5-byte value takes 1 + 4 + 3 + 4 + 5 = 17 bytes, a checkpoint or
    // commit just one. Replay reads the fields back in this order, so the two must change
    // together.
    if (op == 'P' || op == 'D') Bytes(k);
    if (op == 'P') Bytes(v);
  }
  void Close() {
    std::fclose(f_);
    f_ = nullptr;
  }

 private:
  void Bytes(std::string_view b) {
    uint32_t n = static_cast<uint32_t>(b.size());
    std::fwrite(&n, 4, 1, f_);
    std::fwrite(b.data(), 1, b.size(), f_);
  }
  FILE* f_;
};

// Forwards to a transaction it merely borrows and logs each write first, whatever the transaction
// then answers. Reads and Release aren't logged, since a replay has no use for them. The
// transaction and the log must outlive this object.
class RecordingTx final : public be::WriteTransaction {
 public:
  RecordingTx(be::WriteTransaction& t, OpLog& log) : t_(t), log_(log) {}
  base::Result<std::string> Get(std::string_view k) override { return t_.Get(k); }
  base::Result<be::IteratorPtr> NewPrefixIterator(std::string_view p) override { return t_.NewPrefixIterator(p); }
  base::Result<be::IteratorPtr> NewRangeIterator(std::string_view a, std::string_view b) override {
    return t_.NewRangeIterator(a, b);
  }
  void Release() override { t_.Release(); }
  base::Status Put(std::string_view k, std::string_view v) override {
    log_.Op('P', k, v);
    return t_.Put(k, v);
  }
  base::Status Delete(std::string_view k) override {
    log_.Op('D', k);
    return t_.Delete(k);
  }
  base::Status Checkpoint() override {
    // Records that a checkpoint was asked for, not whether it wrote anything; Replay decides that
    // from the size of its own batch.
    log_.Op('C');
    return t_.Checkpoint();
  }
  base::Status Commit() override {
    log_.Op('M');
    return t_.Commit();
  }

 private:
  be::WriteTransaction& t_;
  OpLog& log_;
};

// NewWriteTransaction has to return something that owns the real transaction, while a commit hook
// gets just a reference. This class adds the ownership and leaves the logging to RecordingTx.
class OwningRecordingTx final : public be::WriteTransaction {
 public:
  OwningRecordingTx(be::WriteTransactionPtr t, OpLog& log) : t_(std::move(t)), rec_(*t_, log) {}
  base::Result<std::string> Get(std::string_view k) override { return rec_.Get(k); }
  base::Result<be::IteratorPtr> NewPrefixIterator(std::string_view p) override { return rec_.NewPrefixIterator(p); }
  base::Result<be::IteratorPtr> NewRangeIterator(std::string_view a, std::string_view b) override {
    return rec_.NewRangeIterator(a, b);
  }
  void Release() override { rec_.Release(); }
  base::Status Put(std::string_view k, std::string_view v) override { return rec_.Put(k, v); }
  base::Status Delete(std::string_view k) override { return rec_.Delete(k); }
  base::Status Checkpoint() override { return rec_.Checkpoint(); }
  base::Status Commit() override { return rec_.Commit(); }

 private:
  // Has to stay declared before rec_: members are initialised in declaration order, and rec_ is
  // bound to *t_.
  be::WriteTransactionPtr t_;
  RecordingTx rec_;
};

class RecordingBackend final : public be::Backend {
 public:
  RecordingBackend(be::BackendPtr next, OpLog& log) : next_(std::move(next)), log_(log) {}
  base::Result<std::string> Get(std::string_view k) override { return next_->Get(k); }
  base::Result<be::IteratorPtr> NewPrefixIterator(std::string_view p) override { return next_->NewPrefixIterator(p); }
  base::Result<be::IteratorPtr> NewRangeIterator(std::string_view a, std::string_view b) override {
    return next_->NewRangeIterator(a, b);
  }
  base::Status Close() override { return next_->Close(); }
  base::Status Compact() override { return next_->Compact(); }
  base::Status Delete(std::string_view k) override {
    // A write outside a transaction has no commit of its own to log, so one is added right after
    // it.
    log_.Op('D', k);
    log_.Op('M');
    return next_->Delete(k);
  }
  base::Status Put(std::string_view k, std::string_view v) override {
    log_.Op('P', k, v);
    log_.Op('M');
    return next_->Put(k, v);
  }
  std::string Location() const override { return next_->Location(); }
  base::Result<be::ReadTransactionPtr> NewReadTransaction() override { return next_->NewReadTransaction(); }
  base::Result<be::WriteTransactionPtr> NewWriteTransaction(std::vector<be::CommitHook> hooks) override {
    // The hooks' writes go into the log too.
    std::vector<be::CommitHook> wrapped;
    for (auto& h : hooks) {
      // h is copied because the hooks vector ends with this call, and this is captured for log_,
      // so the backend must outlive its transactions. The hooks go to the inner transaction,
      // beneath OwningRecordingTx, so without the wrapper their writes would bypass the log.
      wrapped.push_back([h, this](be::WriteTransaction& t) {
        RecordingTx rec(t, log_);
        return h(rec);
      });
    }
    auto t = next_->NewWriteTransaction(std::move(wrapped));
    if (!t) return t;
    return be::WriteTransactionPtr(new OwningRecordingTx(std::move(*t), log_));
  }

 private:
  be::BackendPtr next_;
  OpLog& log_;
};

// Replays the log into a plain LevelDB with the transactions' batch rules.
bool Replay(const std::string& log_path, leveldb::DB& db) {
  FILE* f = std::fopen(log_path.c_str(), "rb");
  if (!f) return false;
  leveldb::WriteBatch batch;
  std::string k, v;
  // False means the log ended inside a field, which makes Replay fail. A length of 0 is fine,
  // since fread then returns 0, equal to n.
  auto bytes = [&](std::string& out) {
    uint32_t n = 0;
    if (std::fread(&n, 4, 1, f) != 1) return false;
    out.resize(n);
    return std::fread(out.data(), 1, n, f) == n;
  };
  auto write = [&] {
    bool ok = db.Write(leveldb::WriteOptions(), &batch).ok();
    batch.Clear();
    return ok;
  };
  bool ok = true;
  for (int op; ok && (op = std::fgetc(f)) != EOF;) {
    switch (op) {
      case 'P':
        // Key before value, as Op wrote them. After a short read the Put still happens, but ok is
        // false and the loop ends before the batch reaches the database.
        ok = bytes(k) && bytes(v);
        batch.Put(k, v);
        break;
      case 'D':
        ok = bytes(k);
        batch.Delete(k);
        break;
      case 'C':
        // Below the threshold a checkpoint does nothing and the batch keeps growing across the
        // following ops; a commit writes it at any size.
        if (batch.ApproximateSize() >= be::kCheckpointBytes) ok = write();
        break;
      case 'M':
        ok = write();
        break;
    }
  }
  std::fclose(f);
  return ok;
}

// ---- the shared state of the run ----

struct MainRun {
  TempDir tmp;
  be::BackendPtr store;
  std::shared_ptr<tv::Lowlevel> ll;
  std::shared_ptr<tv::FileSet> set;
};
// Built on first use and never deleted, so the open database lasts from one benchmark to the next.
// store, ll and set are null until BM_FileSetUpdate fills them, and BM_UnchangedAgain and
// BM_GCIndirect need it to have run.
MainRun& Main() {
  static auto* r = new MainRun;
  return *r;
}

void Report(benchmark::State& state, const std::string& dir, int64_t items) {
  state.counters["bytes_on_disk"] = static_cast<double>(DirBytes(dir));
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  state.SetItemsProcessed(items);
}

// Stores the N records through a file set over store.
void UpdateAll(const be::BackendPtr& store, std::shared_ptr<tv::Lowlevel>* ll_out = nullptr,
               std::shared_ptr<tv::FileSet>* set_out = nullptr) {
  auto ll = tv::NewLowlevel(store, nullptr).value();
  auto set = tv::NewFileSet("default", nullptr, ll).value();
  // The callback always answers Ok, which is why the results of FlushIfFull and Flush can be
  // dropped. It captures set by reference, so set must be declared before batch.
  tv::FileInfoBatch batch([&](const std::vector<FileInfo>& fs) {
    set->Update(talvorine::protocol::LocalViewDeviceID(), fs);
    return base::Status();
  });
  for (int64_t i = 0, n = Records(); i < n; i++) {
    batch.Append(Record(i, 8));
    (void)batch.FlushIfFull();
  }
  (void)batch.Flush();
  if (ll_out) *ll_out = ll;
  if (set_out) *set_out = set;
}

void BM_FileSetUpdate(benchmark::State& state) {
  MainRun& r = Main();
  for (auto _ : state) {
    // Opening the database is part of the measured time. A second iteration would open the same
    // path while r still holds the first store, so the benchmark is registered with one.
    r.store = be::OpenLevelDB(r.tmp.Join("db"), talvorine::config::TuningAuto).value();
    UpdateAll(r.store, &r.ll, &r.set);
  }
  Report(state, r.tmp.Join("db"), Records());
}

// The writes of the same run, recorded (untimed) from a second run over a
// store of its own, then replayed.
void BM_PlainLevelDBReplay(benchmark::State& state) {
  // rec_tmp takes the recording store and the log, tmp just the replayed database, so
  // bytes_on_disk counts nothing but the latter.
  TempDir rec_tmp, tmp;
  std::string log_path = rec_tmp.Join("ops");
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The block has to end before Replay opens the file, because the log's destructor is what
      // flushes the buffered ops and closes it.
      OpLog log(log_path);
      auto store = be::OpenLevelDB(rec_tmp.Join("db"), talvorine::config::TuningAuto).value();
      UpdateAll(std::make_shared<RecordingBackend>(store, log));
      (void)store->Close();
    }
    std::filesystem::remove_all(rec_tmp.Join("db"));
    // Takes the tuning the recorded store was opened with. leveldb::Options carries raw pointers
    // such as the block cache, so lo has to outlive db, and the order of declaration sees to that.
    auto lo = be::ToLevelDB(be::OptsFor(tmp.Join("db"), talvorine::config::TuningAuto));
    lo.options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(lo.options, tmp.Join("db"), &raw).ok()) return state.SkipWithError("open");
    std::unique_ptr<leveldb::DB> db(raw);
    state.ResumeTiming();
    if (!Replay(log_path, *db)) return state.SkipWithError("replay");
  }
  state.counters["log_bytes"] = static_cast<double>(std::filesystem::file_size(log_path));
  std::filesystem::remove(log_path);
  Report(state, tmp.Join("db"), Records());
}

void BM_UnchangedAgain(benchmark::State& state) {
  MainRun& r = Main();
  // Capped at N so that a small TVDB_BENCH_RECORDS doesn't bring in records the database has never
  // seen.
  const int64_t n = std::min<int64_t>(100000, Records());
  for (auto _ : state) {
    std::vector<FileInfo> fs;
    for (int64_t i = 0; i < n; i++) {
      fs.push_back(Record(i, 8));
      if (fs.size() == tv::kMaxBatchSizeFiles) {
        r.set->Update(talvorine::protocol::LocalViewDeviceID(), fs);
        fs.clear();
      }
    }
    r.set->Update(talvorine::protocol::LocalViewDeviceID(), fs);
  }
  Report(state, r.tmp.Join("db"), n);
}

void BM_RemoteIndex(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const int64_t n = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir tmp;
    auto store = be::OpenLevelDB(tmp.Join("db"), talvorine::config::TuningAuto).value();
    {
      auto ll = tv::NewLowlevel(store, nullptr).value();
      auto set = tv::NewFileSet("default", nullptr, ll).value();
      state.ResumeTiming();
      // The devices send equal records with equal versions, so from the second device on each
      // Update meets names the database already holds.
      for (int d = 1; d <= devices; d++) {
        std::vector<FileInfo> fs;
        for (int64_t i = 0; i < n; i++) {
          FileInfo f = Record(i, 2);
          // Remote records arrive with sequence numbers already set, here 1 to 100000 without
          // gaps.
          f.Sequence = i + 1;
          fs.push_back(std::move(f));
          if (fs.size() == tv::kMaxBatchSizeFiles) {
            set->Update(Dev(static_cast<uint8_t>(d)), fs);
            fs.clear();
          }
        }
        set->Update(Dev(static_cast<uint8_t>(d)), fs);
      }
      state.PauseTiming();
      // Measured here with the clock stopped, because tmp and its directory are gone once the
      // iteration ends; that's why Report isn't used below.
      state.counters["bytes_on_disk"] = static_cast<double>(DirBytes(tmp.Join("db")));
    }
    (void)store->Close();
    // The library expects a running timer at the end of an iteration, so the pause has to be
    // undone.
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  state.SetItemsProcessed(n * devices);
}

// A folder whose N names only a remote device has: the local device needs
// every one (its need entries), and so does a device without records
// (computed from the lists).
struct NeedRun {
  TempDir tmp;
  be::BackendPtr store;
  std::shared_ptr<tv::Lowlevel> ll;
  std::shared_ptr<tv::FileSet> set;
  // Runs inside the first benchmark that calls Need(), before its timing loop, so filling the
  // database isn't timed. The records carry no blocks, which keeps them small.
  NeedRun() {
    store = be::OpenLevelDB(tmp.Join("db"), talvorine::config::TuningAuto).value();
    ll = tv::NewLowlevel(store, nullptr).value();
    set = tv::NewFileSet("default", nullptr, ll).value();
    std::vector<FileInfo> fs;
    for (int64_t i = 0, n = Records(); i < n; i++) {
      fs.push_back(Record(i, 0));
      if (fs.size() == tv::kMaxBatchSizeFiles) {
        set->Update(Dev(1), fs);
        fs.clear();
      }
    }
    set->Update(Dev(1), fs);
  }
};
NeedRun& Need() {
  static auto* r = new NeedRun;
  return *r;
}

void WithNeed(benchmark::State& state, const talvorine::protocol::DeviceID& dev) {
  NeedRun& r = Need();
  int64_t seen = 0;
  for (auto _ : state) {
    seen = 0;
    auto snap = r.set->Snapshot().value();
    snap->WithNeedTruncated(dev, [&](const tv::FileIntf&) {
      seen++;
      return true;
    });
  }
  // A walk that stopped early would look fast, so its time is thrown away unless one pass saw each
  // of the N names.
  if (seen != Records()) return state.SkipWithError("wrong need");
  Report(state, r.tmp.Join("db"), seen);
}
void BM_WithNeedLocal(benchmark::State& state) { WithNeed(state, talvorine::protocol::LocalViewDeviceID()); }
void BM_WithNeedRemote(benchmark::State& state) { WithNeed(state, Dev(2)); }

void BM_RecalcMeta(benchmark::State& state) {
  NeedRun& r = Need();
  for (auto _ : state) {
    if (!r.ll->RecalcMeta("default")) return state.SkipWithError("recount");
  }
  Report(state, r.tmp.Join("db"), Records());
}

// What every open now costs on top of reading the stored counts: the
// counts and sequence entries compared with the records.
void BM_OpenCheck(benchmark::State& state) {
  NeedRun& r = Need();
  // Loaded once before the loop, so that just the comparison is timed.
  auto meta = r.ll->LoadMetadataTracker("default");
  if (!meta) return state.SkipWithError("load");
  for (auto _ : state) {
    auto d = r.ll->CountsDisagreement("default", **meta);
    if (!d) return state.SkipWithError("check");
    if (!d->empty()) return state.SkipWithError(d->c_str());
  }
  Report(state, r.tmp.Join("db"), Records());
}

void BM_GCIndirect(benchmark::State& state) {
  MainRun& r = Main();
  for (auto _ : state) {
    if (!r.ll->GCIndirect(base::Background())) return state.SkipWithError("gc");
  }
  Report(state, r.tmp.Join("db"), Records());
}

// Benchmarks run in the order of registration, which puts this one ahead of those that use its
// database. Iterations(1) keeps the library from repeating a step on state it has already changed,
// and real time counts waiting for the disk and work on other threads.
BENCHMARK(BM_FileSetUpdate)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PlainLevelDBReplay)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_UnchangedAgain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GCIndirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RemoteIndex)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_WithNeedLocal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_WithNeedRemote)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RecalcMeta)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OpenCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // function_name leaves out arguments and the iteration suffix, so main can look up plain
    // names; the BM_RemoteIndex runs share one key and the last one stays. Times come in the unit
    // of their benchmark, so a ratio needs two with the same Unit.
    for (const auto& r : runs) times[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // A filter on the command line can leave out either benchmark, and then no ratio is printed. 30
  // s against 20 s gives 1.50x. The limit is just printed; the exit code doesn't depend on it.
  auto o = rep.times.find("BM_FileSetUpdate"), a = rep.times.find("BM_PlainLevelDBReplay");
  if (o != rep.times.end() && a != rep.times.end() && a->second > 0) {
    std::printf("BM_FileSetUpdate takes %.2fx the time of BM_PlainLevelDBReplay (want <= 2x)\n",
                o->second / a->second);
  }
  auto c = rep.times.find("BM_OpenCheck"), m = rep.times.find("BM_RecalcMeta");
  if (c != rep.times.end() && m != rep.times.end() && m->second > 0) {
    std::printf("BM_OpenCheck takes %.2fx the time of BM_RecalcMeta\n", c->second / m->second);
  }
  benchmark::Shutdown();
  return 0;
}
