/*
 * Attaches network drives to a signed-in user. A request body becomes settings, which Prepare
 * checks and turns into two addresses: one with the secret for the local store and one without it
 * for the cloud's list. AddOrEdit calls Prepare first, so settings that fail leave nothing
 * written; it then enciphers the record into the key-value store and gives the device to the user
 * service. Config replies and later edits read the drive back from that service. The cloud entry's
 * number travels in the device's DiskTotal field. The remaining routes query the local network
 * through a scanner.
 */
#include "app/virtualroutes.h"

#include <nlohmann/json.hpp>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "app/log.h"
#include "app/wrappers.h"
#include "lib/base/conn.h"
#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"
#include "sdkbase/message/reply.h"
#include "utils/blockcipher.h"

namespace quillora::app {

namespace msg = sdkbase::message;
namespace uv = url_virtual;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr size_t kBodyLimit = 1 << 20;

// Zero means that there is no usable number. "VIRTUAL_SFTP_x_2" gives 2, while "x", "x_" and
// "x_2a" give 0.
int64_t NumberAfterLastUnderscore(std::string_view id) {
  size_t i = id.rfind('_');
  if (i == std::string_view::npos) return 0;
  std::string_view n = id.substr(i + 1);
  // Eighteen digits stay below 10^18, which fits int64_t, so the loop cannot overflow. A longer
  // run of digits counts as no number.
  if (n.empty() || n.size() > 18) return 0;
  int64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

void ReplyResult(httpserver::ResponseWriter& w, const nlohmann::json& result) {
  msg::RespJson(200, nlohmann::json{{"result", result}}.dump(), w);
}

struct Caller {
  std::string session;
  std::string user_uuid;
};

// The caller's verified session (never forwarded: a drive's device id is
// not a device to go to).
Result<Caller> VerifyCaller(api::App& app, const httpserver::Request& r) {
  Caller c;
  c.session = api::FindSessionId(r);
  // The empty session is refused here, so the user service is not asked about it.
  if (c.session.empty()) return Fail(api::ErrForbidden());
  api::UserService* us = app.GetUserService();
  if (!us) return Fail(api::ErrForbidden());
  auto u = us->VerifySessionId(c.session, false);
  if (!u) return Fail(u.error());
  c.user_uuid = *u;
  return c;
}

template <typename T>
Result<T> ReadBody(httpserver::Request& r) {
  // One byte more than the limit is requested so that an oversized body can be recognised: 1048576
  // bytes pass, whereas 1048577 are refused instead of being parsed cut short.
  auto body = base::ReadAll(r.Body(), kBodyLimit + 1);
  if (!body) return Fail(body.error());
  if (body->size() > kBodyLimit) return Fail("request body too large");
  return base::FromJson<T>(*body);
}

// The cloud's drive list entry.
struct DeviceVirtualRemote {
  std::string DeviceName;
  // Zero is left out of the JSON like the other empty fields, so a new entry is sent without an
  // id. An edit sets it to name the entry to change.
  int64_t Id = 0;
  std::string OwnerId;
  std::string Protocol;
  int64_t RelatedDevice = 0;
  std::string RelatedDeviceId;
  std::string RelatedDeviceName;
  std::string Url;
  static constexpr auto JsonFields() {
    using T = DeviceVirtualRemote;
    return std::tuple(base::JsonField("deviceName", &T::DeviceName, base::kOmitEmpty),
                      base::JsonField("id", &T::Id, base::kOmitEmpty),
                      base::JsonField("ownerId", &T::OwnerId, base::kOmitEmpty),
                      base::JsonField("protocol", &T::Protocol, base::kOmitEmpty),
                      base::JsonField("relatedDevice", &T::RelatedDevice, base::kOmitEmpty),
                      base::JsonField("relatedDeviceId", &T::RelatedDeviceId, base::kOmitEmpty),
                      base::JsonField("relatedDeviceName", &T::RelatedDeviceName, base::kOmitEmpty),
                      base::JsonField("url", &T::Url, base::kOmitEmpty));
  }
};

// Creates or updates the cloud entry; its number, 0 when the call fails.
int64_t RemoteUpdate(api::App& app, const Caller& c, const DeviceVirtualRemote& e) {
  // Failures end in 0 instead of an error, so a drive can still be stored locally when the cloud
  // does not answer. A non-empty error string counts as a failure even when the request itself
  // succeeded. A reply of {"result":{"id":501}} gives 501.
  api::TunnelApiPtr t = app.TunnelApi();
  if (!t) return 0;
  nlohmann::json reply;
  auto st = t->RequestObject("POST", "/api/device/virtual/update/", c.user_uuid, c.session, base::ToJson(e), &reply);
  if (!st) {
    Log().Warnln("drive list update failed, err=", st.error().Text());
    return 0;
  }
  if (!reply.is_object()) return 0;
  if (auto err = reply.find("error"); err != reply.end() && err->is_string() && !err->get<std::string>().empty()) {
    return 0;
  }
  auto res = reply.find("result");
  if (res == reply.end() || !res->is_object()) return 0;
  auto id = res->find("id");
  return id != res->end() && id->is_number_integer() ? id->get<int64_t>() : 0;
}

// The network the LAN lists scan: this computer's IPv4 address with "/24".
std::string ScanNetwork(api::App& a) {
  msg::NetInfo info;
  // Without local network information the scanner is handed "/24" with no address in front.
  if (!a.GetLocalNetInfo(info)) return "/24";
  return info.LocalIpv4 + "/24";
}

// An empty relative id stands for this computer.
std::string OwnerOf(const std::string& relative, const std::string& self) { return relative.empty() ? self : relative; }

// The stored address of a drive of the user, parsed, for an edit that
// leaves the secret out.
template <typename S>
Result<S> StoredSettings(const msg::UserDevice& d, Result<uv::Parsed<S>> (*parse)(std::string_view)) {
  // S is deduced from the parse function, so the caller's choice of parser fixes which kind of
  // settings comes back.
  auto root = d.RootPaths.find("abs");
  if (root == d.RootPaths.end()) return Fail("device root not found");
  auto p = parse(root->second.AbsPath);
  if (!p) return Fail(p.error());
  return p->settings;
}

// What Prepare hands to AddOrEdit. The local address carries the password and belongs in the
// enciphered record, while the cloud address is made from a copy whose password was cleared.
struct Built {
  std::string local_address;
  std::string cloud_address;
  std::string owner;
  std::string host_key;  // SFTP: the fingerprint the drive accepts
  // The settings after defaults were applied; AddOrEdit takes the device id, the name and the
  // remote number from them.
  VirtualSettings verified;
};

// Checks, defaults and both addresses of one kind; fills in a kept secret.
Result<Built> Prepare(api::App& app, const Caller& c, const base::ContextPtr& ctx, VirtualSettings settings) {
  const std::string self = app.DeviceId();
  api::UserService* us = app.GetUserService();
  // An edit that sends no password for the same user keeps the stored one.
  auto keep_secret = [&](auto& s, auto parse, auto same_user) {
    // Applies to edits without a password. When the drive is unknown or its user differs, the
    // password stays empty and the verifier decides. For a drive stored with user "me", sending
    // "me" again brings the old secret back, but sending "you" does not.
    if (s.DeviceID.empty() || !s.Password.empty()) return;
    auto stored = us->GetDevice(c.session, s.DeviceID);
    if (!stored) return;
    auto old = StoredSettings(*stored, parse);
    if (old && same_user(*old, s)) s.Password = old->Password;
  };
  Built b;
  // The last return serves WebDAV. A further settings type would be called WEBDAV until it has its
  // own line here, and it would need its own branch below to get any addresses.
  std::string type = std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, uv::DeviceVirtualAddSamba>) return "SMB";
        if constexpr (std::is_same_v<T, uv::DeviceVirtualAddSftp>) return "SFTP";
        if constexpr (std::is_same_v<T, uv::DeviceVirtualAddS3>) return "S3";
        return "WEBDAV";
      },
      settings);
  const VirtualCreator* creator = FindVirtualCreator(type);
  if (!creator) return Fail(api::ErrNotSupported());
  auto verify = [&](auto& s, const std::string& owner) -> Status {
    if (!creator->verify) return {};
    // The verifier works on a copy. On success the copy replaces s, which brings back what the
    // verifier filled in, such as a host key; on failure s stays as it was. The verifier has to
    // leave the same type in the variant, because std::get throws otherwise.
    VirtualSettings v(s);
    auto st = creator->verify(ctx, app, c.user_uuid, owner, v);
    if (st) s = std::get<std::decay_t<decltype(s)>>(std::move(v));
    return st;
  };
  if (auto* s = std::get_if<uv::DeviceVirtualAddSamba>(&settings)) {
    // Without an ip the host is taken from the share path. "\\nas\music" turns into "//nas/music",
    // then "nas/music", which gives the host "nas" and port 445. Exactly one inner slash is
    // accepted, so "nas" and "nas/a/b" both fail. Home itself keeps the form it was sent in.
    if (s->IP.empty()) {
      std::string home = s->Home;
      for (auto& ch : home) {
        if (ch == '\\') ch = '/';
      }
      while (!home.empty() && home.front() == '/') home.erase(0, 1);
      while (!home.empty() && home.back() == '/') home.pop_back();
      if (home.empty()) return Fail("empty home value");
      size_t slash = home.find('/');
      if (slash == std::string::npos || home.find('/', slash + 1) != std::string::npos) {
        return Fail("invalid home value");
      }
      s->IP = home.substr(0, slash);
      s->Port = "445";
    }
    if (s->Domain.empty()) s->Domain = "WORKGROUP";
    // This has to run before the verifier, which would otherwise try an empty password when an
    // edit means to keep the old one.
    keep_secret(*s, &uv::ParseSambaUrlQs, [](const auto& o, const auto& n) { return o.Username == n.Username; });
    b.owner = OwnerOf(s->RelativeDeviceID, self);
    if (auto st = verify(*s, b.owner); !st) return Fail(st.error());
    // Both addresses are made after verification, so they include what the verifier changed. The
    // password is cleared on a copy because the local address still needs it.
    b.local_address = uv::CreateSambaUrl(*s);
    auto cloud = *s;
    cloud.Password.clear();
    b.cloud_address = uv::CreateSambaUrl(cloud);
  } else if (auto* s = std::get_if<uv::DeviceVirtualAddSftp>(&settings)) {
    if (s->IP.empty()) return Fail("ip is empty");
    if (s->Home.empty()) s->Home = "/";
    keep_secret(*s, &uv::ParseSftpUrlQs, [](const auto& o, const auto& n) { return o.Username == n.Username; });
    b.owner = OwnerOf(s->RelativeDeviceID, self);
    if (auto st = verify(*s, b.owner); !st) return Fail(st.error());
    // The key met when none was given is pinned with the drive.
    b.host_key = s->HostKey;
    b.local_address = uv::CreateSftpUrl(*s);
    auto cloud = *s;
    cloud.Password.clear();
    b.cloud_address = uv::CreateSftpUrl(cloud);
  } else if (auto* s = std::get_if<uv::DeviceVirtualAddWebdav>(&settings)) {
    if (s->URL.empty()) return Fail("url is empty");
    if (!s->URL.starts_with("http")) {
      s->URL = "http://" + s->URL;
      if (auto p = uv::SplitAddress(s->URL); !p) return Fail(p.error());
    }
    // Set before the verifier runs and the addresses are made, so both see it.
    s->UserToken = c.user_uuid;
    keep_secret(*s, &uv::ParseWebdavUrlQs, [](const auto& o, const auto& n) { return o.Username == n.Username; });
    b.owner = OwnerOf(s->RelativeDeviceID, self);
    // A drive of this computer is stored locally without a relative id, but its cloud entry names
    // this computer, since an empty id there would not tell which one is meant.
    if (s->RelativeDeviceID.empty() || s->RelativeDeviceID == self) {
      auto local = *s;
      local.RelativeDeviceID.clear();
      if (auto st = verify(local, b.owner); !st) return Fail(st.error());
      b.local_address = uv::CreateWebdavUrl(local);
      auto cloud = *s;
      cloud.RelativeDeviceID = self;
      cloud.Password.clear();
      b.cloud_address = uv::CreateWebdavUrl(cloud);
    } else {
      // For a drive of another computer both addresses keep the relative id that was sent.
      if (auto st = verify(*s, b.owner); !st) return Fail(st.error());
      b.local_address = uv::CreateWebdavUrl(*s);
      auto cloud = *s;
      cloud.Password.clear();
      b.cloud_address = uv::CreateWebdavUrl(cloud);
    }
  } else if (auto* s = std::get_if<uv::DeviceVirtualAddS3>(&settings)) {
    if (s->Provider.empty()) return Fail("provider is empty");
    keep_secret(*s, &uv::ParseS3UrlQs, [](const auto& o, const auto& n) { return o.AccessKey == n.AccessKey; });
    // An S3 drive belongs to this computer whatever relative id was sent, because the id is
    // overwritten below. That happens after verification, so the settings passed to the verifier
    // still have the id as sent.
    if (auto st = verify(*s, self); !st) return Fail(st.error());
    s->RelativeDeviceID = self;
    s->UserToken = c.user_uuid;
    b.owner = self;
    b.local_address = uv::CreateS3Url(*s);
    auto cloud = *s;
    cloud.Password.clear();
    b.cloud_address = uv::CreateS3Url(cloud);
  }
  // The branches change settings through a pointer into it, so the move has to wait until they are
  // done.
  b.verified = std::move(settings);
  return b;
}

