// Task lists and the status of one job, built on the caller's task from the
// jobs the actor returns, the jobs' own infos, the received-file entries and
// the closed-job cache.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "easyrsync/task_manager.h"

namespace quillora::easyrsync {

namespace {

// A top-level job's working record during one listing.
struct runningJobInfo {
  std::vector<RsyncJobInfo> childs;
  FileSentCount sent;  // zero unless the job's info sets IsDir
};

FileSentCount fileSent(RsyncJobDetail& d) {
  if (auto* fa = dynamic_cast<FileAccount*>(&d)) return fa->FileSent();
  return {};
}

// Folds the children into a top-level info; the window of the 10-per-cent
// cap is counted in whole units of Unit.
template <typename Unit>
void applyChildren(RsyncJobInfo& info, std::vector<RsyncJobInfo> childs, const FileSentCount& sent,
                   base::TimePoint now, bool replaceSpeeds) {
  int64_t down = replaceSpeeds ? 0 : info.DownloadSpeed;
  int64_t up = replaceSpeeds ? 0 : info.UploadSpeed;
  int64_t sum = 0;
  for (const RsyncJobInfo& c : childs) {
    down += c.DownloadSpeed;
    up += c.UploadSpeed;
    sum += c.Progress;
  }
  info.DownloadSpeed = down;
  info.UploadSpeed = up;
  int64_t n = static_cast<int64_t>(childs.size());
  info.Childs = std::move(childs);
  int64_t elapsed = std::chrono::duration_cast<Unit>(now - sent.start).count();
  info.Progress =
      EstimateProgress(info.Progress, n, sent.sent, sent.total, sum, sent.start != base::TimePoint{}, elapsed, 3000);
}

// Order of the task list: parent key, then key, both in byte order.
bool rsyncJobInfoLess(const RsyncJobInfo& a, const RsyncJobInfo& b) {
  if (a.ParentKey != b.ParentKey) return a.ParentKey < b.ParentKey;
  return a.Key < b.Key;
}

}  // namespace

int64_t EstimateProgress(int64_t own, int64_t n, int64_t s, int64_t t, int64_t childSum, bool hasStart,
                         int64_t elapsed, int64_t window) {
  int64_t p = own;
  if (own != 100 && t > 0 && s >= n) p = (s - n) * 100 / t + childSum / t;
  if (p == 0) return 1;
  if (p > 10 && hasStart && elapsed < window) return 10;
  return p;
}

base::Result<std::vector<RsyncJobInfo>> RsyncTaskManager::senderJobs() {
  auto jobs = getJobs("");
  if (!jobs) return base::Fail(jobs.error());
  return senderJobsOf(*jobs);
}

base::Result<std::vector<RsyncJobInfo>> RsyncTaskManager::senderJobsOf(const std::vector<RsyncJobPtr>& jobs) {
  std::vector<RsyncJobInfo> result;
  result.reserve(jobs.size());
  std::unordered_map<std::string, runningJobInfo> recs;
  // The failed jobs kept after they closed, listed unless met among the
  // jobs (there are few: only those of the last 12 seconds).
  std::vector<RsyncJobInfo> cached = closedJobCache_.Values();
  std::unordered_map<std::string, size_t> unmet;
  for (size_t i = 0; i < cached.size(); ++i) unmet.emplace(cached[i].Key, i);
  for (const RsyncJobPtr& j : jobs) {
    RsyncJobDetail& d = j->JobDetail();
    RsyncJobInfo info = d.GetInfo();
    if (!unmet.empty()) unmet.erase(info.Key);
    if (!info.ParentKey.empty()) {
      recs[info.ParentKey].childs.push_back(std::move(info));
      continue;
    }
    runningJobInfo& r = recs[info.Key];
    if (info.IsDir) r.sent = fileSent(d);
    result.push_back(std::move(info));
  }
  base::TimePoint now = clock_.Now();
  for (RsyncJobInfo& info : result) {
    auto it = recs.find(info.Key);
    if (it == recs.end() || it->second.childs.empty()) continue;
    applyChildren<std::chrono::milliseconds>(info, std::move(it->second.childs), it->second.sent, now, false);
  }
  for (size_t i = 0; i < cached.size(); ++i) {
    if (unmet.contains(cached[i].Key)) result.push_back(std::move(cached[i]));
  }
  return result;
}

base::Result<RsyncJobResult> RsyncTaskManager::RunningJobs(bool senders, bool receivers) {
  RsyncJobResult r;
  std::vector<fileRecvJobPtr> entries;
  if (senders) {
    // One request for both parts.
    auto jobs = queryJobs("", receivers ? &entries : nullptr);
    if (!jobs) return base::Fail(jobs.error());
    auto s = senderJobsOf(*jobs);
    if (!s) return base::Fail(s.error());
    r.Result = std::move(*s);
  } else if (receivers) {
    // A failed query of the entries leaves them out without an error.
    if (auto e = getFileRecvJobs()) entries = std::move(*e);
  }
  for (const fileRecvJobPtr& e : entries) r.Result.push_back(e->GetInfo());
  std::sort(r.Result.begin(), r.Result.end(), rsyncJobInfoLess);
  return r;
}

base::Result<RsyncJobInfo> RsyncTaskManager::GetJobByKey(const std::string& key) {
  auto jobs = getJobs(key);
  if (!jobs) return base::Fail(jobs.error());
  if (!jobs->empty()) {
    RsyncJobDetail& d = jobs->front()->JobDetail();
    RsyncJobInfo info = d.GetInfo();
    FileSentCount sent = info.IsDir ? fileSent(d) : FileSentCount{};
    std::vector<RsyncJobInfo> childs;
    for (size_t i = 1; i < jobs->size(); ++i) childs.push_back((*jobs)[i]->JobDetail().GetInfo());
    if (!childs.empty()) {
      applyChildren<std::chrono::microseconds>(info, std::move(childs), sent, clock_.Now(), true);
    }
    return info;
  }
  if (auto cached = closedJobCache_.Get(key)) return std::move(*cached);
  return base::Fail(ErrJobNotFound());
}

}  // namespace quillora::easyrsync
