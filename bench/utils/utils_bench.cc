// The file identity hash on a 20 MiB file and a 10 GiB sparse file, and
// CopyBuffer throughput between memory streams.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "lib/base/io.h"
#include "utils/copy.h"
#include "utils/filehash.h"

namespace {

using namespace quillora;

// Times the hash over real files in /tmp and the copy loop over memory alone. Both hash benchmarks
// have MakeFile lay down a file, then read it through a new FdReader per iteration, and unlink it
// once the loop ends. BM_CopyBuffer touches no disk: it pushes one large string into NullWriter,
// which discards the bytes and reports them all as taken.
class FdReader final : public base::ReadSeeker {
 public:
  explicit FdReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {}
  ~FdReader() override { close(fd_); }
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    // The sign is tested before the cast, since -1 as size_t would be a huge count; end of file
    // passes through as a successful 0.
    if (n < 0) return base::Fail(base::ErrnoError("read", errno));
    return static_cast<size_t>(n);
  }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override {
    // The Whence value goes to lseek unchanged, so its enumerators must equal SEEK_SET, SEEK_CUR
    // and SEEK_END.
    off_t r = lseek(fd_, off, static_cast<int>(w));
    if (r < 0) return base::Fail(base::ErrnoError("seek", errno));
    return r;
  }

 private:
  int fd_;
};

std::string MakeFile(const char* name, int64_t size, bool dense) {
  std::string path = std::string("/tmp/") + name;
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (dense) {
    std::string chunk(1 << 20, 'q');
    // Whole 1 MiB chunks are written, so a dense size that is no multiple of that is rounded up.
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size())) {
      if (write(fd, chunk.data(), chunk.size()) < 0) break;
    }
  } else if (ftruncate(fd, size) != 0) {
    perror("ftruncate");
  }
  close(fd);
  return path;
}

void BM_FastHash20MiB(benchmark::State& state) {
  std::string path = MakeFile("qbench-20m", utils::kFastHashThreshold, true);
  for (auto _ : state) {
    // A new reader starts at offset 0; its open and close are inside the timing.
    FdReader r(path);
    benchmark::DoNotOptimize(utils::FastHashFile(r, 0));
  }
  state.SetBytesProcessed(state.iterations() * utils::kFastHashThreshold);
  unlink(path.c_str());
}
BENCHMARK(BM_FastHash20MiB)->Unit(benchmark::kMillisecond);

void BM_FastHash10GiBSparse(benchmark::State& state) {
  // Widened before the shift, as 10 << 30 does not fit an int.
  std::string path = MakeFile("qbench-10g", int64_t{10} << 30, false);
  for (auto _ : state) {
    FdReader r(path);
    benchmark::DoNotOptimize(utils::FastHashFile(r, 0));
  }
  unlink(path.c_str());
}
BENCHMARK(BM_FastHash10GiBSparse)->Unit(benchmark::kMicrosecond);

class NullWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
};

void BM_CopyBuffer(benchmark::State& state) {
  const int64_t size = 256 << 20;
  // One reader rewound each time, so that page faults of fresh memory stay
  // out of the measurement.
  base::StringReader r(std::string(static_cast<size_t>(size), 'c'));
  NullWriter w;
  for (auto _ : state) {
    (void)r.Seek(0, base::Whence::kStart);
    benchmark::DoNotOptimize(utils::CopyBuffer(nullptr, w, r));
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_CopyBuffer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
