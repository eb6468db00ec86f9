// Block requests over two connections on loopback TCP: 128 KiB blocks, 16
// in flight, no compression, served from memory, beside raw loopback TCP
// carrying the same request and response bytes from memory in the same
// iterations (target ratio 0.7); each side's context switches, page faults
// and CPU per request beside them;
// the same on an encrypted folder, beside the plain folder (target 0.7);
// an index of 1 000 files of 8 blocks, plain and encrypted; the sealing
// of a block and the per-request keys alone; scrypt per password.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "lib/base/conn.h"
#include "lib/base/io.h"
#include "talvorine/lib/protocol/connection.h"
#include "talvorine/lib/protocol/encryption.h"
#include "tests/fakemodel/fakemodel.h"

namespace p = talvorine::protocol;
namespace base = quillora::base;
using quillora::tests::fakemodel::Call;
using quillora::tests::fakemodel::FakeConnectionInfo;
using quillora::tests::fakemodel::FakeModel;

namespace {

constexpr int64_t kBlock = 128 << 10;
constexpr int kBlocks = 64;      // the served file: 8 MiB
constexpr int kInFlight = 16;
constexpr int kPerRound = 512;   // requests per measured round: 64 MiB
constexpr size_t kRequestBytes = 64;  // about what one request frame carries

std::pair<base::ConnPtr, base::ConnPtr> Tcp() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) std::abort();
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = base::Dial("tcp", (*l)->ListenAddr().address);
  auto s = acc.get();
  if (!c || !s) std::abort();
  (void)(*l)->Close();
  return {*c, *s};
}

p::DeviceID Dev(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return p::DeviceID(a);
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The process's context switches, page faults and CPU seconds, to give each side's hops
// and CPU per request.
struct Usage {
  double switches = 0, cpu = 0, faults = 0;
  static Usage Now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw), sec(ru.ru_utime) + sec(ru.ru_stime),
            static_cast<double>(ru.ru_minflt)};
  }
  Usage& operator+=(const Usage& o) {
    switches += o.switches;
    cpu += o.cpu;
    faults += o.faults;
    return *this;
  }
};
Usage operator-(const Usage& a, const Usage& b) {
  return {a.switches - b.switches, a.cpu - b.cpu, a.faults - b.faults};
}

// Runs one round, adding what it cost to `u`; its seconds.
template <typename F>
double Counted(Usage& u, F round) {
  Usage u0 = Usage::Now();
  double t = round();
  u += Usage::Now() - u0;
  return t;
}

// Raw TCP: a client with 16 requests of kRequestBytes in flight, a server
// answering each with a 128 KiB block.
struct Raw {
  Raw() : link(Tcp()) {
    server = std::thread([this] {
      std::string req(kRequestBytes, '\0'), block(static_cast<size_t>(kBlock), 'b');
      for (;;) {
        if (!base::ReadFull(*link.second, std::span<char>(req.data(), req.size()))) return;
        if (!base::WriteAll(*link.second, block)) return;
      }
    });
  }
  ~Raw() {
    (void)link.first->Close();
    (void)link.second->Close();
    server.join();
  }
  double Round() {
    auto t0 = std::chrono::steady_clock::now();
    std::string req(kRequestBytes, 'r'), block(static_cast<size_t>(kBlock), '\0');
    // 16 requests in flight: one more goes out as each answer comes in.
    int sent = 0;
    for (; sent < kInFlight; sent++) (void)base::WriteAll(*link.first, req);
    for (int i = 0; i < kPerRound; i++) {
      if (!base::ReadFull(*link.first, std::span<char>(block.data(), block.size()))) std::abort();
      if (sent < kPerRound) {
        (void)base::WriteAll(*link.first, req);
        sent++;
      }
    }
    return Since(t0);
  }
  std::pair<base::ConnPtr, base::ConnPtr> link;
  std::thread server;
};

// Serves the blocks of one file held in memory, as the raw anchor serves
// its block from memory: a round measures the connections, not the fake
// model's file reads. All else goes to the fake model.
class MemModel final : public p::Model {
 public:
  MemModel(FakeModel& inner, std::string data) : inner_(inner), data_(std::move(data)) {}
  void Closed(const p::DeviceID& d, const base::Error& reason) override { inner_.Closed(d, reason); }
  base::Status ClusterConfig(const p::DeviceID& d, p::ClusterConfig c) override {
    return inner_.ClusterConfig(d, std::move(c));
  }
  base::Status DownloadProgress(const p::DeviceID& d, const std::string& folder,
                                std::vector<p::FileDownloadProgressUpdate> u) override {
    return inner_.DownloadProgress(d, folder, std::move(u));
  }
  base::Status Index(const p::DeviceID& d, const std::string& folder, std::vector<p::FileInfo> f) override {
    return inner_.Index(d, folder, std::move(f));
  }
  base::Status IndexUpdate(const p::DeviceID& d, const std::string& folder, std::vector<p::FileInfo> f) override {
    return inner_.IndexUpdate(d, folder, std::move(f));
  }
  base::Result<p::RequestResponsePtr> Request(const p::DeviceID&, const std::string&, const std::string& name,
                                              int32_t, int32_t size, int64_t offset, const std::string&, uint32_t,
                                              bool) override {
    if (name != "file" || size < 0 || offset < 0 || static_cast<uint64_t>(offset) + size > data_.size())
      return base::Fail(p::ErrCodeNoSuchFile());
    return p::RequestResponsePtr(std::make_unique<Block>(std::string_view(data_).substr(offset, size)));
  }

