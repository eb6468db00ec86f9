/*
 * Looks the logger up on first use and keeps it.
 */
#include "app/log.h"

namespace quillora::app {

logger::Logger& Log() {
  static logger::Logger& l = logger::Facility("appbase", "Appbase log");
  return l;
}

}  // namespace quillora::app
