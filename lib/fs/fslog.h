// The layer's two logger facilities: "fs" (every debug line of the layer)
// and "walkfs" (walks logged step by step). Both are registered, and set
// from TVTRACE, when the program starts.
#pragma once

#include <string_view>

#include "lib/logger/logger.h"

namespace quillora::fs {

logger::Logger& FsLogger();
logger::Logger& WalkfsLogger();

struct TraceSwitches {
  bool fs = false;
  bool walkfs = false;
};
// What a TVTRACE value switches on: "walkfs" anywhere, or exactly "all",
// turns on both; otherwise "fs" anywhere turns on "fs" alone.
TraceSwitches TraceFacilities(std::string_view tvtrace);

}  // namespace quillora::fs
