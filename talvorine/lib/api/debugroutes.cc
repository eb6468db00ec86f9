// The diagnostics of the REST server: debug output of the logging
// facilities switched at run time, CPU and heap profiles for download, and
// the support bundle (a ZIP archive of the redacted configuration, logs,
// recent errors, version data, the usage report and two short profiles).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glob.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/json.h"
#include "lib/base/quote.h"
#include "lib/base/stop.h"
#include "lib/fs/install.h"
#include "talvorine/lib/api/profiles.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/build/build.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/logger/recorder.h"
#include "talvorine/lib/ur/usage.h"

// The heap profiler of tcmalloc, when the process runs on it.
extern "C" {
// Weak symbols: when tcmalloc's heap profiler is not linked in, both addresses are null at run
// time instead of failing the link. HeapProfile therefore has to test the addresses before it
// calls either one.
int IsHeapProfilerRunning() __attribute__((weak));
char* GetHeapProfile() __attribute__((weak));
}

namespace talvorine::api {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// TVTRACE naming "http" turns on the request log of the facility "api".
[[maybe_unused]] const bool kTraceHTTP = [] {
  Log();
  // Runs during static initialisation, so the switch is set before main starts. Without the trace
  // the facility keeps its present state; nothing is switched off here.
  if (logger::Default().IsTraced("http")) logger::Default().SetDebug("api", true);
  return true;
}();

// One CPU profile at a time in the process (the profiler has one output).
std::atomic<bool> cpuProfiling{false};

// Local calendar time by the given clock, not the system's, so a test clock also decides the file
// names. In the result tm_year counts from 1900 and tm_mon from 0, which callers must correct
// before printing.
std::tm localNow(base::Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.Now()));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// At 09:05:07 the kind "heap" gives talvorine-heap-darwin-arm64-<version>-090507.pprof: the time
// of day is in the name, the date is not.
std::string profileName(const char* kind, base::Clock& clock) {
  const std::tm tm = localNow(clock);
  return fmt::format("talvorine-{}-darwin-arm64-{}-{:02}{:02}{:02}.pprof", kind, build::BuildVersion, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Waits d of the clock's time, or less when ctx ends first.
void sleepOn(base::Clock& clock, const base::ContextPtr& ctx, base::Duration d) {
  // Shared by the timer and the context callback; whichever comes first ends the wait. The shared
  // pointer keeps the signal alive for a callback that is still running after this function has
  // returned.
  auto done = std::make_shared<base::StopSignal>();
  auto timer = clock.AfterFunc(d, [done] { done->Close(); });
  // A null ctx is allowed: then the timer alone ends the wait, and w stays an unused 0.
  const uint64_t w = ctx ? ctx->Done().OnClose([done] { done->Close(); }) : 0;
  done->Wait();
  // Without this a long-lived context would keep the callback, and the signal it holds, after the
  // wait is over.
  if (ctx) ctx->Done().RemoveOnClose(w);
  timer->Stop();
}

// ok tells whether the file could be opened. An empty file therefore gives "" with ok true, while
// a missing one gives "" with ok false.
std::string readWhole(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Blocks the calling thread for d, or until ctx ends, and then returns what was sampled up to that
// point. It returns nullopt when another profile is running, or when the temporary file or the
// profiler cannot be started.
std::optional<std::string> CPUProfile(base::Clock& clock, const base::ContextPtr& ctx, base::Duration d) {
  // The exchange tests and claims the flag in one step, so of two simultaneous callers one
  // proceeds and the other returns at once instead of queueing. Each return below must clear the
  // flag again, or no further CPU profile could be taken until a restart.
  if (cpuProfiling.exchange(true)) return std::nullopt;
  char path[] = "/tmp/talvorine-cpu.XXXXXX";
  // mkstemp writes the chosen name over the X's, so path must be a writable array. Only the name
  // is needed afterwards, as ProfilerStart opens the file itself.
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    cpuProfiling = false;
    return std::nullopt;
  }
  ::close(fd);
  if (ProfilerStart(path) == 0) {
    ::unlink(path);
    cpuProfiling = false;
    return std::nullopt;
  }
  sleepOn(clock, ctx, d);
  // Must come before the read: stopping flushes the collected samples to the file.
  ProfilerStop();
  bool ok = false;
  std::string out = readWhole(path, &ok);
  ::unlink(path);
  cpuProfiling = false;
  return out;
}

// Returns the empty string when there is no profile to give, so callers need no error path.
std::string HeapProfile() {
  // The order matters: the address tests short-circuit before the call through a symbol that may
  // be null.
  if (IsHeapProfilerRunning == nullptr || GetHeapProfile == nullptr || !IsHeapProfilerRunning()) return "";
  char* p = GetHeapProfile();
  if (p == nullptr) return "";
  // The profile is NUL-terminated text in a malloc'ed buffer that now belongs to this function,
  // hence the copy and the free.
  std::string out(p);
  std::free(p);
  return out;
}

// The handler keeps a reference to the clock, so the clock must outlive every route it is
// registered under. The same holds for HeapProfileHandler.
HandlerFunc CPUProfileHandler(base::Clock& clock) {
  return [&clock](ResponseWriter& w, Request& r) {
    double secs = 30;
    const std::string text = r.Query().Get("duration");
    if (!text.empty()) {
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      // The whole text must be a finite number, otherwise the default of 30 stays: "2.5" gives 2.5
      // seconds, but "10s" stops at the "s" and "inf" is not finite, so both give 30.
      if (end != text.c_str() && *end == '\0' && std::isfinite(v)) secs = v;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Disposition", "attachment; filename=" + profileName("cpu", clock));
    // Zero or a negative duration answers with an empty body and does not touch the profiler.
    if (secs <= 0) {
      w.WriteHeader(200);
      return;
    }
    // The cap keeps the conversion to an integer duration in range: 1e9 seconds are 1e18
    // nanoseconds, below the int64 limit of about 9.2e18.
    const auto d = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(std::min(secs, 1e9)));
    auto prof = CPUProfile(clock, r.ctx, d);
    w.WriteHeader(200);
    if (prof) (void)w.Write(*prof);
  };
}

HandlerFunc HeapProfileHandler(base::Clock& clock) {
  return [&clock](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Disposition", "attachment; filename=" + profileName("heap", clock));
    w.WriteHeader(200);
    (void)w.Write(HeapProfile());
  };
}

// Mounts the handlers directly on a router; addDebugRoutes offers the same two by name in its map.
void RegisterProfilerRoutes(httpserver::Router& router, base::Clock& clock) {
  router.Handler("GET", "/debug/pprof/profile", CPUProfileHandler(clock));
  router.Handler("GET", "/debug/pprof/heap", HeapProfileHandler(clock));
}

// Works on a copy, so the running configuration keeps its values. User and passwords are replaced
// only when set, which lets a reader of the bundle still see whether they were; the API key is
// replaced in either case.
config::Configuration getRedactedConfig(const config::WrapperPtr& cfg) {
  config::Configuration c = cfg->RawCopy();
  c.GUI.APIKey = "REDACTED";
  if (!c.GUI.Password.empty()) c.GUI.Password = "REDACTED";
  if (!c.GUI.User.empty()) c.GUI.User = "REDACTED";
  auto redactFolder = [](config::FolderConfiguration& f) {
    for (auto& d : f.Devices) {
      if (!d.EncryptionPassword.empty()) d.EncryptionPassword = "REDACTED";
    }
  };
  for (auto& f : c.Folders) redactFolder(f);
  // The template for new folders carries a device list of its own, which the loop over Folders
  // does not reach.
  redactFolder(c.Defaults.Folder);
  return c;
}

// Builds the archive in memory. The first error is kept in failed and stops further entries, but
// control still runs through the close and the free, so the archive handle is released on failure
// too.
base::Result<std::string> writeZip(const std::vector<bundleEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  if (a == nullptr) return base::Fail("zip: out of memory");
  auto err = [&]() { return base::Error(archive_error_string(a) ? archive_error_string(a) : "zip: write failed"); };
  std::optional<base::Error> failed;
  // Format and options must be set before the open. The value 1 for the last block stops
  // libarchive from padding the output to a full block.
  if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open(
          a, &out, nullptr,
          [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
            // The callback must return the number of bytes it took; a smaller count would be
            // treated as a partial write.
            static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
          },
          nullptr) != ARCHIVE_OK) {
    failed = err();
  }
  for (size_t i = 0; !failed && i < entries.size(); i++) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, entries[i].name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size has to be known before the header is written, and it limits how much data the entry
    // accepts.
    archive_entry_set_size(e, static_cast<la_int64_t>(entries[i].data.size()));
    archive_entry_set_mtime(e, std::time(nullptr), 0);
    if (archive_write_header(a, e) != ARCHIVE_OK) {
      failed = err();
    } else if (!entries[i].data.empty() &&
               archive_write_data(a, entries[i].data.data(), entries[i].data.size()) !=
                   static_cast<la_ssize_t>(entries[i].data.size())) {
      failed = err();
    }
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory, so out is complete only after it and a failure
  // here counts. An earlier error is kept, as it is nearer the cause.
  if (archive_write_close(a) != ARCHIVE_OK && !failed) failed = err();
  archive_write_free(a);
  if (failed) return base::Fail(*failed);
  return out;
}

void addDebugRoutes(const std::shared_ptr<service>& s, std::map<std::string, HandlerFunc>& h) {
  h["getSystemDebug"] = [](ResponseWriter& w, Request&) {
    auto& l = logger::Default();
    base::JsonWriter j;
    j.BeginObject();
    j.Key("facilities").BeginObject();
    for (const auto& [name, desc] : l.Facilities()) j.Field(name, desc);
    j.EndObject();
    auto enabled = l.FacilityDebugging();
    // Sorted so that the same set of facilities gives the same text.
    std::sort(enabled.begin(), enabled.end());
    j.Key("enabled").BeginArray();
    for (const auto& n : enabled) j.String(n);
    j.EndArray();
    j.EndObject();
    sendJSONText(w, j.str());
  };
  h["postSystemDebug"] = [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    auto& l = logger::Default();
    auto q = r.Query();
    auto apply = [&](const std::string& list, bool on) {
      size_t start = 0;
      // The bound includes the end, so an empty list or a trailing comma gives one last empty
      // name, which is skipped below. "model,,api" yields "model", "" and "api"; start then is 11,
      // past the size of 10, and the loop ends.
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string name = list.substr(start, comma - start);
        start = comma + 1;
        // Facilities already in the wanted state are passed over, so the log records changes only.
        if (name.empty() || l.ShouldDebug(name) == on) continue;
        l.SetDebug(name, on);
        Log().Infof("{} debug data for {}", on ? "Enabled" : "Disabled", base::Quote(name));
      }
    };
    apply(q.Get("enable"), true);
    // Runs after enable, so a name in both lists ends up off.
    apply(q.Get("disable"), false);
    w.WriteHeader(200);
  };
  base::Clock& clock = s->clock();
  h["getCPUProf"] = CPUProfileHandler(clock);
  h["getHeapProf"] = HeapProfileHandler(clock);

  // A weak reference, so the handler in the map does not keep the service alive.
  std::weak_ptr<service> weak = s;
  h["getSupportBundle"] = [weak](ResponseWriter& w, Request& r) {
    // Holds the service for the whole request, which keeps the references to its deps and clock
    // valid.
    auto s = weak.lock();
    if (!s) {
      httpserver::Error(w, "service stopped", 503);
      return;
    }
    const Deps& d = s->deps();
    base::Clock& clock = s->clock();
    // Sections that have nothing to give or fail are left out of the list; only a failure to build
    // the ZIP itself fails the request.
    std::vector<bundleEntry> files;

    files.push_back({"config.json.txt", indentJSON(config::MarshalJSON(getRedactedConfig(d.cfg)))});

    std::string mem;
    if (d.systemLog) {
      for (const auto& l : d.systemLog->Since(base::TimePoint{})) {
        mem += base::FormatRFC3339(l.When, base::LocalOffset(l.When)) + ": " + l.Message + "\n";
      }
    }
    files.push_back({"log-inmemory.txt", std::move(mem)});

    if (d.guiErrors) {
      const auto errs = d.guiErrors->Since(base::TimePoint{});
      if (!errs.empty()) {
        std::string arr = "[";
        for (size_t i = 0; i < errs.size(); i++) arr += (i ? "," : "") + errs[i].MarshalJSON();
        files.push_back({"errors.json.txt", indentJSON(arr + "]")});
      }
    }

    const std::string confDir = d.locDirs.GetBaseDir(locations::ConfigBaseDir);
    if (!confDir.empty()) {
      glob_t g{};
      // A nonzero result includes the ordinary case of no match, which adds nothing.
      if (::glob((confDir + "/panic*").c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) {
          const std::string p = g.gl_pathv[i];
          const std::string base = p.substr(p.rfind('/') + 1);
          bool ok = false;
          std::string data = readWhole(p, &ok);
          if (!ok) {
            Log().Warnf("Support bundle: failed to load {}: {}", base, "cannot read");
            continue;
          }
          files.push_back({base, std::move(data)});
        }
      }
      ::globfree(&g);
    }

    if (const std::string logFile = d.locDirs.Get(locations::LogFile); !logFile.empty()) {
      bool ok = false;
      std::string data = readWhole(logFile, &ok);
      if (ok) files.push_back({"log-ondisk.txt", std::move(data)});
    }

    {
      const auto now = clock.Now();
      base::JsonWriter j;
      j.BeginObject();
      j.Field("arch", "arm64");
      j.Field("codename", build::BuildCodename);
      j.Field("longVersion", build::Get().long_version);
      j.Field("now", base::FormatRFC3339Nano(now, base::LocalOffset(now)));
      j.Field("os", "darwin");
      j.Field("version", build::BuildVersion);
      j.EndObject();
      files.push_back({"version-platform.json.txt", indentJSON(j.str())});
    }

    if (d.urService) {
      // A request without a context falls back to the background context.
      auto rep = d.urService->ReportData(r.ctx ? r.ctx : base::Background());
      if (!rep) {
        Log().Warnln("Support bundle: failed to create usage-reporting.json.txt:", rep.error().Text());
      } else {
        files.push_back({"usage-reporting.json.txt", indentJSON(rep->JSON())});
      }
    }

    files.push_back({profileName("heap", clock), HeapProfile()});
    // Holds the request for up to four seconds. The entry is missing when another CPU profile is
    // running.
    if (auto prof = CPUProfile(clock, r.ctx, std::chrono::seconds(4))) {
      files.push_back({profileName("cpu", clock), std::move(*prof)});
    }

    auto zip = writeZip(files);
    if (!zip) {
      Log().Warnln("Support bundle: failed to create support bundle zip:", zip.error().Text());
      httpserver::Error(w, zip.error().Text(), 500);
      return;
    }

    // Read after the profile, so the name carries the time the bundle was finished. A tm_year of
    // 124 and tm_mon of 0 print as 2024-01.
    const std::tm tm = localNow(clock);
    const std::string name =
        fmt::format("support-bundle-{}-{:04}-{:02}-{:02}T{:02}{:02}{:02}.zip", protocol::ShortIDString(d.id.Short()),
                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // A copy also stays in the configuration directory. Failing to save it is logged, and the
    // download goes on.
    if (!confDir.empty()) {
      auto saved = [&]() -> base::Status {
        auto f = quillora::fs::PendingFile::CreateBeside(confDir + "/" + name, 0600);
        if (!f) return base::Fail(f.error());
        if (auto wr = f->Write(*zip); !wr) return base::Fail(wr.error());
        // Reached only after the full write, so a failed write is not installed under the final
        // name.
        return f->Install(quillora::fs::Replace::kYes);
      }();
      if (!saved) Log().Warnln("Support bundle: support bundle zip could not be created:", saved.error().Text());
    }
    w.Header().Set("Content-Type", "application/zip");
    w.Header().Set("Content-Disposition", "attachment; filename=" + name);
    w.WriteHeader(200);
    (void)w.Write(*zip);
  };
}

}  // namespace talvorine::api
