// Contexts: cancellation and deadlines that flow from a parent to its
// children.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/stop.h"

namespace quillora::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  // Closed when the context is canceled or its deadline passes.
  const StopSignal& Done() const { return done_; }
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<TimePoint> Deadline() const { return deadline_; }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, TimePoint, Clock&);
  Context() = default;
  void Cancel(const Error& why);
  static ContextPtr NewChild(const ContextPtr& parent);

  StopSignal done_;
  mutable std::mutex mu_;
  std::optional<Error> err_;  // guarded by mu_
  std::optional<TimePoint> deadline_;
  ContextPtr parent_;
  uint64_t parent_watch_ = 0;
  std::unique_ptr<Timer> timer_;
};

// The root context: never canceled, no deadline.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline,
                                               Clock& clock = RealClock());
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d,
                                              Clock& clock = RealClock());

}  // namespace quillora::base