// The parts every settings record has.
struct Common {
  std::string DeviceID, DeviceName;
  int64_t RemoteID = 0;
};
Common CommonOf(const VirtualSettings& s) {
  // One lambda serves all kinds because each has these three members under the same names; a new
  // kind needs them too.
  return std::visit([](const auto& x) { return Common{x.DeviceID, x.DeviceName, x.RemoteID}; }, s);
}

Status AddOrEdit(api::App& app, VirtualDevices& vd, httpserver::ResponseWriter& w, httpserver::Request& r,
                 const std::string& type, const Caller& caller, VirtualSettings settings) {
  auto_close_db::KVDB* kv = vd.KV();
  const Caller* c = &caller;
  api::UserService* us = app.GetUserService();
  auto built = Prepare(app, *c, r.ctx ? r.ctx : base::Background(), std::move(settings));
  if (!built) return Fail(built.error());
  Common common = CommonOf(built->verified);
  const std::string self = app.DeviceId();

  msg::UserDevice dev;
  // The id has no number yet. An edit appends the old one, and an add gets one from the store.
  dev.DeviceId = toVirtualDevice(type, built->owner, "");
  dev.DeviceName = common.DeviceName;
  dev.DeviceType = 2;
  dev.RelativeDeviceId = built->owner;
  msg::DeviceRoot root;
  root.Name = "abs";
  root.AbsPath = built->local_address;
  dev.RootPaths["abs"] = root;

  auto user = us->GetUser(c->session);
  if (!user) return Fail(user.error());
  // The key is obtained before any write or cloud call, so a user with a key that is too short
  // leaves no entry in either place.
  auto key = DriveRecordKey(*user);
  if (!key) return Fail(key.error());

  int64_t related = 0;
  // The number stays 0 for S3, for this computer's own drives and for an owner the user service
  // does not know. The entry is then sent without relatedDevice.
  if (type != "S3" && built->owner != self) {
    if (auto od = us->GetDevice(c->session, built->owner)) related = od->ID;
  }
  DeviceVirtualRemote entry;
  entry.DeviceName = common.DeviceName;
  entry.Protocol = type;
  entry.Url = built->cloud_address;
  entry.RelatedDevice = related;

  const std::string prefix = VirtualDevicesPrefix(c->user_uuid);
  int64_t remote = 0;
  if (!common.DeviceID.empty()) {
    auto ref = vd.parseVirtualDevice(common.DeviceID);
    // The kind in the id has to match the route: an SMB id posted to the SFTP route stops here,
    // before the store is touched.
    if (!ref.is_virtual || ref.kind != type) return Fail("virtual name not match");
    if (auto known = us->GetDevice(c->session, common.DeviceID); !known) return Fail(known.error());
    // The helper reads what follows an underscore, so one is put in front: "2" becomes "_2" and
    // gives 2.
    dev.ID = NumberAfterLastUnderscore("_" + ref.virtual_id);
    dev.DeviceId += "_" + ref.virtual_id;
    // The field is unsigned, so a negative number is raised to 0. Cast directly, -1 would become
    // 18446744073709551615.
    dev.DiskTotal = static_cast<uint64_t>(std::max<int64_t>(common.RemoteID, 0));
    // The new record goes in first: when it cannot be stored, the old
    // record and its live drive stay as they were.
    EncryptUserDevice rec(dev, c->user_uuid, type, *key);
    if (auto st = kv->Set(prefix, rec); !st) return Fail(st.error());
    vd.CloseLiveDrive(c->user_uuid, common.DeviceID);
    // The number comes from the request, not from the old record. An edit that sends none leaves
    // the cloud entry alone, and a failed cloud call does not undo the local edit.
    remote = common.RemoteID;
    if (remote > 0) {
      entry.Id = remote;
      RemoteUpdate(app, *c, entry);
    }
  } else {
    remote = common.RemoteID;
    // The cloud is asked first because its number becomes part of the enciphered record. A request
    // that brings its own number is tied to that entry without a call. When the call fails, the
    // drive is stored with 0 and the reply has no remoteId.
    if (remote == 0) remote = RemoteUpdate(app, *c, entry);
    dev.DiskTotal = static_cast<uint64_t>(std::max<int64_t>(remote, 0));
    EncryptUserDevice rec(dev, c->user_uuid, type, *key);
    auto id = kv->Add(prefix, rec);
    if (!id) return Fail(id.error());
    // The number is assigned while storing, so the device is read back from rec to get the
    // completed id.
    dev = rec.Device();
  }
  // This follows the successful write, so the user service does not list a drive whose record
  // could not be stored.
  us->VirtualDeviceAdd(dev);
  nlohmann::json res = {{"deviceId", dev.DeviceId}};
  if (!dev.DeviceName.empty()) res["deviceName"] = dev.DeviceName;
  if (dev.ID != 0) res["id"] = dev.ID;
  if (remote != 0) res["remoteId"] = remote;
  if (!built->host_key.empty()) res["hostKey"] = built->host_key;
  ReplyResult(w, res);
  return {};
}

