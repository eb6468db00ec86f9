// What the peer transport's benchmarks share: keys, the sink protocol of
// rounds (an 8-byte little-endian length, that many bytes, one byte of
// acknowledgement; a length of 0 ends it), and the report of a measurement
// beside its anchor.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/api/app.h"
#include "lib/base/conn.h"
#include "msgrouter/router.h"
#include "sdkbase/message/request.h"

namespace quillora::transportbench {

namespace msg = sdkbase::message;
namespace api = app::api;

inline const std::string kServerKey = "0123456789abcdef0123456789ABCDEF" "nonce-8b" "seed-sixteen-16b";
inline const std::string kTransKey = "transfer-key-32-bytes-for-salsa!" "n-once-8" "seed-of-user-one";
inline constexpr std::string_view kB = "BBBB0002";
inline constexpr size_t kChunk = 64 * 1024;

inline void Must(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

inline double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Serves one connection: rounds of an 8-byte little-endian length and that
// many bytes, each acknowledged with one byte; a length of 0 ends it.
inline void SinkRounds(base::Conn& c) {
  std::vector<char> buf(kChunk);
  for (;;) {
    char len[8];
    if (!base::ReadFull(c, len)) return;
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(len[i]);
    if (n == 0) return;
    while (n > 0) {
      auto r = c.Read(std::span<char>(buf.data(), std::min<uint64_t>(n, buf.size())));
      if (!r || *r == 0) return;
      n -= *r;
    }
    if (!c.Write("k")) return;
  }
}

// Sends one round of n bytes and waits for its acknowledgement.
inline void SendRound(base::Conn& c, uint64_t n) {
  static const std::string chunk(kChunk, 'q');
  std::string len(8, '\0');
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>(n >> (8 * i));
  Must(c.Write(len).has_value(), "round length");
  for (uint64_t off = 0; off < n; off += kChunk) {
    Must(c.Write(std::string_view(chunk).substr(0, std::min<uint64_t>(kChunk, n - off))).has_value(), "round data");
  }
  char k;
  Must(base::ReadFull(c, std::span<char>(&k, 1)).has_value(), "round ack");
}

// "/bench/sink" on a device's peer router: rounds until a length of 0.
inline void AddBenchSink(msgrouter::MuxRouter& r) {
  r.Handle("POST", "/bench/sink",
           [](const base::ContextPtr&, const msg::Message&, const base::ConnPtr& s,
              const msgrouter::Params&) -> base::Status {
             SinkRounds(*s);
             return s->Close();
           });
}

inline msg::Message BenchMsg(std::string path, const std::string& user) {
  return msg::PrepareMessage(std::string(api::kVersion), std::move(path), "POST", user);
}

inline void Report(benchmark::State& state, double anchor_s, double ours_s, double ratio, double target,
                   const char* unit) {
  state.counters["anchor_" + std::string(unit)] = anchor_s;
  state.counters["ours_" + std::string(unit)] = ours_s;
  state.counters["ratio"] = ratio;
  state.counters["target"] = target;
}

}  // namespace quillora::transportbench
