// Index sending and folder start over a real engine database. The ratio
// line is the anchor's time / ours (throughput ratio, want >= 0.5x).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "bench/common/reporter.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/model/folder.h"
#include "talvorine/lib/model/indexsender.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/protocol/framing.h"

namespace {

namespace base = quillora::base;
namespace stdfs = std::filesystem;
using namespace talvorine;

// Has to stay a multiple of 1000: Setup stores full batches only, and BM_IndexSend and
// BM_DatabaseReadOnly expect exactly this many records.
constexpr int kRecords = 100000;
constexpr int kBlocks = 8;

protocol::DeviceID Dev(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return protocol::DeviceID(a);
}

// Spreads the records over 1000 directories of 100 files: Rec(1234) is dir234/file1234. Size
// doubles as the running offset while blocks are added and ends at 8 * 131072 = 1048576.
// Neighbouring blocks get different hash letters.
protocol::FileInfo Rec(int i) {
  protocol::FileInfo f;
  f.Name = "dir" + std::to_string(i % 1000) + "/file" + std::to_string(i);
  f.ModifiedS = 1700000000 + i;
  f.Permissions = 0644;
  auto& c = f.Version.Counters.emplace_back();
  c.ID = Dev(1).Short();
  c.Value = static_cast<uint64_t>(i) + 1;
  for (int b = 0; b < kBlocks; b++) {
    auto& bl = f.Blocks.emplace_back();
    bl.Offset = f.Size;
    bl.Size = 128 << 10;
    bl.Hash = std::string(32, static_cast<char>('a' + (i + b) % 26));
    f.Size += bl.Size;
  }
  return f;
}

// The receiving end of BM_IndexSend: it adds up the records of Index and IndexUpdate alike, drops
// their contents and accepts the other messages. Request fails, since there's no file data to
// serve.
class countingModel final : public protocol::Model {
 public:
  void Closed(const protocol::DeviceID&, const base::Error&) override {}
  base::Status ClusterConfig(const protocol::DeviceID&, protocol::ClusterConfig) override { return base::Ok(); }
  base::Status DownloadProgress(const protocol::DeviceID&, const std::string&,
                                std::vector<protocol::FileDownloadProgressUpdate>) override {
    return base::Ok();
  }
  base::Status Index(const protocol::DeviceID&, const std::string&, std::vector<protocol::FileInfo> fs) override {
    return add(fs.size());
  }
  base::Status IndexUpdate(const protocol::DeviceID&, const std::string&, std::vector<protocol::FileInfo> fs) override {
    return add(fs.size());
  }
  base::Result<protocol::RequestResponsePtr> Request(const protocol::DeviceID&, const std::string&, const std::string&,
                                                     int32_t, int32_t, int64_t, const std::string&, uint32_t,
                                                     bool) override {
    return base::Fail("no");
  }
  // Blocks until n records have arrived in total, or returns false after five minutes so that a
  // stalled transfer can't hang the run. The count never goes back, so each iteration uses a new
  // object.
  bool wait(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::minutes(5), [&] { return n_ >= n; });
  }

 private:
  base::Status add(size_t n) {
    std::lock_guard g(mu_);
    n_ += n;
    cv_.notify_all();
    return base::Ok();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

class info final : public protocol::ConnectionInfo {
 public:
  std::string Crypto() const override { return ""; }
  base::TimePoint EstablishedAt() const override { return {}; }
  int Priority() const override { return 10; }
  base::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  std::string String() const override { return "bench"; }
  std::string Transport() const override { return "tcp"; }
  std::string Type() const override { return "tcp-client"; }
};

// Port 0 lets the system pick a free port, which Dial then reads from the listener. Accept waits
// on a thread of its own so that this one can dial. The first connection returned is the dialling
// end, the second the accepted one.
std::pair<base::ConnPtr, base::ConnPtr> TcpPair() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) std::abort();
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto d = base::Dial("tcp", (*l)->ListenAddr().address);
  auto a = accepted.get();
  if (!d || !a) std::abort();
  (void)(*l)->Close();
  return {*d, *a};
}

struct World {
  std::string dir;
  events::LoggerPtr ev;
  std::shared_ptr<db::Lowlevel> ll;
  std::shared_ptr<db::FileSet> fset;
  config::FolderConfiguration fcfg;
  std::string encoded;  // the index messages as the sender frames them
  base::ContextPtr ctx;
};