// The settings of a drive for editing, without its secret.
Status ConfigReply(httpserver::ResponseWriter& w, const std::string& type, const std::string& name,
                   const std::string& owner, const std::string& address, int64_t remote) {
  std::string config;
  // Generic because each parser returns its own settings type. The password is cleared before the
  // settings are serialised, which keeps it out of the reply.
  auto encode = [&](auto parsed) -> Status {
    if (!parsed) return Fail(parsed.error());
    auto s = parsed->settings;
    s.Password.clear();
    config = base::ToJson(s);
    return {};
  };
  Status st;
  if (type == "SMB") {
    st = encode(uv::ParseSambaUrlQs(address));
  } else if (type == "SFTP") {
    st = encode(uv::ParseSftpUrlQs(address));
  } else if (type == "S3") {
    st = encode(uv::ParseS3UrlQs(address));
  } else if (type == "WEBDAV") {
    st = encode(uv::ParseWebdavUrlQs(address));
  } else {
    return Fail("not support device type");
  }
  if (!st) return st;
  nlohmann::json res = nlohmann::json::object();
  if (!type.empty()) res["protocol"] = type;
  if (!name.empty()) res["deviceName"] = name;
  if (!owner.empty()) res["relativeDeviceId"] = owner;
  if (remote != 0) res["remoteId"] = remote;
  // The value is a string that contains JSON, not a nested object, so the receiver has to parse it
  // separately.
  if (!config.empty()) res["config"] = config;
  ReplyResult(w, res);
  return {};
}

