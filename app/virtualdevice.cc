/*
 * Turns a device identifier into a kind, an owner and a virtual id, and with these decides where a
 * file request is served. The route hook runs first and may rewrite the request or name the device
 * it goes on to; for a request that stays, the router hook finds the handler. Local and remote
 * devices come from the instance's services, drives from the creator registered for their kind.
 * Live drives are kept in a map with two levels of locking: a lock per key, held while a drive is
 * made or removed, and vd_mu_, held only for the map access itself.
 */
#include "app/virtualdevice.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "app/log.h"
#include "app/wrappers.h"
#include "auto_close_db/kvdb.h"
#include "lib/base/conn.h"
#include "sdkbase/message/target.h"

namespace quillora::app {

namespace msg = sdkbase::message;
using base::Fail;
using base::Result;

namespace {

constexpr size_t kForwardBodyLimit = 1 << 20;

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsDriveKind(std::string_view k) { return k == "S3" || k == "SMB" || k == "SFTP" || k == "WEBDAV"; }

// Compares beginnings, so a longer path that starts with either text counts as well.
bool IsCopyOrMove(const httpserver::Request& r) {
  std::string_view p = r.path;
  return p.starts_with("/api/file/basic/copy") || p.starts_with("/api/file/basic/move");
}

// mu guards m. The transparent std::less<> lets a string_view be looked up without building a
// string.
struct CreatorTable {
  std::mutex mu;
  std::map<std::string, VirtualCreator, std::less<>> m;
};
CreatorTable& Creators() {
  // Never deleted, so the table can still be used while other static objects are being destroyed.
  static CreatorTable* t = new CreatorTable;  // process-wide, filled at start
  return *t;
}

}  // namespace

VirtualDeviceRef parseVirtualDevice(std::string_view id, std::string_view this_device) {
  std::vector<std::string> parts;
  std::string_view rest = id;
  // Splits at the first three underscores only; what follows stays whole as the last part.
  // "VIRTUAL_smb_dev1_12_3" gives kind "SMB", owner "dev1" and virtual id "12_3", while
  // "VIRTUAL_S3_dev1" gives three parts and an empty virtual id.
  while (parts.size() < 3) {
    size_t i = rest.find('_');
    if (i == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, i));
    rest.remove_prefix(i + 1);
  }
  parts.emplace_back(rest);
  // With fewer than three parts, as in "VIRTUAL_S3", the text is taken for a plain device
  // identifier.
  if (parts.size() >= 3 && Upper(parts[0]) == "VIRTUAL") {
    return {true, Upper(parts[1]), parts[2], parts.size() > 3 ? parts[3] : ""};
  }
  return {false, id == this_device ? "LOCAL" : "REMOTE", std::string(id), ""};
}

// parseVirtualDevice gives the same parts back only when type and owner hold no underscore: owner
// "a_b" with id "7" would come back as owner "a" and id "b_7". A type in small letters comes back
// in capitals.
std::string toVirtualDevice(std::string_view type, std::string_view owner, std::string_view virtual_id) {
  std::string s = "VIRTUAL_" + std::string(type) + "_" + std::string(owner);
  if (!virtual_id.empty()) s += "_" + std::string(virtual_id);
  return s;
}

void RegisterVirtualCreator(std::string kind, VirtualCreator c) {
  auto& t = Creators();
  std::lock_guard g(t.mu);
  // A second registration of the same kind replaces the first.
  t.m[std::move(kind)] = std::move(c);
}

// The pointer is used after the lock has been released. Adding other kinds does not move a map's
// entries, but registering the same kind again changes the creator behind the pointer, and
// ResetVirtualCreators destroys it. Both must therefore stay out of the time when requests are
// served.
const VirtualCreator* FindVirtualCreator(std::string_view kind) {
  auto& t = Creators();
  std::lock_guard g(t.mu);
  auto it = t.m.find(kind);
  return it == t.m.end() ? nullptr : &it->second;
}

void ResetVirtualCreators() {
  auto& t = Creators();
  std::lock_guard g(t.mu);
  t.m.clear();
}

// ---- the map

VirtualDeviceMap::VirtualDeviceMap() : vd_mu_(sync::NewMutex()) {}

std::string VirtualDeviceMap::Key(std::string_view type, std::string_view user, std::string_view owner,
                                  std::string_view vid) {
  return std::string(type) + ":" + std::string(user) + ":" + std::string(owner) + ":" + std::string(vid);
}

