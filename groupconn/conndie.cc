#include "groupconn/conndie.h"

namespace quillora::groupconn {

connDie::~connDie() { (void)Close(); }

base::Status connDie::Close() {
  std::lock_guard lk(mu_);
  if (!closed_) {
    closed_ = true;
    close_result_ = c_->Close();
    die_.Close();
  }
  return close_result_;
}

ConnDiePtr WithDie(base::ConnPtr c) {
  if (!c) return nullptr;
  if (auto d = std::dynamic_pointer_cast<connDieChecker>(c)) return d;
  return std::make_shared<connDie>(std::move(c));
}

}  // namespace quillora::groupconn
