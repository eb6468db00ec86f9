// The relay's logger facility; its debug output is on when TVTRACE names
// "relay" (or is "all").
#pragma once

#include "lib/logger/logger.h"

namespace quillora::chunkrelay::relay {

logger::Logger& log();

}  // namespace quillora::chunkrelay::relay

#include <memory>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"

namespace quillora::chunkrelay::relay {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// Waits d of the clock's time; fails with ctx's error when it ends first.
inline base::Status SleepFor(base::Clock& clock, base::Duration d, const base::Context& ctx) {
  auto q = std::make_shared<base::Queue<int>>(1);
  auto t = clock.AfterFunc(d, [q] { q->TrySend(1); });
  auto r = q->Receive(ctx);
  t->Stop();
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// A context that ends when either of two ends.
class LinkedContext {
 public:
  LinkedContext(const base::ContextPtr& a, const base::ContextPtr& b) : b_(b) {
    std::tie(ctx, cancel_) = base::WithCancel(a ? a : base::Background());
    id_ = b_->Done().OnClose([c = cancel_] { c(); });
  }
  ~LinkedContext() {
    b_->Done().RemoveOnClose(id_);
    cancel_();
  }
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;
  base::ContextPtr ctx;

 private:
  base::ContextPtr b_;
  base::CancelFunc cancel_;
  uint64_t id_ = 0;
};

}  // namespace quillora::chunkrelay::relay
