// The transfer wire's compression and listing delta sync against their
// anchors:
// - compStream writing and reading 64 MiB in 64 KiB pieces, against Snappy's
//   raw block format on the same pieces and the same in-memory connection
//   (a 4-byte length before each block so that the reader finds them):
//   target at least 0.9 of its throughput, for a listing and for random
//   bytes;
// - the listing delta sync of a 1,000,000-record listing of which 1% changed
//   (ten folders of 1,000 records each, a listing being sorted by path),
//   against sending the whole listing through compStream, both over loopback
//   TCP and both ending in the same writer and record queue: target at most
//   5% of the bytes and at most 1.0x the time.
// Prints each ratio beside its anchor.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "easyrsync/compress.h"
#include "easyrsync/syncpath.h"
#include "easyrsync/wire.h"
#include "lib/base/conn.h"
#include "lib/logger/logger.h"
#include "sdkbase/message/objstream.h"

namespace {

using namespace quillora;
using namespace quillora::easyrsync;
namespace msg = sdkbase::message;

// 64 MiB makes 1,024 such pieces. It is also the most uncompressed data one chunk of Snappy's
// framing format can hold.
constexpr size_t kPiece = 65536;

// Takes every write and counts it.
class SinkConn final : public base::Conn {
 public:
  base::Result<size_t> Read(std::span<char>) override { return base::Fail(base::ErrEOF()); }
  base::Result<size_t> Write(std::string_view d) override {
    // Reports the full length as written, so callers see no short write and the cost of a real
    // connection stays out of the figure.
    n += d.size();
    return d.size();
  }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  size_t n = 0;
};

// Serves the bytes of a string, up to the size asked for each read.
class SourceConn final : public base::Conn {
 public:
  // Keeps a view and no copy: the string has to outlive the connection.
  explicit SourceConn(std::string_view d) : d_(d) {}
  base::Result<size_t> Read(std::span<char> b) override {
    // At the end of the data n becomes 0 and the read succeeds with no bytes, so readers here must
    // take 0 as the end.
    size_t n = std::min(b.size(), d_.size() - pos_);
    std::memcpy(b.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

class StringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    data.append(d);
    return d.size();
  }
  std::string data;
};

// Makes one encoded record with a path derived from the folder number. Folder 17 gives 17 % 6 = 5,
// "Downloads", and 2010 + 17 % 14 = 2013; file 5 is then "IMG_10005.JPG" in "folder-17".
std::string Record(uint32_t folder, uint32_t file, uint64_t size, uint64_t mtime) {
  static const char* kTops[] = {"Pictures", "Documents", "Music", "Movies", "Projects", "Downloads"};
  msg::MirrorTransferFile f;
  f.Path = "/Users/ada/" + std::string(kTops[folder % 6]) + "/" + std::to_string(2010 + folder % 14) + "/folder-" +
           std::to_string(folder) + "/IMG_" + std::to_string(10000 + file) + ".JPG";
  f.FileSize = size;
  f.ModTime = mtime;
  f.Mode = 0644;
  StringWriter w;
  (void)msg::WriteMirrorTransferFile(w, f);
  return w.data;
}

// 1,000 folders of 1,000 records; changed folders get new sizes and times.
std::string Listing(const std::vector<uint32_t>& changed) {
  std::string out;
  // The same seed for every listing gives unchanged records identical bytes in both.
  std::mt19937_64 g(3);
  for (uint32_t folder = 0; folder < 1000; folder++) {
    bool ch = std::find(changed.begin(), changed.end(), folder) != changed.end();
    for (uint32_t file = 0; file < 1000; file++) {
      // Drawn for changed folders too, so a change does not shift the random sequence and alter
      // the folders after it.
      uint64_t size = g() % 20000000, mtime = 1600000000000 + g() % 100000000000;
      if (ch) size += 1, mtime += 1000;
      out += Record(folder, file, size, mtime);
    }
  }
  return out;
}

struct Listings {
  std::string previous, current;
};
// Built once, on first use, as two million records are costly to make. Ten changed folders of
// 1,000 records are 10,000 of 1,000,000, the 1% of the comparison.
const Listings& TheListings() {
  static const Listings l{Listing({}), Listing({17, 120, 233, 348, 455, 561, 672, 789, 850, 966})};
  return l;
}

const std::string& ListingBytes() {
  // Copies at most the first 67,108,864 bytes of the listing; the cut may fall inside a record,
  // which does not matter to a compressor.
  static const std::string d = TheListings().current.substr(0, 64 << 20);
  return d;
}
const std::string& RandomBytes() {
  static const std::string d = [] {
    std::string s(64 << 20, '\0');
    std::mt19937_64 g(5);
    // Fills eight bytes per draw. The length is a multiple of eight, so no tail is left at zero.
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      uint64_t v = g();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  }();
  return d;
}
// Maps the benchmark argument to its input: 0 for the listing, which compresses well, and 1 for
// random bytes, which do not.
const std::string& Data(int which) { return which == 0 ? ListingBytes() : RandomBytes(); }

void BM_CompStreamWrite(benchmark::State& st) {
  const std::string& d = Data(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto sink = std::make_shared<SinkConn>();
    // A new stream per iteration, so each pass starts from the same state and pays for the
    // stream's start as well.
    compStream c(sink);
    for (size_t off = 0; off < d.size(); off += kPiece) (void)c.Write(std::string_view(d).substr(off, kPiece));
    benchmark::DoNotOptimize(sink->n);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

void BM_RawSnappyWrite(benchmark::State& st) {
  const std::string& d = Data(static_cast<int>(st.range(0)));
  // Room for the length and for the worst case, since a block of random bytes can come out larger
  // than it went in.
  std::string out(4 + snappy::MaxCompressedLength(kPiece), '\0');
  for (auto _ : st) {
    SinkConn sink;
    for (size_t off = 0; off < d.size(); off += kPiece) {
      std::string_view piece = std::string_view(d).substr(off, kPiece);
      size_t n = 0;
      // Compresses to just behind the four length bytes, so that length and block leave in a
      // single write. The length can be filled in only afterwards, when n is known.
      snappy::RawCompress(piece.data(), piece.size(), out.data() + 4, &n);
      PutU32(out.data(), static_cast<uint32_t>(n));
      (void)sink.Write(std::string_view(out.data(), 4 + n));
    }
    benchmark::DoNotOptimize(sink.n);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

void BM_CompStreamRead(benchmark::State& st) {
  const std::string& d = Data(static_cast<int>(st.range(0)));
  StringWriter w;
  // The framed input is prepared once, outside the timed loop, so only reading and decompressing
  // are measured.
  snappyframe::Writer fw(w);
  for (size_t off = 0; off < d.size(); off += kPiece) (void)fw.Write(std::string_view(d).substr(off, kPiece));
  const std::string& framed = w.data;
  std::string buf(kPiece, '\0');
  for (auto _ : st) {
    compStream c(std::make_shared<SourceConn>(framed));
    size_t total = 0;
    for (;;) {
      auto n = c.Read(buf);
      // Both an error and a read of zero bytes end the loop; the total checked below tells a full
      // read from one that broke off.
      if (!n || *n == 0) break;
      total += *n;
    }
    if (total != d.size()) st.SkipWithError("short read");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

void BM_RawSnappyRead(benchmark::State& st) {
  const std::string& d = Data(static_cast<int>(st.range(0)));
  std::string blocks;
  std::string tmp(snappy::MaxCompressedLength(kPiece), '\0');
  for (size_t off = 0; off < d.size(); off += kPiece) {
    std::string_view piece = std::string_view(d).substr(off, kPiece);
    size_t n = 0;
    snappy::RawCompress(piece.data(), piece.size(), tmp.data(), &n);
    char len[4];
    PutU32(len, static_cast<uint32_t>(n));
    blocks.append(len, 4);
    blocks.append(tmp.data(), n);
  }
  // in can hold the largest compressed block and out one whole piece, so no block built above
  // overruns either.
  std::string in(tmp.size(), '\0'), out(kPiece, '\0');
  for (auto _ : st) {
    SourceConn c(blocks);
    size_t total = 0;
    char len[4];
    // Reads a length, then that many bytes, until no further length can be read in full. The
    // decoded size comes from the block's own header and is summed to prove that nothing was lost.
    while (base::ReadFull(c, len)) {
      uint32_t n = GetU32(len);
      if (!base::ReadFull(c, std::span<char>(in.data(), n))) break;
      size_t ulen = 0;
      snappy::GetUncompressedLength(in.data(), n, &ulen);
      snappy::RawUncompress(in.data(), n, out.data());
      total += ulen;
    }
    if (total != d.size()) st.SkipWithError("short read");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

// Counts the bytes a connection carries both ways.
class CountingConn final : public base::ConnWrapper {
 public:
  explicit CountingConn(base::ConnPtr c) : ConnWrapper(std::move(c)) {}
  base::Result<size_t> Read(std::span<char> b) override {
    auto r = conn_->Read(b);
    // Adds what was really transferred, which may be less than asked for; failed calls add
    // nothing.
    if (r) n += *r;
    return r;
  }
  base::Result<size_t> Write(std::string_view d) override {
    auto r = conn_->Write(d);
    if (r) n += *r;
    return r;
  }
  // Atomic, as reads and writes may come from different threads.
  std::atomic<size_t> n{0};
};

// Returns the dialled end first and the accepted end second. Port 0 lets the system pick a free
// one, and the real address is then read back from the listener.
std::pair<base::ConnPtr, base::ConnPtr> TcpPair() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  base::ConnPtr server;
  std::thread t([&] {
    auto c = (*l)->Accept();
    if (c) server = *c;
  });
  auto c = base::Dial("tcp", (*l)->ListenAddr().address);
  // The join makes the accepted connection, stored by the other thread, ready to be read here.
  t.join();
  (void)(*l)->Close();
  return {*c, server};
}

class ViewSyncReader final : public SyncPathReader {
 public:
  explicit ViewSyncReader(std::string_view d) : d_(d) {}
  base::Result<size_t> Read(std::span<char> b) override {
    size_t n = std::min(b.size(), d_.size() - pos_);
    std::memcpy(b.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Leaves the position used by Read untouched. An offset at or past the end gives 0 bytes;
  // otherwise the length is cut to what remains.
  base::Result<size_t> ReadAt(std::span<char> b, int64_t off) override {
    if (static_cast<size_t>(off) >= d_.size()) return size_t{0};
    size_t n = std::min(b.size(), d_.size() - static_cast<size_t>(off));
    std::memcpy(b.data(), d_.data() + off, n);
    return n;
  }
  base::Status SigSent() override { return base::Ok(); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};


std::map<std::string, double> g_wire;  // wire bytes per iteration, by benchmark

// Guards against a fast but wrong result: the bytes must match the current listing, with 1,000,000
// records and the end entry seen. Both sync benchmarks call it inside their timed loop, so both
// pay for the comparison.
void Check(benchmark::State& st, const std::string& written, size_t records, bool ended) {
  if (written != TheListings().current || records != 1000000 || !ended) st.SkipWithError("listing not rebuilt");
}

void BM_ListingDeltaSync(benchmark::State& st) {
  const auto& l = TheListings();
  size_t wire = 0;
  for (auto _ : st) {
    auto [c, s] = TcpPair();
    auto counted = std::make_shared<CountingConn>(s);
    // The server side holds the current listing and answers, while this thread holds the previous
    // one and asks. The thread keeps its own reference to the connection.
    std::thread server([&, counted = counted] {
      ViewSyncReader listing(l.current);
      (void)CdcSyncPathResponse(base::Background(), listing, counted);
      (void)counted->Close();
    });
    ViewSyncReader prev(l.previous);
    StringWriter w;
    size_t records = 0;
    bool ended = false;
    {
      auto req = CdcSyncPathRequest(base::Background(), prev, w, c);
      if (req) {
        // The queue must be emptied until it ends. The end entry travels in it like a record, so
        // it is told apart by its path and not counted.
        while (auto t = (*req)->Queue().Receive()) {
          if (t->Path == kTranFiEndPath) ended = true;
          else records++;
        }
      }
    }
    // Joined before the byte count is read, so that the server has finished sending.
    server.join();
    (void)c->Close();
    wire = counted->n;
    Check(st, w.data, records, ended);
  }
  // Overwritten by each repetition, leaving the last run's count for the reporter.
  g_wire["BM_ListingDeltaSync"] = static_cast<double>(wire);
  st.counters["wire_MB"] = static_cast<double>(wire) / 1e6;
}

void BM_ListingWholeCompStream(benchmark::State& st) {
  const auto& l = TheListings();
  size_t wire = 0;
  for (auto _ : st) {
    auto [c, s] = TcpPair();
    auto counted = std::make_shared<CountingConn>(s);
    std::thread server([&, counted = counted] {
      // Compression sits on top of the counting connection, so the count is of compressed bytes.
      compStream z(counted);
      for (size_t off = 0; off < l.current.size(); off += kPiece) {
        (void)writeFull(z, std::string_view(l.current).substr(off, kPiece));
      }
      (void)z.Write(kFinishMarker);
      (void)counted->Close();
    });
    StringWriter w;
    size_t records = 0;
    bool ended = false;
    {
      TranFiQueue q(kChanCapacity);
      compStream z(c);
      // Splitting runs on its own thread because the queue has a limited capacity: filling it and
      // emptying it on one thread could block for good.
      std::thread split([&] { syncPathTranFiles(base::Background(), z, w, q); });
      while (auto t = q.Receive()) {
        if (t->Path == kTranFiEndPath) ended = true;
        else records++;
      }
      // The splitter uses q, z and w by reference, so it must end before the block does and before
      // w is checked.
      split.join();
    }
    server.join();
    (void)c->Close();
    wire = counted->n;
    Check(st, w.data, records, ended);
  }
  g_wire["BM_ListingWholeCompStream"] = static_cast<double>(wire);
  st.counters["wire_MB"] = static_cast<double>(wire) / 1e6;
}


// The record stage both ways of sending end in, alone: the rebuilt bytes
// split into records, decoded, written and queued, and the queue emptied.
void BM_ListingRecordsOnly(benchmark::State& st) {
  const auto& l = TheListings();
  // The finish marker is appended because the splitter expects it after the last record, as in the
  // whole-listing transfer.
  const std::string in = l.current + std::string(kFinishMarker);
  for (auto _ : st) {
    TranFiQueue q(kChanCapacity);
    StringWriter w;
    SourceConn src(in);
    std::thread p([&] { syncPathTranFiles(base::Background(), src, w, q); });
    size_t n = 0;
    while (auto t = q.Receive()) n++;
    p.join();
    // One more than the number of records, for the end entry.
    if (n != 1000001) st.SkipWithError("records lost");
  }
}

}  // namespace

// Five runs each, in turns, on a machine that others load too; ratios are
// taken between medians.
BENCHMARK(BM_CompStreamWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(5);
BENCHMARK(BM_RawSnappyWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(5);
BENCHMARK(BM_CompStreamRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(5);
BENCHMARK(BM_RawSnappyRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(5);
// One full sync per repetition, timed by the wall clock because the server thread's work counts as
// well.
BENCHMARK(BM_ListingDeltaSync)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ListingWholeCompStream)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_ListingRecordsOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Repetitions deliver single runs and aggregates; keeping just the median limits the effect
      // of one disturbed run.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // The key is the function name, a slash and the arguments, as in "BM_CompStreamWrite/0".
        // Without arguments the slash remains, hence the trailing one in "BM_ListingDeltaSync/"
        // below.
        time_[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto throughput = [&](const char* what, const std::string& mine, const std::string& anchor) {
      double m = time_[mine], a = time_[anchor];
      if (m > 0 && a > 0) {
        // Both sides handle the same bytes, so the throughput ratio is the inverse of the time
        // ratio: 40 ms against an anchor of 38 ms is 38 / 40 = 0.95x.
        std::printf("%s: %.1f ms against %.1f ms: %.2fx its throughput (target >= 0.9x)\n", what, m, a, a / m);
      }
    };
    throughput("compStream write, listing", "BM_CompStreamWrite/0", "BM_RawSnappyWrite/0");
    throughput("compStream write, random", "BM_CompStreamWrite/1", "BM_RawSnappyWrite/1");
    throughput("compStream read, listing", "BM_CompStreamRead/0", "BM_RawSnappyRead/0");
    throughput("compStream read, random", "BM_CompStreamRead/1", "BM_RawSnappyRead/1");
    double dt = time_["BM_ListingDeltaSync/"], wt = time_["BM_ListingWholeCompStream/"];
    double rt = time_["BM_ListingRecordsOnly/"];
    double db = g_wire["BM_ListingDeltaSync"], wb = g_wire["BM_ListingWholeCompStream"];
    // Printed when both ways of sending have run, which also keeps the divisors above zero. 1.5 MB
    // against 50 MB would print 3.0% of the bytes.
    if (dt > 0 && wt > 0 && wb > 0) {
      std::printf("listing delta sync, 1,000,000 records, 1%% changed: %.0f ms and %.2f MB against the whole listing "
                  "through compStream %.0f ms and %.2f MB: %.2fx the time (target <= 1.0x), %.1f%% of the bytes "
                  "(target <= 5%%); the record stage alone takes %.0f ms\n",
                  dt, db / 1e6, wt, wb / 1e6, dt / wt, 100 * db / wb, rt);
    }
  }

 private:
  std::map<std::string, double> time_;
};

}  // namespace

int main(int argc, char** argv) {
  (void)logger::SwitchDefault(logger::Discard());
  benchmark::Initialize(&argc, argv);
  // Passed to the run in place of the default reporter; it still prints the normal table and adds
  // the ratios at the end.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
