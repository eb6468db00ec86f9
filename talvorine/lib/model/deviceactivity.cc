/*
 * Counts requests in flight per device under one mutex. leastBusy only picks a device: the caller
 * counts the request with using_ and takes it off with one matching done, or the device goes on
 * looking busy.
 */
#include "talvorine/lib/model/deviceactivity.h"

#include <climits>
#include <mutex>

namespace talvorine::model {

std::pair<Availability, bool> deviceActivity::leastBusy(const std::vector<Availability>& availability) {
  std::lock_guard g(*mut_);
  int low = INT_MAX;
  std::pair<Availability, bool> out{{}, false};
  for (const Availability& a : availability) {
    auto it = act_.find(a.ID);
    // A device without an entry stands at 0, the same as one whose requests are all done.
    int n = it == act_.end() ? 0 : it->second;
    if (n < low) {
      low = n;
      out = {a, true};
    }
  }
  return out;
}

void deviceActivity::using_(const Availability& availability) {
  std::lock_guard g(*mut_);
  act_[availability.ID]++;
}

void deviceActivity::done(const Availability& availability) {
  std::lock_guard g(*mut_);
  act_[availability.ID]--;
}

deviceActivity& activity() {
  static deviceActivity a;
  return a;
}

}  // namespace talvorine::model