// S and type have to name the same kind: Prepare picks the creator by S, while the device id and
// the cloud entry use type. The handler keeps a reference to vd, which must therefore outlive the
// router.
template <typename S>
httpserver::Handle AddRoute(api::App& app, VirtualDevices& vd, std::string type) {
  return WrapDeviceModule(app, [&vd, type](httpserver::ResponseWriter& w, httpserver::Request& r,
                                           const httpserver::Params&, api::App& a) -> Status {
    if (!vd.KV()) return Fail(api::ErrNotSupported());
    auto c = VerifyCaller(a, r);
    if (!c) return Fail(c.error());
    auto s = ReadBody<S>(r);
    if (!s) return Fail(s.error());
    return AddOrEdit(a, vd, w, r, type, *c, VirtualSettings(std::move(*s)));
  });
}

}  // namespace

// Read from the end of the device id, not from dev_.ID, so DeviceId has to be complete before a
// record is stored under its number.
int64_t EncryptUserDevice::ID() const { return NumberAfterLastUnderscore(dev_.DeviceId); }

// Keeps the first three parts of the id and puts the number behind them. "VIRTUAL_SMB_x" and
// "VIRTUAL_SMB_x_1" both become "VIRTUAL_SMB_x_5" for 5, so setting a number again replaces the
// old one.
void EncryptUserDevice::SetID(int64_t n) {
  dev_.ID = n;
  std::string_view id = dev_.DeviceId;
  size_t cut = 0;
  for (int parts = 0; parts < 3; ++parts) {
    size_t i = id.find('_', cut);
    if (i == std::string_view::npos) {
      cut = id.size();
      break;
    }
    // The first two passes step over the underscore to search on. The third stops at it, so the
    // old number is cut off together with its underscore.
    cut = parts == 2 ? i : i + 1;
  }
  dev_.DeviceId = std::string(id.substr(0, cut)) + "_" + std::to_string(n);
}

