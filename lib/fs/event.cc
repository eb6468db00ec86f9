/*
 * Turns an EventType into its word; the switch has no default, so only values outside the
 * enumerators, such as 0, reach the abort.
 */
#include "lib/fs/event.h"

#include <cstdio>
#include <cstdlib>

namespace quillora::fs {

std::string String(EventType t) {
  switch (t) {
    case EventType::NonRemove: return "non-remove";
    case EventType::Remove: return "remove";
    case EventType::Mixed: return "mixed";
  }
  std::fputs("bug: Unknown event type\n", stderr);
  std::abort();
}

}  // namespace quillora::fs