api::UserVirtualDevicePtr VirtualDeviceMap::getVd(std::string_view type, std::string_view user,
                                                  std::string_view owner, std::string_view vid) {
  std::string k = Key(type, user, owner, vid);
  // GetOrCreate holds this lock while it builds the drive, so the lookup waits for the result
  // instead of reporting that there is none.
  km_.Lock(k);
  api::UserVirtualDevicePtr d;
  {
    sync::MutexLock l(*vd_mu_);
    if (auto it = vds_.find(k); it != vds_.end()) d = it->second;
  }
  km_.Unlock(k);
  return d;
}

void VirtualDeviceMap::lockVd(std::string_view type, std::string_view user, std::string_view owner,
                              std::string_view vid) {
  km_.Lock(Key(type, user, owner, vid));
}

void VirtualDeviceMap::unlockVd(std::string_view type, std::string_view user, std::string_view owner,
                                std::string_view vid) {
  km_.Unlock(Key(type, user, owner, vid));
}

// The key's lock does not protect the map, since holders of other keys change it too; that is what
// vd_mu_ is for.
void VirtualDeviceMap::putVd_(std::string_view type, std::string_view user, std::string_view owner,
                              std::string_view vid, api::UserVirtualDevicePtr d) {
  sync::MutexLock l(*vd_mu_);
  vds_[Key(type, user, owner, vid)] = std::move(d);
}

// Hands the drive over without closing it; the caller has to do that. Returns nullptr when the key
// has no live drive.
api::UserVirtualDevicePtr VirtualDeviceMap::delVd_(std::string_view type, std::string_view user,
                                                   std::string_view owner, std::string_view vid) {
  sync::MutexLock l(*vd_mu_);
  auto it = vds_.find(Key(type, user, owner, vid));
  if (it == vds_.end()) return nullptr;
  auto d = std::move(it->second);
  vds_.erase(it);
  return d;
}

Result<api::UserVirtualDevicePtr> VirtualDeviceMap::GetOrCreate(
    std::string_view type, std::string_view user, std::string_view owner, std::string_view vid,
    const std::function<Result<api::UserVirtualDevicePtr>()>& make) {
  // Serves a drive that is already live. A miss proves nothing yet, because another caller may
  // build the drive before the key's lock is taken below.
  if (auto d = getVd(type, user, owner, vid)) return d;
  std::string k = Key(type, user, owner, vid);
  km_.Lock(k);
  api::UserVirtualDevicePtr d;
  {
    // Looks in the map directly because getVd takes the key's lock itself, and it is already held
    // here.
    sync::MutexLock l(*vd_mu_);
    if (auto it = vds_.find(k); it != vds_.end()) d = it->second;
  }
  if (d) {
    km_.Unlock(k);
    return d;
  }
  // Runs under the key's lock but without vd_mu_, so a slow connection holds up callers of this
  // key and not those of other drives.
  auto made = make();
  // Stored before the key is unlocked, so callers waiting for it find the drive. A failure or a
  // null drive is not stored, and the next call tries again.
  if (made && *made) putVd_(type, user, owner, vid, *made);
  km_.Unlock(k);
  return made;
}

void VirtualDeviceMap::CloseAll() {
  std::map<std::string, api::UserVirtualDevicePtr> all;
  {
    sync::MutexLock l(*vd_mu_);
    // Takes the whole map in one step, so the drives are closed without holding vd_mu_. One that
    // fails to close is logged and the rest still get their turn.
    all.swap(vds_);
  }
  for (auto& [k, d] : all) {
    if (!d) continue;
    if (auto st = d->Close(); !st) Log().Warnln("close drive failed, key=", k, "err=", st.error().Text());
  }
}

size_t VirtualDeviceMap::Size() {
  sync::MutexLock l(*vd_mu_);
  return vds_.size();
}

std::string VirtualDevicesPrefix(std::string_view user_uuid) {
  // The closing dash keeps the prefix of user "u1" from also matching the keys of user "u12".
  return "virtualdevices-" + std::string(user_uuid) + "-";
}

// ---- routing

VirtualDevices::VirtualDevices(api::App& app, auto_close_db::KVDB* kv) : app_(app), kv_(kv) {}

