// Services of the model's supervisor that their owner stops and waits for:
// removing one returns once its serve function has returned (or will never
// run), so that nothing of a stopped runner or sender outlives the call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "talvorine/lib/svcutil/supervisor.h"

namespace talvorine::model {

namespace base = quillora::base;

class trackedService final : public svcutil::Service {
 public:
  explicit trackedService(svcutil::ServicePtr inner) : inner_(std::move(inner)) {}
  base::Status Serve(const base::ContextPtr& ctx) override;
  std::string String() const override { return inner_->String(); }

  // Marks it removed and waits until its serve function is not running.
  void stopped();

 private:
  svcutil::ServicePtr inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool removed_ = false;  // guarded by mu_
  bool running_ = false;  // guarded by mu_
};

struct serviceHandle {
  uint64_t token = 0;
  std::shared_ptr<trackedService> svc;
  explicit operator bool() const { return svc != nullptr; }
};

// Adds the service to the supervisor (which starts it when serving).
serviceHandle addService(svcutil::Supervisor& sup, svcutil::ServicePtr s);
// Removes it and waits, without a time limit, until it has stopped.
void removeAndWait(svcutil::Supervisor& sup, const serviceHandle& h);

}  // namespace talvorine::model
