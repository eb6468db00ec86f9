// Cluster configurations: the message this device sends each peer (the
// folders it shares with it, their devices and how far each index got),
// and the handling of the one a peer sends: both ends described, folders
// accepted or introduced, index senders started, paused or stopped,
// encryption agreed and the token of receive-encrypted folders kept.
#include <fcntl.h>
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "lib/base/base64.h"
#include "lib/base/json.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/db/failure.h"
#include "talvorine/lib/db/pending.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/model/introductions.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/protocol/encryption.h"

namespace talvorine::model {

namespace {

// Stored tokens are found by this name alone. Under another name an existing token would look
// missing, and ccCheckEncryption would accept the next one offered as the first.
constexpr std::string_view kEncryptionTokenName = "talvorine-encryption_password_token";

// The path is relative to the folder's root and lies inside the marker directory, so that
// directory must exist before a token can be written. An empty marker name stands for the default
// one.
std::string tokenPath(const config::FolderConfiguration& cfg) {
  return fs::Join(cfg.MarkerName.empty() ? std::string(config::DefaultMarkerName) : cfg.MarkerName,
                  kEncryptionTokenName);
}

// The text an event may carry for an error whose full text names a path.
struct redactedText {
  std::string text;
};

// The error with its path-free form attached: a path error of the token
// file keeps its operation and cause, anything else gets `fallback`.
base::Error redactTokenError(const base::Error& err, const config::FolderConfiguration& cfg,
                             const std::string& fallback) {
  // The full path as it may appear in the error's text, which is what redactPathError is given to
  // match.
  const std::string full = fs::Join(cfg.Filesystem()->URI(), tokenPath(cfg));
  const std::string& t = err.Text();
  // Starting from the fallback keeps the event text free of paths when the message has no space or
  // does not match the path.
  std::string redacted = fallback;
  // The text before the first space is taken as the operation: a message that begins "open /..."
  // yields "open".
  if (auto sp = t.find(' '); sp != std::string::npos) {
    if (auto r = redactPathError(err, t.substr(0, sp), full)) redacted = r->redacted.Text();
  }
  // The full text stays the error's own text, which ccHandleFolders logs; the redacted form
  // travels as the detail, which eventText picks for the event.
  return base::Error::WithDetail(t, redactedText{redacted}, err);
}

// Errors without the detail are published with their full text, so an error that names a path has
// to pass through redactTokenError first.
std::string eventText(const base::Error& err) {
  if (auto r = err.Detail<redactedText>()) return r->text;
  return err.Text();
}

// PendingFoldersChanged of pending records dropped by a peer's message.
class pendingFoldersRemoved final : public events::EventData {
 public:
  // Takes pairs of folder and device, in that order, while both output forms below write the
  // device first.
  explicit pendingFoldersRemoved(std::vector<std::pair<std::string, std::string>> removed)
      : removed_(std::move(removed)) {}
  // Listeners get the "added" key even though this event adds nothing, so it is written as an
  // empty array.
  void WriteJSON(base::JsonWriter& w) const override {
    w.BeginObject().Key("added").BeginArray().EndArray().Key("removed").BeginArray();
    for (const auto& [folder, device] : removed_) {
      w.BeginObject().Field("deviceID", device).Field("folderID", folder).EndObject();
    }
    w.EndArray().EndObject();
  }
  std::string String() const override {
    // One pair ("p1", "D") gives map[added:[] removed:[map[deviceID:D folderID:p1]]]; further
    // entries are separated by a space.
    std::string out = "map[added:[] removed:[";
    for (size_t i = 0; i < removed_.size(); i++) {
      out += fmt::format("{}map[deviceID:{} folderID:{}]", i ? " " : "", removed_[i].second, removed_[i].first);
    }
    return out + "]]";
  }