Result<std::string> EncryptUserDevice::Marshal() const {
  auto enc = utils::BlockEncrypt(user_key_, base::ToJson(dev_));
  if (!enc) return Fail(enc.error());
  // The name stays readable in front of the colon, while the device with its address and password
  // is in the enciphered part.
  return virtual_name_ + ":" + *enc;
}

Status EncryptUserDevice::Unmarshal(std::string_view data) {
  // The first colon ends the name, so names must not contain one. A record with no name in front
  // of the colon is refused.
  size_t colon = data.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail("error input");
  auto plain = utils::BlockDecrypt(user_key_, data.substr(colon + 1));
  if (!plain) return Fail(plain.error());
  auto dev = base::FromJson<msg::UserDevice>(*plain);
  if (!dev) return Fail(dev.error());
  // The members change after deciphering and parsing have both worked, so a failed call leaves the
  // object as it was.
  virtual_name_ = std::string(data.substr(0, colon));
  dev_ = std::move(*dev);
  return {};
}

Result<std::string> DriveRecordKey(const msg::User& user) {
  // A shorter key cannot encipher a record; nothing is stored or read
  // under a key padded or cut to size.
  if (user.TransKey.size() < 16) return Fail("user key too short");
  // Writing and reading both take the key from here, so they agree. Fifteen bytes fail, sixteen
  // are used whole, and of a longer key the rest has no effect.
  return user.TransKey.substr(0, 16);
}

