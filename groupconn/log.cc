#include "groupconn/log.h"

namespace quillora::groupconn {

logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("groupconn", "groupconn logging");
  return l;
}

namespace {
// Registered at start, like every package that logs, so that the facility
// is listed before the first line.
[[maybe_unused]] logger::Logger& registered = Log();
}  // namespace

}  // namespace quillora::groupconn
