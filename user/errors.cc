/*
 * Builds the user service's errors, one accessor function for each. The object is made on the
 * first call and the same reference is returned from then on; a function-local static is
 * initialised once even when threads race for it. Plain errors carry a text only.
 */
#include "user/errors.h"

#include "sdkbase/errscope/errscope.h"

namespace quillora::user {

// Never destroyed: tasks still running at exit may compare against them.
#define USER_ERROR(name, text)               \
  const base::Error& name() {                \
    static const base::Error* e = new base::Error(text); \
    return *e;                               \
  }
// Wraps the text with a code and a scope name, so ErrUserConflict carries -1000 and "user".
#define USER_SCOPE_ERROR(name, text, code, scope)                                                 \
  const base::Error& name() {                                                                     \
    static const base::Error* e = new base::Error(sdkbase::errscope::NewScopeErr(base::Error(text), code, scope)); \
    return *e;                                                                                    \
  }

USER_ERROR(ErrOffline, "offline")
USER_ERROR(ErrSerialNotFound, "serial not found")
USER_SCOPE_ERROR(ErrNoPermission, "no permission, login failed", -403, "device")
USER_SCOPE_ERROR(ErrUserConflict, "user conflict, already bind to other user", -1000, "user")
USER_ERROR(ErrDeviceUserEmpty, "device user empty")
USER_ERROR(ErrNotLogin, "not login")
USER_ERROR(ErrDeviceListEmpty, "device list empty")
USER_ERROR(ErrLoginAnswerInvalid, "login answer invalid")

}  // namespace quillora::user
