/*
 * Turns the sync clusters the cloud keeps for this device into engine configuration, and accepts
 * streams from peer engines. A reload fetches the clusters, collects folders and devices in a
 * zidovTempConfig, and then edits the main engine's configuration, and on the storage role the
 * backup engine's too. Reload signals and missing-folder notices pass one gate, whose state is
 * guarded by a mutex. The metadata written with each main device and folder is read back later:
 * the folder version by the gate, the device name when a peer stream arrives. The routes at the
 * end connect the routers to all this.
 */
#include "app/zidovclusters.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/api/app.h"
#include "app/api/user.h"
#include "app/zidovservice.h"
#include "conn/pack.h"
#include "lib/fs/beneath.h"
#include "msgrouter/router.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/request.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/message/zidov.qpb.h"
#include "sdkbase/models/zidov.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/wrapper.h"
#include "utils/randstring.h"
#include "utils/realpath.h"
#include "zidov/log.h"
#include "zidov/manager.h"
#include "zidov/meta.h"
#include "zidov/settings.h"

namespace quillora::app {

namespace msg = sdkbase::message;
namespace models = sdkbase::models;
namespace cfgns = talvorine::config;

namespace {

base::Error clusterErr(const char* text) { return base::Error(text); }

// The server key's length once registered, and the part the request hash
// is keyed with.
constexpr size_t kServerKeySize = 56;
constexpr size_t kHashKeySize = 48;
// Background loads start at most this often.
constexpr int64_t kAsyncReloadGapSec = 180;
// How long a signal stream may take to deliver its frame.
constexpr base::Duration kSignalReadLimit = std::chrono::seconds(10);

std::optional<DeviceID> parseEngineID(std::string_view text) {
  // Empty text is answered before the parser sees it, so a cluster entry without an engine
  // identity counts as having none, whatever the parser would make of it.
  if (text.empty()) return std::nullopt;
  auto id = talvorine::protocol::DeviceIDFromString(text);
  if (!id) return std::nullopt;
  return *id;
}

zidovDevice zidovDeviceOf(const models::ZIdovFolder& e, const DeviceID& id) {
  zidovDevice d;
  d.DeviceBusinessID = e.DeviceBusinessId;
  d.DeviceID = e.DeviceId;
  d.DeviceName = e.DeviceName;
  d.DeviceType = e.DeviceType;
  // The text form is rebuilt from the parsed identity, not copied from the entry, so
  // ProtocolDeviceID and ProtoID agree however the cloud spelled it.
  d.ProtocolDeviceID = id.String();
  d.ProtoID = id;
  return d;
}

// The participant joins the folder when its engine identity parses; the
// device entry made by an earlier cluster is reused.
void joinPeer(zidovTempConfig& t, zidovFolder& f, const models::ZIdovFolder& e) {
  auto id = parseEngineID(e.ProtocolDeviceId);
  if (!id) return;
  auto it = t.zidovDevices.find(*id);
  // The first entry for an identity wins: if two clusters name the same device differently, both
  // folders carry the name from the cluster loaded first.
  if (it == t.zidovDevices.end()) it = t.zidovDevices.emplace(*id, zidovDeviceOf(e, *id)).first;
  f.Devices[*id] = it->second;
}

// Starts the folder's device set with this device alone. It clears what is there, so it has to run
// before any joinPeer on the same folder, or the peers already joined would be lost.
void joinOwn(zidovTempConfig& t, zidovFolder& f, const models::ZIdovFolder& own_entry, const DeviceID& own) {
  auto it = t.zidovDevices.find(own);
  if (it == t.zidovDevices.end()) it = t.zidovDevices.emplace(own, zidovDeviceOf(own_entry, own)).first;
  f.Devices.clear();
  f.Devices[own] = it->second;
}

// Fills only what the cluster itself says. Path, AbsPath and Devices stay empty until a loader has
// found this device's own entry.
zidovFolder zidovFolderOf(const models::ZIdovCluster& c) {
  zidovFolder f;
  f.ZidovID = c.ZidovId;
  f.OwnerId = c.OwnerUserId;
  f.ID = ZidovFolderID(c.ZidovId);
  f.Label = c.ZidovName;
  f.LatestVersion = c.LatestVersion;
  return f;
}

// The result points into the given list and is valid only as long as that list is. With several
// entries for one device the first in list order counts; nullptr means the device does not take
// part in that role.
const models::ZIdovFolder* firstEntryOf(const std::vector<models::ZIdovFolder>& list, int64_t business_id) {
  for (const auto& e : list)
    if (e.DeviceBusinessId == business_id) return &e;
  return nullptr;
}

// Applies a change, waits for it, and only then saves, so a failed Modify leaves the stored
// configuration untouched. Callers pass lambdas that capture their locals by reference; those
// locals outlive the call because it waits here.
base::Status modifyWaitSave(cfgns::Wrapper& w, cfgns::ModifyFunction fn) {
  auto waiter = w.Modify(std::move(fn));
  if (!waiter) return base::Fail(waiter.error());
  (*waiter)->Wait();
  return w.Save();
}

// HandleStream later checks a peer's claimed application device against this text, so the
// identifiers in it decide which peers are let in. A failed encoding gives an empty string, not an
// error.
std::string deviceMeta(const zidovDevice& d) {
  msg::ZidovDevice m;
  m.BussinessId = d.DeviceBusinessID;
  m.DeviceType = static_cast<int32_t>(d.DeviceType);
  m.DeviceId = d.DeviceID;
  m.DeviceName = d.DeviceName;
  auto t = zidov::toDeviceMeta(m);
  return t ? *t : std::string();
}

// The version stored here is what needResync compares with a signal's version, so it must come
// from the same cluster data the folder was built from. RelativePath is included too, which makes
// a new cloud path show up as changed metadata.
std::string folderMeta(const zidovFolder& f) {
  msg::ZidovFolder m;
  m.ZidovId = f.ZidovID;
  m.OwnerId = f.OwnerId;
  m.LatestVersion = f.LatestVersion;
  m.RelativePath = f.Path;
  auto t = zidov::toFolderMeta(m);
  return t ? *t : std::string();
}

// Settings for a folder the engine does not have yet. Folders already configured do not pass
// through here, so changing a value affects new folders only. The backup reload overrides the
// watcher and the write limit afterwards.
cfgns::FolderConfiguration newEngineFolder(const zidovFolder& tf) {
  cfgns::FolderConfiguration f;
  f.ID = tf.ID;
  f.Label = tf.Label;
  f.Path = tf.AbsPath;
  f.Type = static_cast<cfgns::FolderType>(tf.FolderType);
  f.RescanIntervalS = 3600;
  f.FSWatcherEnabled = true;
  f.FSWatcherDelayS = 10;
  f.MarkerName = ".zidov_data";
  f.MaxConcurrentWrites = 6;
  // A file changed on two devices keeps the losing side as a conflict copy
  // (the engine's own default); with none, that side's edit would be
  // deleted.
  f.MaxConflicts = 10;
  return f;
}

// The lists become exactly these entries (SetDevices and SetFolders of the
// configuration only add and replace).
void setDeviceList(cfgns::Configuration& c, std::vector<cfgns::DeviceConfiguration> ds) {
  c.Devices.assign(std::make_move_iterator(ds.begin()), std::make_move_iterator(ds.end()));
  c.Devices.SetPresent();
}
void setFolderList(cfgns::Configuration& c, std::vector<cfgns::FolderConfiguration> fs) {
  c.Folders.assign(std::make_move_iterator(fs.begin()), std::make_move_iterator(fs.end()));
  c.Folders.SetPresent();
}

void unpauseAll(cfgns::Configuration& c) {
  for (auto& d : c.Devices) d.Paused = false;
  for (auto& f : c.Folders) f.Paused = false;
}

std::string clusterHostName() {
  // The buffer is zeroed and one byte is held back from the call, so the name ends in a zero byte
  // even if it fills the rest.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

}  // namespace

// The main and the backup engine use the same identifier for a cluster, which is how one folder
// can be shared between them; cluster 42 gives "folder-42" in both.
std::string ZidovFolderID(int64_t zidov_id) { return "folder-" + std::to_string(zidov_id); }

// --- Folder paths.

base::Result<std::string> resolveZidovPath(const std::map<std::string, std::string>& roots,
                                           std::string_view device_id, std::string_view relative_path) {
  // Worked example: for device "d1" and "/d1/docs/a/b" the prefix is "/d1/", the root name "docs"
  // and the inner path "a/b". The closing slash in the prefix keeps "/d10/docs" from passing as a
  // path of "d1".
  const std::string prefix = "/" + std::string(device_id) + "/";
  if (!relative_path.starts_with(prefix)) return base::Fail(clusterErr("relative path error"));
  std::string_view rest = relative_path.substr(prefix.size());
  if (rest.starts_with("/")) rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  const std::string root_name(rest.substr(0, slash));
  // With no slash after the root name the inner path is empty and the root directory itself is
  // meant.
  const std::string_view inner = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // No ".." element: the cleaned join would silently leave the root.
  for (size_t i = 0; i <= inner.size();) {
    size_t j = inner.find('/', i);
    if (j == std::string_view::npos) j = inner.size();
    // Whole elements are compared, so "a/../b" is refused while a name such as "..b" passes. An
    // empty inner path makes one round with an empty element and goes through.
    if (inner.substr(i, j - i) == "..") return base::Fail(clusterErr("relative path error"));
    i = j + 1;
  }
  auto root = roots.find(root_name);
  if (root == roots.end()) return base::Fail(clusterErr("root path not found"));
  std::string abs = utils::RealPathNormalize(root->second, inner);
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  // Reached from the opened root, so a link on the way cannot lead out.
  fs::RootDir dir(root->second);
  // O_PATH yields a handle that only locates the file, so read permission on the target itself is
  // not needed. The descriptor is used just to learn whether the path can be reached inside the
  // root.
  auto fd = dir.Open(inner, O_PATH | O_CLOEXEC);
  if (!fd) {
    if (fd.error().Is(fs::ErrOutsideRoot())) return base::Fail(clusterErr("relative path error"));
    return base::Fail(fd.error());
  }
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return base::Fail(base::Error("lstat " + abs + ": " + std::strerror(errno)));
  return abs;
}

base::Result<std::string> getZidovAbsPath(api::App& app, std::string_view user_token, std::string_view device_id,
                                          std::string_view relative_path) {
  auto* ds = app.GetDeviceService();
  if (!ds) return base::Fail(clusterErr("device service not ready"));
  auto ex = ds->GetExplorer(user_token);
  if (!ex) return base::Fail(ex.error());
  std::map<std::string, std::string> roots;
  for (const auto& [name, r] : (*ex)->RootPaths()) roots[name] = r.AbsPath;
  return resolveZidovPath(roots, device_id, relative_path);
}

// --- Clusters from the cloud.

std::string hashClusterRequest(const msg::ZidovClusterRequest& req, std::string_view key,
                               std::string_view user_token) {
  msg::ZidovClusterRequest r = req;
  // The hash cannot cover itself, so it is emptied in a copy and the caller's request stays as it
  // was.
  r.Hash.clear();
  std::string data = r.Marshal();
  data.append(user_token);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A longer key is cut to its first 48 bytes; a shorter one is used whole. If HMAC fails the
  // result is an empty string, with no error reported.
  const size_t klen = std::min(key.size(), kHashKeySize);
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(klen), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &n))
    return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

models::ZIdovCluster messageClusterToModelCluster(const msg::ZidovCluster& c) {
  auto conv = [](const msg::MClusterFolder& m) {
    models::ZIdovFolder f;
    f.DeviceBusinessId = m.DeviceBussinessId;
    f.DeviceId = m.DeviceId;
    f.DeviceName = m.DeviceName;
    f.DeviceType = m.DeviceType;
    f.FolderId = m.FolderId;
    f.FolderType = m.FolderType;
    f.LocalBackupPath = m.LocalBackupPath;
    f.MemberBelongToDevice = m.MemberBelongToDevice;
    f.MemberId = m.MemberId;
    f.MemberName = m.MemberName;
    f.ZidovId = m.ZidovId;
    f.ZidovName = m.ZidovName;
    f.OperatorId = m.OperatorId;
    f.OperatorName = m.OperatorName;
    f.ProtocolDeviceId = m.ProtocolDeviceId;
    f.RelativePath = m.RelativePath;
    return f;
  };
  models::ZIdovCluster out;
  out.ZidovId = c.ZidovId;
  out.ZidovName = c.ZidovName;
  out.OwnerUserId = c.OwnerId;
  out.LastUpdateTick = c.LastUpdateTick;
  out.LatestVersion = c.LatestVersion;
  for (const auto& m : c.Storages) out.Storages.push_back(conv(m));
  for (const auto& m : c.Owners) out.Owners.push_back(conv(m));
  for (const auto& m : c.Members) out.Members.push_back(conv(m));
  return out;
}

base::Result<std::vector<models::ZIdovCluster>> GetZIdovClustersByDevice(api::App& app, std::string_view server_key,
                                                                         std::string_view user_token,
                                                                         int64_t device_business_id,
                                                                         std::string_view protocol_device_id) {
  if (server_key.size() < kServerKeySize) return base::Fail(clusterErr("server key too short"));
  msg::Message m = msg::PrepareMessage(std::string(api::kVersion), "/zidov/fetchZidovClusters", "POST",
                                       std::string(user_token));
  msg::ZidovClusterRequest req;
  req.DeviceBussinessId = device_business_id;
  req.ProtocolDeviceId = std::string(protocol_device_id);
  req.Random = utils::RandStringRunes(32);
  // Computed last, because it covers the encoded device identifiers and the random text. A field
  // set after this line would be sent without matching the hash.
  req.Hash = hashClusterRequest(req, server_key, user_token);
  msg::ZidovClusters reply;
  if (auto st = app.TlsRequest(m, req, &reply); !st) return base::Fail(st.error());
  std::vector<models::ZIdovCluster> out;
  out.reserve(reply.Clusters.size());
  for (const auto& c : reply.Clusters) out.push_back(messageClusterToModelCluster(c));
  return out;
}

base::Result<std::vector<models::ZIdovCluster>> GetZIdovClustersBySession(api::App& app, std::string_view uuid,
                                                                          std::string_view session_id,
                                                                          int64_t device_business_id,
                                                                          std::string_view protocol_device_id) {
  auto tunnel = app.TunnelApi();
  if (!tunnel) return base::Fail(clusterErr("offline"));
  return tunnel->GetZidovClusterForEndpoint(uuid, session_id, device_business_id, protocol_device_id);
}

// Builds the storage role's folders. A cluster skipped here is missing from t.zidovFolders, and
// zidovReloadMain removes configured folders that are missing there, so a path that does not
// resolve also takes its folder out of the main configuration.
void loadStorageCluster(zidovTempConfig& t, int64_t current, const std::vector<models::ZIdovCluster>& clusters,
                        const LoadEnv& env) {
  const bool hasBackup = env.backup != DeviceID();
  for (const auto& c : clusters) {
    zidovFolder f = zidovFolderOf(c);
    const models::ZIdovFolder* me = firstEntryOf(c.Storages, current);
    if (!me || me->RelativePath.empty()) {
      zidov::Log().Warnln("cannot found myself currBuessinessId=", current);
      continue;
    }
    f.Path = me->RelativePath;
    auto abs = env.absPath(t.userToken, me->DeviceId, me->RelativePath);
    if (!abs) {
      zidov::Log().Warnln("cannot found absPath, relativePath=", me->RelativePath, "curr=", current,
                   "err=", abs.error().Text());
      continue;
    }
    f.AbsPath = *abs;
    // Must come before the backup and the peers are joined, since it resets the folder's device
    // set.
    joinOwn(t, f, *me, env.own);
    if (!me->LocalBackupPath.empty() && hasBackup) {
      // A backup path that does not resolve costs only the backup: the main folder is still
      // loaded, just not shared with the backup identity.
      if (auto babs = env.absPath(t.userToken, me->DeviceId, me->LocalBackupPath)) {
        // The backup engine is one device for all clusters, so its entry is made once. It has to
        // be in zidovDevices as well as in the folder, because zidovReloadMain drops devices it
        // does not find there.
        auto it = t.zidovDevices.find(env.backup);
        if (it == t.zidovDevices.end()) {
          zidovDevice b;
          b.DeviceName = "LocalBackup";
          b.ProtocolDeviceID = env.backup.String();
          b.ProtoID = env.backup;
          it = t.zidovDevices.emplace(env.backup, b).first;
        }
        f.Devices[env.backup] = it->second;
        zidovFolder bf;
        bf.ZidovID = me->ZidovId;
        bf.LatestVersion = c.LatestVersion;
        // Same identifier as the main folder but a different directory. The device set stays
        // empty, as zidovReloadBackup shares each backup folder between the two local identities
        // itself.
        bf.ID = f.ID;
        bf.Label = c.ZidovName;
        bf.Path = me->LocalBackupPath;
        bf.AbsPath = *babs;
        bf.FolderType = 2;
        t.backupFolders[bf.ID] = std::move(bf);
      }
    }
    for (const auto& s : c.Storages)
      if (s.DeviceBusinessId != current) joinPeer(t, f, s);
    // An owner entry that belongs to the other role on this same computer is left out. When there
    // is no other role its identifier is empty, and owners with a device identifier are all tried.
    for (const auto& o : c.Owners)
      if (o.DeviceId != env.otherDevice) joinPeer(t, f, o);
    // Members sync through the storage they are assigned to, so those assigned elsewhere are not
    // joined here.
    for (const auto& m : c.Members)
      if (m.MemberBelongToDevice == current) joinPeer(t, f, m);
    t.zidovFolders[f.ID] = std::move(f);
  }
}

// Builds the client role's folders. This device is looked for among the owners first, then among
// the members. An owner shares the folder with each storage that has an engine identity, a member
// with one storage only.
void loadEndpointCluster(zidovTempConfig& t, int64_t current, const std::vector<models::ZIdovCluster>& clusters,
                         const LoadEnv& env) {
  for (const auto& c : clusters) {
    zidovFolder f = zidovFolderOf(c);
    const models::ZIdovFolder* me = firstEntryOf(c.Owners, current);
    const bool owner = me != nullptr;
    if (!me) me = firstEntryOf(c.Members, current);
    if (!me) continue;
    // A computer that is also a storage syncs its owner folders there.
    if (owner && !env.otherDevice.empty()) continue;
    f.Path = me->RelativePath;
    auto abs = env.absPath(t.userToken, me->DeviceId, me->RelativePath);
    if (!abs) continue;
    f.AbsPath = *abs;
    joinOwn(t, f, *me, env.own);
    if (owner) {
      for (const auto& s : c.Storages) joinPeer(t, f, s);
      t.zidovFolders[f.ID] = std::move(f);
      continue;
    }
    // A member's storage is the one whose business ID equals MemberBelongToDevice. Without it, or
    // without a usable engine identity for it, the folder is dropped, because it would have nobody
    // to sync with. This device's own entry stays in zidovDevices all the same.
    const models::ZIdovFolder* storage = firstEntryOf(c.Storages, me->MemberBelongToDevice);
    if (!storage || !parseEngineID(storage->ProtocolDeviceId)) continue;
    joinPeer(t, f, *storage);
    t.zidovFolders[f.ID] = std::move(f);
  }
}

// --- Engine configuration from a load.

base::Status folderRemoveChangedFolders(const std::map<std::string, zidovFolder>& folders, cfgns::Wrapper& w) {
  return modifyWaitSave(w, [&folders](cfgns::Configuration& c) {
    std::vector<cfgns::FolderConfiguration> keep;
    for (const auto& f : c.Folders) {
      auto it = folders.find(f.ID);
      // Only a folder that the map names with another directory is left out. One the map does not
      // know is kept here and is dealt with by the main change that follows.
      if (it != folders.end() && f.Path != it->second.AbsPath) continue;
      keep.push_back(f);
    }
    setFolderList(c, std::move(keep));
  });
}

namespace {

// Lets the callers skip an extra configuration change and save when nothing moved. A folder that
// is not configured yet does not count as changed.
bool anyPathChanged(const std::map<std::string, zidovFolder>& folders, const cfgns::Wrapper& w) {
  for (const auto& [id, tf] : folders) {
    auto [have, ok] = w.Folder(id);
    if (ok && have.Path != tf.AbsPath) return true;
  }
  return false;
}

}  // namespace

base::Status zidovReloadMain(const zidovTempConfig& t, int64_t signal_zidov_id, bool is_storage, const DeviceID& own,
                             cfgns::Wrapper& main, const EnsureFn& ensure_main, std::string_view host_name) {
  // A moved folder is first removed in a change of its own. The change below then finds no entry
  // for it and adds it as a new folder with fresh settings, instead of pointing the old entry at
  // another directory.
  if (anyPathChanged(t.zidovFolders, main)) {
    if (auto st = folderRemoveChangedFolders(t.zidovFolders, main); !st) return st;
  }
  // The engine is started only when there is something to sync. An empty load still goes on to the
  // change below and clears the configured folders. If starting fails, the removals above have
  // already been saved.
  if (!t.zidovFolders.empty() && ensure_main) {
    if (auto st = ensure_main(); !st) return st;
  }
  const std::string host(host_name);
  return modifyWaitSave(main, [&](cfgns::Configuration& c) {
    std::map<DeviceID, cfgns::DeviceConfiguration> devs;
    // Working copies keyed by identifier, so the lists can be compared with the load and then
    // written back whole. Settings this function does not touch survive in the copies.
    for (const auto& d : c.Devices) devs.emplace(d.DeviceID, d);
    std::map<std::string, cfgns::FolderConfiguration> folders;
    for (const auto& f : c.Folders) folders.emplace(f.ID, f);

    for (const auto& [id, td] : t.zidovDevices) {
      const std::string meta = deviceMeta(td);
      auto it = devs.find(id);
      if (it != devs.end()) {
        if (it->second.Name != td.DeviceName || it->second.Meta != meta) {
          it->second.Name = td.DeviceName;
          it->second.Meta = meta;
        }
        continue;
      }
      cfgns::DeviceConfiguration d;
      d.DeviceID = id;
      d.Name = td.DeviceName;
      d.Meta = meta;
      devs.emplace(id, std::move(d));
    }
    std::erase_if(devs, [&](const auto& kv) { return !t.zidovDevices.contains(kv.first); });
    // True just when the load never joined this device, that is, when no cluster got as far as
    // joinOwn; no folder was kept then either. The configuration falls back to this device alone,
    // under the host name.
    if (!devs.contains(own)) {
      devs.clear();
      cfgns::DeviceConfiguration d;
      d.DeviceID = own;
      d.Name = host;
      devs.emplace(own, std::move(d));
    }

    for (const auto& [id, tf] : t.zidovFolders) {
      const std::string meta = folderMeta(tf);
      auto it = folders.find(id);
      if (it == folders.end()) {
        cfgns::FolderConfiguration f = newEngineFolder(tf);
        f.Meta = meta;
        // Versioning is set only when the folder is created. Later loads leave it as it is, so a
        // change made to it in the configuration is kept.
        if (is_storage) {
          f.Versioning.Type = "staggered";
          f.Versioning.Params["maxAge"] = "15552000";
          f.Versioning.CleanupIntervalS = 5400;
        }
        it = folders.emplace(id, std::move(f)).first;
      } else if (it->second.Label != tf.Label || it->second.Path != tf.AbsPath || it->second.Meta != meta) {
        it->second.Label = tf.Label;
        it->second.Path = tf.AbsPath;
        it->second.Meta = meta;
      }
      // The share list is rebuilt from the load, so a device that left the cluster loses the
      // folder. Each identifier added here also has a device entry, because the join functions
      // fill both maps.
      it->second.Devices.clear();
      for (const auto& [did, _] : tf.Devices) it->second.Devices.push_back({.DeviceID = did});
    }
    std::erase_if(folders, [&](const auto& kv) { return !t.zidovFolders.contains(kv.first); });

    std::vector<cfgns::DeviceConfiguration> dl;
    for (auto& [_, d] : devs) dl.push_back(std::move(d));
    std::vector<cfgns::FolderConfiguration> fl;
    for (auto& [_, f] : folders) fl.push_back(std::move(f));
    setDeviceList(c, std::move(dl));
    setFolderList(c, std::move(fl));
    // A signal for one cluster leaves the paused flags of existing devices and folders alone; only
    // a full load resumes them.
    if (signal_zidov_id == 0) unpauseAll(c);
  });
}

base::Status zidovReloadBackup(const zidovTempConfig& t, int64_t signal_zidov_id, const DeviceID& main_id,
                               const DeviceID& backup_id, cfgns::Wrapper* backup, const EnsureFn& ensure_main,
                               const EnsureFn& ensure_backup) {
  if (backup_id == DeviceID() || !backup) {
    zidov::Log().Warnln("backup protocol device id is empty");
    return base::Ok();
  }
  if (anyPathChanged(t.backupFolders, *backup)) {
    if (auto st = folderRemoveChangedFolders(t.backupFolders, *backup); !st) return st;
  }
  // The folders are shared between two local engines, so both must run. With no backup folders
  // neither is started, but the change below still empties the backup configuration's folder list.
  if (!t.backupFolders.empty()) {
    if (ensure_main) {
      if (auto st = ensure_main(); !st) return st;
    }
    if (ensure_backup) {
      if (auto st = ensure_backup(); !st) return st;
    }
  }
  return modifyWaitSave(*backup, [&](cfgns::Configuration& c) {
    bool hasMain = false, hasBackup = false;
    for (const auto& d : c.Devices) {
      hasMain = hasMain || d.DeviceID == main_id;
      hasBackup = hasBackup || d.DeviceID == backup_id;
    }
    // Unlike the main instance, the backup keeps the devices it already has and only gains the two
    // local identities if they are missing.
    std::vector<cfgns::DeviceConfiguration> dl(c.Devices.begin(), c.Devices.end());
    if (!hasMain) {
      cfgns::DeviceConfiguration d;
      d.DeviceID = main_id;
      auto it = t.zidovDevices.find(main_id);
      d.Name = it != t.zidovDevices.end() ? it->second.DeviceName : "Main";
      dl.push_back(std::move(d));
    }
    if (!hasBackup) {
      cfgns::DeviceConfiguration d;
      d.DeviceID = backup_id;
      d.Name = "LocalBackup";
      dl.push_back(std::move(d));
    }
    std::map<std::string, cfgns::FolderConfiguration> folders;
    for (const auto& f : c.Folders) folders.emplace(f.ID, f);
    for (const auto& [id, tf] : t.backupFolders) {
      auto it = folders.find(id);
      if (it == folders.end()) {
        cfgns::FolderConfiguration f = newEngineFolder(tf);
        // These replace the values from newEngineFolder for new backup folders; existing ones get
        // only their label, path and share list renewed.
        f.FSWatcherEnabled = false;
        f.MaxConcurrentWrites = 0;
        it = folders.emplace(id, std::move(f)).first;
      } else if (it->second.Label != tf.Label || it->second.Path != tf.AbsPath) {
        it->second.Label = tf.Label;
        it->second.Path = tf.AbsPath;
      }
      it->second.Devices.clear();
      it->second.Devices.push_back({.DeviceID = main_id});
      it->second.Devices.push_back({.DeviceID = backup_id});
    }
    std::erase_if(folders, [&](const auto& kv) { return !t.backupFolders.contains(kv.first); });
    std::vector<cfgns::FolderConfiguration> fl;
    for (auto& [_, f] : folders) fl.push_back(std::move(f));
    setDeviceList(c, std::move(dl));
    setFolderList(c, std::move(fl));
    if (signal_zidov_id == 0) unpauseAll(c);
  });
}

// --- The reload gate and the peer route.

ZidovClusters::ZidovClusters(api::App& app, zidovService& z, base::Clock& clock) : app_(app), z_(z), clock_(clock) {}

ZidovClusters::~ZidovClusters() { Close(); }

void ZidovClusters::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // The lock has to be released by now: a running load takes mu_ in removePendingFolders, so
  // waiting with it held would deadlock.
  tasks_.Wait();
}

