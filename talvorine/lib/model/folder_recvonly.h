// The receive-only folder: it pulls like a send-receive folder, but every
// change found on disk is recorded as a local change (announced to peers
// as invalid, so none takes it). Revert throws those changes away: items
// created here are deleted, changed items get the global version again.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "talvorine/lib/model/folder_sendrecv.h"

namespace talvorine::model {

// What the receive-only folder offers its revert's delete queue.
class deleteQueueHandler {
 public:
  virtual ~deleteQueueHandler() = default;
  virtual base::Status deleteItemOnDisk(const protocol::FileInfo& item, db::Snapshot& snap, scanPaths& scanChan) = 0;
  virtual base::Status deleteDirOnDisk(const std::string& dir, db::Snapshot& snap, scanPaths& scanChan) = 0;
};

// Deletes plain items at once and directories last, deepest first.
class deleteQueue {
 public:
  deleteQueue(deleteQueueHandler& handler, ignore::MatcherPtr ignores, scanPaths& scanChan)
      : handler_(handler), ignores_(std::move(ignores)), scanChan_(scanChan) {}
  // (deleted, error); directories only join the queue.
  std::pair<bool, std::optional<base::Error>> handle(const protocol::FileInfo& item, db::Snapshot& snap);
  // (the directories deleted, the first error).
  std::pair<std::vector<std::string>, std::optional<base::Error>> flush(db::Snapshot& snap);

 private:
  deleteQueueHandler& handler_;
  ignore::MatcherPtr ignores_;
  std::vector<std::string> dirs_;
  scanPaths& scanChan_;
};

class receiveOnlyFolder final : public sendReceiveFolder, public deleteQueueHandler {
 public:
  receiveOnlyFolder(folderModel* model, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores,
                    const config::FolderConfiguration& cfg, versioner::VersionerPtr ver, events::LoggerPtr evLogger,
                    byteSemaphorePtr ioLimiter);
  // Runs inside the loop; returns once it ran or the runner ended.
  void Revert() override;
  base::Status revert();

  base::Status deleteItemOnDisk(const protocol::FileInfo& item, db::Snapshot& snap, scanPaths& scanChan) override {
    return sendReceiveFolder::deleteItemOnDisk(item, snap, scanChan);
  }
  base::Status deleteDirOnDisk(const std::string& dir, db::Snapshot& snap, scanPaths& scanChan) override {
    return sendReceiveFolder::deleteDirOnDisk(dir, snap, scanChan);
  }

 private:
  std::vector<std::string> revertScans_;  // only the loop task
};

void registerReceiveOnlyFolder();

}  // namespace talvorine::model
