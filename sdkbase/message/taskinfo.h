// Task records of the task views and the cloud's task history, made from the
// progress record of a transfer job, and the ring of closed jobs' records
// kept for the history.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "sdkbase/message/records.h"
#include "sdkbase/message/task.qpb.h"

namespace quillora::sdkbase::message {

// The task record of job as seen by viewer ("local", a device identifier,
// or empty for no direction) for the listed device.
TaskInfo TaskInfoFromJob(const RsyncJobInfo& job, std::string_view viewer, std::string_view listed);

// Works out direction and rootPath again (records of the cloud's history).
void SetTaskDirection(TaskInfo& t, std::string_view viewer, std::string_view listed);

// The records of closed top-level jobs, kept until they are posted to the
// task history; a full ring drops its oldest record.
class TaskHistoryRing {
 public:
  static constexpr size_t kSlots = 50;

  // Keeps the record of a closed job, unless it is part of another job or
  // was stopped by the user ("task stopped"). Its id is the owner's token.
  void Add(const RsyncJobInfo& job);
  // The kept records, oldest first; the ring is empty afterwards.
  TaskInfoList Take();

 private:
  std::mutex mu_;
  std::vector<TaskInfo> slots_;  // guarded by mu_; oldest at next_ once full
  size_t next_ = 0;              // guarded by mu_
};

}  // namespace quillora::sdkbase::message
