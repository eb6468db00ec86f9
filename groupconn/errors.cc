#include "groupconn/errors.h"

namespace quillora::groupconn {

// Never destroyed: a stream's task that ends while the process exits may
// still copy one after static destruction has begun.
#define GROUPCONN_ERROR(name, text)                    \
  const base::Error& name() {                          \
    static const base::Error* e = new base::Error(text); \
    return *e;                                         \
  }
GROUPCONN_ERROR(ErrDie, "die")
GROUPCONN_ERROR(ErrConnDie, "conn die")
GROUPCONN_ERROR(ErrWriteFull, "write full")
GROUPCONN_ERROR(ErrInvalidConn, "invalid conn")
GROUPCONN_ERROR(ErrDuplicateConn, "duplicate conn")
GROUPCONN_ERROR(ErrDialerOptionNotFound, "dialer option not found")
#undef GROUPCONN_ERROR

bool Temporary(const base::Error& e) { return e.Timeout(); }

}  // namespace quillora::groupconn