base::Status ZidovClusters::Load(bool storage, int64_t zidov_id, int64_t latest_version) {
  if (load) return load(storage, zidov_id, latest_version);
  return storage ? reloadStorage(zidov_id, latest_version) : reloadEndpoint(zidov_id, latest_version);
}

// A refused start returns Ok, so callers cannot tell it from a finished load. A synchronous call
// runs the load before returning and hands back its error; a background call returns at once and
// its load error is only logged.
base::Status ZidovClusters::needResync(int64_t zidov_id, int64_t latest_version, bool async) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  const bool inited = z_.ReloadInited();
  bool start = false;
  {
    std::lock_guard lk(mu_);
    // For a background start the gap must be exceeded: after a start at second 1000, second 1180
    // is refused and 1181 passes. A synchronous start ignores the gap but still renews the time,
    // which pushes back the next background one.
    start = inited && !reloading_ && !closed_ && (!async || lastReloadSec_ < now - kAsyncReloadGapSec);
    if (!inited) missedBeforeFirst_ = true;
    if (start) {
      reloading_ = true;
      lastReloadSec_ = now;
    }
  }
  zidov::Log().Debugln("doReload=", start, "latestVersion=", latest_version, "async=", async);
  if (!start) return base::Ok();
  // Resets the flag on each return below, including the early ones of the version check. For a
  // synchronous load that is after Load has finished.
  struct Clear {
    ZidovClusters* self;
    ~Clear() {
      std::lock_guard lk(self->mu_);
      self->reloading_ = false;
    }
  } clear{this};

  auto& main = z_.Slot(0);
  if (main.cfg) {
    auto [f, ok] = main.cfg->Folder(ZidovFolderID(zidov_id));
    if (ok) {
      auto meta = zidov::fromFolderMeta(f.Meta);
      if (!meta) return base::Fail(meta.error());
      // With version 7 in the folder's metadata, a background request for 7 ends here and one for
      // 8 goes on. Synchronous requests load regardless of the version.
      if (async && meta->LatestVersion >= latest_version) {
        zidov::Log().Debugln("it's already latest version");
        return base::Ok();
      }
    }
  }
  const bool storage = app_.DeviceType() == api::DeviceType::DeviceTypeShare;
  if (!async) return Load(storage, zidov_id, latest_version);
  // The task works on this object, which is why the destructor waits for tasks_.
  tasks_.Go([this, storage, zidov_id, latest_version] {
    auto st = Load(storage, zidov_id, latest_version);
    if (!st) zidov::Log().Debugln("background reload err=", st.error().Text());
  });
  return base::Ok();
}

