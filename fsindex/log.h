// The file index's logging facility, "indexer" ("Filesystem index"): every
// part of the index logs through it. Its debug output is on when TVTRACE
// holds the word "search" or is exactly "all".
#pragma once

#include <string_view>

#include "lib/logger/logger.h"

namespace quillora::fsindex {

logger::Logger& IndexerLog();
// Whether a TVTRACE value switches the facility's debug output on.
bool IndexerTraceOn(std::string_view tvtrace);

}  // namespace quillora::fsindex
