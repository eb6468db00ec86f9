/*
 * Sorts incoming change events into bounded per-folder rings and reads them back a page at a time.
 * A polling thread passes what it receives to Add, which stores a record in the ring that
 * getFolder returns; FolderSince uses the same lookup, so both writing and reading keep a ring in
 * use. The owner's lock covers the folder map and the idle times, while a ring's own lock covers
 * its slots; getFolder lets go of the first before the second is taken.
 */
#include "zidov/diskevents.h"

#include <mutex>

#include "talvorine/lib/events/events.h"
#include "talvorine/lib/sync/sync.h"

namespace quillora::zidov {

namespace events = talvorine::events;

namespace {

// Rings idle this long are dropped, and sweeps run at most this often.
constexpr base::Duration kIdle = std::chrono::hours(24);

}  // namespace

// A size of 0 becomes 1, because addDiskEvent takes next_ modulo the buffer size.
folderEventSubscription::folderEventSubscription(size_t size)
    : mut_(talvorine::sync::NewMutex()), buf_(size == 0 ? 1 : size) {}

folderEventSubscription::~folderEventSubscription() = default;

void folderEventSubscription::addDiskEvent(DiskEvent ev) {
  std::lock_guard g(*mut_);
  buf_[next_] = std::move(ev);
  next_ = (next_ + 1) % buf_.size();
  total_++;
}

std::vector<DiskEvent> folderEventSubscription::Since(int64_t before, size_t limit) {
  std::lock_guard g(*mut_);
  std::vector<DiskEvent> out;
  const size_t size = buf_.size();
  if (limit > 0) out.reserve(std::min(limit, size));
  const size_t newest = (next_ + size - 1) % size;
  if (before == 0) {
    if (total_ == 0) return out;
    // One past the newest number, so that the strict comparison in take lets the newest event
    // through.
    before = buf_[newest].SubscriptionID + 1;
  }
  auto take = [&](size_t i) {
    if (buf_[i].SubscriptionID < before) out.push_back(buf_[i]);
    return limit > 0 && out.size() >= limit;
  };
  // Slots newest down to 0 come first, then, once the ring has filled, the top slot down to newest
  // + 1. With 512 slots and 600 events, newest is 87: slots 87 to 0 hold 600 to 513, and slots 511
  // to 88 hold 512 to 89.
  for (size_t i = newest + 1; i-- > 0;) {
    if (take(i)) return out;
  }
  if (total_ >= size) {
    for (size_t i = size - 1; i > newest; i--) {
      if (take(i)) return out;
    }
  }
  return out;
}

DiskEventSubscription::DiskEventSubscription(events::SubscriptionPtr sub, size_t size, base::Clock& clock)
    : sub_(std::move(sub)), size_(size), clock_(clock), mut_(talvorine::sync::NewMutex()) {
  if (sub_) {
    poller_ = std::thread([this] {
      while (auto e = sub_->C().Receive()) Add(*e);
    });
  }
}

// Closing the queue ends the Receive loop, without which join would block.
DiskEventSubscription::~DiskEventSubscription() {
  if (sub_) {
    sub_->Unsubscribe();
    sub_->C().Close();
  }
  if (poller_.joinable()) poller_.join();
}

void DiskEventSubscription::Add(const events::Event& ev) {
  const auto* m = dynamic_cast<const events::MapData*>(ev.Data.get());
  if (!m) return;
  // One non-text value rejects the whole event, since std::get in text would throw on it.
  for (const auto& [k, v] : m->values) {
    if (!std::holds_alternative<std::string>(v)) return;
  }
  auto text = [m](const char* key) -> std::string {
    auto it = m->values.find(key);
    return it == m->values.end() ? std::string() : std::get<std::string>(it->second);
  };
  DiskEvent d;
  d.SubscriptionID = ev.SubscriptionID;
  d.Time = ev.Time;
  d.Path = text("path");
  d.Action = text("action");
  d.EventType = events::String(ev.Type);
  d.ModifiedBy = text("modifiedBy");
  getFolder(text("folder"))->addDiskEvent(std::move(d));
}

// The use time is refreshed before the sweep, so the ring asked for survives it. The shared
// pointer keeps a ring alive for its caller even if another thread's sweep drops it.
std::shared_ptr<folderEventSubscription> DiskEventSubscription::getFolder(const std::string& folder) {
  const base::TimePoint now = clock_.Now();
  std::lock_guard g(*mut_);
  auto& ring = folders_[folder];
  if (!ring) ring = std::make_shared<folderEventSubscription>(size_);
  ring->lastUse_ = now;
  std::shared_ptr<folderEventSubscription> out = ring;
  if (lastCheck_ < now - kIdle) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (it->second->lastUse_ < now - kIdle) {
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
    lastCheck_ = now;
  }
  return out;
}

std::vector<DiskEvent> DiskEventSubscription::FolderSince(const std::string& folder, int64_t before, size_t limit) {
  return getFolder(folder)->Since(before, limit);
}

size_t DiskEventSubscription::Folders() const {
  std::lock_guard g(*mut_);
  return folders_.size();
}

std::unique_ptr<DiskEventSubscription> NewDiskEventSubscription(events::SubscriptionPtr sub, size_t size,
                                                                base::Clock& clock) {
  return std::make_unique<DiskEventSubscription>(std::move(sub), size, clock);
}

}  // namespace quillora::zidov