void ZidovClusters::FirstLoadDone() {
  {
    std::lock_guard lk(mu_);
    if (!missedBeforeFirst_) return;
    missedBeforeFirst_ = false;
  }
  // Called without the lock, since needResync takes the same non-recursive mutex. The caller must
  // have marked the first load as done before, or the gate would refuse again and set the flag
  // once more.
  auto st = needResync(0, 0, false);
  if (!st) zidov::Log().Debugln("reload after the first load err=", st.error().Text());
}

// Fetches every cluster of this device, whatever the signal named; zidov_id only decides whether
// paused entries are resumed. The version argument is unused, because each fetched cluster brings
// its own.
base::Status ZidovClusters::reloadStorage(int64_t zidov_id, int64_t) {
  auto& main = z_.Slot(0);
  if (main.sID == DeviceID()) return base::Fail(clusterErr("empty id"));
  const std::string token = app_.GetAdminUserToken();
  if (token.empty()) return base::Fail(clusterErr("empty admin user token"));
  auto reg = app_.ServerPeerCache();
  if (!reg) return base::Fail(clusterErr("peer server not found"));
  const int64_t business = reg->DeviceBussinessId();
  auto clusters = GetZIdovClustersByDevice(app_, reg->ServerKey(), token, business, main.sID.String());
  if (!clusters) return base::Fail(clusters.error());
  zidovTempConfig t;
  t.userToken = token;
  auto& backup = z_.Slot(1);
  LoadEnv env{[this](std::string_view tok, std::string_view dev,
                     std::string_view rel) { return getZidovAbsPath(app_, tok, dev, rel); },
              main.sID, backup.sID, app_.GetStaticInfo().OtherDevice()};
  loadStorageCluster(t, business, *clusters, env);
  // Pairs this load covers are forgotten before the configuration is written. If the peer still
  // reports the folder missing afterwards, the notice counts as new and can ask for another load.
  removePendingFolders(t);
  auto st = zidovReloadMain(
      t, zidov_id, true, main.sID, *main.cfg,
      [this]() -> base::Status {
        auto a = z_.getOrCreate(0);
        return a ? base::Ok() : base::Fail(a.error());
      },
      clusterHostName());
  zidov::Log().Debugln("main reload err=", st ? std::string("<nil>") : st.error().Text());
  // A failed main reload ends the load here, and the backup configuration stays as it was.
  if (!st) return st;
  st = zidovReloadBackup(
      t, zidov_id, main.sID, backup.sID, backup.cfg.get(),
      [this]() -> base::Status {
        auto a = z_.getOrCreate(0);
        return a ? base::Ok() : base::Fail(a.error());
      },
      [this]() -> base::Status {
        auto a = z_.getOrCreate(1);
        return a ? base::Ok() : base::Fail(a.error());
      });
  zidov::Log().Debugln("backup reload err=", st ? std::string("<nil>") : st.error().Text());
  return st;
}

