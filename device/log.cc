/*
 * Looks up the shared logger on the first call, thread-safely, then reuses it.
 */
#include "device/log.h"

namespace quillora::device {

logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("device", "device logging");
  return l;
}

}  // namespace quillora::device
