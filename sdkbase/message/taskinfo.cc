/*
 * Builds task records from the progress records of transfer jobs and keeps the latest closed jobs
 * in a fixed ring. TaskInfoFromJob copies the fields, derives the display texts and the status,
 * then calls SetTaskDirection on the filled record. TaskHistoryRing stores records made without a
 * viewer, so their direction is 0 until SetTaskDirection is run on them with one; Take hands them
 * over and empties the ring.
 */
#include "sdkbase/message/taskinfo.h"

#include <fmt/format.h>

#include "lib/base/path.h"
#include "utils/bytecount.h"
#include "utils/filekind.h"

namespace quillora::sdkbase::message {
namespace {

// The last element of a "/"-separated path; "." for an empty one.
std::string LastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // A path made of slashes alone has been cut down to one by now, and would otherwise give an
  // empty name.
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

}  // namespace

void SetTaskDirection(TaskInfo& t, std::string_view viewer, std::string_view listed) {
  t.Direction = 0;
  t.RootPath.clear();
  if (viewer.empty()) return;
  if (viewer == "local") {
    // A copy within the listed device matches both ends; the sender is tested first, so it gives 1
    // and not 2.
    if (t.FromDevice == listed) {
      t.Direction = 1;
      t.RootPath = base::CleanPath("/" + t.ToRelPath);
    } else if (t.ToDevice == listed) {
      t.Direction = 2;
    } else {
      t.Direction = 3;
    }
    return;
  }
  if (t.FromDevice == viewer && t.ToDevice == listed) {
    t.Direction = 2;
  } else if (t.FromDevice == listed && t.ToDevice == viewer) {
    t.Direction = 1;
  } else {
    t.Direction = 3;
  }
}

TaskInfo TaskInfoFromJob(const RsyncJobInfo& job, std::string_view viewer, std::string_view listed) {
  TaskInfo t;
  t.Key = job.Key;
  t.FromDevice = job.FromDevice;
  t.FromDeviceName = job.FromDeviceName;
  t.FromRelPath = job.FromRelPath;
  t.FromAbsPath = job.FromAbsPath;
  t.ToRelPath = job.ToRelPath;
  t.ToAbsPath = job.ToAbsPath;
  t.ToDevice = job.ToDevice;
  t.ToDeviceName = job.ToDeviceName;
  t.IsDir = job.IsDir;
  t.Progress = static_cast<int32_t>(job.Progress);
  t.DownloadSpeed = job.DownloadSpeed;
  t.UploadSpeed = job.UploadSpeed;
  t.DirCount = job.DirCount;
  t.DirTransfer = job.DirTransfer;
  t.Action = job.CopySubAction;
  t.Err = job.Err;

  t.IconType = utils::GetFileIcon(t.FromRelPath, t.IsDir);
  t.FileName = LastElement(t.FromRelPath);
  t.FileSize = std::to_string(job.TotalSize);
  t.TransferSize = utils::ByteCountBinary(static_cast<int64_t>(job.WriteTotal));
  if (t.Action == "root_index") t.FileName = fmt::format("{},{} ({})", t.ToRelPath, t.FromRelPath, t.DirTransfer);

  if (!t.Err.empty()) {
    t.TransferStatus = "fail";
  } else if (t.Progress == 0) {
    t.TransferStatus = "waiting";
  } else if (t.Progress == 100) {
    t.TransferStatus = "finish";
  } else {
    t.TransferStatus = "transfer";
  }
  // Reads FromDevice, ToDevice and ToRelPath from t, so it has to follow the copying above.
  SetTaskDirection(t, viewer, listed);
  t.Speed = t.DownloadSpeed > t.UploadSpeed ? t.DownloadSpeed : t.UploadSpeed;
  return t;
}

void TaskHistoryRing::Add(const RsyncJobInfo& job) {
  if (!job.ParentKey.empty() || job.Err == "task stopped") return;
  TaskInfo t = TaskInfoFromJob(job, "", "");
  t.Id = job.UserToken;
  std::lock_guard lk(mu_);
  // While the ring is filling, next_ stays 0 and slot 0 is the oldest; it moves only once records
  // are overwritten.
  if (slots_.size() < kSlots) {
    slots_.push_back(std::move(t));
    return;
  }
  slots_[next_] = std::move(t);
  next_ = (next_ + 1) % kSlots;
}

TaskInfoList TaskHistoryRing::Take() {
  TaskInfoList list;
  std::lock_guard lk(mu_);
  list.TaskList.reserve(slots_.size());
  // After 53 additions next_ is 3, so the records are taken from slots 3 to 49 and then 0 to 2. On
  // an empty ring the loop does not run, so there is no remainder by zero.
  for (size_t i = 0; i < slots_.size(); i++) list.TaskList.emplace_back(std::move(slots_[(next_ + i) % slots_.size()]));
  slots_.clear();
  next_ = 0;
  return list;
}

}  // namespace quillora::sdkbase::message