World& Setup() {
  static World* w = [] {
    auto* w = new World;
    const char* b = std::getenv("TVMODEL_BENCH_DIR");
    std::string t = std::string(b ? b : "/tmp") + "/tvindex-XXXXXX";
    w->dir = ::mkdtemp(t.data());
    w->ev = events::NewLogger();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    (void)cancel;
    w->ctx = ctx;
    // The detached thread gets its own copies of ev and ctx, because this lambda's variables are
    // gone long before it ends.
    std::thread([ev = w->ev, ctx = ctx] { (void)ev->Serve(ctx); }).detach();
    auto be = db::backend::OpenLevelDB(w->dir + "/index-v0.14.0.db", config::TuningAuto);
    if (!be) std::abort();
    w->ll = *db::NewLowlevel(*be, w->ev);
    w->fcfg.ID = "bench";
    w->fcfg.Path = w->dir + "/folder";
    w->fcfg.FilesystemType = fs::FilesystemTypeBasic;
    stdfs::create_directories(w->fcfg.Path + "/.zidov_data");
    w->fset = *db::NewFileSet("bench", w->fcfg.Filesystem(), w->ll);
    std::vector<protocol::FileInfo> batch;
    std::vector<protocol::FileInfo> all;
    for (int i = 0; i < kRecords; i++) {
      batch.push_back(Rec(i));
      if (batch.size() == 1000) {
        w->fset->Update(protocol::LocalViewDeviceID(), batch);
        batch.clear();
      }
    }
    // The anchor's bytes: the same records in the same batches, framed.
    auto snap = w->fset->Snapshot();
    // Turns each batch into one framed IndexUpdate and appends it to encoded, which
    // BM_RawTcpSameBytes sends as it is and the other benchmarks use as their byte count.
    db::FileInfoBatch fb([&](const std::vector<protocol::FileInfo>& fs) {
      protocol::IndexUpdate m;
      m.Folder = "bench";
      m.Files = fs;
      struct sw final : base::Writer {
        std::string* s;
        base::Result<size_t> Write(std::string_view b) override {
          s->append(b);
          return b.size();
        }
      } wr;
      wr.s = &w->encoded;
      // The same compression mode as the connections in BM_IndexSend, so that the sizes match what
      // they would frame.
      return protocol::WriteMessage(wr, protocol::Message(std::move(m)), protocol::CompressionMetadata);
    });
    (*snap)->WithHaveSequence(1, [&](const db::FileIntf& f) {
      // A copy, because prepareFileInfoForIndex changes the record and the snapshot hands it out
      // as const.
      auto r = *f.AsFileInfo();
      model::prepareFileInfoForIndex(r);
      fb.Append(std::move(r));
      (void)fb.FlushIfFull();
      return true;
    });
    (void)fb.Flush();
    (*snap)->Release();
    return w;
  }();
  return *w;
}

void BM_IndexSend(benchmark::State& state) {
  World& w = Setup();
  for (auto _ : state) {
    state.PauseTiming();
    auto [a, b] = TcpPair();
    // sink belongs to the receiving connection and is the one that's waited on; none only fills
    // the model's place on the sending side. Both are declared before the connections that refer
    // to them.
    countingModel sink, none;
    auto infoPtr = std::make_shared<info>();
    auto recv = protocol::NewConnection(Dev(1), b, sink, infoPtr, protocol::CompressionMetadata, {});
    auto send = protocol::NewConnection(Dev(2), a, none, infoPtr, protocol::CompressionMetadata, {});
    recv->Start();
    send->Start();
    recv->ClusterConfig({});
    send->ClusterConfig({});
    svcutil::Supervisor sup("bench", svcutil::Spec{});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Serve runs on its own thread. ctx is a structured binding, so it's copied into the lambda
    // under a new name.
    auto served = std::async(std::launch::async, [&, c = ctx] { return sup.Serve(c); });
    auto closed = std::make_shared<base::StopSignal>();
    auto reg = std::make_unique<model::indexSenderRegistry>(Dev(2), send, closed, sup, w.ev);
    state.ResumeTiming();
    // The clock covers the time from handing over the folder to the arrival of the last record at
    // the sink; connecting and the cluster configs come before it.
    reg->add(w.fcfg, w.fset, {});
    if (!sink.wait(kRecords)) std::abort();
    state.PauseTiming();
    // The registry refers to sup and uses send, so it goes first. Then the supervisor is cancelled
    // and its thread joined, and the connections are closed last.
    reg.reset();
    cancel();
    (void)served.get();
    send->Close(base::Error("done"));
    recv->Close(base::Error("done"));
    state.ResumeTiming();
  }
  // Counts the framed size from Setup, not the bytes that really crossed the socket, so that the
  // throughput is comparable with BM_RawTcpSameBytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.encoded.size()));
}

void BM_RawTcpSameBytes(benchmark::State& state) {
  World& w = Setup();
  for (auto _ : state) {
    state.PauseTiming();
    auto [a, b] = TcpPair();
    state.ResumeTiming();
    // Reading has to run beside the writes: with nobody reading, the socket buffers would fill and
    // Write would block for good.
    auto reader = std::async(std::launch::async, [&, c = b] {
      std::vector<char> buf(1 << 16);
      size_t got = 0;
      while (got < w.encoded.size()) {
        auto n = c->Read(std::span<char>(buf.data(), buf.size()));
        if (!n || *n == 0) break;
        got += *n;
      }
      return got;
    });
    // The same messages, one write each as the connection's writer does.
    size_t off = 0;
    while (off < w.encoded.size()) {
      // Full 64 KiB pieces and a shorter last one: 150000 bytes go out as 65536, 65536 and 18928.
      size_t n = std::min<size_t>(w.encoded.size() - off, 64 << 10);
      if (!a->Write(std::string_view(w.encoded).substr(off, n))) std::abort();
      off += n;
    }
    // Waiting for the reader makes the time cover delivery, not just filling the kernel's buffers.
    // A read that failed or ended early gives a smaller count and aborts.
    if (reader.get() != w.encoded.size()) std::abort();
    state.PauseTiming();
    (void)a->Close();
    (void)b->Close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.encoded.size()));
}

