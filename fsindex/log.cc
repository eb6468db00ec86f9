/*
 * Registers the index's logging facility once, at program start or at an earlier first use, and
 * reads TVTRACE only then, so later changes to the variable have no effect.
 */
#include "fsindex/log.h"

#include <cstdlib>

namespace quillora::fsindex {

namespace {

logger::Logger& registered() {
  static logger::Logger& f = [&]() -> logger::Logger& {
    auto& root = logger::Default();
    auto& l = root.NewFacility("indexer", "Filesystem index");
    const char* v = std::getenv("TVTRACE");
    if (IndexerTraceOn(v ? v : "")) root.SetDebug("indexer", true);
    return l;
  }();
  return f;
}

// Registered when the program starts, as every package that logs is.
[[maybe_unused]] logger::Logger& registered_at_start = registered();

}  // namespace

logger::Logger& IndexerLog() { return registered(); }

bool IndexerTraceOn(std::string_view tvtrace) {
  // "search" may stand anywhere in the value, but "all,net" does not count as "all".
  return tvtrace == "all" || tvtrace.find("search") != std::string_view::npos;
}

}  // namespace quillora::fsindex
