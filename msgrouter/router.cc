/*
 * Supplies the shared not-found error and the abort through which Routes::Handle ends on a bad
 * route.
 */
#include "msgrouter/router.h"

#include <cstdio>
#include <cstdlib>

namespace quillora::msgrouter {

const base::Error& ErrPathNotFound() {
  static const base::Error e("path not found");
  return e;
}

void FatalRoute(const base::Error& e) {
  std::fprintf(stderr, "fatal: %s\n", e.what());
  std::abort();
}

}  // namespace quillora::msgrouter