 private:
  class Block final : public p::RequestResponse {
   public:
    explicit Block(std::string_view d) : d_(d) {}
    void Close() override {}
    std::string_view Data() const override { return d_; }
    void Wait() override {}

   private:
    std::string_view d_;
  };
  FakeModel& inner_;
  const std::string data_;
};

// Two connections over loopback TCP; `a` asks, `b` serves a file of
// kBlocks blocks in folder f. Encrypted: a is the untrusted side, b holds
// the password and encrypts every answer, as between U and A. The 16
// asking tasks live as long as the pair, as the raw anchor's do.
struct Bep {
  explicit Bep(bool encrypted) : encrypted(encrypted) {
    auto link = Tcp();
    std::string data(static_cast<size_t>(kBlock * kBlocks), '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13);
    served = std::make_unique<MemModel>(mb, std::move(data));
    std::map<std::string, std::string> pw;
    if (encrypted) pw["f"] = "bench";
    a = p::NewConnection(Dev(2), link.first, ma, std::make_shared<FakeConnectionInfo>(), p::CompressionNever, {});
    b = p::NewConnection(Dev(1), link.second, *served, std::make_shared<FakeConnectionInfo>(), p::CompressionNever,
                         pw);
    a->Start();
    b->Start();
    a->ClusterConfig(p::ClusterConfig());
    b->ClusterConfig(p::ClusterConfig());
    // What a would find in b's index: encrypted names, fake blocks and hashes.
    p::FileInfo f;
    f.Name = "file";
    for (int i = 0; i < kBlocks; i++) {
      p::BlockInfo& bl = f.Blocks.emplace_back();
      bl.Offset = i * kBlock;
      bl.Size = kBlock;
      bl.Hash = std::string(32, static_cast<char>(i));
      f.Size += kBlock;
    }
    f.Version.Counters.emplace_back().Value = 1;
    record = encrypted ? p::encryptFileInfo(f, p::KeyFromPassword("f", "bench")) : f;
    for (int t = 0; t < kInFlight; t++) askers.emplace_back([this] { Ask(); });
  }
  ~Bep() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : askers) t.join();
    a.reset();
    b.reset();
  }
  double Round() {
    auto t0 = std::chrono::steady_clock::now();
    std::unique_lock lk(mu);
    next.store(0);
    finished = 0;
    ++round;
    cv.notify_all();
    cv.wait(lk, [&] { return finished == kInFlight; });
    return Since(t0);
  }
  // One asking task: kPerRound requests a round, shared by all of them.
  void Ask() {
    for (int seen = 0;;) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stop || round != seen; });
        if (stop) return;
        seen = round;
      }
      for (int i; (i = next.fetch_add(1)) < kPerRound;) {
        const p::BlockInfo& bl = record.Blocks[static_cast<size_t>(i % kBlocks)];
        auto r = a->Request(base::Background(), "f", record.Name, i % kBlocks, bl.Offset, bl.Size, bl.Hash, 0, false);
        if (!r || static_cast<int64_t>(r->size()) != bl.Size) std::abort();
      }
      std::lock_guard lk(mu);
      if (++finished == kInFlight) cv.notify_all();
    }
  }
  bool encrypted;
  FakeModel ma, mb;
  std::unique_ptr<MemModel> served;
  p::ConnectionPtr a, b;
  p::FileInfo record;
  std::mutex mu;
  std::condition_variable cv;
  int round = 0;       // guarded by mu
  int finished = 0;    // askers done with this round; guarded by mu
  bool stop = false;   // guarded by mu
  std::atomic<int> next{0};
  std::vector<std::thread> askers;
};

