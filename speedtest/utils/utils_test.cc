#include "speedtest/utils/utils.h"

#include <gtest/gtest.h>

namespace quillora::speedtest::utils {
namespace {

using namespace std::chrono_literals;

CloudflareIPData Rec(std::string ip, int sent, int got, base::Duration delay, double speed = 0) {
  CloudflareIPData d;
  d.ping->IP = std::move(ip);
  d.ping->Sended = sent;
  d.ping->Received = got;
  d.ping->Delay = delay;
  d.DownloadSpeed = speed;
  return d;
}

std::vector<std::string> IPs(const std::vector<CloudflareIPData>& v) {
  std::vector<std::string> out;
  for (auto& d : v) out.push_back(d.ping->IP);
  return out;
}

// Restores the filter settings a test changes.
struct FilterSettings {
  base::Duration maxD = MaxAverageDelay, minD = MinAverageDelay;
  float maxL = MaxLossRate;
  ~FilterSettings() {
    MaxAverageDelay = maxD;
    MinAverageDelay = minD;
    MaxLossRate = maxL;
  }
};

TEST(PingDelaySet, SortsByLossThenDelay) {
  PingDelaySet s;
  s.items = {Rec("a", 4, 3, 10ms), Rec("b", 4, 4, 90ms), Rec("c", 4, 4, 20ms), Rec("d", 4, 2, 1ms)};
  s.Sort();
  EXPECT_EQ(IPs(s.items), (std::vector<std::string>{"c", "b", "a", "d"}));
  EXPECT_FLOAT_EQ(s.items[2].lossRate, 0.25f);
  EXPECT_TRUE(s.Less(0, 1));
  EXPECT_FALSE(s.Less(3, 2));
}

TEST(DownloadSpeedSet, SortsFastestFirst) {
  DownloadSpeedSet s;
  s.items = {Rec("a", 4, 4, 1ms, 5), Rec("b", 4, 4, 1ms, 50), Rec("c", 4, 4, 1ms, 0)};
  s.Sort();
  EXPECT_EQ(IPs(s.items), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(PingDelaySet, Filters) {
  FilterSettings keep;
  PingDelaySet s;
  s.items = {Rec("a", 4, 4, 5ms), Rec("b", 4, 4, 20ms), Rec("c", 4, 3, 30ms), Rec("d", 4, 4, 10ms),
             Rec("e", 4, 2, 15ms)};
  struct Case {
    base::Duration maxD, minD;
    float maxL;
    std::vector<std::string> delay, loss;
  } cases[] = {
      // The selection's values: the delay filter passes all, the loss filter
      // keeps the leading run without loss.
      {9999ms, 0ms, 0, {"a", "b", "c", "d", "e"}, {"a", "b"}},
      // The walk stops at the first record above the bound; earlier records
      // below the lower bound are dropped.
      {25ms, 10ms, 0.25f, {"b"}, {"a", "b", "c", "d"}},
      {9999ms, 5ms, 1, {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d", "e"}},
      {10000ms, 6ms, 0.5f, {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d", "e"}},  // filter off above 9999 ms
      {40ms, -1ms, 0.3f, {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d"}},        // off with a negative minimum
  };
  for (const auto& c : cases) {
    MaxAverageDelay = c.maxD;
    MinAverageDelay = c.minD;
    MaxLossRate = c.maxL;
    EXPECT_EQ(IPs(s.FilterDelay().items), c.delay) << c.maxD.count() << " " << c.minD.count();
    auto l = s.FilterLossRate();
    EXPECT_EQ(IPs(l.items), c.loss) << c.maxL;
  }
}

}  // namespace
}  // namespace quillora::speedtest::utils
