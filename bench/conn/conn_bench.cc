// Throughput of the stream cipher against libsodium's raw Salsa20 at the
// same write sizes, and messages per second through the header writer and
// reader over loopback TCP.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>
#include <thread>

#include "conn/header.h"
#include "lib/base/conn.h"
#include "lib/salsa20stream/salsa20stream.h"

namespace {

using namespace quillora;

// One buffer shared by all rows: bytes 0 to 31 are the cipher key, 32 to 39 the nonce, and 40 to
// 55 a further piece that only the project's own stream and header code take.
const std::string kKey(56, 'b');

void BM_Salsa20Stream(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Built once outside the loop, so the set-up is not timed and each iteration continues the same
  // stream.
  salsa20stream::Salsa20Stream s(std::string_view(kKey).substr(0, 32), std::string_view(kKey).substr(32, 8),
                                 std::string_view(kKey).substr(40, 16), true);
  std::string in(n, 'x'), out(n, '\0');
  for (auto _ : state) {
    s.XORKeyStream(out.data(), in.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Salsa20Stream)->Arg(64)->Arg(1024)->Arg(36864);

// The raw keystream: what the stream would cost if it were plain Salsa20.
void BM_SodiumSalsa20(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // An error set before the loop makes it run zero iterations, so no return is needed here.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  std::string in(n, 'x'), out(n, '\0');
  uint64_t counter = 0;
  for (auto _ : state) {
    crypto_stream_salsa20_xor_ic(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(in.data()), n,
                                 reinterpret_cast<const unsigned char*>(kKey.data() + 32), counter,
                                 reinterpret_cast<const unsigned char*>(kKey.data()));
    // The counter moves in 64-byte blocks, rounded up so that the next write starts on unused
    // keystream: 64 bytes advance it by 1, 1024 by 16 and 36864 by 576.
    counter += (n + 63) / 64;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_SodiumSalsa20)->Arg(64)->Arg(1024)->Arg(36864);

// A message that is nothing but its raw bytes, so the row measures the header code and not the
// encoding of a payload.
class Body final : public conn::MessageBody {
 public:
  explicit Body(std::string b = {}) : bytes(std::move(b)) {}
  base::Result<std::string> Marshal() const override { return bytes; }
  base::Result<size_t> MarshalToSizedBuffer(std::span<char> b) const override {
    // There is no bounds check: the caller must pass a buffer of at least Size() bytes.
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return bytes.size();
  }
  size_t Size() const override { return bytes.size(); }
  base::Status Unmarshal(std::string_view d) override {
    bytes.assign(d);
    return base::Ok();
  }
  std::string bytes;
};

// One header with a small envelope and a body of range(0) bytes per item.
void BM_HeaderMessages(benchmark::State& state) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  auto d = base::Dial("tcp", (*l)->ListenAddr().address);
  auto a = (*l)->Accept();
  if (!l || !d || !a) {
    state.SkipWithError("loopback");
    return;
  }
  auto w = conn::NewMessageHeaderWriter(std::string_view(kKey).substr(0, 32), std::string_view(kKey).substr(32, 8),
                                        std::string_view(kKey).substr(40, 16), *d);
  auto r = conn::NewMessageReader(kKey, *a);
  const Body envelope(std::string(60, 'e')), body(std::string(state.range(0), 'b'));
  std::thread reader([&] {
    for (;;) {
      Body m, b;
      // Each message is a header followed by its data, and both have to be read, even when the
      // body is empty, before the next header can be.
      if (!r->ReadMessage(m) || !r->ReadData(b)) return;
      if (m.bytes == "stop") return;
    }
  });
  for (auto _ : state) {
    if (!(*w)->WriteMessageData(envelope, body)) state.SkipWithError("write");
  }
  (void)(*w)->WriteMessageData(Body("stop"), Body());
  // The "stop" envelope written just before is what ends the reader's loop, so the join comes
  // after it and before the connections are closed.
  reader.join();
  (*d)->Close();
  (*a)->Close();
  (*l)->Close();
  // One message per iteration; the closing "stop" is not counted.
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because half of the work happens in the reader thread, which the default CPU time of
// the main thread would leave out.
BENCHMARK(BM_HeaderMessages)->Arg(0)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
