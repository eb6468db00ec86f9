// The mount API: the mount tool of another device checks a folder and
// password here (the answer names the SMB share and its ports), and sets
// the caller's SMB password. Both routes verify the caller's session; a
// session whose "deviceId" names another device goes on to that device.
#pragma once

#include "app/api/app.h"
#include "lib/httpserver/router.h"

namespace quillora::app {

class SambaAppService;

inline constexpr const char* kMountCheckRoute = "/api/samba/mount/check/";
inline constexpr const char* kMountPasswordRoute = "/api/samba/mount/password/";

// POST check {"password", "root"} -> {"result": SarquellCheck};
// POST password {"password", "overridePassword"} -> {}.
void RegisterMountRoutes(api::App& app, httpserver::Router& router, SambaAppService& samba);

}  // namespace quillora::app