// Decides by kind first and reads the body only when that is not enough. Take a drive owned by
// device B in a request on device A: listing it is served on A, and so is a copy from it to A or
// to another drive. A copy from it to device C is forwarded, and the route hook then names B, the
// drive's owner, as the receiver.
Result<VirtualDevices::Forward> VirtualDevices::isVirtualForward(std::string_view kind, std::string_view owner,
                                                                 std::string_view, httpserver::Request& r) {
  const std::string self = app_.DeviceId();
  Forward out;
  if (kind == "LOCAL" || kind == "REMOTE") {
    // For "REMOTE" the owner is the identifier itself, so it is compared directly with this
    // device's own.
    out.forward = owner != self;
    return out;
  }
  if (IsDriveKind(kind) && (owner == self || !IsCopyOrMove(r))) return out;
  if (kind == "VERSION" && owner == self) return out;
  if (!IsCopyOrMove(r)) return out;
  // Reading one byte more than the limit tells a body of exactly 1048576 bytes, which passes, from
  // a longer one, which is refused below.
  auto body = base::ReadAll(r.Body(), kForwardBodyLimit + 1);
  if (!body) return Fail(body.error());
  if (body->size() > kForwardBodyLimit) return Fail("request body too large");
  out.request = cloneRequest(r, *body);
  // With exceptions off, text that does not parse gives a discarded value, which is no object and
  // so fails the next check.
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object()) return Fail("invalid copy request");
  std::string dest;
  // A missing destination leaves dest empty and SplitDeviceRoot judges it; one that is not a
  // string is refused here.
  if (auto it = j.find("destination"); it != j.end()) {
    if (!it->is_string()) return Fail("invalid copy request");
    dest = it->get<std::string>();
  }
  auto split = api::SplitDeviceRoot(dest);
  if (!split) return Fail(split.error());
  // The member of the same name hides the free function, so app:: is needed to call it.
  auto d = app::parseVirtualDevice(split->device_id, self);
  out.forward = !d.is_virtual && split->device_id != self;
  return out;
}

base::Status VirtualDevices::downloadHere(httpserver::Request& r) {
  // A forwarding device already chose the destination of what it asked
  // for; only the user's own request is given this device's folder.
  if (!r.path.starts_with("/api/file/basic/download") || api::FindSessionId(r).empty()) return base::Ok();
  auto body = base::ReadAll(r.Body(), kForwardBodyLimit + 1);
  if (!body) return Fail(body.error());
  if (body->size() > kForwardBodyLimit) return Fail("request body too large");
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_object()) {
    // Sets the member whether or not the request had one, so a destination sent by the user is
    // overwritten.
    j["destination"] = app_.GetDownloadDir();
    *body = j.dump();
  }
  // A body that is no JSON object goes on as it came; the file router
  // refuses it.
  r = cloneRequest(r, std::move(*body));
  return base::Ok();
}

Result<api::HttpHandler> VirtualDevices::GetVirtualFileRouter(const base::ContextPtr& ctx, std::string_view session,
                                                              std::string_view user_uuid, std::string_view kind,
                                                              std::string_view owner, std::string_view vid) {
  // "LOCAL" and "REMOTE" get their router straight from a service. Any other kind needs a live
  // drive, which is made here if there is none yet.
  if (kind == "LOCAL") {
    api::DeviceService* ds = app_.GetDeviceService();
    if (!ds) return Fail(api::ErrNotSupported());
    return ds->GetFileRouter(user_uuid);
  }
  if (kind == "REMOTE") {
    api::UserService* us = app_.GetUserService();
    if (!us) return Fail(api::ErrNotSupported());
    auto d = us->GetRemoteDevice(session, owner);
    if (!d) return Fail(d.error());
    return (*d)->FileRouter();
  }
  // No device record is at hand, so null is passed and the creator gets a record that holds only
  // the owner.
  auto d = GetSourceVirtualDevice(ctx, session, user_uuid, kind, owner, vid, nullptr);
  if (!d) return Fail(d.error());
  return (*d)->FileRouter();
}

