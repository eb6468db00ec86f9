// Watch aggregation of the application: the shared aggregation task (see
// core.h) fed by one watched root's event queue, with the paths the file
// index announces as in progress on the event bus dropped.
#pragma once

#include <memory>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/config/config.h"
#include "lib/events/events.h"
#include "lib/fs/event.h"
#include "lib/watchaggregator/core.h"

namespace quillora::watchaggregator {

// Input: relative paths ("." for the root) with their kind. Give it room for
// 512 events.
using EventQueue = base::Queue<fs::Event>;

// Makes the aggregator of cfg's root and starts its task; returns at once.
// The task ends when ctx is cancelled. bus is the process-wide default bus
// in the application.
std::shared_ptr<Aggregation> Aggregate(base::ContextPtr ctx, std::shared_ptr<EventQueue> in,
                                       std::shared_ptr<BatchQueue> out, const config::FolderConfiguration& cfg,
                                       events::Logger& bus, base::Clock& clock = base::RealClock());

}  // namespace quillora::watchaggregator
