// AppBase as the application that mirror backups work through: their copy
// jobs run as the instance's backup jobs, are cancelled through its task
// manager, and report each copied file as an event on its bus.
#include <nlohmann/json.hpp>

#include "app/appbase.h"
#include "easyrsync/task_manager.h"
#include "filesync/backup.h"

namespace quillora::app {

base::Result<std::string> AppBase::RunSyncJob(const base::ContextPtr& ctx, std::shared_ptr<api::FileBackup> backup,
                                              int64_t) {
  auto* b = dynamic_cast<filesync::MirrorPathBackup*>(backup.get());
  if (!b) return base::Fail(api::ErrNotSupported());
  const filesync::MirrorPath remote = b->GetRemote();
  return FileSyncBackupJob(ctx, b->Mirror()->GetUserToken(), remote.DeviceId, remote.Root, remote.TargetPath,
                           std::move(backup));
}

void AppBase::CancelJob(std::string_view job_key) {
  if (auto m = RsyncManager()) (void)m->CancelJob(std::string(job_key), false);  // a finished job has nothing to cancel
}

void AppBase::DoneNotify(api::FileBackup& backup, int64_t total, int64_t sent, std::string_view local_key,
                         std::string_view error_text) {
  nlohmann::json data = {{"kind", "mirrorBackup"}, {"total", total}, {"sent", sent},
                         {"localKey", std::string(local_key)}, {"error", std::string(error_text)}};
  if (auto* b = dynamic_cast<filesync::MirrorPathBackup*>(&backup)) {
    const filesync::MirrorPath remote = b->GetRemote();
    data["deviceId"] = remote.DeviceId;
    data["root"] = remote.Root;
    data["targetPath"] = remote.TargetPath;
  }
  bus_->Log(events::ItemFinished, std::move(data));
}

void AppBase::UINotify(std::any value, std::function<void(std::any)> callback) {
  std::lock_guard g(ui_mu_);
  if (closing_.load()) return;
  if (!ui_notifier_) ui_notifier_ = std::make_unique<UINotifier>();
  (void)ui_notifier_->UINotify(std::move(value), [cb = std::move(callback)](const std::any& v) { cb(v); });
}

}  // namespace quillora::app
