/*
 * Sorts and filters the records of the speed test. Delay results are ordered by loss, then by
 * delay, and download results from fastest to slowest. The filter limits are globals, and at their
 * initial values both filters return the set unchanged.
 */
#include "speedtest/utils/utils.h"

#include <algorithm>

namespace quillora::speedtest::utils {

using namespace std::chrono_literals;

base::Duration MaxAverageDelay = 9999ms;
base::Duration MinAverageDelay = 0ms;
float MaxLossRate = 1;

float CloudflareIPData::getLossRate() {
  // The rate is computed on demand and kept; 4 sent and 3 received give 0.25. A stored 0 also
  // means not yet computed.
  if (lossRate == 0 && ping->Sended > 0) {
    lossRate = static_cast<float>(ping->Sended - ping->Received) / static_cast<float>(ping->Sended);
  }
  return lossRate;
}

bool PingDelaySet::Less(size_t i, size_t j) {
  float a = items[i].getLossRate(), b = items[j].getLossRate();
  if (a != b) return a < b;
  return items[i].ping->Delay < items[j].ping->Delay;
}

void PingDelaySet::Sort() {
  // The comparator gets const records and reads lossRate directly, so it must be filled in
  // beforehand.
  for (auto& it : items) it.getLossRate();
  std::sort(items.begin(), items.end(), [](const CloudflareIPData& x, const CloudflareIPData& y) {
    if (x.lossRate != y.lossRate) return x.lossRate < y.lossRate;
    return x.ping->Delay < y.ping->Delay;
  });
}

void DownloadSpeedSet::Sort() {
  std::sort(items.begin(), items.end(), [](const CloudflareIPData& x, const CloudflareIPData& y) {
    return x.DownloadSpeed > y.DownloadSpeed;
  });
}

PingDelaySet PingDelaySet::FilterDelay() const {
  if (MaxAverageDelay > 9999ms || MinAverageDelay < 0ms || (MaxAverageDelay == 9999ms && MinAverageDelay == 0ms)) {
    return *this;
  }
  PingDelaySet out;
  for (const auto& it : items) {
    if (it.ping->Delay > MaxAverageDelay) break;
    if (it.ping->Delay >= MinAverageDelay) out.items.push_back(it);
  }
  return out;
}

PingDelaySet PingDelaySet::FilterLossRate() const {
  if (MaxLossRate >= 1) return *this;
  PingDelaySet out;
  for (auto it : items) {
    // Stopping here relies on the set being sorted by ascending loss.
    if (it.getLossRate() > MaxLossRate) break;
    out.items.push_back(it);
  }
  return out;
}

}  // namespace quillora::speedtest::utils
