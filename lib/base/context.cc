/*
 * Contexts form a tree in which each child holds its parent strongly, while the parent's stop
 * signal reaches the child only through a weak pointer. NewChild makes the link; cancel functions,
 * timers and a closing parent all end in Cancel, where the first cause wins. Value lookups climb
 * the other way, from child to parent.
 */
#include "lib/base/context.h"

namespace quillora::base {

Context::~Context() {
  if (timer_) timer_->Stop();
  if (parent_ && parent_watch_ != 0) parent_->done_.RemoveOnClose(parent_watch_);
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

const std::any* Context::Value(std::string_view key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->value_ && c->value_->first == key) return &c->value_->second;
  }
  return nullptr;
}

void Context::Cancel(const Error& why) {
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = why;
  }
  // Closed after err_ is set, so whoever is woken finds the cause, and outside mu_, since the
  // children's callbacks call Err() on this context, which takes the same mutex.
  done_.Close();
}

ContextPtr Background() {
  static ContextPtr bg(new Context());
  return bg;
}

ContextPtr Context::NewChild(const ContextPtr& parent) {
  ContextPtr c(new Context());
  c->parent_ = parent;
  c->deadline_ = parent->deadline_;
  // A strong pointer here would let the parent's signal keep the child alive, and the destructor
  // that removes the watch would not run.
  std::weak_ptr<Context> weak = c;
  // A parent that is done already cancels the child at once.
  c->parent_watch_ = parent->done_.OnClose([weak, parent = parent.get()] {
    if (auto child = weak.lock()) child->Cancel(parent->Err().value_or(ErrCanceled()));
  });
  return c;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  ContextPtr c = Context::NewChild(parent);
  std::weak_ptr<Context> weak = c;
  return {c, [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled());
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline, Clock& clock) {
  ContextPtr c = Context::NewChild(parent);
  std::weak_ptr<Context> weak = c;
  // A deadline no earlier than the inherited one needs no timer, as the parent's end cancels this
  // child.
  if (!c->deadline_ || deadline < *c->deadline_) {
    c->deadline_ = deadline;
    Duration left = deadline - clock.Now();
    if (left <= Duration::zero()) {
      c->Cancel(ErrDeadlineExceeded());
    } else {
      c->timer_ = clock.AfterFunc(left, [weak] {
        if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded());
      });
    }
  }
  return {c, [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled());
          }};
}

ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value) {
  ContextPtr c = Context::NewChild(parent);
  c->value_.emplace(std::move(key), std::move(value));
  return c;
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d, Clock& clock) {
  return WithDeadline(parent, clock.Now() + d, clock);
}

}  // namespace quillora::base
