/*
 * Attaches a code and scope to an error and searches error chains by type or identity.
 */
#include "sdkbase/errscope/errscope.h"

namespace quillora::sdkbase::errscope {

Error NewScopeErr(Error err, int64_t code, std::string scope) {
  // Copied first, because err is moved away below and the evaluation order of arguments is
  // unspecified.
  std::string text = err.Text();
  return Error::WithDetail(std::move(text), ScopeErr{code, std::move(scope)}, std::move(err));
}

const ScopeErr* FindScopeErr(const Error& err) { return err.As<ScopeErr>(); }

Error Wrap(Error err, std::string_view text) { return base::Wrap(text, std::move(err)); }

bool IsNotExist(const Error& err) {
  const Error* e = &err;
  while (e->Unwrap() != nullptr) e = e->Unwrap();
  return *e == base::ErrNotExist();
}

}  // namespace quillora::sdkbase::errscope