// The client role fetches through the user's session instead of the server key. It has no backup
// step, and its new folders get no versioning because is_storage is false.
base::Status ZidovClusters::reloadEndpoint(int64_t zidov_id, int64_t) {
  auto& main = z_.Slot(0);
  if (main.sID == DeviceID()) return base::Fail(clusterErr("empty id"));
  auto reg = app_.ServerPeerCache();
  if (!reg) return base::Fail(clusterErr("peer server not found"));
  auto* us = app_.GetUserService();
  if (!us) return base::Fail(clusterErr("user service not ready"));
  auto u = us->GetUser("app-any");
  if (!u) return base::Fail(u.error());
  const int64_t business = reg->DeviceBussinessId();
  auto clusters = GetZIdovClustersBySession(app_, u->UUID, u->SessionId, business, main.sID.String());
  if (!clusters) return base::Fail(clusters.error());
  zidovTempConfig t;
  t.userToken = u->UUID;
  LoadEnv env{[this](std::string_view tok, std::string_view dev,
                     std::string_view rel) { return getZidovAbsPath(app_, tok, dev, rel); },
              main.sID, DeviceID(), app_.GetStaticInfo().OtherDevice()};
  loadEndpointCluster(t, business, *clusters, env);
  removePendingFolders(t);
  return zidovReloadMain(
      t, zidov_id, false, main.sID, *main.cfg,
      [this]() -> base::Status {
        auto a = z_.getOrCreate(0);
        return a ? base::Ok() : base::Fail(a.error());
      },
      clusterHostName());
}

