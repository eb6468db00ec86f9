// Change events of a watched tree: a root-relative name and what happened.
// Not the application event bus's events.
#pragma once

#include <cstdint>
#include <string>

namespace quillora::fs {

// A bit set: created or modified, removed (either side of a rename), or
// both after merging.
enum class EventType : int64_t {
  NonRemove = 1,
  Remove = 2,
  Mixed = 3,
};

inline EventType Merge(EventType a, EventType b) {
  return static_cast<EventType>(static_cast<int64_t>(a) | static_cast<int64_t>(b));
}

// "non-remove", "remove" or "mixed"; any other value is a bug and aborts.
std::string String(EventType t);

struct Event {
  std::string Name;  // relative to the root, no leading "/"; "" for the root
  EventType Type = EventType::NonRemove;
};

}  // namespace quillora::fs