Result<std::vector<msg::UserDevice>> FetchLocalVirtualDevices(auto_close_db::KVDB* kv, const msg::User& user) {
  if (!kv) return Fail(api::ErrNotSupported());
  auto key = DriveRecordKey(user);
  if (!key) return Fail(key.error());
  std::vector<msg::UserDevice> out;
  std::optional<base::Error> first;
  auto st = kv->Fetch(VirtualDevicesPrefix(user.UUID), [&](int64_t, std::string_view, std::string_view value) {
    EncryptUserDevice rec({}, user.UUID, "", *key);
    // A record that cannot be read is skipped and success is returned, so one bad record does not
    // end the walk. The first error is kept for the result.
    if (auto u = rec.Unmarshal(value); !u) {
      if (!first) first = u.error();
      return Status{};
    }
    out.push_back(rec.Device());
    return Status{};
  });
  if (!st && !first) first = st.error();
  std::string ids;
  // Just the ids are logged, since the root paths of these devices contain passwords.
  for (const auto& d : out) ids += (ids.empty() ? "" : ",") + d.DeviceId;
  Log().Debugln("fetch local devices=", ids, "err=", first ? first->Text() : "");
  // Devices that could be read win over errors: with four records and one unreadable, three come
  // back. An empty store gives an empty list, and an error is returned when nothing was read and
  // something failed.
  if (!out.empty() || !first) return out;
  return Fail(*first);
}

