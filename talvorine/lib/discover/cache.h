// What discovery remembers per device: the addresses one finder answered
// (or heard announced), when, and for a failure how long it holds.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "talvorine/lib/protocol/deviceid.h"

namespace talvorine::discover {

namespace base = quillora::base;
using protocol::DeviceID;

struct CacheEntry {
  std::vector<std::string> Addresses;  // "addresses", the only field written out
  base::TimePoint when{};
  bool found = false;           // a usable answer
  base::TimePoint validUntil{};  // a failure is remembered until then
  int64_t instanceID = 0;       // the announcer's, for entries from local announcements
};

// The entries of one finder by device. Nothing expires here.
class cache {
 public:
  void Set(const DeviceID& id, CacheEntry e);
  // Stores e when the device is known or there is room for one more of at
  // most `limit` devices; otherwise makes room first: entries older than
  // maxAge go, then the oldest.
  void SetBounded(const DeviceID& id, CacheEntry e, size_t limit, base::TimePoint now, base::Duration maxAge);
  std::pair<CacheEntry, bool> Get(const DeviceID& id) const;
  std::map<DeviceID, CacheEntry> Cache() const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<DeviceID, CacheEntry> entries_;  // guarded by mu_
};

}  // namespace talvorine::discover
