// The failure handler of an engine instance: while usage reporting is
// accepted it counts the instance's Failure events by description and
// posts them in batches to <CRURL>/failure, a repeated failure about once a
// minute with its count, a single one 10 to 20 seconds after it happened,
// and what is left once more when the instance stops.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/svcutil/supervisor.h"

namespace talvorine::events {
class Logger;
using LoggerPtr = std::shared_ptr<Logger>;
}  // namespace talvorine::events

namespace talvorine::ur {

namespace base = quillora::base;

// One line of a post: {"Description": ..., "Count": N, "Version": ...}.
struct FailureReport {
  std::string Description;
  int Count = 0;
  std::string Version;
};

inline constexpr base::Duration kMinDelay = std::chrono::seconds(10);
inline constexpr base::Duration kMaxDelay = std::chrono::seconds(60);
inline constexpr base::Duration kSendTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kFinalSendTimeout = std::chrono::seconds(5);

// Posts the reports as a JSON array to url within kSendTimeout (and ctx); a
// failure is logged, never retried. The status code is not judged.
void sendFailureReports(const base::ContextPtr& ctx, const std::vector<FailureReport>& reports,
                        const std::string& url);

class FailureHandler : public svcutil::Service, public config::Committer {
 public:
  // The post of one batch; sendFailureReports unless a test puts another.
  using SendFunc =
      std::function<void(const base::ContextPtr&, const std::vector<FailureReport>&, const std::string&)>;

  FailureHandler(config::WrapperPtr cfg, events::LoggerPtr evLogger, base::Clock& clock = base::RealClock(),
                 SendFunc send = nullptr);
  ~FailureHandler() override;

  base::Status Serve(const base::ContextPtr& ctx) override;
  std::string String() const override { return "FailureHandler"; }
  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return base::Ok();
  }
  // Hands new options to the running Serve when CREnabled or CRURL change,
  // waiting until it takes them or stops. Always true.
  bool CommitConfiguration(const config::Configuration& from, const config::Configuration& to) override;

  // Failure events taken from the subscription so far (for tests, which
  // move their clock only once the handler has seen what they logged).
  int64_t EventsTaken() const { return taken_.load(); }

 private:
  struct state;

  config::WrapperPtr cfg_;
  events::LoggerPtr evLogger_;
  base::Clock& clock_;
  SendFunc send_;

  std::atomic<int64_t> taken_{0};
  std::mutex mu_;
  std::shared_ptr<state> running_;  // the current Serve's; guarded by mu_
};

}  // namespace talvorine::ur
