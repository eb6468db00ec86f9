// The shell's SMB client function: the mount tool names another device of
// the user, a root and the user's SMB password; the shell asks that
// device's mount check (the core forwards it), then adds (or updates) an
// SMB host entry for the device to the forwarder file, so the link service
// gives the share a virtual address, and answers the check with that
// address as "shareTunIp".
#pragma once

#include <functional>
#include <string>

#include "cmd/morvidmac/forwarder.h"
#include "lib/base/error.h"
#include "samba/manager.h"

namespace quillora::httpserver {
class Router;
}

namespace quillora::cmd::morvidmac {

inline constexpr const char* kSmbClientMountRoute = "/api/samba/client/mount/";

struct SmbMountRequest {
  std::string DeviceId;
  std::string Password;
  std::string Root;
  std::string Name;  // the host label; empty: the device id
  static constexpr auto JsonFields() {
    return std::tuple(base::JsonField("deviceId", &SmbMountRequest::DeviceId),
                      base::JsonField("password", &SmbMountRequest::Password),
                      base::JsonField("root", &SmbMountRequest::Root),
                      base::JsonField("name", &SmbMountRequest::Name, base::kOmitEmpty));
  }
};

// Asks device_id's mount check with the password and root.
using SmbCheckFunc = std::function<base::Result<samba::SarquellCheck>(const SmbMountRequest&)>;

// The host name of a device's SMB entry: "smb-" + the label (the request's
// name, else the device id) under the private lookup domain.
base::Result<std::string> SmbHostName(const SmbMountRequest& req, std::string_view domain);

// Runs the check; an answer with a status (a wrong password, a missing
// root) is returned as it is and changes nothing. Otherwise the device's
// entry (remote 127.0.0.1 on the device, the answer's ports) replaces any
// earlier entry of the same name, every other entry is kept with its
// address, the file is written and the host list reloaded; the answer
// carries the entry's virtual address.
base::Result<samba::SarquellCheck> MountSmb(Forwarder& fwd, const SmbMountRequest& req, const SmbCheckFunc& check);

// POST kSmbClientMountRoute {"deviceId", "password", "root", "name"} ->
// {"result": SarquellCheck}, behind `allowed`. The check goes to the core's
// own mount check route at local_api (host:port) with the caller's
// session and "deviceId", so the core forwards it to the device.
void RegisterSmbClientRoute(httpserver::Router& router, app::api::App& app, Forwarder& fwd,
                            std::function<std::string()> local_api,
                            std::function<base::Status(httpserver::Request&)> allowed);

}  // namespace quillora::cmd::morvidmac
