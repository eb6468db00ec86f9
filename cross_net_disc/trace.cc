/*
 * Keeps one trace function and one trace target for the whole process, both behind a single mutex.
 */
#include "cross_net_disc/trace.h"

#include <mutex>

namespace quillora::cross_net_disc {
namespace {

std::mutex g_mu;
TraceFunc g_trace;                 // guarded by g_mu
std::string g_target = "1.1.1.1";  // guarded by g_mu

}  // namespace

void SetTraceFunc(TraceFunc fn) {
  std::lock_guard g(g_mu);
  g_trace = std::move(fn);
}

std::vector<TraceItem> TracePath(const base::ContextPtr& ctx, std::string_view target, int max_ttl) {
  TraceFunc fn;
  {
    // Copied under the lock and called after its release, so a slow trace does not hold up the
    // other functions here, and the hook may call them without deadlock.
    std::lock_guard g(g_mu);
    fn = g_trace;
  }
  if (!fn) return {};
  return fn(ctx, target, max_ttl);
}

bool HasTrace() {
  std::lock_guard g(g_mu);
  return static_cast<bool>(g_trace);
}

std::string TraceTarget() {
  std::lock_guard g(g_mu);
  return g_target;
}

void SetTraceTarget(std::string target) {
  std::lock_guard g(g_mu);
  g_target = std::move(target);
}

}  // namespace quillora::cross_net_disc
