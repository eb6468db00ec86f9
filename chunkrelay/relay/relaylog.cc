/*
 * Hands out one shared relay logger, set up on first use.
 */
#include "chunkrelay/relay/relaylog.h"

namespace quillora::chunkrelay::relay {

logger::Logger& log() {
  // The lambda runs once, even if threads race here, so tracing is checked only then.
  static logger::Logger& l = []() -> logger::Logger& {
    auto& f = logger::Facility("relay", "relay log");
    if (logger::TraceEnabled("relay")) logger::Default().SetDebug("relay", true);
    return f;
  }();
  return l;
}

}  // namespace quillora::chunkrelay::relay
