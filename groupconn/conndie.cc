/*
 * Closes a member connection once and swaps it by generation. A connDie raises its die signal
 * after its connection has closed; memberConn picks the connection under its lock but closes it
 * outside.
 */
#include "groupconn/conndie.h"

#include "groupconn/errors.h"

namespace quillora::groupconn {

connDie::~connDie() { (void)Close(); }

base::Status connDie::Close() {
  std::lock_guard lk(mu_);
  // mu_ stays held through the close, so a concurrent caller waits and gets the same result.
  if (!closed_) {
    closed_ = true;
    close_result_ = c_->Close();
    die_.Close();
  }
  return close_result_;
}

ConnDiePtr memberConn::conn() {
  std::shared_lock lk(connMu);
  return c;
}

base::Status memberConn::setConn(ConnDiePtr next, uint32_t generation) {
  ConnDiePtr old;
  {
    std::unique_lock lk(connMu);
    // With unique at 3, generation 2 is refused but 3 is accepted.
    if (generation < unique) return base::Fail(ErrInvalidConn());
    if (closed) return base::Fail(ErrConnDie());
    old = std::move(c);
    c = std::move(next);
    unique = generation;
  }
  if (old) (void)old->Close();
  return base::Ok();
}

void memberConn::closeForGood() {
  ConnDiePtr last;
  {
    std::unique_lock lk(connMu);
    closed = true;
    last = c;
  }
  if (last) (void)last->Close();
}

ConnDiePtr WithDie(base::ConnPtr c) {
  if (!c) return nullptr;
  if (auto d = std::dynamic_pointer_cast<connDieChecker>(c)) return d;
  return std::make_shared<connDie>(std::move(c));
}

}  // namespace quillora::groupconn