 private:
  std::vector<std::pair<std::string, std::string>> removed_;  // (folder, device)
};

}  // namespace

// These accessors each hand out one object built on first use, which avoids any dependence on the
// order of static initialization and lets callers compare with Is, as sendClusterConfig does.
const base::Error& errMissingRemoteInClusterConfig() {
  static const base::Error e("remote device missing in cluster config");
  return e;
}
const base::Error& errMissingLocalInClusterConfig() {
  static const base::Error e("local device missing in cluster config");
  return e;
}
// Comes from generateClusterConfig when a receive-encrypted folder has no token in memory;
// sendClusterConfig then closes the connection with it.
const base::Error& errEncryptionNeedToken() {
  static const base::Error e("require password token for receive-encrypted token");
  return e;
}
// Chosen when a password is set for the device on a folder that is itself receive-encrypted.
const base::Error& errEncryptionInvConfigLocal() {
  static const base::Error e("can't encrypt outgoing data because local data is encrypted (folder-type receive-encrypted)");
  return e;
}
// Chosen when the peer's message carries a token in both entries, ours and its own.
const base::Error& errEncryptionInvConfigRemote() {
  static const base::Error e("remote has encrypted data and encrypts that data for us - this is impossible");
  return e;
}
const base::Error& errEncryptionNotEncryptedRemote() {
  static const base::Error e("remote expects to exchange plain data, but is configured to be encrypted");
  return e;
}
const base::Error& errEncryptionNotEncryptedLocal() {
  static const base::Error e(
      "remote expects to exchange plain data, but local data is encrypted (folder-type receive-encrypted)");
  return e;
}
const base::Error& errEncryptionPlainForRemoteEncrypted() {
  static const base::Error e("remote expects to exchange encrypted data, but is configured for plain data");
  return e;
}
const base::Error& errEncryptionPassword() {
  static const base::Error e("different encryption passwords used");
  return e;
}
// Chosen for an untrusted device when no password is set for it and the folder here is not
// receive-encrypted.
const base::Error& errEncryptionPlainForReceiveEncrypted() {
  static const base::Error e("device is untrusted, but configured to receive plain data");
  return e;
}

// Returns the decoded token. The error of a failed open is passed on unchanged, because
// ccCheckEncryption tells a missing file, meaning that no token was kept yet, from other failures
// by it.
base::Result<std::string> readEncryptionToken(const config::FolderConfiguration& cfg) {
  auto fsys = cfg.Filesystem();
  auto f = fsys->Open(tokenPath(cfg));
  if (!f) return std::unexpected(f.error());
  std::string data;
  char buf[4096];
  for (;;) {
    auto n = (*f)->Read(std::span<char>(buf, sizeof buf));
    if (!n) {
      (void)(*f)->Close();  // the read error is what counts
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    data.append(buf, *n);
    // The size is checked after appending, so at most 1048576 + 4096 bytes are held; what was read
    // until then is parsed as it stands.
    if (data.size() > (1 << 20)) break;  // a token file is a few bytes
  }
  (void)(*f)->Close();  // read only: nothing to lose
  // With exceptions turned off, malformed input comes back as a discarded value, which the next
  // line turns into an error.
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("decoding encryption token: invalid JSON");
  auto tok = j.find("Token");
  if (tok == j.end() || !tok->is_string()) return base::Fail("decoding encryption token: no token");
  return base::DecodeBase64Std(tok->get<std::string>());
}

// Creates the token file or fails, and never replaces one. Callers tell the case of an existing
// file by IsExist on the error and then read what is there.
base::Status writeEncryptionToken(const std::string& token, const config::FolderConfiguration& cfg) {
  auto fsys = cfg.Filesystem();
  const std::string name = tokenPath(cfg);
  base::JsonWriter w;
  // The token is encoded as base64 because its bytes need not be valid JSON text;
  // readEncryptionToken reverses this.
  w.BeginObject().Field("FolderID", cfg.ID).Field("Token", base::Base64Std(token)).EndObject();
  const std::string body = w.Body();
  // Owner only: whoever reads the token can test password guesses
  // offline. Never over an existing file, which a concurrent message may
  // have written.
  auto f = fsys->OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!f) return std::unexpected(f.error());
  auto n = (*f)->Write(body);
  base::Status st = base::Ok();
  if (!n) {
    st = std::unexpected(n.error());
  } else {
    // Synced before success is reported, since the caller then announces the token. If a crash
    // lost the file, a different token could later be accepted as the first.
    st = (*f)->Sync();
  }
  auto closed = (*f)->Close();
  // A failed close counts as a failed write, but does not hide an earlier error.
  if (st && !closed) st = closed;
  if (!st) {
    // A partial file left behind would make later exclusive opens fail and later reads return an
    // error. The exclusive open above succeeded, so the file removed is the one made by this call.
    if (auto rm = fsys->Remove(name); !rm) Log().Warnln("Removing a partial encryption token:", rm.error().Text());
  }
  return st;
}

// ---- generation and sending ----

std::tuple<protocol::ClusterConfig, std::map<std::string, std::string>, std::optional<base::Error>>
model::generateClusterConfig(const protocol::DeviceID& to) {
  // On an error, cm is returned with the folders finished so far, so a caller that sends it
  // regardless sends a shortened message.
  protocol::ClusterConfig cm;
  std::map<std::string, std::string> passwords;
  const auto devices = cfg_->Devices();
  // Held for the whole loop, because the token map and the file set map are both read under it. A
  // caller must not already hold this lock exclusively.
  std::shared_lock fl(*fmut_);
  for (const auto& fcfg : cfg_->FolderList()) {
    if (!fcfg.SharedWith(to)) continue;
    const bool encrypted = fcfg.Type == config::FolderTypeReceiveEncrypted;
    std::string ownToken;
    if (encrypted) {
      auto it = folderEncryptionPasswordTokens_.find(fcfg.ID);
      // Ends the message here and does not just skip the folder: with folders a, enc, z and no
      // token for enc, cm holds only a. The passwords are dropped as well.
      if (it == folderEncryptionPasswordTokens_.end()) return {std::move(cm), {}, errEncryptionNeedToken()};
      ownToken = it->second;
    }
    std::shared_ptr<db::FileSet> fset;
    // Stays null for a folder without a file set, which is then announced as paused and without
    // index positions.
    if (auto it = folderFiles_.find(fcfg.ID); it != folderFiles_.end()) fset = it->second;

    protocol::Folder pf;
    pf.ID = fcfg.ID;
    pf.Label = fcfg.Label;
    pf.ReadOnly = fcfg.Type == config::FolderTypeSendOnly;
    pf.IgnorePermissions = fcfg.IgnorePerms;
    pf.IgnoreDelete = fcfg.IgnoreDelete;
    pf.DisableTempIndexes = fcfg.DisableTempIndexes;
    pf.Paused = fcfg.Paused || !fset;
    for (const auto& fd : fcfg.Devices) {
      protocol::Device pd;
      pd.ID = fd.DeviceID;
      // A device of the folder that is missing from the device list is still sent, with its ID and
      // the defaults for the rest.
      if (auto d = devices.find(fd.DeviceID); d != devices.end()) {
        pd.Name = d->second.Name;
        pd.Addresses.assign(d->second.Addresses.begin(), d->second.Addresses.end());
        pd.Compression = d->second.Compression;
        pd.CertName = d->second.CertName;
        pd.Introducer = d->second.Introducer;
      }
      // Our own entry carries the token kept for this folder, since there is no password here to
      // derive it from. Entries of other devices get theirs from the configured password.
      if (encrypted && fd.DeviceID == id_) {
        pd.EncryptionPasswordToken = ownToken;
      } else if (!fd.EncryptionPassword.empty()) {
        pd.EncryptionPasswordToken = protocol::PasswordToken(fcfg.ID, fd.EncryptionPassword);
        // Plain passwords are returned for the recipient alone and do not go into cm; the other
        // devices' passwords show up there just as tokens.
        if (fd.DeviceID == to) passwords[fcfg.ID] = fd.EncryptionPassword;
      }
      if (fset) {
        // Our own index is kept under the local view ID and not under id_, so asking with id_
        // would not give this device's position.
        const auto& as = fd.DeviceID == id_ ? protocol::LocalViewDeviceID() : fd.DeviceID;
        pd.IndexID = fset->IndexID(as);
        pd.MaxSequence = fset->Sequence(as);
      }
      pf.Devices.push_back(std::move(pd));
    }
    cm.Folders.push_back(std::move(pf));
  }
  return {std::move(cm), std::move(passwords), std::nullopt};
}

// Takes pmut_ and, through generateClusterConfig, fmut_, so it has to be called with neither held.
void model::sendClusterConfig(const std::set<protocol::DeviceID>& devices) {
  {
    // Recorded before the check for an empty set, so a call without devices clears what was
    // remembered from the last one.
    std::lock_guard g(ccMu_);
    lastClusterConfig_ = devices;
    lastClusterConfig_.erase(id_);
  }
  if (devices.empty()) return;
  std::vector<protocol::ConnectionPtr> conns;
  {
    // The lock covers just the lookup. The connections are held by shared pointer, and the
    // messages are built after its release, so pmut_ and fmut_ are not held together here.
    std::shared_lock pl(*pmut_);
    for (const auto& d : devices) {
      if (auto it = conn_.find(d); it != conn_.end()) conns.push_back(it->second);
    }
  }
  for (const auto& c : conns) {
    auto [cm, passwords, err] = generateClusterConfig(c->ID());
    if (!err) {
      // Set before the message is queued, so that it cannot go out ahead of the passwords it
      // relies on.
      c->SetFolderPasswords(passwords);
      // A slow peer must not hold up the caller.
      closers_.Go([c, cm = std::move(cm)]() mutable { c->ClusterConfig(std::move(cm)); });
    } else if (err->Is(errEncryptionNeedToken())) {
      // The task may outlive this loop, so it owns copies of the connection and the error.
      closers_.Go([c, e = *err] { c->Close(e); });
    } else {
      db::LogFailure(evLogger_, "unexpected error occurred in generateClusterConfig");
    }
  }
}

// ---- the received message ----

base::Status model::ClusterConfig(const protocol::DeviceID& device, protocol::ClusterConfig cm) {
  indexSenderRegistryPtr senders = indexSenders(device);
  if (!senders) return base::Fail("bug: ClusterConfig called on closed or nonexistent connection");

  auto [deviceCfg, known] = cfg_->Device(device);
  if (!known) {
    Log().Debugln("Device disappeared from config while processing cluster-config");
    return std::unexpected(errDeviceUnknown());
  }

  // Both ends must be described before anything applies.
  std::map<std::string, indexSenderStartInfo> startInfos;
  // A single incomplete folder refuses the whole message, including folders listed before it, as
  // nothing has been changed yet.
  for (const auto& folder : cm.Folders) {
    indexSenderStartInfo info;
    bool haveLocal = false, haveRemote = false;
    for (const auto& dev : folder.Devices) {
      if (dev.ID == id_) {
        info.local = dev;
        haveLocal = true;
      } else if (dev.ID == device) {
        info.remote = dev;
        haveRemote = true;
      }
      if (haveLocal && haveRemote) break;
    }
    // Checked before the local end, so a folder that describes neither of them reports the remote
    // device.
    if (!haveRemote) {
      Log().Infof("Device {} sent cluster-config without the device info for the remote on folder {}",
                  device.String(), protocol::Description(folder));
      return std::unexpected(errMissingRemoteInClusterConfig());
    }
    if (!haveLocal) {
      Log().Infof("Device {} sent cluster-config without the device info for us locally on folder {}",
                  device.String(), protocol::Description(folder));
      return std::unexpected(errMissingLocalInClusterConfig());
    }
    // ccHandleFolders looks these up with at(), so each folder of the message needs its entry. If
    // an ID occurs twice, the later one wins.
    startInfos[folder.ID] = std::move(info);
  }

  // Applied and waited for before the folders are handled, so that folders accepted here are
  // already found in the configuration below. A failure is logged and the message is still
  // processed.
  if (deviceCfg.AutoAcceptFolders) {
    auto w = cfg_->Modify([&](config::Configuration& c) { applyAutoAccepts(c, device, cm.Folders, startInfos); });
    if (w) {
      (*w)->Wait();
    } else {
      Log().Infoln("Auto-accepting folders of", device.String(), "failed:", w.error().Text());
    }
  }

  // An error ends the handling here: the set of remotely paused folders keeps its old value and no
  // introductions are applied.
  auto [tempIndexFolders, paused, err] = ccHandleFolders(cm.Folders, deviceCfg, startInfos, *senders);
  if (err) return std::unexpected(*err);

  {
    std::lock_guard pl(*pmut_);
    // Replaces the whole set, so a folder resumed by the peer or left out of its message no longer
    // counts as paused.
    remotePausedFolders_[device] = std::move(paused);
  }
  if (!tempIndexFolders.empty()) {
    protocol::ConnectionPtr conn;
    {
      std::shared_lock pl(*pmut_);
      if (auto it = conn_.find(device); it != conn_.end()) conn = it->second;
    }
    if (conn) progressEmitter_->temporaryIndexSubscribe(conn, tempIndexFolders);
  }

  if (deviceCfg.Introducer) {
    // Not awaited: the change runs in the configuration's commit sequence.
    closers_.Go([cfg = cfg_, me = id_, introducer = deviceCfg, folders = cm.Folders] {
      auto w = cfg->Modify([&](config::Configuration& c) { applyIntroductions(c, me, introducer, folders); });
      if (!w) Log().Infoln("Introductions of", introducer.DeviceID.String(), "failed:", w.error().Text());
    });
  }
  return base::Ok();
}

// Decides for each folder whether its index sender is started, kept pending or stopped. Returns
// the folders whose temporary indexes the peer accepts, those the peer has paused, and the error
// that ended the loop, if any.
std::tuple<std::vector<std::string>, std::set<std::string>, std::optional<base::Error>> model::ccHandleFolders(
    const std::vector<protocol::Folder>& folders, const config::DeviceConfiguration& deviceCfg,
    const std::map<std::string, indexSenderStartInfo>& startInfos, indexSenderRegistry& senders) {
  const auto& device = deviceCfg.DeviceID;
  db::PendingRecords pending(db_, db_->keyer(), clock_);
  std::map<std::string, db::PendingFolder> expired;
  // These are the device's pending records from before the message, and they are removed at the
  // end whichever folders it offers. When they cannot be read the set stays empty and none are
  // removed.
  if (auto pf = pending.PendingFoldersForDevice(device); pf) {
    expired = std::move(*pf);
  } else {
    Log().Infof("Could not get pending folders for cleanup: {}", pf.error().Text());
  }

  // Pulls arranged below happen as this returns, on every path.
  struct pulls {
    std::vector<servicePtr> runners;
    // Runs as the function's locals are destroyed, so pulls of folders already handled are
    // scheduled even when a later folder fails the encryption check.
    ~pulls() {
      for (auto& r : runners) r->SchedulePull();
    }
  } toPull;

  std::vector<std::string> tempIndexFolders;
  std::set<std::string> paused;
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    // Noted before any check, so that removeAllExcept below also keeps the info of folders that
    // end up pending.
    seen.insert(folder.ID);
    const auto& startInfo = startInfos.at(folder.ID);
    auto [cfg, exists] = cfg_->Folder(folder.ID);
    auto [folderDevice, shared] = exists ? cfg.Device(device) : std::pair{config::FolderDeviceConfiguration{}, false};
    if (!exists || !shared) {
      // No sender runs, but the peer's start info is kept: the peer sends
      // no new message when this folder is later shared with it here (or
      // made for its offer), and the folder's start resumes the sender from
      // this info. Dropping it left the peer without our index until the
      // connection was made again.
      senders.addPending(folder.ID, startInfo);
      if (appext::InstalledManager() != nullptr) appext::OnLocalFolderMissing(id_, device, folder.ID);
      continue;
    }
    // Paused by the peer: the sender and its info are both dropped, since the peer's next message
    // brings new info.
    if (folder.Paused) {
      senders.remove(folder.ID);
      paused.insert(folder.ID);
      continue;
    }
    // Paused here: the info is kept, because resuming on this side gives the peer no reason to
    // send it again.
    if (cfg.Paused) {
      senders.addPending(folder.ID, startInfo);
      continue;
    }

    if (auto encErr = ccCheckEncryption(cfg, folderDevice, startInfo, deviceCfg.Untrusted)) {
      bool same = false;
      {
        std::lock_guard fl(*fmut_);
        auto& failures = folderEncryptionFailures_[cfg.ID];
        // The same error again from the same device goes to the debug log without an event, so a
        // peer that keeps reconnecting does not repeat the warning.
        if (auto it = failures.find(device); it != failures.end()) same = it->second == *encErr;
        failures.insert_or_assign(device, *encErr);
      }
      const std::string text = fmt::format("Failure checking encryption consistency with device {} for folder {}: {}",
                                           device.String(), cfg.Description(), encErr->Text());
      if (same) {
        Log().Debugln(text);
      } else {
        // The event gets the text without paths, while the log line below has the full one.
        db::LogFailure(evLogger_, eventText(*encErr));
        Log().Warnln(text);
      }
      // Folders after this one are not handled, and neither the removal of absent folders nor the
      // cleanup of pending records takes place.
      return {std::move(tempIndexFolders), std::move(paused), *encErr};
    }
    {
      // Only this device's failure is forgotten: the others still stand.
      std::lock_guard fl(*fmut_);
      if (auto it = folderEncryptionFailures_.find(cfg.ID); it != folderEncryptionFailures_.end()) {
        it->second.erase(device);
        if (it->second.empty()) folderEncryptionFailures_.erase(it);
      }
    }

    if (!folder.DisableTempIndexes) tempIndexFolders.push_back(folder.ID);

    std::shared_ptr<db::FileSet> fset;
    servicePtr runner;
    {
      // The set and the runner are copied as shared pointers, so they stay alive for the calls
      // made after the lock is released.
      std::shared_lock fl(*fmut_);
      if (auto it = folderFiles_.find(folder.ID); it != folderFiles_.end()) fset = it->second;
      if (auto it = folderRunners_.find(folder.ID); it != folderRunners_.end()) runner = it->second;
    }
    if (fset) {
      senders.add(cfg, fset, startInfo);
      if (runner) toPull.runners.push_back(runner);
    } else {
      Log().Debugln("ccH: no fset", folder.ID);
      senders.addPending(folder.ID, startInfo);
    }
  }