// The handlers keep vd by reference and scanner as a plain pointer, so both have to live as long
// as the router. The scanner may be null, in which case the network routes answer that they are
// not supported.
void RegisterVirtualRoutes(api::App& app, httpserver::Router& router, VirtualDevices& vd, LanScanner* scanner) {
  router.POST("/api/device/virtual/add/samba/", AddRoute<uv::DeviceVirtualAddSamba>(app, vd, "SMB"));
  router.POST("/api/device/virtual/add/sftp/", AddRoute<uv::DeviceVirtualAddSftp>(app, vd, "SFTP"));
  router.POST("/api/device/virtual/add/webdav/", AddRoute<uv::DeviceVirtualAddWebdav>(app, vd, "WEBDAV"));
  router.POST("/api/device/virtual/add/s3/", AddRoute<uv::DeviceVirtualAddS3>(app, vd, "S3"));

  RouteGet(router, "/api/device/virtual/config/",
           WrapDeviceModule(app, [&vd](httpserver::ResponseWriter& w, httpserver::Request& r,
                                       const httpserver::Params&, api::App& a) -> Status {
             auto c = VerifyCaller(a, r);
             if (!c) return Fail(c.error());
             std::string id = FindDeviceID(r);
             if (id.empty()) return Fail("deviceId not found");
             auto ref = vd.parseVirtualDevice(id);
             if (!ref.is_virtual) return Fail("config not found");
             // The drive is looked up under the caller's session, so the reply is built from the
             // device the user service holds for that session and not from the store.
             auto d = a.GetUserService()->GetDevice(c->session, id);
             if (!d) return Fail(d.error());
             auto root = d->RootPaths.find("abs");
             if (root == d->RootPaths.end()) return Fail("device root not found");
             return ConfigReply(w, ref.kind, d->DeviceName, d->RelativeDeviceId, root->second.AbsPath,
                                static_cast<int64_t>(d->DiskTotal));
           }));
  router.POST("/api/device/virtual/remote_config/",
              WrapDeviceModule(app, [](httpserver::ResponseWriter& w, httpserver::Request& r,
                                       const httpserver::Params&, api::App& a) -> Status {
                auto c = VerifyCaller(a, r);
                if (!c) return Fail(c.error());
                // Here the entry comes from the request body, in the form the cloud lists it.
                // Neither the store nor the user service's devices are read, so this also works
                // for a drive that is not attached here.
                auto e = ReadBody<DeviceVirtualRemote>(r);
                if (!e) return Fail(e.error());
                return ConfigReply(w, e->Protocol, e->DeviceName, e->RelatedDeviceId, e->Url, e->Id);
              }));

  // The LAN lists come from the LAN services.
  RouteGet(router, "/api/device/samba/list_servers/",
           WrapDeviceModule(app, [scanner](httpserver::ResponseWriter& w, httpserver::Request&,
                                           const httpserver::Params&, api::App& a) -> Status {
             if (!scanner) return Fail(api::ErrNotSupported());
             std::string network = ScanNetwork(a);
             auto list = scanner->ScanSambaServers(network);
             if (!list) return Fail(list.error());
             // Starting from an array makes a scan that finds nothing reply with [] instead of
             // null. A server's empty fields are left out of its object.
             nlohmann::json res = nlohmann::json::array();
             for (const auto& s : *list) {
               nlohmann::json j = nlohmann::json::object();
               if (!s.Domain.empty()) j["domain"] = s.Domain;
               if (!s.NetbiosIp.empty()) j["netbiosIp"] = s.NetbiosIp;
               if (!s.NetbiosName.empty()) j["netbiosName"] = s.NetbiosName;
               res.push_back(j);
             }
             ReplyResult(w, res);
             return {};
           }));
  RouteGet(router, "/api/forwarder/interconnection/scan/",
           WrapDeviceModule(app, [scanner](httpserver::ResponseWriter& w, httpserver::Request&,
                                           const httpserver::Params&, api::App& a) -> Status {
             if (!scanner) return Fail(api::ErrNotSupported());
             std::string network = ScanNetwork(a);
             auto list = scanner->ScanHosts(network);
             if (!list) return Fail(list.error());
             nlohmann::json hosts = nlohmann::json::array();
             for (const auto& h : *list) {
               nlohmann::json j = nlohmann::json::object();
               if (!h.DeviceIp.empty()) j["deviceIp"] = h.DeviceIp;
               if (!h.Hostname.empty()) j["hostname"] = h.Hostname;
               hosts.push_back(j);
             }
             // Unlike the server list above, the array is wrapped in an object under "hosts".
             ReplyResult(w, {{"hosts", hosts}});
             return {};
           }));
  router.POST("/api/device/samba/list_shares/",
              WrapDeviceModule(app, [scanner](httpserver::ResponseWriter& w, httpserver::Request& r,
                                              const httpserver::Params&, api::App& a) -> Status {
                auto c = VerifyCaller(a, r);
                if (!c) return Fail(c.error());
                if (!scanner) return Fail(api::ErrNotSupported());
                auto s = ReadBody<uv::DeviceVirtualAddSamba>(r);
                if (!s) return Fail(s.error());
                auto list = scanner->ListShares(*s);
                // A failed listing is tried once more with the same settings, and the error
                // reported is that of the second attempt.
                if (!list) list = scanner->ListShares(*s);
                if (!list) return Fail(list.error());
                ReplyResult(w, *list);
                return {};
              }));
}

}  // namespace quillora::app
