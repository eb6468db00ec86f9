// Watch aggregation of one synchronised folder: the change events of the
// folder's watch become batches of folder-relative paths to rescan ("." for
// the whole folder), through the aggregation task the application shares
// (lib/watchaggregator/core.h). The engine's own writes, announced on the
// event hub as ItemStarted and ItemFinished, are dropped; the folder's
// watcher delay follows the live configuration.
#pragma once

#include <memory>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/watchaggregator/core.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/logger/logger.h"

namespace talvorine::watchaggregator {

namespace base = quillora::base;

using quillora::watchaggregator::Aggregation;
using quillora::watchaggregator::BatchQueue;
using quillora::watchaggregator::kMaxFiles;
using quillora::watchaggregator::kMaxFilesPerDir;
using quillora::watchaggregator::kMaxRootChildren;

// The "watchaggregator" facility ("Filesystem event watcher").
logger::Logger& Log();

// Makes the folder's aggregator and starts its task; returns at once. The
// task subscribes to the hub and, as a Committer, to the configuration;
// it ends, unsubscribing, when ctx ends. Batches of one notification come
// non-remove, mixed, remove; nothing is sent after ctx ended.
std::shared_ptr<Aggregation> Aggregate(base::ContextPtr ctx, fs::EventQueue in, std::shared_ptr<BatchQueue> out,
                                       const config::FolderConfiguration& folderCfg, config::WrapperPtr cfg,
                                       events::LoggerPtr evLogger, base::Clock& clock = base::RealClock());

}  // namespace talvorine::watchaggregator
