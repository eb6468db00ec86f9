// The process-wide change queue: every file the application writes, moves or
// removes is announced here by its absolute path (received and copied files
// once they are in place, renames, restores, uploads, removals). Room for
// 4,096 paths; a send waits while the queue is full.
//
// One drain task takes the paths off the queue and hands each to the
// consumer the file index installs; until one is installed the paths are
// dropped, so that senders never wait on a queue nobody empties.
#pragma once

#include <functional>
#include <string>

#include "lib/base/queue.h"

namespace quillora::file_event {

inline constexpr size_t kEventPathQueueSize = 4096;

// The queue (eventPathCh). Sending on it starts the drain task.
base::Queue<std::string>& EventPathCh();

// Sends path, waiting while the queue is full.
void PostEventPath(std::string path);

// Installs the consumer of the drain task (nullptr: drop paths). It runs on
// the drain task, one path at a time; installing waits for a call of the
// consumer it replaces to finish.
using PathConsumer = std::function<void(const std::string& path)>;
void SetEventPathConsumer(PathConsumer consumer);

}  // namespace quillora::file_event
