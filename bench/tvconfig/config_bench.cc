// ReadXML and WriteXML of a configuration with 1 000 folders and 1 000
// devices (each folder shared with the own device and two others), beside
// pugixml's own parse (same parse options) and save (four-space indent) of
// the same file in the same run. The ratios to those anchors are printed at
// the end; the targets are at most 3 (read) and 2 (write).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <pugixml.hpp>
#include <string>

#include "bench/tvconfig/bench_data.h"
#include "talvorine/lib/config/config.h"

namespace c = talvorine::config;

namespace {

using tvconfig_bench::D;
using tvconfig_bench::Data;
using tvconfig_bench::kDevices;
using tvconfig_bench::kFolders;
using tvconfig_bench::Me;

// Both the parse and the save anchor load with these flags. Whitespace-only text is kept only
// where it is an element's sole child, so the indentation between elements makes no nodes for the
// save to write back.
constexpr unsigned kParseFlags =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single;

void BM_ReadXML(benchmark::State& st) {
  const Data& d = D();
  for (auto _ : st) {
    auto r = c::ReadXML(d.xml, Me());
    if (!r) st.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.xml.size()));
}

void BM_PugixmlParse(benchmark::State& st) {
  const Data& d = D();
  for (auto _ : st) {
    pugi::xml_document doc;
    // load_buffer parses a private copy, so the shared text stays intact for the next iteration.
    // That copy and the document's destruction at the end of the loop body are both timed.
    if (!doc.load_buffer(d.xml.data(), d.xml.size(), kParseFlags, pugi::encoding_utf8)) st.SkipWithError("parse");
    benchmark::DoNotOptimize(doc);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.xml.size()));
}

// Collects the output in memory, so no disk time enters the result; it reports each piece as
// written in full.
class StringWriter : public quillora::base::Writer {
 public:
  quillora::base::Result<size_t> Write(std::string_view data) override {
    out.append(data);
    return data.size();
  }
  std::string out;
};

void BM_WriteXML(benchmark::State& st) {
  const Data& d = D();
  for (auto _ : st) {
    // A new writer for each iteration: output never piles up, and the string's growth is timed
    // here just as it is for the anchor.
    StringWriter w;
    if (!d.cfg.WriteXML(w)) st.SkipWithError("write");
    benchmark::DoNotOptimize(w.out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.xml.size()));
}

struct PugiString : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

void BM_PugixmlSave(benchmark::State& st) {
  const Data& d = D();
  // Parsed once, ahead of the loop, so only the save is timed.
  pugi::xml_document doc;
  if (!doc.load_buffer(d.xml.data(), d.xml.size(), kParseFlags, pugi::encoding_utf8)) st.SkipWithError("parse");
  for (auto _ : st) {
    PugiString w;
    doc.save(w, "    ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    benchmark::DoNotOptimize(w.out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.xml.size()));
}

// The reported times are in each benchmark's own unit and main divides them as they stand, so a
// benchmark and its anchor need the same unit: 6 ms over 2 ms gives 3.00, but 6000 us over 2 ms
// would give 3000.
BENCHMARK(BM_ReadXML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugixmlParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteXML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugixmlSave)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The first call of D() builds the data here, before any benchmark is timed.
  std::printf("file: %zu bytes, %d folders, %d devices\n", D().xml.size(), kFolders, kDevices);
  tvconfig_bench::Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Looks times up by function name, so the strings must match the registered functions. A pair
  // with either side missing, as when a filter leaves one out, prints nothing.
  auto ratio = [&](const char* ours, const char* anchor, double target) {
    auto a = rep.times.find(ours), b = rep.times.find(anchor);
    if (a == rep.times.end() || b == rep.times.end() || b->second <= 0) return;
    std::printf("%s / %s = %.2f (target <= %.0f)\n", ours, anchor, a->second / b->second, target);
  };
  ratio("BM_ReadXML", "BM_PugixmlParse", 3);
  ratio("BM_WriteXML", "BM_PugixmlSave", 2);
  benchmark::Shutdown();
  return 0;
}