  // Senders and pending infos of folders that the peer left out of this message end here.
  senders.removeAllExcept(seen);

  std::vector<std::pair<std::string, std::string>> removed;
  for (const auto& [folderID, _] : expired) {
    pending.RemovePendingFolderForDevice(folderID, device);
    removed.emplace_back(folderID, device.String());
  }
  if (!removed.empty()) {
    evLogger_->Log(events::PendingFoldersChanged, std::make_shared<pendingFoldersRemoved>(std::move(removed)));
  }
  return {std::move(tempIndexFolders), std::move(paused), std::nullopt};
}

// Returns the first rule broken, or nothing when both ends agree. The order matters, as later
// checks build on what earlier ones have ruled out. May write the token file and send cluster
// configurations, so it is called without fmut_.
std::optional<base::Error> model::ccCheckEncryption(const config::FolderConfiguration& fcfg,
                                                    const config::FolderDeviceConfiguration& folderDevice,
                                                    const indexSenderStartInfo& startInfo, bool deviceUntrusted) {
  const bool encryptForRemote = !folderDevice.EncryptionPassword.empty();
  const bool localEncrypted = fcfg.Type == config::FolderTypeReceiveEncrypted;
  // Both tokens come from the peer's message: this one from the entry about us, the next from the
  // entry about the peer itself.
  const std::string& localToken = startInfo.local.EncryptionPasswordToken;
  const std::string& remoteToken = startInfo.remote.EncryptionPasswordToken;
  const bool hasToken = !localToken.empty() || !remoteToken.empty();

  // Comes before the rule for plain folders, which would otherwise accept an untrusted device
  // without encryption.
  if (!encryptForRemote && !localEncrypted && deviceUntrusted) return errEncryptionPlainForReceiveEncrypted();
  if (!hasToken && !encryptForRemote && !localEncrypted) return std::nullopt;
  if (encryptForRemote && localEncrypted) return errEncryptionInvConfigLocal();
  if (!localToken.empty() && !remoteToken.empty()) return errEncryptionInvConfigRemote();
  // No token while one side here expects encryption. A password set for the peer gives the
  // "remote" error, a receive-encrypted folder the "local" one.
  if (!hasToken) return encryptForRemote ? errEncryptionNotEncryptedRemote() : errEncryptionNotEncryptedLocal();
  if (!encryptForRemote && !localEncrypted) return errEncryptionPlainForRemoteEncrypted();

  // Exactly one of the two is set by now: both set and both empty have returned above.
  const std::string& offered = localToken.empty() ? remoteToken : localToken;
  if (encryptForRemote) {
    // The folder ID goes into the token along with the password, so a token is compared for this
    // folder only.
    if (protocol::PasswordToken(fcfg.ID, folderDevice.EncryptionPassword) != offered) return errEncryptionPassword();
    return std::nullopt;
  }

  // Receive-encrypted here: the first token offered is kept.
  std::optional<std::string> stored;
  {
    std::shared_lock fl(*fmut_);
    if (auto it = folderEncryptionPasswordTokens_.find(fcfg.ID); it != folderEncryptionPasswordTokens_.end()) {
      stored = it->second;
    }
  }
  if (!stored) {
    auto tok = readEncryptionToken(fcfg);
    // A missing file means that no token was kept yet. Other read errors fall through to the error
    // return below and never lead to a write.
    if (!tok && fs::IsNotExist(tok.error())) {
      auto w = writeEncryptionToken(offered, fcfg);
      if (!w && fs::IsExist(w.error())) {
        // Another peer's message stored one first: compare with that.
        tok = readEncryptionToken(fcfg);
      } else if (!w) {
        return redactTokenError(w.error(), fcfg, "failed to write encryption token");
      } else {
        {
          std::lock_guard fl(*fmut_);
          // Recorded in memory only after the file is written, so that no token is announced which
          // would be gone after a restart.
          folderEncryptionPasswordTokens_[fcfg.ID] = offered;
        }
        // Now this folder can be offered to its devices.
        const auto ids = fcfg.DeviceIDs();
        // Until now generateClusterConfig stopped at this folder for lack of a token. It locks
        // fmut_ itself, which is why the guard above sits in its own block.
        sendClusterConfig(std::set<protocol::DeviceID>(ids.begin(), ids.end()));
        return std::nullopt;
      }
    }
    if (!tok) return redactTokenError(tok.error(), fcfg, "failed to read encryption token");
    std::lock_guard fl(*fmut_);
    // Another thread may have stored a token since the lookup above; try_emplace keeps that one,
    // and the comparison uses what is in the map.
    stored = folderEncryptionPasswordTokens_.try_emplace(fcfg.ID, *tok).first->second;
  }
  if (*stored != offered) return errEncryptionPassword();
  return std::nullopt;
}

}  // namespace talvorine::model
