/*
 * Creates the "zidov" logger facility on first use and returns that one afterwards.
 */
#include "zidov/log.h"

namespace quillora::zidov {

const talvorine::logger::LoggerPtr& LogPtr() {
  static auto l = talvorine::logger::Default().NewFacility("zidov", "zidov package");
  return l;
}

talvorine::logger::Logger& Log() { return *LogPtr(); }

}  // namespace quillora::zidov
