// The link service's log facility, "parvane" (its debug lines are on when
// TVTRACE holds "parvane" or is "all").
#pragma once

#include "lib/logger/logger.h"

namespace parvane {

inline quillora::logger::Logger& L() {
  static quillora::logger::Logger& l = quillora::logger::Facility("parvane", "parvane log");
  return l;
}

}  // namespace parvane
