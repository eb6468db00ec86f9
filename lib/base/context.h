// Contexts: cancellation and deadlines that flow from a parent to its
// children.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // The value stored under key by WithValue on this context or the nearest
  // ancestor that has one; nullptr when none has.
  const std::any* Value(std::string_view key) const;
  // The same when it holds a T; nullptr otherwise.
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* a = Value(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, TimePoint, Clock&);
  friend ContextPtr WithValue(const ContextPtr&, std::string, std::any);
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
  // Set once by WithValue, before the context is shared.
  std::optional<std::pair<std::string, std::any>> value_;
};

// The root context: never canceled, no deadline.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline,
                                               Clock& clock = RealClock());
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d,
                                              Clock& clock = RealClock());
// A child that carries value under key (and ends with its parent); a
// nearer value under the same key hides the parent's.
ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value);

}  // namespace quillora::base