Result<api::UserVirtualDevicePtr> VirtualDevices::GetSourceVirtualDevice(const base::ContextPtr& ctx,
                                                                         std::string_view session,
                                                                         std::string_view user_uuid,
                                                                         std::string_view kind, std::string_view owner,
                                                                         std::string_view vid,
                                                                         const msg::UserDevice* device) {
  Log().Debugln("source virtual device, user=", user_uuid, "kind=", kind, "owner=", owner);
  if (kind == "LOCAL") {
    api::DeviceService* ds = app_.GetDeviceService();
    if (!ds) return Fail(api::ErrNotSupported());
    return ds->GetLocalDevice(user_uuid);
  }
  if (kind == "REMOTE") {
    api::UserService* us = app_.GetUserService();
    if (!us) return Fail(api::ErrNotSupported());
    return us->GetRemoteDevice(session, owner);
  }
  if (kind == "VERSION") return Fail(api::ErrNotSupported());
  msg::UserDevice rec;
  if (device) {
    rec = *device;
  } else {
    // The owner has to be filled in even without a record, because GetOrCreateVirtualDevice takes
    // the owner part of the map key from this field.
    rec.RelativeDeviceId = std::string(owner);
  }
  return GetOrCreateVirtualDevice(ctx, kind, session, user_uuid, vid, rec);
}

Result<api::UserVirtualDevicePtr> VirtualDevices::GetTargetVirtualDevice(std::string_view session,
                                                                         std::string_view user_uuid,
                                                                         std::string_view kind, std::string_view owner,
                                                                         std::string_view vid,
                                                                         const msg::UserDevice& device) {
  if (kind == "LOCAL") {
    api::DeviceService* ds = app_.GetDeviceService();
    if (!ds) return Fail(api::ErrNotSupported());
    return ds->GetLocalDevice(user_uuid);
  }
  if (kind == "REMOTE") {
    api::UserService* us = app_.GetUserService();
    if (!us) return Fail(api::ErrNotSupported());
    return us->GetRemoteDevice(session, owner);
  }
  if (kind == "VERSION") return Fail(api::ErrNotSupported());
  // Takes no context from the caller, so the creator gets the background one, without the source
  // record the router hook may add for a request.
  return GetOrCreateVirtualDevice(base::Background(), kind, session, user_uuid, vid, device);
}

// A drive that is already live is returned as it is; the record then serves only for the key, and
// changed settings take effect after CloseLiveDrive. The key's owner is the record's
// RelativeDeviceId, which must equal the owner in the device identifier, or CloseLiveDrive will
// not find the drive.
Result<api::UserVirtualDevicePtr> VirtualDevices::GetOrCreateVirtualDevice(const base::ContextPtr& ctx,
                                                                           std::string_view kind,
                                                                           std::string_view session,
                                                                           std::string_view user_uuid,
                                                                           std::string_view vid,
                                                                           const msg::UserDevice& device) {
  const VirtualCreator* c = FindVirtualCreator(kind);
  if (!c || !c->create) return Fail(api::ErrNotSupported());
  return map_.GetOrCreate(kind, user_uuid, device.RelativeDeviceId, vid,
                          [&] { return c->create(ctx, app_, session, user_uuid, vid, device); });
}

Result<api::UserVirtualDevicePtr> VirtualDevices::GetOrCreateVersionDevice(std::string_view, std::string_view,
                                                                           const msg::UserDevice&) {
  return Fail(api::ErrNotSupported());
}

Result<msg::UserDevice> VirtualDevices::GetUserContextDevice(const httpserver::Values& values,
                                                             std::string_view session, std::string_view device_id) {
  auto ref = parseVirtualDevice(device_id);
  api::UserService* us = app_.GetUserService();
  std::optional<msg::UserDevice> found;
  if (!session.empty() && us) {
    // Starts as a failure, so a virtual kind without a creator skips the user service and falls
    // through to the target device in the values.
    Result<msg::UserDevice> r = Fail("no lookup");
    if (!ref.is_virtual) {
      r = us->GetDevice(session, device_id);
    } else if (ref.kind == "VERSION") {
      auto v = us->GetVersionDevice(session, ref.owner);
      if (v) {
        // A version device has its own record type, found by the owner part, and is converted so
        // that the identifier check below applies to it too.
        r = msg::VersionDeviceToUserDevice(*v);
      } else {
        r = Fail(v.error());
      }
    } else if (FindVirtualCreator(ref.kind)) {
      Log().Debugln("context device, kind=", ref.kind, "deviceId=", device_id);
      r = us->GetDevice(session, device_id);
    }
    // A record for another identifier counts as not found. An error of the user service is not
    // returned either; the request's values get their chance first.
    if (r && r->DeviceId == device_id) found = std::move(*r);
  }
  // A session's own record is the answer: a forwarding device's word does
  // not override what the user service knows.
  if (found) return *found;
  std::string text = values.Text(kTargetDeviceKey);
  if (text.empty()) return Fail("target device not found");
  auto target = msg::DecodeTargetDevice(text);
  if (!target) return Fail(target.error());
  // A target record is accepted only for the very device asked for.
  if (target->DeviceId != device_id) return Fail("target device not match");
  return *target;
}

