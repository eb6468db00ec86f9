// Results of the edge-address speed test: one record per probed address,
// the two orders they are kept in (by loss and delay, by download speed) and
// the delay and loss filters with their settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"

namespace quillora::speedtest::utils {

// One probed address.
struct PingData {
  std::string IP;
  int Sended = 0;
  int Received = 0;
  base::Duration Delay{};  // mean connect time of the answered probes
  std::string Colo;        // the edge site's three-letter code, when known
};

struct CloudflareIPData {
  std::shared_ptr<PingData> ping = std::make_shared<PingData>();
  float lossRate = 0;
  double DownloadSpeed = 0;  // bytes per second

  PingData& data() const { return *ping; }
  // (Sended - Received) / Sended, computed and kept when still 0.
  float getLossRate();
};

// Kept by loss rate, then delay, ascending.
class PingDelaySet {
 public:
  std::vector<CloudflareIPData> items;

  size_t Len() const { return items.size(); }
  bool Less(size_t i, size_t j);
  void Swap(size_t i, size_t j) { std::swap(items[i], items[j]); }
  void Sort();
  PingDelaySet FilterDelay() const;
  PingDelaySet FilterLossRate() const;
};

// Kept by download speed, descending.
class DownloadSpeedSet {
 public:
  std::vector<CloudflareIPData> items;

  size_t Len() const { return items.size(); }
  bool Less(size_t i, size_t j) const { return items[i].DownloadSpeed > items[j].DownloadSpeed; }
  void Swap(size_t i, size_t j) { std::swap(items[i], items[j]); }
  void Sort();
};

// Filter settings, changed only between tests. The delay filter applies
// only when MaxAverageDelay <= 9999 ms, MinAverageDelay >= 0 and the two are
// not exactly 9999 ms and 0; the loss filter only below 1.
extern base::Duration MaxAverageDelay;
extern base::Duration MinAverageDelay;
extern float MaxLossRate;

}  // namespace quillora::speedtest::utils
