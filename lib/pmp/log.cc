/*
 * Looks up the "pmp" facility on the first call and keeps the reference.
 */
#include "lib/pmp/log.h"

namespace quillora::pmp {

logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("pmp", "NAT-PMP discovery and port mapping");
  return l;
}

}  // namespace quillora::pmp
