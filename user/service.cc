/*
 * Answers who is logged in and which devices they can reach, from sessions and device lists held
 * in memory. A caller's key goes through getUserSession, which tries the application session first
 * and the expiring cache second, and the lookups then read the session it found. mu_ guards the
 * application session, the device lists and the local database id; the cache has a lock of its
 * own. Sessions taken out under the write lock go to dropSessions after it is released, because
 * that method takes mu_ itself to decide whose remote explorers to close.
 */
#include <algorithm>
#include <random>
#include <set>

#include "app/api/errors.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/rootnames.h"
#include "user/errors.h"
#include "user/service_impl.h"
#include "utils/blockcipher.h"
#include "utils/randstring.h"
#include "utils/timetext.h"

namespace quillora::user {

std::unique_ptr<api::UserService> NewService(api::App& app, Options opts) {
  return std::make_unique<userService>(app, opts);
}

// clock_ must stay declared before sessions_ in the class: members are initialized in declaration
// order, and the cache is built on the clock.
userService::userService(api::App& app, Options opts)
    : app_(app), clock_(opts.clock != nullptr ? *opts.clock : base::RealClock()), sessions_(clock_) {
  sessions_.SetTTL(kSessionTTL);
  // A session that leaves the cache and is not the application session
  // takes its remote explorers with it.
  sessions_.SetExpirationCallback([this](const std::string&, const SessionPtr& s) {
    // Once closed_ is set, Close shuts the explorers from its own snapshot, so late expirations
    // have nothing to do here.
    if (!closed_.load()) dropSessions({s});
  });
}

userService::~userService() { (void)Close(); }

base::Status userService::Close() {
  // The exchange lets one call through; later ones, the destructor's included, return Ok at once.
  if (closed_.exchange(true)) return base::Ok();
  // The service is not used afterwards: every session's explorers go.
  std::vector<SessionPtr> all = sessions_.Values();
  {
    sync::ReadLock lk(mu_);
    if (appSession_) all.push_back(appSession_);
  }
  (void)sessions_.Stop();
  // One session can be both the application session and a cache entry, or sit under several keys;
  // comparing pointers closes its explorers once.
  std::set<userSession*> seen;
  for (auto& s : all) {
    if (!seen.insert(s.get()).second) continue;
    for (auto& [id, d] : s->remoteDevices) (void)d->Close();
  }
  return base::Ok();
}

// The callers first take the sessions out of appSession_ or the cache, since a session still found
// there is spared. The choice is made under the read lock, but the closing happens after it is
// released, so a slow Close does not hold up writers. Null entries and repeats are skipped: {A, A,
// B} closes A and B once each.
void userService::dropSessions(std::vector<SessionPtr> gone) {
  std::vector<SessionPtr> close;
  {
    auto held = sessions_.Values();
    sync::ReadLock lk(mu_);
    std::set<userSession*> seen;
    for (auto& s : gone) {
      if (!s || s == appSession_ || !seen.insert(s.get()).second) continue;
      // The same session may still be cached under another key; its explorers stay open until that
      // entry goes too.
      if (std::any_of(held.begin(), held.end(), [&](const SessionPtr& h) { return h == s; })) continue;
      close.push_back(s);
    }
  }
  for (auto& s : close) {
    for (auto& [id, d] : s->remoteDevices) (void)d->Close();
  }
}

// Pass lock as false only when the calling thread already holds mu_, as Rename does. An empty key
// means the application session, which also answers to its own SessionId and to kAppAny.
SessionPtr userService::getUserSession(std::string_view key, bool lock) {
  if (key.empty()) key = api::kAppSession;
  {
    std::optional<sync::ReadLock> lk;
    if (lock) lk.emplace(mu_);
    if (appSession_) {
      if (key == api::kAppSession || key == api::kAppAny) return appSession_;
      if (key == appSession_->user.SessionId) return appSession_;
    }
  }
  // The cache has its own lock; mu_ is not needed for it.
  if (key == api::kAppAny) {
    for (const SessionPtr& s : sessions_.Values()) {
      // Values is only a snapshot, so Get confirms that the entry is still there, and this counts
      // as a lookup that prolongs its life. An entry is passed over if the cache does not know it
      // by its SessionId.
      if (auto hit = sessions_.Get(s->user.SessionId)) return *hit;
    }
  }
  auto hit = sessions_.Get(std::string(key));
  return hit ? *hit : nullptr;
}

int64_t userService::GetLocalDevDbID() {
  sync::ReadLock lk(mu_);
  return localDevDbID_;
}

void userService::SetLocalDevDbID(int64_t id) {
  sync::WriteLock lk(mu_);
  localDevDbID_ = id;
}

void userService::Logout() {
  std::vector<SessionPtr> gone;
  {
    sync::WriteLock lk(mu_);
    if (appSession_) gone.push_back(appSession_);
    appSession_.reset();
    auto held = sessions_.Values();
    gone.insert(gone.end(), held.begin(), held.end());
    sessions_.Purge();
  }
  // This runs after the lock is released, and after the reset, because dropSessions skips whatever
  // appSession_ still points to.
  dropSessions(std::move(gone));
}

// Returns true only when the application session was ended; removing a session that was merely
// cached gives false.
bool userService::LogoutSession(std::string_view session_id) {
  // These keys are aliases in getUserSession, not identifiers of one session, so they cannot name
  // the one to end.
  if (session_id.empty() || session_id == api::kAppSession || session_id == api::kAppAny) return false;
  std::vector<SessionPtr> gone;
  bool own = false;
  // On a client every cached session is the signed-in user's: the
  // program's own logout ends them all. A storage serves many users; one
  // of them logging out ends that user's session alone, whichever login
  // made it.
  if (!isStorage()) {
    {
      // The read lock ends with this block because Logout takes the write lock.
      sync::ReadLock lk(mu_);
      own = appSession_ && appSession_->user.SessionId == session_id;
    }
    if (own) {
      Logout();
      return true;
    }
  }
  {
    sync::WriteLock lk(mu_);
    if (appSession_ && appSession_->user.SessionId == session_id) {
      gone.push_back(appSession_);
      appSession_.reset();
      own = true;
    }
    std::string key(session_id);
    if (auto hit = sessions_.Get(key)) {
      gone.push_back(*hit);
      (void)sessions_.Remove(key);
    }
  }
  // The application session may also have been cached under this key and so be listed twice;
  // dropSessions handles it once.
  dropSessions(std::move(gone));
  return own;
}

// --- lookups

base::Result<msg::User> userService::GetUser(std::string_view session) {
  auto s = getUserSession(session, true);
  if (!s) return base::Fail(api::ErrUserNotFound());
  // The user record is fixed once the session is stored, so it is copied without mu_; the shared
  // pointer keeps the session alive if a logout happens meanwhile.
  return s->user;
}

msg::UserDevice userService::localDevice(const SessionPtr& s) {
  msg::UserDevice d;
  d.DeviceId = app_.DeviceId();
  d.DeviceName = msg::DefaultPathByName("Local");
  d.DeviceType = static_cast<int64_t>(api::DeviceType::DeviceTypeUser);
  d.Online = true;
  msg::DeviceRoot abs;
  abs.Name = "abs";
  abs.DisplayName = msg::DefaultPathByName("abs");
  abs.AbsPath = "/";
  abs.SearchSupported = app_.GetStaticInfo().SearchDefault;
  d.RootPaths["abs"] = abs;
  api::DeviceService* ds = app_.GetDeviceService();
  // Without a session, a device service or a local explorer, the record keeps just the default
  // root. Otherwise the explorer's roots are laid over it, and one of the same name replaces the
  // default.
  if (s && ds != nullptr) {
    auto local = ds->GetLocalDevice(s->user.UUID);
    if (local && *local) {
      if (api::FileExplorer* fe = (*local)->FileExplorer()) {
        for (auto& [name, root] : fe->RootPaths()) {
          if (name != "cache") d.RootPaths[name] = root;
        }
      }
    }
  }
  return d;
}

// Virtual devices come first, then this device, the session's list and the monopolised list, so a
// virtual record hides others with the same identifier. Only the session's list needs a session.
// The first lock is released early because getUserSession and localDevice run without it.
base::Result<msg::UserDevice> userService::GetDevice(std::string_view session, std::string_view device_id) {
  {
    sync::ReadLock lk(mu_);
    if (auto it = virtualDevices_.find(device_id); it != virtualDevices_.end()) return it->second;
  }
  auto s = getUserSession(session, true);
  if (device_id == app_.DeviceId()) return localDevice(s);
  sync::ReadLock lk(mu_);
  if (s) {
    if (auto it = s->devices.find(device_id); it != s->devices.end()) return it->second;
  }
  if (auto it = monopolises_.find(device_id); it != monopolises_.end()) return it->second;
  return base::Fail(api::ErrDeviceNotFound());
}

// The two lists are joined without merging, so an identifier in both appears twice, the session's
// record first. Monopolised devices are left out.
base::Result<std::vector<msg::UserDevice>> userService::GetDevices(std::string_view session) {
  auto s = getUserSession(session, true);
  if (!s) return base::Fail(api::ErrDeviceNotMatched());
  std::vector<msg::UserDevice> out;
  sync::ReadLock lk(mu_);
  out.reserve(s->devices.size() + virtualDevices_.size());
  for (const auto& [id, d] : s->devices) out.push_back(d);
  for (const auto& [id, d] : virtualDevices_) out.push_back(d);
  return out;
}

// Searches the GetDevices result, so a session's device wins over a virtual one with the same ID,
// and a missing session is also reported as device not found.
base::Result<msg::UserDevice> userService::GetDeviceByBusinessId(std::string_view session, int64_t business_id) {
  auto all = GetDevices(session);
  if (all) {
    for (auto& d : *all) {
      if (d.ID == business_id) return std::move(d);
    }
  }
  return base::Fail(api::ErrDeviceNotFound());
}

base::Result<api::UserVirtualDevicePtr> userService::GetRemoteDevice(std::string_view session,
                                                                     std::string_view device_id) {
  auto s = getUserSession(session, true);
  if (s) {
    if (auto it = s->remoteDevices.find(device_id); it != s->remoteDevices.end()) return it->second;
  }
  return base::Fail(api::ErrDeviceNotMatched());
}

base::Result<msg::UserVersionDevice> userService::GetVersionDevice(std::string_view session,
                                                                   std::string_view relative_device_id) {
  auto s = getUserSession(session, true);
  if (s) {
    for (const auto& v : s->versionDevices) {
      if (v.RelativeDeviceId == relative_device_id) return v;
    }
  }
  return base::Fail(api::ErrDeviceNotMatched());
}

// Only a device with a feature record can answer false. Names match exactly: "smb" in lower case
// falls through to true even where the Smb flag is off.
bool userService::IsFeatureSupported(std::string_view session, std::string_view device_id,
                                     std::string_view feature) {
  auto d = GetDevice(session, device_id);
  if (!d || !d->Feature) return true;
  const msg::DeviceFeature& f = *d->Feature;
  if (feature == "S3") return f.S3CIncrement;
  if (feature == "SMB") return f.Smb;
  if (feature == "SFTP") return f.Sftp;
  if (feature == "WEBDAV") return f.Webdav;
  return true;
}

base::Result<base::ConnPtr> userService::ConnectDeviceOverTcp(std::string_view session, std::string_view device_id,
                                                              const msg::Message& m) {
  auto d = GetDevice(session, device_id);
  if (!d) return base::Fail(d.error());
  auto s = getUserSession(session, true);
  // GetDevice can succeed without a session, for a virtual device for instance, so the session is
  // checked separately before its UUID is used.
  if (!s) return base::Fail(api::ErrUserNotFound());
  api::DeviceService* ds = app_.GetDeviceService();
  if (ds == nullptr) return base::Fail(api::ErrNotSupported());
  return ds->P2POverTcpServer(s->user.UUID, device_id, static_cast<api::DeviceType>(d->DeviceType), m);
}

base::Result<std::string> userService::GetDeviceToken(std::string_view session, std::string_view device_id) {
  auto s = getUserSession(session, true);
  if (!s) return base::Fail(api::ErrUserNotFound());
  std::string key;
  if (device_id == app_.DeviceId()) {
    if (!s->device) return base::Fail(ErrDeviceUserEmpty());
    key = s->device->DeviceHash;
  } else {
    auto d = GetDevice(session, device_id);
    if (!d) return base::Fail(d.error());
    key = d->DeviceHash;
    // A device record without a hash borrows the one this device has for the user.
    if (key.empty() && s->device) key = s->device->DeviceHash;
  }
  // The letters only make each token unique; a plain generator does.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // The remainder is 0 to 7, so 8 to 15 letters are requested; a remainder of 5 asks for 13.
  std::string letters = utils::RandStringRunes(8 + static_cast<int>(rng() % 8));
  return utils::HashSession(letters, utils::RefTimeTick(clock_), key, s->user.UUID, std::to_string(s->user.UID));
}

// --- lists

std::optional<msg::UserDevice> userService::VirtualDeviceAdd(const msg::UserDevice& in) {
  msg::UserDevice d = in;
  d.Owner = true;
  if (d.RelativeDeviceId.empty()) {
    d.RelativeDeviceId = app_.DeviceId();
    // "<kind>_<host>_<device>[_<rest>]": the third part names the device
    // the drive is reached from. Fewer parts: the identifier stays.
    std::vector<std::string> parts;
    size_t start = 0;
    // At most three parts are cut off and the remainder stays whole: "SFTP_host_x_a_b" gives
    // "SFTP", "host", "x" and "a_b", and only "x" is replaced. "WEBDAV_only" gives two parts and
    // is left alone.
    while (parts.size() < 3) {
      size_t p = d.DeviceId.find('_', start);
      if (p == std::string::npos) break;
      parts.push_back(d.DeviceId.substr(start, p - start));
      start = p + 1;
    }
    parts.push_back(d.DeviceId.substr(start));
    if (parts.size() >= 3) {
      parts[2] = d.RelativeDeviceId;
      std::string joined = parts[0];
      for (size_t i = 1; i < parts.size(); ++i) joined += "_" + parts[i];
      d.DeviceId = std::move(joined);
    }
  }
  if (auto it = d.RootPaths.find("abs"); it != d.RootPaths.end() && it->second.DisplayName.empty()) {
    it->second.DisplayName = msg::DefaultPathByName("abs");
  }
  sync::WriteLock lk(mu_);
  auto it = virtualDevices_.find(d.DeviceId);
  if (it != virtualDevices_.end()) {
    // The stored record was completed in the same way as d, so adding the same input again
    // compares equal. The caller gets nothing back both here and for a new device.
    if (base::ToJson(it->second) == base::ToJson(d)) return std::nullopt;
    msg::UserDevice old = std::move(it->second);
    it->second = std::move(d);
    return old;
  }
  // The key is copied out first because d is moved from in the same call that inserts it.
  std::string id = d.DeviceId;
  virtualDevices_.emplace(std::move(id), std::move(d));
  return std::nullopt;
}

// The map is keyed by DeviceId, so the business identifier needs a scan; only the first match is
// removed.
std::optional<msg::UserDevice> userService::VirtualDeviceDelete(int64_t business_id) {
  sync::WriteLock lk(mu_);
  for (auto it = virtualDevices_.begin(); it != virtualDevices_.end(); ++it) {
    if (it->second.ID == business_id) {
      msg::UserDevice d = std::move(it->second);
      virtualDevices_.erase(it);
      return d;
    }
  }
  return std::nullopt;
}

namespace {

bool EraseFirst(DeviceMap& m, int64_t business_id) {
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it->second.ID == business_id) {
      m.erase(it);
      return true;
    }
  }
  return false;
}