void ZidovClusters::onLocalFolderMissing(std::string_view remote_id, std::string_view folder_id) {
  auto id = parseEngineID(remote_id);
  if (!id) return;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    auto it = pendingFolders_.find(std::string(folder_id));
    if (it == pendingFolders_.end()) {
      // A bounded record: past the cap a notice is dropped, not remembered.
      if (pendingPairs_ >= zidov::GetSettings().max_pending_folders) return;
      it = pendingFolders_.emplace(std::string(folder_id), std::set<DeviceID>()).first;
    }
    if (!it->second.contains(*id)) {
      if (pendingPairs_ >= zidov::GetSettings().max_pending_folders) return;
      it->second.insert(*id);
      ++pendingPairs_;
      fresh = true;
    }
  }
  // Runs after the lock is released, as needResync locks mu_ itself. A repeated notice for a
  // recorded pair does nothing until a load that covers the pair has removed it.
  if (fresh) (void)needResync(0, 0, true);
}

void ZidovClusters::removePendingFolders(const zidovTempConfig& t) {
  std::lock_guard lk(mu_);
  for (const auto& [id, f] : t.zidovFolders) {
    auto it = pendingFolders_.find(id);
    if (it == pendingFolders_.end()) continue;
    // erase returns 1 or 0, which keeps pendingPairs_ equal to the total size of the sets. A set
    // left empty is removed with its folder key.
    for (const auto& [d, _] : f.Devices) pendingPairs_ -= it->second.erase(d);
    if (it->second.empty()) pendingFolders_.erase(it);
  }
}

