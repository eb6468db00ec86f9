// Index senders: one per connected device and shared folder, announcing the
// folder's local records to the device — a full index or only what changed
// since the sequence the device knows, then every later local change — in
// batches, for as long as the connection lives. A registry per connection
// holds them and the start information of folders that cannot run yet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/stop.h"
#include "talvorine/lib/config/folderconfiguration.h"
#include "talvorine/lib/db/set.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/model/supervised.h"
#include "talvorine/lib/protocol/connection.h"

namespace talvorine::model {

// What the remote device announced in its cluster configuration: `local`
// is what it holds of ours, `remote` what it says of itself.
struct indexSenderStartInfo {
  protocol::Device local;
  protocol::Device remote;
};

// The record as it goes on the wire: invalid when any local flag but the
// count bit says so, no version when changed locally in a receive-only
// folder, no local flags and no version hash.
void prepareFileInfoForIndex(protocol::FileInfo& f);

class indexSender final : public svcutil::Service {
 public:
  indexSender(protocol::ConnectionPtr conn, std::shared_ptr<const base::StopSignal> connClosed, std::string folder,
              bool folderIsReceiveEncrypted, std::shared_ptr<db::FileSet> fset, int64_t prevSequence,
              events::LoggerPtr evLogger, base::Clock& clock);

  base::Status Serve(const base::ContextPtr& ctx) override;
  std::string String() const override;

  // One send pass from prevSequence + 1 to the current local sequence.
  base::Status sendIndexTo(const base::ContextPtr& ctx);

  // The hand-offs: each waits until the sender takes it or has ended.
  void pause();
  void resume(std::shared_ptr<db::FileSet> fset);

  const base::StopSignal& done() const { return done_; }
  serviceHandle handle;

 private:
  struct handOver {
    std::shared_ptr<db::FileSet> fset;  // none: a pause
    bool taken = false;
  };
  void handTo(std::shared_ptr<db::FileSet> fset);
  void wake();

  protocol::ConnectionPtr conn_;
  std::shared_ptr<const base::StopSignal> connClosed_;
  std::string folder_;
  bool folderIsReceiveEncrypted_;
  events::LoggerPtr evLogger_;
  base::Clock& clock_;
  base::StopSignal done_;

  // Only the sender's own task.
  std::shared_ptr<db::FileSet> fset_;
  int64_t prevSequence_;

  // The mailbox of the sender's waits.
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;                               // guarded by mu_
  bool tickFired_ = false;                           // guarded by mu_
  bool sleepOver_ = false;                           // guarded by mu_
  std::deque<std::shared_ptr<handOver>> handOvers_;  // guarded by mu_
};

class indexSenderRegistry {
 public:
  indexSenderRegistry(protocol::DeviceID id, protocol::ConnectionPtr conn,
                      std::shared_ptr<const base::StopSignal> closed, svcutil::Supervisor& sup,
                      events::LoggerPtr evLogger, base::Clock& clock = base::RealClock());
  // Stops every sender of the registry and waits for them.
  ~indexSenderRegistry();

  void add(const config::FolderConfiguration& folder, std::shared_ptr<db::FileSet> fset,
           const indexSenderStartInfo& startInfo);
  void addPending(const std::string& folder, const indexSenderStartInfo& startInfo);
  void remove(const std::string& folder);
  void removeAllExcept(const std::set<std::string>& except);
  void pause(const std::string& folder);
  void resume(const config::FolderConfiguration& folder, std::shared_ptr<db::FileSet> fset);

  // For tests and statistics: the folders with a running sender and those
  // waiting for their folder.
  std::set<std::string> running() const;
  std::set<std::string> pending() const;

 private:
  void addLocked(const config::FolderConfiguration& folder, std::shared_ptr<db::FileSet> fset,
                 const indexSenderStartInfo& startInfo);
  void stopLocked(const std::string& folder);

  protocol::DeviceID deviceID_;
  svcutil::Supervisor& sup_;
  events::LoggerPtr evLogger_;
  protocol::ConnectionPtr conn_;
  std::shared_ptr<const base::StopSignal> closed_;
  base::Clock& clock_;

  mutable std::mutex mut_;
  std::map<std::string, std::shared_ptr<indexSender>> indexSenders_;  // guarded by mut_
  std::map<std::string, indexSenderStartInfo> startInfos_;            // guarded by mut_
};
using indexSenderRegistryPtr = std::shared_ptr<indexSenderRegistry>;

}  // namespace talvorine::model