// The first entry of m with that business identifier.
msg::UserDevice* FindById(DeviceMap& m, int64_t business_id) {
  for (auto& [id, d] : m) {
    // The pointer leads into the map, so it is good only while the caller holds mu_ and the entry
    // is not erased.
    if (d.ID == business_id) return &d;
  }
  return nullptr;
}

}  // namespace

// Touches only the sessions' device lists; virtual and monopolised devices stay, and so do the
// remote explorers.
void userService::DeviceDelete(int64_t business_id) {
  auto held = sessions_.Values();
  sync::WriteLock lk(mu_);
  if (appSession_) EraseFirst(appSession_->devices, business_id);
  for (const SessionPtr& s : held) {
    if (s != appSession_) EraseFirst(s->devices, business_id);
  }
}

base::Result<msg::UserDevice> userService::Rename(std::string_view session, int64_t business_id,
                                                  std::string_view new_name) {
  sync::WriteLock lk(mu_);
  // The write lock is already held, so the lookup must not take mu_ again.
  auto s = getUserSession(session, false);
  msg::UserDevice* d = s ? FindById(s->devices, business_id) : nullptr;
  // Monopolised devices are searched only for a caller with a session, virtual ones even without.
  if (d == nullptr && s) d = FindById(monopolises_, business_id);
  if (d == nullptr) d = FindById(virtualDevices_, business_id);
  if (d == nullptr) return base::Fail(api::ErrNotSupported());
  // A new record in place of the old: readers only ever copy under the
  // read lock, so none sees a half-renamed one.
  msg::UserDevice renamed = *d;
  renamed.DeviceName = std::string(new_name);
  *d = renamed;
  return renamed;
}

// The list is shared by the whole service, so the session is ignored. The new list replaces the
// old one entirely: an empty vector clears it, and of two records with one DeviceId the later
// wins. It is built before locking to keep the write lock short.
void userService::UpdateMonopolises(std::string_view, const std::vector<msg::UserDevice>& devices) {
  DeviceMap m;
  for (const auto& d : devices) m[d.DeviceId] = d;
  sync::WriteLock lk(mu_);
  monopolises_ = std::move(m);
}

}  // namespace quillora::user
