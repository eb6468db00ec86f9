// The runner package's log facility, "runner".
#pragma once

#include "lib/logger/logger.h"

namespace parvane::runner {

inline quillora::logger::Logger& L() {
  static quillora::logger::Logger& l = quillora::logger::Facility("runner", "runner log");
  return l;
}

}  // namespace parvane::runner