void Report(benchmark::State& state, double anchor_s, double subject_s, double target, const Usage& anchor_u,
            const Usage& subject_u) {
  double requests = static_cast<double>(state.iterations()) * kPerRound;
  state.counters["anchor_cs_per_req"] = anchor_u.switches / requests;
  state.counters["subject_cs_per_req"] = subject_u.switches / requests;
  state.counters["anchor_faults_per_req"] = anchor_u.faults / requests;
  state.counters["subject_faults_per_req"] = subject_u.faults / requests;
  state.counters["anchor_cpu_us_per_req"] = anchor_u.cpu * 1e6 / requests;
  state.counters["subject_cpu_us_per_req"] = subject_u.cpu * 1e6 / requests;
  double bytes = requests * kBlock;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["anchor_MiBps"] = bytes / anchor_s / (1 << 20);
  state.counters["subject_MiBps"] = bytes / subject_s / (1 << 20);
  state.counters["ratio"] = anchor_s / subject_s;
  state.counters["target"] = target;
}

void BM_RequestsVsRawTCP(benchmark::State& state) {
  Raw raw;
  Bep bep(false);
  double anchor_s = 0, s = 0;
  Usage au, su;
  for (auto _ : state) {
    anchor_s += Counted(au, [&] { return raw.Round(); });
    double t = Counted(su, [&] { return bep.Round(); });
    s += t;
    state.SetIterationTime(t);
  }
  Report(state, anchor_s, s, 0.7, au, su);
}
BENCHMARK(BM_RequestsVsRawTCP)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_EncryptedVsPlainRequests(benchmark::State& state) {
  Bep plain(false), enc(true);
  double anchor_s = 0, s = 0;
  Usage au, su;
  for (auto _ : state) {
    anchor_s += Counted(au, [&] { return plain.Round(); });
    double t = Counted(su, [&] { return enc.Round(); });
    s += t;
    state.SetIterationTime(t);
  }
  Report(state, anchor_s, s, 0.7, au, su);
}
BENCHMARK(BM_EncryptedVsPlainRequests)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

// An index of 1 000 files of 8 blocks, until the peer's model has it.
void IndexOf1000(benchmark::State& state, bool encrypted) {
  auto link = Tcp();
  FakeModel ma, mb;
  std::map<std::string, std::string> pw;
  if (encrypted) pw["f"] = "bench";
  auto a = p::NewConnection(Dev(2), link.first, ma, std::make_shared<FakeConnectionInfo>(), p::CompressionNever, pw);
  auto b = p::NewConnection(Dev(1), link.second, mb, std::make_shared<FakeConnectionInfo>(), p::CompressionNever, pw);
  a->Start();
  b->Start();
  a->ClusterConfig(p::ClusterConfig());
  b->ClusterConfig(p::ClusterConfig());
  std::vector<p::FileInfo> files;
  for (int i = 0; i < 1000; i++) {
    p::FileInfo& f = files.emplace_back();
    f.Name = "photos/2024/IMG_" + std::to_string(i) + ".HEIC";
    f.ModifiedS = 1700000000 + i;
    f.Permissions = 0644;
    f.Sequence = i + 1;
    f.Version.Counters.emplace_back().Value = 3;
    for (int k = 0; k < 8; k++) {
      p::BlockInfo& bl = f.Blocks.emplace_back();
      bl.Offset = k * kBlock;
      bl.Size = kBlock;
      bl.Hash = std::string(32, static_cast<char>('a' + k));
      f.Size += kBlock;
    }
  }
  size_t n = 0;
  for (auto _ : state) {
    if (!a->Index(base::Background(), "f", files)) std::abort();
    if (!mb.WaitCount(Call::kIndex, ++n, std::chrono::seconds(60))) std::abort();
  }
  state.counters["files_per_s"] = benchmark::Counter(1000.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  a.reset();
  b.reset();
}
void BM_Index1000x8Plain(benchmark::State& state) { IndexOf1000(state, false); }
void BM_Index1000x8Encrypted(benchmark::State& state) { IndexOf1000(state, true); }
BENCHMARK(BM_Index1000x8Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Index1000x8Encrypted)->Unit(benchmark::kMillisecond);

// What the serving side of an encrypted folder adds to each block request,
// alone: sealing the 128 KiB block, and the per-request keys and names
// (the file key, the name and the block hash opened).
void BM_SealBlock(benchmark::State& state) {
  const p::Key key = p::FileKey("file", p::KeyFromPassword("f", "bench"));
  std::string block(static_cast<size_t>(kBlock), 'b');
  for (auto _ : state) benchmark::DoNotOptimize(p::encryptBytes(block, key));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_SealBlock)->Unit(benchmark::kMicrosecond);

void BM_RequestKeys(benchmark::State& state) {
  const p::Key folder = p::KeyFromPassword("f", "bench");
  const std::string name = p::encryptName("file", folder);
  for (auto _ : state) {
    auto plain = p::decryptName(name, folder);
    benchmark::DoNotOptimize(p::FileKey(*plain, folder));
  }
}
BENCHMARK(BM_RequestKeys)->Unit(benchmark::kMicrosecond);

void BM_KeyFromPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(p::KeyFromPassword("folder-id", "a password"));
}
BENCHMARK(BM_KeyFromPassword)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
