/*
 * Registers both facilities on first use inside a function-local static, so a logger asked for
 * during another file's static initialization is already set up, with TVTRACE read just that once.
 */
#include "lib/fs/fslog.h"

#include <cstdlib>

namespace quillora::fs {

namespace {

struct Facilities {
  logger::Logger* fs;
  logger::Logger* walkfs;
};

const Facilities& Registered() {
  static const Facilities f = [] {
    auto& root = logger::Default();
    Facilities r{&root.NewFacility("fs", "Filesystem access"),
                 &root.NewFacility("walkfs", "Filesystem access while walking")};
    const char* v = std::getenv("TVTRACE");
    auto on = TraceFacilities(v ? v : "");
    if (on.walkfs) root.SetDebug("walkfs", true);
    if (on.fs) root.SetDebug("fs", true);
    return r;
  }();
  return f;
}

// Registers at program start, as every package that logs does.
[[maybe_unused]] const Facilities& registered_at_start = Registered();

}  // namespace

logger::Logger& FsLogger() { return *Registered().fs; }
logger::Logger& WalkfsLogger() { return *Registered().walkfs; }

TraceSwitches TraceFacilities(std::string_view tvtrace) {
  // "walkfs" contains "fs", so it must be tested first. "all" counts only as the whole value:
  // "all,fs" turns on fs alone.
  if (tvtrace == "all" || tvtrace.find("walkfs") != std::string_view::npos) return {true, true};
  return {tvtrace.find("fs") != std::string_view::npos, false};
}

}  // namespace quillora::fs
