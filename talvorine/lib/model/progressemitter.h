// The download progress of the files the pullers are working on: on a timer
// it publishes the DownloadProgress event (every registered file's
// progress) and tells each peer that takes temporary indexes which blocks of
// the larger files are already in our temporary files, sending only what
// changed since the last message to that peer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/model/sharedpullerstate.h"
#include "talvorine/lib/protocol/connection.h"
#include "talvorine/lib/svcutil/supervisor.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::model {

// What one peer was told of one file.
struct sentFolderFileDownloadState {
  std::vector<int> blockIndexes;
  protocol::Vector version;
  base::TimePoint updated{};
  base::TimePoint created{};
  int blockSize = 0;
};

// What one peer was told of one folder.
class sentFolderDownloadState {
 public:
  // The updates that bring the peer from what it was told to the pullers'
  // present state; the announced state follows.
  std::vector<protocol::FileDownloadProgressUpdate> update(const std::vector<sharedPullerStatePtr>& pullers);
  std::map<std::string, sentFolderFileDownloadState> files;
};

struct sentDownloadState {
  std::map<std::string, sentFolderDownloadState> folderStates;
};

// The event data of DownloadProgress: folder -> name -> progress.
class downloadProgressEventData final : public events::EventData {
 public:
  void WriteJSON(quillora::base::JsonWriter& w) const override;
  std::string String() const override;
  std::map<std::string, std::map<std::string, pullerProgress>> folders;
};

class ProgressEmitter final : public config::Committer, public svcutil::Service {
 public:
  ProgressEmitter(config::WrapperPtr cfg, events::LoggerPtr evLogger, base::Clock& clock = base::RealClock());
  ~ProgressEmitter() override;

  base::Status Serve(const base::ContextPtr& ctx) override;
  // "ProgressEmitter@0x..."
  std::string String() const override;
  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return base::Ok();
  }
  bool CommitConfiguration(const config::Configuration& from, const config::Configuration& to) override;

  void Register(const sharedPullerStatePtr& s);
  void Deregister(const sharedPullerStatePtr& s);
  // The bytes already done of the folder's registered files.
  int64_t BytesCompleted(const std::string& folder);

  // The peer takes temporary indexes of these folders (replacing what it
  // took before); forgotten when its connection closes.
  void temporaryIndexSubscribe(const protocol::ConnectionPtr& conn, const std::vector<std::string>& folders);
  void temporaryIndexUnsubscribe(const protocol::ConnectionPtr& conn);

  // ---- what tests read ----
  base::Duration interval();
  int minBlocks();
  bool disabled();
  // Waits (10 s at most) until n ticks have been handled, messages sent.
  bool waitTicks(uint64_t n);

 private:
  struct progressUpdate {
    protocol::ConnectionPtr conn;
    std::string folder;
    std::vector<protocol::FileDownloadProgressUpdate> updates;
  };
  void tick(const base::ContextPtr& ctx, base::TimePoint& lastUpdate, size_t& lastCount);
  std::vector<progressUpdate> computeProgressUpdatesLocked();
  void clearLocked();
  size_t lenRegistryLocked() const;
  void resetTimerLocked(base::Duration d);

  config::WrapperPtr cfg_;
  events::LoggerPtr evLogger_;
  base::Clock& clock_;

  std::unique_ptr<sync::Mutex> mut_ = sync::NewMutex();
  // All below guarded by mut_.
  std::map<std::string, std::map<std::string, sharedPullerStatePtr>> registry_;
  base::Duration interval_{};
  int minBlocks_ = 0;
  std::map<protocol::DeviceID, sentDownloadState> sentDownloadStates_;
  std::map<protocol::DeviceID, protocol::ConnectionPtr> connections_;
  std::map<protocol::DeviceID, std::vector<std::string>> foldersByConns_;
  bool disabled_ = false;
  std::unique_ptr<base::Timer> timer_;

  // The tick hand-over from the timer to the loop.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool ticked_ = false;  // guarded by wakeMu_
  bool stopping_ = false;  // guarded by wakeMu_
  uint64_t ticks_ = 0;     // guarded by wakeMu_
};
using ProgressEmitterPtr = std::shared_ptr<ProgressEmitter>;

ProgressEmitterPtr NewProgressEmitter(config::WrapperPtr cfg, events::LoggerPtr evLogger,
                                      base::Clock& clock = base::RealClock());

}  // namespace talvorine::model