void VirtualDevices::CloseLiveDrive(std::string_view user_uuid, std::string_view device_id) {
  auto ref = parseVirtualDevice(device_id);
  if (!ref.is_virtual) return;
  // Waits for a drive still being made, so that one is removed too instead of appearing in the map
  // afterwards.
  map_.lockVd(ref.kind, user_uuid, ref.owner, ref.virtual_id);
  auto d = map_.delVd_(ref.kind, user_uuid, ref.owner, ref.virtual_id);
  map_.unlockVd(ref.kind, user_uuid, ref.owner, ref.virtual_id);
  if (d) {
    // Closed after the key is unlocked: a slow close does not hold up the next request, which
    // finds no entry and builds a new drive.
    if (auto st = d->Close(); !st) Log().Warnln("close drive failed, err=", st.error().Text());
    Log().Debugln("delete vd", ref.kind, user_uuid, ref.owner, ref.virtual_id);
  }
}

void VirtualDevices::VirtualDeviceDelete(std::string_view user_uuid, std::string_view device_id) {
  auto ref = parseVirtualDevice(device_id);
  if (!ref.is_virtual) return;
  // The live drive goes first, then the record it belongs to.
  CloseLiveDrive(user_uuid, device_id);
  int64_t id = 0;
  try {
    size_t used = 0;
    id = std::stoll(ref.virtual_id, &used);
    // stoll stops at the first character that is no digit: "12" uses 2 of 2 characters and gives
    // 12, "12ab" uses 2 of 4 and gives 0. An empty or overflowing id throws and gives 0 as well.
    if (used != ref.virtual_id.size()) id = 0;
  } catch (...) {
    id = 0;
  }
  if (kv_) {
    if (auto st = kv_->Delete(VirtualDevicesPrefix(user_uuid), id); !st) {
      Log().Warnln("delete kvdb record failed, id=", id, "err=", st.error().Text());
    }
  }
  Log().Warnln("delete kvdb id=", id, "deviceId=", device_id, "virtualId", ref.virtual_id);
}

// Both hooks keep a reference to vd, which must outlive them.
FileRouteHooks VirtualFileRouteHooks(VirtualDevices& vd) {
  FileRouteHooks h;
  // Returns the device the request goes on to; an empty string keeps it here.
  h.route = [&vd](httpserver::Request& r) -> Result<std::string> {
    std::string id = FindDeviceID(r);
    if (id.empty()) return std::string();
    auto ref = vd.parseVirtualDevice(id);
    if (ref.kind != "LOCAL") {
      // Comes before the forwarding decision, so a request that goes on to another device already
      // carries this device's download folder as its destination.
      if (auto st = vd.downloadHere(r); !st) return Fail(st.error());
    }
    auto f = vd.isVirtualForward(ref.kind, ref.owner, ref.virtual_id, r);
    if (!f) return Fail(f.error());
    // The body was read to decide: the copy reads it again.
    if (f->request) r = std::move(*f->request);
    return f->forward ? ref.owner : std::string();
  };
  // Returning nullopt leaves the request to the local explorer, while an error ends it.
  h.device_router = [&vd](std::string_view user_token,
                          const httpserver::Request& r) -> Result<std::optional<api::HttpHandler>> {
    std::string id = FindDeviceID(r);
    if (id.empty()) return std::nullopt;
    auto ref = vd.parseVirtualDevice(id);
    if (ref.kind == "LOCAL") return std::nullopt;
    // A drive's creator may build it from the record a forwarding device
    // sent ("SOURCEDEVICE", believed only from a verified device token).
    base::ContextPtr ctx = r.ctx ? r.ctx : base::Background();
    if (std::string source = r.values.Text(kSourceDeviceKey); !source.empty()) {
      ctx = base::WithValue(ctx, std::string(kSourceDeviceKey), source);
    }
    // user_token is passed as the user UUID and so becomes part of the live drive's key.
    auto files = vd.GetVirtualFileRouter(ctx, api::FindSessionId(r), user_token, ref.kind, ref.owner,
                                         ref.virtual_id);
    if (!files) return Fail(files.error());
    return std::optional<api::HttpHandler>(std::move(*files));
  };
  return h;
}

}  // namespace quillora::app
