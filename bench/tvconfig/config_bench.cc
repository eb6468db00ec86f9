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

#include "talvorine/lib/config/config.h"

namespace c = talvorine::config;

namespace {

constexpr int kFolders = 1000;
constexpr int kDevices = 1000;

c::DeviceID Id(int i) {
  std::array<uint8_t, 32> a{};
  for (size_t k = 0; k < a.size(); k++) a[k] = static_cast<uint8_t>((i * 131 + static_cast<int>(k) * 7) & 0xFF);
  a[0] = static_cast<uint8_t>(i >> 8);
  a[1] = static_cast<uint8_t>(i);
  return c::DeviceID(a);
}

const c::DeviceID& Me() {
  static const c::DeviceID id = Id(kDevices + 1);
  return id;
}

struct Data {
  c::Configuration cfg;
  std::string xml;
};

const Data& D() {
  static const Data d = [] {
    c::SetHostnameFunc([]() -> std::string { return "benchhost"; });
    Data d;
    d.cfg = c::New(Me());
    std::vector<c::DeviceConfiguration> devs;
    for (int i = 0; i < kDevices; i++) {
      c::DeviceConfiguration dev;
      talvorine::util::SetDefaults(dev);
      dev.DeviceID = Id(i);
      dev.Name = "device-" + std::to_string(i);
      dev.Addresses = {"tcp://192.0.2." + std::to_string(i % 250) + ":22000", "dynamic"};
      devs.push_back(std::move(dev));
    }
    d.cfg.SetDevices(devs);
    std::vector<c::FolderConfiguration> folders;
    for (int i = 0; i < kFolders; i++) {
      c::FolderConfiguration f = d.cfg.Defaults.Folder.Copy();
      f.ID = "folder-" + std::to_string(i);
      f.Label = "Folder & photos <" + std::to_string(i) + ">";
      f.Path = "/data/sync/folder-" + std::to_string(i);
      f.Devices.push_back({Id(i % kDevices), {}, ""});
      f.Devices.push_back({Id((i * 7 + 3) % kDevices), {}, i % 10 == 0 ? "secret" : ""});
      f.Versioning.Type = "simple";
      f.Versioning.Params = {{"keep", "5"}, {"cleanoutDays", "30"}};
      folders.push_back(std::move(f));
    }
    d.cfg.SetFolders(folders);
    if (!d.cfg.prepare(Me())) std::abort();
    d.xml = c::MarshalXML(d.cfg);
    return d;
  }();
  return d;
}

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
    if (!doc.load_buffer(d.xml.data(), d.xml.size(), kParseFlags, pugi::encoding_utf8)) st.SkipWithError("parse");
    benchmark::DoNotOptimize(doc);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.xml.size()));
}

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
  pugi::xml_document doc;
  if (!doc.load_buffer(d.xml.data(), d.xml.size(), kParseFlags, pugi::encoding_utf8)) st.SkipWithError("parse");
  for (auto _ : st) {
    PugiString w;
    doc.save(w, "    ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    benchmark::DoNotOptimize(w.out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.xml.size()));
}

BENCHMARK(BM_ReadXML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugixmlParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteXML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugixmlSave)->Unit(benchmark::kMillisecond);

// The console report, keeping each benchmark's time per iteration.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("file: %zu bytes, %d folders, %d devices\n", D().xml.size(), kFolders, kDevices);
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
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
