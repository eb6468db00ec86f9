// Record-store adds against plain puts on the same engine: what the id
// counter's synchronous write costs per record.
#include <benchmark/benchmark.h>

#include <leveldb/db.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "auto_close_db/db.h"
#include "auto_close_db/kvdb.h"

namespace {

using namespace quillora;

// Each benchmark declares its TempDir before the database handle, and C++ destroys locals in
// reverse order. The database is therefore closed before its directory is removed; keep that
// order.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qkvb-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from reporting a failed delete by throwing out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Join(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

// Marshal returns the body as it is, so Add is charged for the store's work and for one string
// copy, not for any real encoding. The id stays out of the marshalled bytes.
class Rec final : public auto_close_db::KVValue {
 public:
  explicit Rec(std::string body) : body_(std::move(body)) {}
  int64_t ID() const override { return id_; }
  base::Result<std::string> Marshal() const override { return body_; }
  void SetID(int64_t id) override { id_ = id; }

 private:
  std::string body_;
  int64_t id_ = 0;
};

const std::string kValue(100, 'v');

void BM_KVDBAdd(benchmark::State& state) {
  TempDir tmp;
  auto db = auto_close_db::OpenDb(tmp.Join("db")).value();
  auto kv = auto_close_db::NewKVDB(db.get()).value();
  Rec r(kValue);
  for (auto _ : state) {
    auto id = kv->Add("rec-", r);
    if (!id) state.SkipWithError(id.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time is used because a synchronous write mostly waits for the disk, and CPU time would
// leave that wait out.
BENCHMARK(BM_KVDBAdd)->UseRealTime();

// The same record write alone, asynchronous as Add's record put is.
void BM_RawPut(benchmark::State& state) {
  TempDir tmp;
  leveldb::Options opts;
  opts.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(opts, tmp.Join("db"), &raw).ok()) {
    state.SkipWithError("open");
    return;
  }
  // Open hands the caller a raw pointer to own; the unique_ptr closes the database on return.
  std::unique_ptr<leveldb::DB> db(raw);
  // The id grows with every put, so each one writes a new key instead of replacing the last.
  uint32_t id = 1;
  for (auto _ : state) {
    db->Put({}, auto_close_db::KVKey("rec-", id++), kValue);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPut)->UseRealTime();

// Puts that are synchronous like Add's counter write: the floor for Add.
void BM_RawSyncPut(benchmark::State& state) {
  TempDir tmp;
  leveldb::Options opts;
  opts.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(opts, tmp.Join("db"), &raw).ok()) {
    state.SkipWithError("open");
    return;
  }
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::WriteOptions sync;
  // With sync set, Put returns only after the log write has been flushed from the operating
  // system's buffers.
  sync.sync = true;
  uint32_t id = 1;
  for (auto _ : state) {
    db->Put(sync, auto_close_db::KVKey("rec-", id++), kValue);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSyncPut)->UseRealTime();

// Handle overhead on the plain path: a put through the wrapper.
void BM_WrapperPut(benchmark::State& state) {
  TempDir tmp;
  auto db = auto_close_db::OpenDb(tmp.Join("db")).value();
  // Counts like the id in BM_RawPut, so the two rows write the same keys and values and differ
  // only in the handle they go through.
  uint32_t id = 1;
  for (auto _ : state) {
    (void)db->Put(auto_close_db::KVKey("rec-", id++), kValue);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrapperPut)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
