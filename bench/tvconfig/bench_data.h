// What both configuration benchmarks share: the configuration of 1 000
// folders and 1 000 devices, each folder shared with the own device and two
// others (every tenth with an encryption password), prepared, with its file
// text; and the console report that keeps each benchmark's time.
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <cstdlib>
#include <string>
#include <vector>

#include "talvorine/lib/config/config.h"

namespace tvconfig_bench {

namespace c = talvorine::config;

constexpr int kFolders = 1000;
constexpr int kDevices = 1000;

inline c::DeviceID Id(int i) {
  std::array<uint8_t, 32> a{};
  for (size_t k = 0; k < a.size(); k++) a[k] = static_cast<uint8_t>((i * 131 + static_cast<int>(k) * 7) & 0xFF);
  a[0] = static_cast<uint8_t>(i >> 8);
  a[1] = static_cast<uint8_t>(i);
  return c::DeviceID(a);
}

inline const c::DeviceID& Me() {
  static const c::DeviceID id = Id(kDevices + 1);
  return id;
}

struct Data {
  c::Configuration cfg;
  std::string xml;
};

inline const Data& D() {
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

}  // namespace tvconfig_bench
