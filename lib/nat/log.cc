/*
 * Fetches the facility once, on first use, and returns that reference afterwards.
 */
#include "lib/nat/log.h"

namespace quillora::nat {

logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("nat", "NAT discovery and port mapping");
  return l;
}

}  // namespace quillora::nat
