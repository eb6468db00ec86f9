// Scoped errors: an error with an integer code and a scope word ("filebasic",
// "device", "user", "server") that the reply envelope shows to the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::sdkbase::errscope {

using base::Error;

// The code and scope an error carries; its text is the wrapped error's.
struct ScopeErr {
  int64_t code = 0;
  std::string scope;
};

Error NewScopeErr(Error err, int64_t code, std::string scope);
// The outermost ScopeErr of err's chain, or nullptr.
const ScopeErr* FindScopeErr(const Error& err);
// "text: err", unwrapping to err.
Error Wrap(Error err, std::string_view text);
// True when the innermost error of the chain is the system's "does not exist".
bool IsNotExist(const Error& err);

}  // namespace quillora::sdkbase::errscope
