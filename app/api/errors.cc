/*
 * Builds the application's shared error values, each on the first call of its accessor. The value
 * sits in a function-local static, so later calls return a reference to that same object and
 * concurrent first calls construct it once.
 */
#include "app/api/errors.h"

#include "sdkbase/errscope/errscope.h"

namespace quillora::app::api {
namespace {

// A code has meaning only together with its scope: -1002 is used under both "device" and
// "filebasic".
base::Error Make(const char* text, int64_t code, const char* scope) {
  return sdkbase::errscope::NewScopeErr(base::Error(text), code, scope);
}

}  // namespace

const base::Error& ErrDeviceDeleted() {
  static const base::Error e = Make("device deleted error", -1002, "device");
  return e;
}
const base::Error& ErrNotSupported() {
  static const base::Error e = Make("not supported", -1005, "device");
  return e;
}
// Shares code -1005 and scope "device" with ErrNotSupported, so only the text and the object's
// identity tell the two apart.
const base::Error& ErrNotFound() {
  static const base::Error e = Make("not found", -1005, "device");
  return e;
}
const base::Error& ErrDeviceNotFound() {
  static const base::Error e = Make("device not found", -1006, "device");
  return e;
}
const base::Error& ErrNetworkNotReady() {
  static const base::Error e = Make("network not ready", -1001, "device");
  return e;
}
const base::Error& ErrDeviceTokenNotFound() {
  static const base::Error e = Make("deviceToken not found", -403, "device");
  return e;
}
const base::Error& ErrEmptyPath() {
  static const base::Error e = Make("empty path", -1002, "filebasic");
  return e;
}
const base::Error& ErrDeviceNotMatched() {
  static const base::Error e = Make("device not matched", -1003, "filebasic");
  return e;
}
const base::Error& ErrForbidden() {
  static const base::Error e = Make("forbidden", -1004, "filebasic");
  return e;
}
const base::Error& ErrUserNotFound() {
  static const base::Error e = Make("user not found", -1, "user");
  return e;
}

}  // namespace quillora::app::api
