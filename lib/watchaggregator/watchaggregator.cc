/*
 * Feeds the shared aggregation task from a queue of file events and from the event bus. Aggregate
 * wraps both in a front end for StartAggregation. The task takes queued events itself through
 * Receive, while a second task forwards in-progress announcements until Stop unsubscribes.
 */
#include "lib/watchaggregator/watchaggregator.h"

#include <fmt/format.h>

#include "lib/logger/logger.h"

namespace quillora::watchaggregator {

namespace {

logger::Logger& L() {
  static logger::Logger& l = logger::Facility("watchaggregator", "Filesystem event watcher");
  return l;
}
// Calls L() during static initialisation, so the facility is registered before any aggregation
// starts.
[[maybe_unused]] logger::Logger& registered_at_start = L();

// The root's input queue and the bus's ItemStarted and ItemFinished.
class appFrontend final : public Frontend {
 public:
  appFrontend(std::shared_ptr<EventQueue> in, events::Logger& bus) : in_(std::move(in)), bus_(bus) {}

  void Start(Core& core) override {
    sub_ = bus_.Subscribe(static_cast<events::EventType>(events::ItemStarted | events::ItemFinished));
    // Borrowing core by reference works because tasks started by Go are joined before the
    // aggregation reports done.
    core.Go([&core, sub = sub_] {
      while (auto ev = sub->C().Receive()) {
        // Data such as the bare number 42 is skipped, since reading a string item from it would
        // throw.
        if (!ev->data.is_object() || !ev->data.contains("item") || !ev->data["item"].is_string()) continue;
        auto item = ev->data["item"].get<std::string>();
        if (ev->type == events::ItemStarted) core.ItemStarted(std::move(item));
        if (ev->type == events::ItemFinished) core.ItemFinished(std::move(item));
      }
    });
  }
  void Stop() override { bus_.Unsubscribe(sub_); }
  std::optional<fs::Event> Receive(base::Duration d) override {
    auto ev = in_->ReceiveFor(d);
    if (!ev) return std::nullopt;
    return std::move(*ev);
  }
  size_t Pending() override { return in_->Size(); }

 private:
  const std::shared_ptr<EventQueue> in_;
  // Not owned: the bus must outlive the task, which still unsubscribes after its context ends.
  events::Logger& bus_;
  events::SubscriptionPtr sub_;
};

}  // namespace

std::shared_ptr<Aggregation> Aggregate(base::ContextPtr ctx, std::shared_ptr<EventQueue> in,
                                       std::shared_ptr<BatchQueue> out, const config::FolderConfiguration& cfg,
                                       events::Logger& bus, base::Clock& clock) {
  // Lines reach the sink without their line feed, so it is added here.
  DebugSink debug{[] { return L().DebugOn(); },
                  [](std::string line) { L().Output(logger::LevelDebug, line + "\n"); }};
  return StartAggregation(std::move(ctx), std::make_shared<appFrontend>(std::move(in), bus), std::move(out),
                          cfg.FSWatcherDelayS, fmt::format("aggregator/{}:", cfg.Description()), std::move(debug),
                          clock);
}

}  // namespace quillora::watchaggregator