size_t ZidovClusters::PendingPairs() {
  std::lock_guard lk(mu_);
  return pendingPairs_;
}

base::Status ZidovClusters::HandleStream(const base::ContextPtr& ctx, const msg::Message& m,
                                         const base::ConnPtr& stream) {
  auto refuse = [&stream](base::Error e) -> base::Status {
    (void)stream->Close();
    return base::Fail(std::move(e));
  };
  // The stream speaks for the user whose key made the link, no other.
  const std::string* link_user = api::LinkUser(ctx);
  if (!link_user || link_user->empty() || *link_user != m.FromUser) {
    zidov::Log().Debugln("handle zidov failed, fromUser is not the link's user");
    return refuse(clusterErr("user not allowed"));
  }
  if (m.Extra.empty()) return refuse(clusterErr("bad request"));
  auto sync = m.Extra.find("fromTalvorineId");
  if (sync == m.Extra.end()) {
    zidov::Log().Debugln("handle zidov failed, syncId not found");
    return refuse(clusterErr("bad request"));
  }
  auto from = m.Extra.find("fromQuilloraId");
  if (from == m.Extra.end() || from->second.empty()) return refuse(clusterErr("bad request"));
  auto id = parseEngineID(sync->second);
  auto& main = z_.Slot(0);
  if (!id || !main.cfg) return refuse(clusterErr("bad request"));
  // The engine identity must already be configured in the main instance, and the metadata stored
  // for it must name the application device the peer claims to be. A peer added in the cloud is
  // therefore refused until a reload has written its entry.
  auto [dev, ok] = main.cfg->Device(*id);
  if (!ok || !zidov::MetaNamesDevice(dev.Meta, from->second)) {
    zidov::Log().Debugln("handle zidov failed, claim not configured, fromSyncID=", sync->second);
    return refuse(clusterErr("bad request"));
  }
  // Recorded only once the user, the engine identity and the application device have all been
  // checked.
  z_.putRequestDevice(from->second, m.FromUser);
  zidov::Log().Debugln("get connections uri=", main.uri, "fromSyncID", id->String());
  // The engine side takes the stream over here. Only a failed offer leaves it to this function,
  // which then closes it like the other refusals; the error text is the same for any failure.
  auto st = zidov::Mgr().Offer(ctx, main.uri, zidov::NewTalvorineConn(stream, id->String()));
  if (!st) {
    zidov::Log().Debugln("handle zidov failed, deadline");
    return refuse(clusterErr("zidov deadline"));
  }
  return base::Ok();
}

