// The folder-sync routes of the local API below "/api/zidov/": the status,
// connections and local-folder lists of the sync folders, their management
// (prepare, remove, pause, resume, settings, rescan, cluster resync), the
// kept versions and their restore, and the recent changes. The handlers
// read the engines through the handler records they registered with the
// engine manager and change them through their configuration wrappers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/httpserver/router.h"

namespace talvorine::config {
class Wrapper;
}

namespace quillora::app {

class zidovService;

// The folder-sync error values (scope "device").
const base::Error& ErrZidovClusterNotReady();  // -1009
const base::Error& ErrZidovFolderIsParent();   // -1011
const base::Error& ErrZidovFolderIsChild();    // -1012
const base::Error& ErrZidovSyncDisabled();     // -1014

// The connection-speed calculator of an application instance: the last
// counters of each key (application device IDs and "TOTAL").
class zidovConnCalc {
 public:
  // (in, out) bytes per second since the key's previous report: (0, 0) for
  // the first one; whole seconds, at least 1; never negative. Entries not
  // refreshed for 300 s are dropped.
  std::pair<int64_t, int64_t> getConnectionSpeed(const std::string& key, int64_t in_total, int64_t out_total,
                                                 base::TimePoint at);
  size_t Entries();

 private:
  struct zidovConnStat {
    base::TimePoint at;
    int64_t inBytesTotal = 0;
    int64_t outBytesTotal = 0;
  };
  std::mutex mu_;
  base::TimePoint last_{};                       // guarded by mu_
  std::map<std::string, zidovConnStat> targets_;  // guarded by mu_
};

// Whether path lies in or is a folder of the engine configurations (whole
// path elements of cleaned paths are compared; the same path is a child):
// -1012 in or equal, -1011 above one. The backup configuration may be null.
base::Status checkPathConflict(std::string_view path, const talvorine::config::Wrapper& main,
                               const talvorine::config::Wrapper* backup);

// One kept version of a file.
struct ZidovFileVersion {
  base::TimePoint VersionTime;
  base::TimePoint ModTime;
  int64_t Size = 0;
};
struct ZidovVersionEntry {
  std::string Name;
  std::string Path;
  bool Dir = false;
  std::vector<ZidovFileVersion> Versions;  // newest first
};
// The entries of the versions directory's subdirectory rel: directories
// first, then files, by name in natural order. A rel that leads out of the
// versions directory fails.
base::Result<std::vector<ZidovVersionEntry>> zidovRetrieveVersion(const std::string& versions_dir,
                                                                  std::string_view rel);
// Every kept file below rel, by its untagged path relative to the versions
// directory. A rel that leads out of it fails.
base::Result<std::map<std::string, std::vector<ZidovFileVersion>>> zidovWalkVersion(const std::string& versions_dir,
                                                                                    std::string_view rel);
// "oldest": the earliest version time; anything else the latest.
base::TimePoint zidovFindDirTime(std::string_view choice, const std::vector<ZidovFileVersion>& versions);

// Registers the fifteen session routes and the cluster-resync route. z
// gives the instance's folder-sync service, nullptr while there is none.
void RegisterZidovHttpRoutes(api::App& app, httpserver::Router& router, std::function<zidovService*()> z);

}  // namespace quillora::app