// The least any sender must do before it writes a byte: read the records
// from the database in sequence order as the index sender does, with
// nothing encoded or sent. Not a target: a floor for the row above.
void BM_DatabaseReadOnly(benchmark::State& state) {
  World& w = Setup();
  for (auto _ : state) {
    auto snap = w.fset->Snapshot();
    if (!snap) std::abort();
    size_t n = 0;
    (*snap)->WithHaveSequence(1, [&](const db::FileIntf& f) {
      const auto* p = f.AsFileInfo();
      if (p == nullptr) std::abort();
      // Copy and preparation are the same steps Setup takes for each record, so their cost counts
      // as part of the read.
      auto r = *p;
      model::prepareFileInfoForIndex(r);
      benchmark::DoNotOptimize(r.Blocks.data());
      n++;
      return true;
    });
    (*snap)->Release();
    if (n != kRecords) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.encoded.size()));
}

// A model whose one folder holds the 100 000 records, until it has started.
void BM_StartFolder100k(benchmark::State& state) {
  World& w = Setup();
  static std::once_flag once;
  // The library can call this function several times, for repetitions and to settle the iteration
  // count, but the factory is registered once.
  std::call_once(once, [] {
    model::registerFolderFactory(
        config::FolderTypeSendReceive,
        [](model::folderModel* m, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ig, versioner::VersionerPtr ver,
           events::LoggerPtr ev, model::byteSemaphorePtr lim, const config::FolderConfiguration& cfg) {
          // A folder whose pull reports success at once, so starting it is timed without any
          // pulling.
          struct idle final : model::folder, model::puller {
            idle(model::folderModel* m, std::shared_ptr<db::FileSet> f, ignore::MatcherPtr i,
                 const config::FolderConfiguration& c, events::LoggerPtr e, model::byteSemaphorePtr l,
                 versioner::VersionerPtr v)
                : folder(m, std::move(f), std::move(i), c, std::move(e), std::move(l), std::move(v)) {
              setPuller(this);
            }
            std::pair<bool, std::optional<base::Error>> pull() override { return {true, std::nullopt}; }
          };
          return model::servicePtr(std::make_shared<idle>(m, fset, ig, cfg, ev, lim, ver));
        });
  });
  auto raw = config::New(Dev(1));
  raw.Folders.push_back(w.fcfg);
  // An hour, far beyond the five minutes a start may take, so no periodic rescan falls into the
  // measurement.
  raw.Folders.back().RescanIntervalS = 3600;
  if (!raw.prepare(Dev(1))) std::abort();
  auto cfg = config::Wrap(w.dir + "/config.xml", raw, Dev(1), w.ev);
  auto [loc, err] = locations::CreateLocations(w.dir, w.dir, w.dir);
  for (auto _ : state) {
    // Each pass builds a new model over the one database from Setup, and the clock runs from here
    // until started() fires. Stopping the model is left out of the time.
    auto m = model::NewModel(cfg, Dev(1), "zidov", "v1.17.0", w.ll, {}, w.ev, *loc);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto served = std::async(std::launch::async, [&, c = ctx] { return m->Serve(c); });
    if (!m->started().WaitFor(std::chrono::minutes(5))) std::abort();
    state.PauseTiming();
    cancel();
    (void)served.get();
    // The serving thread uses m by reference, so the model may be dropped only after served has
    // returned.
    m.reset();
    state.ResumeTiming();
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The work happens largely on other threads, which the main thread's CPU time would miss, hence
// real time.
BENCHMARK(BM_IndexSend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawTcpSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DatabaseReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartFolder100k)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public quillora::bench::common::TimeReporter {
 public:
  void Finalize() override {
    // Both sides count the same bytes, so the ratio of throughputs is the inverse ratio of times:
    // 50 ms for the raw connection against 80 ms for ours prints 0.625x.
    auto o = time_.find("BM_IndexSend"), a = time_.find("BM_RawTcpSameBytes");
    if (o != time_.end() && a != time_.end() && o->second > 0) {
      std::printf("BM_IndexSend %.3fx the throughput of BM_RawTcpSameBytes (want >= 0.5x)\n", a->second / o->second);
    }
    // What the database read alone allows: the ratio no sender that reads
    // its records from the database can beat.
    if (auto d = time_.find("BM_DatabaseReadOnly"); d != time_.end() && a != time_.end() && d->second > 0) {
      std::printf("BM_DatabaseReadOnly %.3fx the throughput of BM_RawTcpSameBytes (the database read alone)\n",
                  a->second / d->second);
    }
    TimeReporter::Finalize();
  }
};

}  // namespace

int main(int argc, char** argv) {
  quillora::bench::common::InitializeWithRepetitions(argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
