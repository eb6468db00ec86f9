/*
 * Gives the package one shared logger, looked up on first use.
 */
#include "lib/upnp/log.h"

namespace quillora::upnp {

logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("upnp", "UPnP discovery and port mapping");
  return l;
}

}  // namespace quillora::upnp