base::Result<msg::ZidovClusterSignal> readZidovSignalRequest(const base::ConnPtr& stream) {
  (void)stream->SetReadDeadline(base::RealClock().Now() + kSignalReadLimit);
  msg::ZidovClusterSignal sig;
  // The result is looked at only after the stream is closed, so a bad or late frame does not leave
  // it open.
  auto st = conn::UnpackConnMessage(*stream, sig);
  (void)stream->Close();
  if (!st) return base::Fail(st.error());
  return sig;
}

void RegisterZidovRoutes(msgrouter::MuxRouter& p2p, msgrouter::MuxRouter& cloud,
                         std::function<ZidovClusters*()> get) {
  p2p.Handle("POST", zidov::kRequestPath,
             [get](const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& c,
                   const msgrouter::Params&) -> base::Status {
               // Looked up for each request, because folder sync may not exist yet when the routes
               // are registered.
               ZidovClusters* z = get();
               if (!z) {
                 (void)c->Close();
                 return base::Fail(clusterErr("zidov not init"));
               }
               return z->HandleStream(ctx, m, c);
             });
  cloud.Handle("PUT", "/device/zidov/reload",
               [get](const base::ContextPtr&, const msg::Message&, const base::ConnPtr& c,
                     const msgrouter::Params&) -> base::Status {
                 // Read before the service is looked up: reading also closes the stream, so the
                 // branch without a service needs no close of its own.
                 auto sig = readZidovSignalRequest(c);
                 if (!sig) return base::Fail(sig.error());
                 ZidovClusters* z = get();
                 if (!z) return base::Fail(clusterErr("zidov not init"));
                 return z->needResync(sig->ZidovId, sig->LatestVersion, false);
               });
}

}  // namespace quillora::app
