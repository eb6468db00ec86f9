// The folder summary service: answers a folder's status with a map of named
// counts and, while some client polls for events, publishes FolderSummary
// and FolderCompletion events for the folders whose counts or state moved.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/db/set.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/model/folder.h"
#include "talvorine/lib/model/statistics.h"
#include "talvorine/lib/protocol/connection.h"
#include "talvorine/lib/svcutil/supervisor.h"

namespace talvorine::model {

// What the service reads of the model.
class summaryModel {
 public:
  virtual ~summaryModel() = default;
  virtual base::Result<fileErrorList> FolderErrors(const std::string& folder) = 0;
  virtual base::Result<std::unique_ptr<db::Snapshot>> DBSnapshot(const std::string& folder) = 0;
  virtual int64_t FolderProgressBytesCompleted(const std::string& folder) = 0;
  virtual std::tuple<std::string, base::TimePoint, std::optional<base::Error>> State(const std::string& folder) = 0;
  virtual std::tuple<std::vector<std::string>, std::vector<std::string>, std::optional<base::Error>> CurrentIgnores(
      const std::string& folder) = 0;
  virtual std::optional<base::Error> WatchError(const std::string& folder) = 0;
  virtual std::pair<protocol::ConnectionPtr, bool> Connection(const protocol::DeviceID& device) = 0;
  virtual base::Result<FolderCompletion> Completion(const protocol::DeviceID& device, const std::string& folder) = 0;
};

// One value of a summary: a count, a text, a flag or a time.
using summaryValue = std::variant<int64_t, std::string, bool, base::TimePoint>;
using FolderSummary = std::map<std::string, summaryValue>;
// The summary as one JSON object (times in RFC 3339).
void WriteSummaryJSON(quillora::base::JsonWriter& w, const FolderSummary& s);

class FolderSummaryService : public svcutil::Service {
 public:
  // A client fetched events: passes run for the next 60 seconds.
  virtual void OnEventRequest() = 0;
  virtual base::Result<FolderSummary> Summary(const std::string& folder) = 0;
};
using FolderSummaryServicePtr = std::shared_ptr<FolderSummaryService>;

class folderSummaryService final : public FolderSummaryService {
 public:
  folderSummaryService(config::WrapperPtr cfg, summaryModel* m, protocol::DeviceID id, events::LoggerPtr evLogger,
                       base::Clock& clock);
  ~folderSummaryService() override;

  base::Status Serve(const base::ContextPtr& ctx) override;
  // "FolderSummaryService@0x..."
  std::string String() const override;
  svcutil::Supervisor* OwnSupervisor() override { return sup_.get(); }
  void OnEventRequest() override;
  base::Result<FolderSummary> Summary(const std::string& folder) override;

  // ---- what tests read ----
  // Waits (10 s at most) until the calculator waits for work with n passes
  // done.
  bool waitIdle(uint64_t passes);
  // Waits (10 s at most) until the event listener has subscribed.
  bool waitListening();
  std::set<std::string> pending();

 private:
  base::Status listenForUpdates(const base::ContextPtr& ctx);
  base::Status calculateSummaries(const base::ContextPtr& ctx);
  std::vector<std::string> foldersToHandle();
  void sendSummary(const base::ContextPtr& ctx, const std::string& folder);
  void mark(const std::string& folder);
  // Hands the folder to a waiting calculator; false when none waits.
  bool offerImmediate(const std::string& folder);

  std::unique_ptr<svcutil::Supervisor> sup_;
  config::WrapperPtr cfg_;
  summaryModel* model_;
  protocol::DeviceID id_;
  events::LoggerPtr evLogger_;
  base::Clock& clock_;

  std::mutex foldersMut_;
  std::set<std::string> folders_;  // guarded by foldersMut_

  std::mutex lastEventReqMut_;
  std::optional<base::TimePoint> lastEventReq_;  // guarded by lastEventReqMut_

  // The calculator's mailbox.
  std::mutex calcMu_;
  std::condition_variable calcCv_;
  bool calcWaiting_ = false;                  // guarded by calcMu_
  std::optional<std::string> immediate_;      // guarded by calcMu_
  bool timerFired_ = false;                   // guarded by calcMu_
  bool calcStop_ = false;                     // guarded by calcMu_
  uint64_t passes_ = 0;                       // guarded by calcMu_
  bool listening_ = false;                    // guarded by calcMu_
  std::unique_ptr<base::Timer> timer_;        // only the calculator
};

FolderSummaryServicePtr NewFolderSummaryService(config::WrapperPtr cfg, summaryModel* m, protocol::DeviceID id,
                                                events::LoggerPtr evLogger, base::Clock& clock = base::RealClock());

}  // namespace talvorine::model
