/*
 * Turns the page's bind request into the storage pre-configuration to be saved. Bind parses the
 * body, compares its user with the signed-in one, brings the chosen folder to its kept form with
 * BindRootDir and has AllowedStorageRoot judge that form. Only then does it call the cloud, whose
 * device entry fills the rest of the result. The folder judged and the folder returned come from
 * the same function, so they agree.
 */
#include "cmd/morvidmac/bind.h"

#include <cstdlib>
#include <filesystem>

#include "lib/base/jsonrec_read.h"
#include "sdkbase/message/preconfig.h"

namespace quillora::cmd::morvidmac {

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset and gives the fallback.
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string BindCloudPath() { return EnvOr("QUILLORA_BIND_PATH", kDefaultBindCloudPath); }
std::string StorageKey() { return EnvOr("QUILLORA_STORAGE_KEY", kDefaultStorageKey); }

std::string BindRootDir(std::string_view dir) {
  std::string d(dir);
  // Only a whole first element goes: "/all/data" becomes "/data" and "/all" becomes empty, then
  // "/", while "/allfiles" stays as it is.
  if (d == "/all" || d.starts_with("/all/")) d.erase(0, 4);
  if (d.empty() || d.front() != '/') d.insert(0, "/");
  // Resolves "." and ".." as text, without looking at the disk, so "/data/../etc" is judged later
  // as "/etc" and not by its first element.
  std::string n = std::filesystem::path(d).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

bool AllowedStorageRoot(std::string_view root) {
  // The empty case has to leave here, since substr(1) throws on an empty view.
  if (root.empty() || root == "/") return false;
  std::string_view rest = root.substr(1);
  std::string_view top = rest.substr(0, rest.find('/'));
  // True for a single element: "/Users" has "Users" as both top and rest, while "/Users/data" has
  // the same top but a longer rest.
  const bool whole = top.size() == rest.size();
  // The system itself: neither these folders nor anything under them.
  static constexpr std::string_view kSystem[] = {"bin",  "boot", "dev",  "etc",     "lib",     "lib32",  "lib64",
                                                  "libx32", "proc", "run", "sbin",   "sys",     "usr",    "var",
                                                  "System", "Library", "private", "cores", "Applications"};
  for (std::string_view s : kSystem) {
    if (top == s) return false;
  }
  // Folders that hold every user's or every disk's folders: a folder under
  // them is fine, the folder itself is not.
  static constexpr std::string_view kTop[] = {"home", "Users", "Volumes", "root", "opt", "srv",
                                               "tmp",  "mnt",   "media",   "Network"};
  for (std::string_view s : kTop) {
    if (whole && top == s) return false;
  }
  return true;
}

base::Result<sdkbase::message::PreConfig> Bind(std::string_view body, std::string_view user_uuid,
                                               std::string_view storage_device_id, const CloudBind& cloud) {
  auto req = base::FromJson<BindDeviceRequest>(body);
  if (!req) return base::Fail(req.error());
  // An empty user_uuid must fail by itself: with nobody signed in, a request with an empty
  // userToken would otherwise compare equal.
  if (user_uuid.empty() || req->userToken != user_uuid) return base::Fail("admin user not equal");
  if (!AllowedStorageRoot(BindRootDir(req->rootDir))) {
    return base::Fail("storage root not allowed: " + BindRootDir(req->rootDir));
  }
  if (req->deviceId.empty()) req->deviceId = std::string(storage_device_id);
  auto dev = cloud(*req);
  if (!dev) return base::Fail(dev.error());
  if (dev->deviceId.empty()) return base::Fail("bind answer without a device id");
  sdkbase::message::PreConfig pc;
  pc.Magic = std::string(sdkbase::message::kDefaultPreConfigMagic);
  pc.DeviceId = dev->deviceId;
  pc.SerialCode = dev->serialCode;
  pc.RootDir = BindRootDir(req->rootDir);
  pc.Uuid = req->userToken;
  return pc;
}

}  // namespace quillora::cmd::morvidmac
