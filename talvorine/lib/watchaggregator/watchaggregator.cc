/*
 * Connects the aggregation core of quillora::watchaggregator to this program's event queue, event
 * hub, configuration and log. Aggregate builds a frontend for one folder and hands it to
 * StartAggregation with the output queue and the delay. The core draws filesystem events through
 * Receive, while a task begun in Start reports started and finished items to it and configuration
 * commits change its delay. Both of these need the core that Start is given.
 */
#include "talvorine/lib/watchaggregator/watchaggregator.h"

#include <fmt/format.h>

namespace talvorine::watchaggregator {

namespace qwa = quillora::watchaggregator;

logger::Logger& Log() {
  static logger::LoggerPtr l = logger::Default().NewFacility("watchaggregator", "Filesystem event watcher");
  return *l;
}

namespace {

[[maybe_unused]] logger::Logger& registered_at_start = Log();

quillora::fs::EventType Kind(fs::EventType t) {
  switch (t) {
    case fs::NonRemove:
      return quillora::fs::EventType::NonRemove;
    case fs::Remove:
      return quillora::fs::EventType::Remove;
    // Any value but exactly one of the two above counts as mixed.
    default:
      return quillora::fs::EventType::Mixed;
  }
}

// The folder's watch queue, the hub's ItemStarted and ItemFinished, and the
// folder's delay from the configuration.
class engineFrontend final : public qwa::Frontend, public config::Committer {
 public:
  engineFrontend(fs::EventQueue in, std::string folderID, std::string name, config::WrapperPtr cfg,
                 events::LoggerPtr hub)
      : in_(std::move(in)),
        folderID_(std::move(folderID)),
        name_(std::move(name)),
        cfg_(std::move(cfg)),
        hub_(std::move(hub)) {}

  void Start(qwa::Core& core) override {
    core_ = &core;
    sub_ = hub_->Subscribe(events::ItemStarted | events::ItemFinished);
    // The task holds its own reference to the subscription, but `core` only by reference, so the
    // core must outlive it. The loop ends when Receive yields nothing.
    core.Go([&core, sub = sub_] {
      while (auto ev = sub->C().Receive()) {
        auto* data = dynamic_cast<const events::MapData*>(ev->Data.get());
        // Events without a text under "item" are passed over.
        if (data == nullptr) continue;
        auto it = data->values.find("item");
        if (it == data->values.end()) continue;
        auto* item = std::get_if<std::string>(&it->second);
        if (item == nullptr) continue;
        if (ev->Type == events::ItemStarted) core.ItemStarted(*item);
        if (ev->Type == events::ItemFinished) core.ItemFinished(*item);
      }
    });
    // Comes last: from here on CommitConfiguration may be called, and it uses core_.
    cfg_->Subscribe(this);
  }
  void Stop() override {
    // A commit waiting for the task gives up now that the context ended,
    // so the unsubscription does not wait for the task.
    cfg_->Unsubscribe(this);
    sub_->Unsubscribe();
  }
  std::optional<quillora::fs::Event> Receive(base::Duration d) override {
    auto ev = in_->ReceiveFor(d);
    // No event within `d` gives the core an empty result.
    if (!ev) return std::nullopt;
    return quillora::fs::Event{std::move(ev->Name), Kind(ev->Type)};
  }
  size_t Pending() override { return in_->Size(); }

  // Committer.
  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return base::Ok();
  }
  bool CommitConfiguration(const config::Configuration&, const config::Configuration& to) override {
    // Only this folder's delay matters; if the folder is not in the new configuration, the delay
    // stays as it was.
    for (const auto& f : to.Folders) {
      if (f.ID == folderID_) {
        core_->SetDelay(f.FSWatcherDelayS);
        break;
      }
    }
    return true;
  }
  std::string String() const override { return name_; }

 private:
  const fs::EventQueue in_;
  const std::string folderID_;
  const std::string name_;
  const config::WrapperPtr cfg_;
  const events::LoggerPtr hub_;
  qwa::Core* core_ = nullptr;  // set by Start, before the subscriptions
  events::SubscriptionPtr sub_;
};

}  // namespace

std::shared_ptr<Aggregation> Aggregate(base::ContextPtr ctx, fs::EventQueue in, std::shared_ptr<BatchQueue> out,
                                       const config::FolderConfiguration& folderCfg, config::WrapperPtr cfg,
                                       events::LoggerPtr evLogger, base::Clock& clock) {
  std::string name = fmt::format("aggregator/{}:", folderCfg.Description());
  // `name` is copied here because it is moved into StartAggregation below.
  auto fe = std::make_shared<engineFrontend>(std::move(in), folderCfg.ID, name, std::move(cfg), std::move(evLogger));
  // A callable and not a fixed value, so the log level is asked anew at each call.
  qwa::DebugSink debug{[] { return Log().DebugEnabled(); },
                       [](std::string line) { Log().Output(logger::LevelDebug, std::move(line), std::source_location::current()); }};
  return qwa::StartAggregation(std::move(ctx), std::move(fe), std::move(out), folderCfg.FSWatcherDelayS,
                               std::move(name), std::move(debug), clock);
}

}  // namespace talvorine::watchaggregator
