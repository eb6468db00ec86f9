// An engine instance's event hub as tests watch it: it tells when a
// service has subscribed and which subscriptions are still live, so that a
// test moves its clock only once the service listens and sees that a
// stopped service left nothing behind.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/stop.h"
#include "talvorine/lib/events/events.h"

namespace talvorine::eventtest {

namespace base = quillora::base;

class watchedHub final : public events::Logger, public std::enable_shared_from_this<watchedHub> {
 public:
  explicit watchedHub(events::LoggerPtr hub) : hub_(std::move(hub)) {}
  void Log(events::EventType t, events::DataPtr data) override { hub_->Log(t, std::move(data)); }
  base::Status Serve(const base::ContextPtr& ctx) override { return hub_->Serve(ctx); }
  events::SubscriptionPtr Subscribe(events::EventType mask) override {
    auto s = std::make_shared<watched>(hub_->Subscribe(mask), weak_from_this());
    {
      std::lock_guard g(mu_);
      live_[s.get()] = mask;
    }
    subscribed.Close();
    return s;
  }
  std::string String() const override { return hub_->String(); }

  // The masks of the subscriptions not yet ended, in no particular order.
  std::vector<events::EventType> Live() const {
    std::lock_guard g(mu_);
    std::vector<events::EventType> out;
    for (const auto& [_, m] : live_) out.push_back(m);
    return out;
  }

  base::StopSignal subscribed;  // closed at the first subscription

 private:
  // A subscription that leaves the live list when it ends.
  class watched final : public events::Subscription {
   public:
    watched(events::SubscriptionPtr s, std::weak_ptr<watchedHub> hub) : s_(std::move(s)), hub_(std::move(hub)) {}
    ~watched() override { Forget(); }
    base::Queue<events::Event>& C() override { return s_->C(); }
    events::EventType Mask() const override { return s_->Mask(); }
    base::Result<events::Event> Poll(base::Duration timeout) override { return s_->Poll(timeout); }
    void Unsubscribe() override {
      s_->Unsubscribe();
      Forget();
    }

   private:
    void Forget() {
      if (auto h = hub_.lock()) {
        std::lock_guard g(h->mu_);
        h->live_.erase(this);
      }
    }
    events::SubscriptionPtr s_;
    std::weak_ptr<watchedHub> hub_;
  };

  events::LoggerPtr hub_;
  mutable std::mutex mu_;
  std::map<const watched*, events::EventType> live_;  // guarded by mu_
};

}  // namespace talvorine::eventtest
