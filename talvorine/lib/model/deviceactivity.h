// Which device is least busy: requests outstanding per device, counted by
// every puller of every engine instance in the process, so that a block is
// asked of the device with the fewest requests in flight.
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::model {

// A device that can serve a block; FromTemporary when it has the block only
// in a file it is still downloading.
struct Availability {
  protocol::DeviceID ID;
  bool FromTemporary = false;
  bool operator==(const Availability&) const = default;
};

class deviceActivity {
 public:
  // The entry with the fewest outstanding requests, the first of equals;
  // found false for an empty list.
  std::pair<Availability, bool> leastBusy(const std::vector<Availability>& availability);
  void using_(const Availability& availability);
  void done(const Availability& availability);

 private:
  std::unique_ptr<sync::Mutex> mut_ = sync::NewMutex();
  std::map<protocol::DeviceID, int> act_;  // guarded by mut_
};

// The process's one counter.
deviceActivity& activity();

}  // namespace talvorine::model
