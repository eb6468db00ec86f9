/*
 * Builds SMB and SFTP drives from device records and checks their settings against the server. A
 * creator chooses the record in use, parses the address of its first root into settings, and hands
 * these with a shared transport to a network file system wrapped as a device. The verifications
 * and the share list start from settings already parsed and use a transport that lives for the one
 * call. RegisterDriveCreators puts both kinds into the creator table, where small adapters unpack
 * the settings variant for the typed checks.
 */
#include "app/drivecreators.h"

#include <fmt/format.h>

#include <atomic>

#include "app/log.h"
#include "app/proxy.h"
#include "app/wrappers.h"
#include "sdkbase/message/target.h"
#include "sftp/explorer.h"
#include "sftp/sftpfs.h"
#include "smbfs/explorer.h"
#include "smbfs/smbfs.h"

namespace quillora::app {

namespace {

namespace msg = sdkbase::message;
namespace uv = url_virtual;

// Nanoseconds, 15 seconds at start. It is shared by the whole process and atomic, so it can be
// read and changed from different threads without a lock.
std::atomic<int64_t> g_bound_ns{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(15)).count()};

// The drive record to build from: the user service's for the virtual
// device, else the record given, or the one a forwarding device carried
// under "SOURCEDEVICE" when the given one has no root. relativeId names
// the device the failure text reports.
std::optional<msg::UserDevice> recordInUse(const base::ContextPtr& ctx, api::App& app, std::string_view type,
                                           std::string_view lower, std::string_view session, std::string_view vid,
                                           const msg::UserDevice& device, std::string& relativeId) {
  // Set before any lookup, so a failure names the given device. It changes only once a forwarded
  // record has been decoded.
  relativeId = device.RelativeDeviceId;
  if (!session.empty()) {
    if (api::UserService* us = app.GetUserService()) {
      auto d = us->GetDevice(session, toVirtualDevice(type, device.RelativeDeviceId, vid));
      // A failed lookup or a record without roots is no error here; the search goes on with the
      // given record.
      if (d && !d->RootPaths.empty()) return *d;
    }
  }
  msg::UserDevice rec = device;
  if (rec.RootPaths.empty() && ctx) {
    if (const auto* src = ctx->ValueAs<std::string>(kSourceDeviceKey); src && !src->empty()) {
      auto decoded = msg::DecodeTargetDevice(*src);
      if (!decoded) {
        Log().Debugln(fmt::format("decode {} source device failed", lower));
        // A forwarded record that does not decode ends the search, and relativeId still names the
        // given device.
        return std::nullopt;
      }
      Log().Debugln(fmt::format("decode {} source device,", lower), "deviceId=", decoded->DeviceId);
      rec = std::move(*decoded);
      relativeId = rec.RelativeDeviceId;
    }
  }
  // The creators take the first root without checking, so a record returned from here must have at
  // least one.
  if (rec.RootPaths.empty()) return std::nullopt;
  return rec;
}

// An empty HostKey stays empty, meaning that no key is pinned; VerifySftp relies on this to decide
// whether to adopt the key it met. The connect bound is read here, so a later change does not
// reach a config already built.
sftp::Config SftpConfig(const uv::DeviceVirtualAddSftp& s) {
  std::string key = s.HostKey;
  // A fingerprint given without its hash name is a SHA-256 one.
  if (!key.empty() && !key.starts_with("SHA256:")) key = "SHA256:" + key;
  return sftp::Config{.user = s.Username, .password = s.Password, .host_key = key,
                      .connect_bound = DriveConnectBound()};
}

base::Status verifySftp(const base::ContextPtr&, api::App& app, std::string_view user, std::string_view owner,
                        VirtualSettings& s) {
  // Null when the variant holds another kind's settings. Otherwise r points into s, so the host
  // key VerifySftp writes ends up in the caller's settings.
  auto* r = std::get_if<uv::DeviceVirtualAddSftp>(&s);
  if (!r) return base::Fail(api::ErrNotSupported());
  return VerifySftp(app, user, owner, *r);
}

// The share name of a record's home: its last part, without slashes of
// either kind around it.
std::string ShareOf(std::string home) {
  // For example, "\\nas\media\" becomes "//nas/media/", loses its last slash and yields "media"; a
  // plain "docs" comes back unchanged. Without the trimming, a trailing slash would give an empty
  // name.
  for (auto& c : home) {
    if (c == '\\') c = '/';
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  size_t i = home.rfind('/');
  return i == std::string::npos ? home : home.substr(i + 1);
}

smbfs::Dialer SmbDialer(const uv::DeviceVirtualAddSamba& s) {
  return smbfs::Dialer{.user = s.Username, .password = s.Password,
                       .domain = s.Domain.empty() ? "WORKGROUP" : s.Domain, .connect_bound = DriveConnectBound()};
}

// A drive of this device lets the client dial; any other goes through the
// relay.
bool Direct(api::App& app, std::string_view device) { return device.empty() || device == app.DeviceId(); }

// A colon in IP marks an IPv6 address, which needs brackets to keep it apart from the port:
// "fe80::1" with no port gives "[fe80::1]:445". IP must therefore come without a port or brackets
// of its own.
std::string SmbAddr(const uv::DeviceVirtualAddSamba& s) {
  std::string host = s.IP.find(':') != std::string::npos ? "[" + s.IP + "]" : s.IP;
  return host + ":" + (s.Port.empty() ? "445" : s.Port);
}

// Unlike the SFTP check, this one leaves the settings as they are, since VerifySamba takes them
// const.
base::Status verifySamba(const base::ContextPtr&, api::App& app, std::string_view user, std::string_view owner,
                         VirtualSettings& s) {
  auto* r = std::get_if<uv::DeviceVirtualAddSamba>(&s);
  if (!r) return base::Fail(api::ErrNotSupported());
  return VerifySamba(app, user, owner, *r);
}

}  // namespace

base::Result<api::UserVirtualDevicePtr> createSMBDevice(const base::ContextPtr& ctx, api::App& app,
                                                        std::string_view session, std::string_view user,
                                                        std::string_view vid, const msg::UserDevice& device) {
  Log().Debugln("get or create smb device,", "user=", user, "virtualId=", vid, "deviceId=", device.DeviceId);
  std::string relativeId;
  auto rec = recordInUse(ctx, app, "SMB", "smb", session, vid, device, relativeId);
  if (!rec) return base::Fail("smb not support in deviceId:" + relativeId);
  // Only the first root in the map's order is used. The names bound here refer into rec, which
  // must outlive them.
  const auto& [rootName, root] = *rec->RootPaths.begin();
  auto parsed = uv::ParseSambaUrlQs(root.AbsPath);
  if (!parsed) return base::Fail(parsed.error());
  const auto& s = parsed->settings;
  // Shared because both the file system and the device are given it.
  auto transport = std::make_shared<virtualProxyTransport>(app, std::string(user), static_cast<api::DeviceType>(0));
  auto fs = smbfs::SmbNetFileSystem::New("", rootName, ShareOf(s.Home), s.RelativeDeviceID,
                                         Direct(app, s.RelativeDeviceID), SmbAddr(s), transport, SmbDialer(s));
  return smbfs::NewDevice(fs, *rec, s.RelativeDeviceID, transport);
}

base::Status VerifySamba(api::App& app, std::string_view userUUID, std::string_view relativeDeviceId,
                         const uv::DeviceVirtualAddSamba& record) {
  virtualProxyTransport t(app, std::string(userUUID), static_cast<api::DeviceType>(0));
  // The relativeDeviceId argument decides the route, not the RelativeDeviceID inside the record.
  return smbfs::VerifyShare(&t, relativeDeviceId, Direct(app, relativeDeviceId), SmbAddr(record),
                            ShareOf(record.Home), SmbDialer(record));
}

base::Result<std::vector<std::string>> SambaShareList(std::string_view userUUID,
                                                      const uv::DeviceVirtualAddSamba& record, api::App& app) {
  virtualProxyTransport t(app, std::string(userUUID), static_cast<api::DeviceType>(0));
  // Here the record's own RelativeDeviceID decides the route. Home is not used, so it may be
  // empty.
  return smbfs::ShareList(&t, record.RelativeDeviceID, Direct(app, record.RelativeDeviceID), SmbAddr(record),
                          SmbDialer(record));
}

base::Duration DriveConnectBound() { return std::chrono::nanoseconds(g_bound_ns.load()); }
// Applies to configs and dialers built from now on; those already made keep the bound they were
// given.
void SetDriveConnectBound(base::Duration d) {
  g_bound_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

base::Result<api::UserVirtualDevicePtr> createSFTPDevice(const base::ContextPtr& ctx, api::App& app,
                                                         std::string_view session, std::string_view user,
                                                         std::string_view vid, const msg::UserDevice& device) {
  // Neither the session id nor the record (whose address holds the
  // drive's password) is logged.
  Log().Debugln("get or create sftp device,", "user=", user, "virtualId=", vid, "deviceId=", device.DeviceId);
  std::string relativeId;
  auto rec = recordInUse(ctx, app, "SFTP", "sftp", session, vid, device, relativeId);
  if (!rec) return base::Fail("sftp not support in deviceId:" + relativeId);
  const auto& [rootName, root] = *rec->RootPaths.begin();
  auto parsed = uv::ParseSftpUrlQs(root.AbsPath);
  if (!parsed) return base::Fail(parsed.error());
  const auto& s = parsed->settings;
  auto transport = std::make_shared<virtualProxyTransport>(app, std::string(user), static_cast<api::DeviceType>(0));
  // A server showing a key other than the pinned one does not fail the creation; the mismatch
  // comes up when the file system is first used.
  auto fs = sftp::SftpNetFileSystem::New(s.Home, rootName, s.RelativeDeviceID, s.IP + ":" + s.Port, SftpConfig(s),
                                         transport);
  return sftp::NewDevice(fs, *rec, s.RelativeDeviceID, transport);
}

base::Status VerifySftp(api::App& app, std::string_view userUUID, std::string_view relativeDeviceId,
                        uv::DeviceVirtualAddSftp& record) {
  virtualProxyTransport t(app, std::string(userUUID), static_cast<api::DeviceType>(0));
  sftp::Config c = SftpConfig(record);
  std::string met;
  auto st = sftp::Verify(t, relativeDeviceId, record.IP + ":" + record.Port, c, &met);
  // On failure the record is left untouched, so no key is pinned from a server that was not
  // verified.
  if (!st) return st;
  // A pinned key is written back in its full form, so "abc" becomes "SHA256:abc"; with none
  // pinned, the key met is taken.
  record.HostKey = c.host_key.empty() ? met : c.host_key;
  return {};
}

// The names are the keys under which the table is searched, so this must run before a drive of
// either kind is asked for.
void RegisterDriveCreators() {
  RegisterVirtualCreator("SFTP", VirtualCreator{.create = createSFTPDevice, .verify = verifySftp});
  RegisterVirtualCreator("SMB", VirtualCreator{.create = createSMBDevice, .verify = verifySamba});
}

}  // namespace quillora::app
