// The send-only folder: its disk is never changed on behalf of peers. A
// pull only takes the versions of needed items that are equal to what is
// on disk; Override makes this device's state of every needed item win.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "talvorine/lib/model/folder.h"

namespace talvorine::model {

class sendOnlyFolder final : public folder, public puller {
 public:
  // A send-only folder keeps no versions: any versioner given is dropped.
  sendOnlyFolder(folderModel* model, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores,
                 const config::FolderConfiguration& cfg, events::LoggerPtr evLogger, byteSemaphorePtr ioLimiter);

  std::pair<bool, std::optional<base::Error>> pull() override;
  fileErrorList PullErrors() { return {}; }
  // Runs inside the loop; returns once it ran or the runner ended.
  void Override() override;

  base::Status override_();
};

void registerSendOnlyFolder();

}  // namespace talvorine::model
