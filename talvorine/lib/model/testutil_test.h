// Helpers of the model's tests: a running event hub and bounded waits for
// its events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "lib/base/context.h"
#include "talvorine/lib/events/events.h"

namespace talvorine::model::testing {

namespace base = quillora::base;

// An event hub served on a task of its own until the fixture ends.
class Hub {
 public:
  explicit Hub(base::Clock& clock = base::RealClock()) : ev(events::NewLogger(clock)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    task_ = std::thread([this, c = ctx] { (void)ev->Serve(c); });
  }
  ~Hub() {
    cancel_();
    task_.join();
  }
  events::LoggerPtr ev;

 private:
  base::CancelFunc cancel_;
  std::thread task_;
};

inline const events::MapData& MapOf(const events::Event& e) {
  auto m = dynamic_cast<const events::MapData*>(e.Data.get());
  if (m == nullptr) throw std::runtime_error("event without map data");
  return *m;
}

inline std::string Text(const events::MapData& m, const std::string& key) {
  auto it = m.values.find(key);
  if (it == m.values.end()) return "<absent>";
  if (auto s = std::get_if<std::string>(&it->second)) return *s;
  return "<not text>";
}

// The next event, or a failed expectation after ten seconds.
inline std::optional<events::Event> Next(events::Subscription& sub) {
  auto r = sub.Poll(std::chrono::seconds(10));
  if (!r) {
    ADD_FAILURE() << "no event within 10s: " << r.error().Text();
    return std::nullopt;
  }
  return *r;
}

// Logs a marker event of type `marker` and expects it to be the next
// event of `sub` (whose mask must include it): nothing else was published
// before it. The hub keeps logging order, so no pause is needed.
inline void ExpectNothingBefore(events::Logger& ev, events::Subscription& sub,
                                events::EventType marker = events::Failure) {
  ev.Log(marker, events::Map({{"marker", std::string("marker")}}));
  auto e = Next(sub);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, marker) << "unexpected event " << events::String(e->Type) << " " << e->Data->String();
}

}  // namespace talvorine::model::testing
