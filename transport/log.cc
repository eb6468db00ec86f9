/*
 * Fetches the transport logger once and shares it between calls.
 */
#include "transport/log.h"

namespace quillora::transport {

logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("transport", "transport logging");
  return l;
}

}  // namespace quillora::transport
