// What the mirror listings and mirror backups of other devices' folders
// need of the application (`FileSyncApp`), and the backup iterators they
// hand to the copy jobs.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/fwd.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "utils/creator.h"

namespace quillora::app::api {

using NetFileInfoPtr = std::shared_ptr<const netfs::NetFileInfo>;

// The client of the mirror paths that the device service makes; the
// application only keeps it.
class FileSyncClient {
 public:
  virtual ~FileSyncClient() = default;
};

// One entry of a backup: its stored path split into the source base
// directory and the rest below it.
class FileBackupItem {
 public:
  virtual ~FileBackupItem() = default;
  virtual std::string FromBase() = 0;
  virtual std::string Target() = 0;
  virtual std::string ToRel() = 0;
};
using FileBackupItemPtr = std::shared_ptr<FileBackupItem>;

class FileBackupState {
 public:
  virtual ~FileBackupState() = default;
  virtual int64_t Done() = 0;
  virtual std::string Error() = 0;
  virtual int64_t Round() = 0;
  virtual bool Running() = 0;
  virtual int64_t Total() = 0;
};

// The entries of one mirror path that a copy job backs up, round by round.
class FileSyncJobIterator {
 public:
  virtual ~FileSyncJobIterator() = default;
  // The outcome of one entry: empty error text and the copied file's
  // information on success, the error's text and no information otherwise.
  virtual void Done(const FileBackupItemPtr& entry, std::string_view error_text, NetFileInfoPtr info) = 0;
  // Marks the run finished so that TryRun can start a new one.
  virtual void EndRun() = 0;
  virtual FileBackupItemPtr Entry() = 0;
  virtual int64_t FileCount() = 0;
  // Moves to the next pending entry of the round; false at its end.
  virtual bool Next() = 0;
  // True when another round is to run (its iteration is then open).
  virtual bool NextRound() = 0;
  // True when a new run has started.
  virtual bool TryRun() = 0;
};
using FileSyncJobIteratorPtr = std::shared_ptr<FileSyncJobIterator>;

// A mirror backup: its iterator and its state.
class FileBackup : public FileSyncJobIterator {
 public:
  void Done(const FileBackupItemPtr& entry, std::string_view error_text, NetFileInfoPtr info) override = 0;
  void EndRun() override = 0;
  FileBackupItemPtr Entry() override = 0;
  int64_t FileCount() override = 0;
  bool Next() override = 0;
  bool NextRound() override = 0;
  // nullptr once the backup is closed.
  virtual std::shared_ptr<FileBackupState> State() = 0;
  bool TryRun() override = 0;
};

// The answer of another device to a mirror request and the open stream on
// which its listing follows.
struct MirrorPathAnswer {
  std::shared_ptr<sdkbase::message::MirrorPathMessage> message;
  base::ConnPtr stream;
};

class FileSyncApp {
 public:
  virtual ~FileSyncApp() = default;
  virtual void CancelJob(std::string_view job_key) = 0;
  // Closed when the instance ends.
  virtual utils::Signal DieChannel() = 0;
  virtual void DoneNotify(FileBackup& backup, int64_t total, int64_t sent, std::string_view local_key,
                          std::string_view error_text) = 0;
  virtual base::Result<MirrorPathAnswer> FetchMirrorPath(const base::ContextPtr& ctx, std::string_view user_token,
                                                         const sdkbase::message::MirrorPathRequest& req) = 0;
  virtual base::Status FetchMirrorThumbnail(const base::ContextPtr& ctx, std::string_view user_token,
                                            std::string_view device_id, std::string_view path) = 0;
  // Starts the copy job of one round of backup; answers the job key.
  virtual base::Result<std::string> RunSyncJob(const base::ContextPtr& ctx, std::shared_ptr<FileBackup> backup,
                                               int64_t round) = 0;
  // Runs callback(value) later on the application's notification task.
  virtual void UINotify(std::any value, std::function<void(std::any)> callback) = 0;
};

}  // namespace quillora::app::api
