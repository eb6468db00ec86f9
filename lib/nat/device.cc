#include "lib/nat/device.h"

#include <mutex>

namespace quillora::nat {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<DiscoverFunc> fns;  // guarded by mu
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: read until exit
  return *r;
}

}  // namespace

void Register(DiscoverFunc fn) {
  auto& r = TheRegistry();
  std::lock_guard lk(r.mu);
  r.fns.push_back(std::move(fn));
}

std::vector<DiscoverFunc> Registered() {
  auto& r = TheRegistry();
  std::lock_guard lk(r.mu);
  return r.fns;
}

}  // namespace quillora::nat
