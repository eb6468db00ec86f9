// The errors of the user service that other parts tell apart. The shared
// scope errors ("user not found", "forbidden", "device not matched",
// "device not found", "not supported") come from app/api/errors.h.
#pragma once

#include "lib/base/error.h"

namespace quillora::user {

// "offline": no tunnel API, or a login answered from the stored device list.
const base::Error& ErrOffline();
// "serial not found": a storage without users that the login answer does
// not list; the application core takes it as the removal of this device.
const base::Error& ErrSerialNotFound();
// "no permission, login failed" (-403, "device"): a storage with users that
// the login answer does not list.
const base::Error& ErrNoPermission();
// "user conflict, already bind to other user" (-1000, "user").
const base::Error& ErrUserConflict();
// "device user empty": a session without this device's record.
const base::Error& ErrDeviceUserEmpty();
// "not login": no application session.
const base::Error& ErrNotLogin();
// "device list empty": the cloud's fresh device list is empty.
const base::Error& ErrDeviceListEmpty();
// "login answer invalid": an answer without a result or without this
// device's record, or a stored list without a result.
const base::Error& ErrLoginAnswerInvalid();

}  // namespace quillora::user
