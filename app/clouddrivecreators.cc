/*
 * Builds virtual devices for S3 and WebDAV drives, checks settings for such drives, and hooks the
 * object-storage library up to the app. The registered creators both run one template, which picks
 * a drive record, parses the address of its first root into settings, adjusts them, builds a file
 * system and wraps it as a device. The two kinds differ just in the parse and build lambdas they
 * pass in. The verify functions take typed settings instead and need no stored record.
 */
#include "app/clouddrivecreators.h"

#include <fmt/format.h>

#include "app/log.h"
#include "app/proxy.h"
#include "app/wrappers.h"
#include "clouddrive/config.h"
#include "lib/objstore/objstore.h"
#include "sdkbase/message/target.h"
#include "utils/rootcerts.h"

namespace quillora::app {

namespace {

namespace msg = sdkbase::message;

// The drive record to build from: the user service's for the virtual
// device, else the record given (or the one a forwarding device carried).
std::optional<msg::UserDevice> recordInUse(const base::ContextPtr& ctx, api::App& app, std::string_view type,
                                           std::string_view session, std::string_view vid,
                                           const msg::UserDevice& device, std::string& relativeId) {
  // Set before the first return, so the caller can name an id in its error even when no record is
  // found.
  relativeId = device.RelativeDeviceId;
  // A stored record without root paths does not count: the lookup then falls through to the device
  // passed in, as it does with an empty session or no user service.
  if (!session.empty()) {
    if (api::UserService* us = app.GetUserService()) {
      auto d = us->GetDevice(session, toVirtualDevice(type, device.RelativeDeviceId, vid));
      if (d && !d->RootPaths.empty()) return *d;
    }
  }
  msg::UserDevice rec = device;
  // The context is consulted just when the given device has no roots. A carried record that fails
  // to decode ends the search, while a decoded one also replaces relativeId, so later messages
  // name the forwarded device.
  if (rec.RootPaths.empty() && ctx) {
    if (const auto* src = ctx->ValueAs<std::string>(kSourceDeviceKey); src && !src->empty()) {
      auto decoded = msg::DecodeTargetDevice(*src);
      Log().Debugln("decode web source device, ok=", decoded.has_value());
      if (!decoded) return std::nullopt;
      rec = std::move(*decoded);
      relativeId = rec.RelativeDeviceId;
    }
  }
  // The caller dereferences RootPaths.begin() unchecked and relies on this test.
  if (rec.RootPaths.empty()) return std::nullopt;
  return rec;
}

// Parse turns an address string into a result holding settings; Build turns the root name,
// settings, record and app into a file system. A failure in either is returned with its own error.
template <typename Parse, typename Build>
base::Result<api::UserVirtualDevicePtr> create(const base::ContextPtr& ctx, api::App& app, std::string_view type,
                                               std::string_view lower, std::string_view session,
                                               std::string_view user, std::string_view vid,
                                               const msg::UserDevice& device, Parse parse, Build build) {
  // Neither the session id nor the record (whose address holds the
  // drive's password) is logged.
  Log().Debugln(fmt::format("get or create {} device,", lower), "user=", user, "virtualId=", vid,
                "deviceId=", device.DeviceId);
  std::string relativeId;
  auto rec = recordInUse(ctx, app, type, session, vid, device, relativeId);
  if (!rec) return base::Fail(fmt::format("{} not support in deviceId:{}", lower, relativeId));
  // These references point into rec, which must stay alive and unchanged until build returns.
  // Further roots in the record are ignored.
  const auto& [rootName, root] = *rec->RootPaths.begin();
  auto parsed = parse(root.AbsPath);
  if (!parsed) return base::Fail(parsed.error());
  auto settings = parsed->settings;
  // A drive relative to this very device needs no relative id: with DeviceId "A", a parsed "A"
  // becomes empty and "B" stays. This must happen before build receives the settings.
  if (settings.RelativeDeviceID == app.DeviceId()) settings.RelativeDeviceID.clear();
  settings.UserToken = std::string(user);
  Log().Infoln(fmt::format("creating {},", lower), "user=", user, "relativeDeviceId=", relativeId, "virtualId=", vid);
  auto fs = build(rootName, settings, *rec, &app);
  if (!fs) return base::Fail(fs.error());
  return clouddrive::NewDevice(*fs);
}

base::Status verifyS3(const base::ContextPtr& ctx, api::App&, std::string_view, std::string_view,
                      const VirtualSettings& s) {
  // get_if gives null when the variant holds another drive kind, so a mismatch becomes a
  // not-supported error, not an exception.
  const auto* r = std::get_if<url_virtual::DeviceVirtualAddS3>(&s);
  if (!r) return base::Fail(api::ErrNotSupported());
  return clouddrive::VerifyS3(ctx, *r);
}

base::Status verifyWebdav(const base::ContextPtr& ctx, api::App&, std::string_view, std::string_view,
                          const VirtualSettings& s) {
  const auto* r = std::get_if<url_virtual::DeviceVirtualAddWebdav>(&s);
  if (!r) return base::Fail(api::ErrNotSupported());
  // Checked on a copy, so nothing done to the argument reaches the caller's settings.
  url_virtual::DeviceVirtualAddWebdav copy = *r;
  return clouddrive::VerifyWebdav(ctx, copy);
}

}  // namespace

base::Result<api::UserVirtualDevicePtr> createS3Device(const base::ContextPtr& ctx, api::App& app,
                                                       std::string_view session, std::string_view user,
                                                       std::string_view vid, const msg::UserDevice& device) {
  // "S3" is the type used to look up the stored record; "s3" appears just in log and error text.
  return create(
      ctx, app, "S3", "s3", session, user, vid, device, [](const std::string& a) { return url_virtual::ParseS3UrlQs(a); },
      [](const std::string& root, const clouddrive::S3Record& s, const msg::UserDevice& d, api::App* a) {
        return clouddrive::NewS3FileSystem("", root, s, d, a);
      });
}

base::Result<api::UserVirtualDevicePtr> createWebdavDevice(const base::ContextPtr& ctx, api::App& app,
                                                           std::string_view session, std::string_view user,
                                                           std::string_view vid, const msg::UserDevice& device) {
  return create(
      ctx, app, "WEBDAV", "webdav", session, user, vid, device,
      [](const std::string& a) { return url_virtual::ParseWebdavUrlQs(a); },
      [](const std::string& root, const clouddrive::WebdavRecord& s, const msg::UserDevice& d, api::App* a) {
        return clouddrive::NewWebdavFileSystem("", root, s, d, a);
      });
}

void RegisterCloudDriveCreators() {
  RegisterVirtualCreator("S3", VirtualCreator{.create = createS3Device, .verify = verifyS3});
  RegisterVirtualCreator("WEBDAV", VirtualCreator{.create = createWebdavDevice, .verify = verifyWebdav});
}

void InstallCloudLayer(std::function<api::App*()> current) {
  objstore::SetDebug(true);
  objstore::SetRootStore(utils::RootCertPool());
  objstore::SetDialerSource([current = std::move(current)](std::string_view name) -> objstore::DialFunc {
    // Asked at each dialer request, not at install time, so the app may come into being later. A
    // dial function already handed out keeps the choice made here.
    api::App* app = current ? current() : nullptr;
    if (app == nullptr) {
      return [](const base::ContextPtr&, const std::string& address) { return base::Dial("tcp", address); };
    }
    DialFunc d = CloudDialer(*app, name);
    // Adapts the app's dialer, which also takes a network name, to the library's two-argument
    // form; d is captured by value because the lambda outlives this call.
    return [d](const base::ContextPtr& ctx, const std::string& address) { return d(ctx, "tcp", address); };
  });
  objstore::SetConfigGetter(clouddrive::configFileGet);
}

}  // namespace quillora::app
