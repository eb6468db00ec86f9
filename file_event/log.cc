/*
 * Builds the facility on the first call, whether from FeventLog or the start-up reference, and
 * reads TVTRACE just that once.
 */
#include "file_event/log.h"

#include <cstdlib>

namespace quillora::file_event {

namespace {

logger::Logger& registered() {
  static logger::Logger& f = [&]() -> logger::Logger& {
    auto& root = logger::Default();
    auto& l = root.NewFacility("fevent", "file event logging");
    const char* v = std::getenv("TVTRACE");
    if (FeventTraceOn(v ? v : "")) root.SetDebug("fevent", true);
    return l;
  }();
  return f;
}

// Registered when the program starts, as every package that logs is.
[[maybe_unused]] logger::Logger& registered_at_start = registered();

}  // namespace

logger::Logger& FeventLog() { return registered(); }

bool FeventTraceOn(std::string_view tvtrace) {
  // "all" must be the whole value, while "file_event" may stand anywhere: "x,file_event" matches
  // and "x,all" does not.
  return tvtrace == "all" || tvtrace.find("file_event") != std::string_view::npos;
}

}  // namespace quillora::file_event
