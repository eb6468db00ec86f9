/*
 * Wraps a supervised service so that its removal can wait for the current run: Serve and stopped
 * share two flags under one mutex.
 */
#include "talvorine/lib/model/supervised.h"

#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::model {

base::Status trackedService::Serve(const base::ContextPtr& ctx) {
  {
    std::lock_guard g(mu_);
    if (removed_) return std::unexpected(svcutil::NoRestartErr());
    running_ = true;
  }
  auto st = inner_->Serve(ctx);
  std::lock_guard g(mu_);
  running_ = false;
  cv_.notify_all();
  return st;
}

void trackedService::stopped() {
  std::unique_lock lk(mu_);
  // Set before the wait, so a restart that gets the mutex afterwards is refused instead of running
  // the inner service again.
  removed_ = true;
  cv_.wait(lk, [&] { return !running_; });
}

serviceHandle addService(svcutil::Supervisor& sup, svcutil::ServicePtr s) {
  serviceHandle h;
  h.svc = std::make_shared<trackedService>(std::move(s));
  h.token = sup.Add(h.svc);
  return h;
}

void removeAndWait(svcutil::Supervisor& sup, const serviceHandle& h) {
  if (!h) return;
  sup.Remove(h.token);
  h.svc->stopped();
}

}  // namespace talvorine::model
