/*
 * Turns what a peer announces into changes of the configuration passed in, and keeps no state
 * between calls. For auto-accepts, applyAutoAccepts puts each offered folder to handleAutoAccepts,
 * gathers the accepted ones, and then replaces or appends them in the configuration. For
 * introducers, applyIntroductions copies folders and devices into maps, lets handleIntroductions
 * add to them, and hands the maps and the list of what the introducer named to
 * handleDeintroductions, which takes away the rest. That order is needed, as the removal compares
 * against the list the first step builds. When nothing changed, the configuration is left as it
 * was.
 */
#include "talvorine/lib/model/introductions.h"

#include <fmt/format.h>

#include <algorithm>

#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/fs/newfs.h"
#include "talvorine/lib/model/log.h"

namespace talvorine::model {

namespace {

// A token on either side is enough: what the device holds of ours or what it says of itself.
bool carriesToken(const indexSenderStartInfo& si) {
  return !si.local.EncryptionPasswordToken.empty() || !si.remote.EncryptionPasswordToken.empty();
}

// A name that, joined to the default path, would not name a folder
// strictly below it.
bool escapesParent(const std::string& name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

std::pair<config::FolderConfiguration, bool> handleAutoAccepts(const protocol::DeviceID& from,
                                                               const protocol::Folder& folder,
                                                               const indexSenderStartInfo& startInfo,
                                                               const config::FolderConfiguration& existing,
                                                               bool exists, const std::string& defaultPath,
                                                               const config::FolderConfiguration& defaultFolder) {
  const std::string desc = protocol::Description(folder);
  if (!exists) {
    auto fsys = fs::NewFilesystem(fs::FilesystemTypeBasic, defaultPath);
    // Tries the label first and falls back to the ID. With "Taken" already present below the
    // default path, a folder abcd labelled "Taken" ends up in "abcd"; if both names are in use,
    // the offer is refused.
    for (const auto& raw : {folder.Label, folder.ID}) {
      const std::string name = fs::SanitizePath(raw);
      if (escapesParent(name)) continue;
      auto st = fsys->Lstat(name);
      // A name counts as free only if the lookup fails with "does not exist". Any other error,
      // such as missing permission, counts as in use, and so does a dangling symbolic link,
      // because Lstat does not follow it.
      if (st || !fs::IsNotExist(st.error())) continue;

      config::FolderConfiguration fc = defaultFolder;
      fc.ID = folder.ID;
      fc.Label = folder.Label;
      fc.FilesystemType = fs::FilesystemTypeBasic;
      fc.Path = fs::Join(defaultPath, name);
      // Devices of the template must not get the folder unasked, so the list is emptied and holds
      // just the offering device.
      fc.Devices.clear();
      config::FolderDeviceConfiguration fd;
      fd.DeviceID = from;
      fc.Devices.push_back(fd);
      // Without a token the type of the template stands.
      if (carriesToken(startInfo)) fc.Type = config::FolderTypeReceiveEncrypted;
      Log().Infof("Auto-accepted {} folder {} at path {}", from.String(), desc, fc.Path);
      return {fc, true};
    }
    Log().Infof("Failed to auto-accept folder {} from {} due to path conflict", desc, from.String());
    return {existing, false};
  }

  // Checked before the encryption, so a folder already shared with the device is left alone
  // quietly, whatever the token says.
  if (existing.SharedWith(from)) return {existing, false};
  const bool encrypted = existing.Type == config::FolderTypeReceiveEncrypted;
  // Encrypted and plain data must not meet in one folder, so folder type and token have to agree.
  // This refuses a plain offer for an encrypted folder, the next check the opposite.
  if (encrypted && !carriesToken(startInfo)) {
    Log().Infof(
        "Failed to auto-accept device {} on existing folder {} as the remote wants to send us unencrypted data, but "
        "the folder type is receive-encrypted",
        from.String(), existing.Description());
    return {existing, false};
  }
  if (!encrypted && carriesToken(startInfo)) {
    Log().Infof(
        "Failed to auto-accept device {} on existing folder {} as the remote wants to send us encrypted data, but "
        "the folder type is not receive-encrypted",
        from.String(), existing.Description());
    return {existing, false};
  }
  // Only the device list grows. Label and path of the configured folder stay, even if the offer
  // has another label.
  config::FolderConfiguration fc = existing;
  config::FolderDeviceConfiguration fd;
  fd.DeviceID = from;
  fc.Devices.push_back(fd);
  Log().Infof("Shared {} with {} due to auto-accept", existing.ID, from.String());
  return {fc, true};
}

void applyAutoAccepts(config::Configuration& cfg, const protocol::DeviceID& from,
                      const std::vector<protocol::Folder>& folders,
                      const std::map<std::string, indexSenderStartInfo>& startInfos) {
  std::map<std::string, size_t> index;
  // emplace keeps the first of two folders with the same ID, which is also the one the replacing
  // loop below reaches first.
  for (size_t i = 0; i < cfg.Folders.size(); i++) index.emplace(cfg.Folders[i].ID, i);
  std::map<std::string, config::FolderConfiguration> changed;
  std::vector<std::string> order;
  for (const auto& folder : folders) {
    auto si = startInfos.find(folder.ID);
    if (si == startInfos.end()) continue;
    auto it = index.find(folder.ID);
    // A folder accepted earlier in this message counts as existing.
    const config::FolderConfiguration* existing = nullptr;
    // `changed` is asked before the configuration because it holds the newer state. A second offer
    // of the same ID therefore finds the device already shared and changes nothing.
    if (auto c = changed.find(folder.ID); c != changed.end()) {
      existing = &c->second;
    } else if (it != index.end()) {
      existing = &cfg.Folders[it->second];
    }
    auto [fc, ok] = handleAutoAccepts(from, folder, si->second, existing ? *existing : config::FolderConfiguration{},
                                      existing != nullptr, cfg.Defaults.Folder.Path, cfg.Defaults.Folder);
    if (!ok) continue;
    // `changed` is sorted by ID, so `order` remembers the sequence of the offers for appending new
    // folders.
    if (!changed.contains(folder.ID)) order.push_back(folder.ID);
    changed[folder.ID] = std::move(fc);
  }
  if (changed.empty()) return;
  for (auto& f : cfg.Folders) {
    if (auto c = changed.find(f.ID); c != changed.end()) {
      f = c->second;
      // Erasing what was replaced in place leaves just the new folders in `changed`, and the loop
      // below appends no folder twice.
      changed.erase(c);
    }
  }
  for (const auto& id : order) {
    if (auto c = changed.find(id); c != changed.end()) cfg.Folders.push_back(c->second);
  }
}

config::DeviceConfiguration introduceDevice(const protocol::Device& device,
                                            const config::DeviceConfiguration& introducer,
                                            const config::DeviceConfiguration& defaultDevice) {
  // "dynamic" is put in front once and skipped in the announced list, so a device announcing no
  // address still gets one entry and one announcing "dynamic" gets no duplicate.
  util::List<std::string> addresses{"dynamic"};
  for (const auto& a : device.Addresses) {
    if (a != "dynamic") addresses.push_back(a);
  }
  Log().Infof("Adding device {} to config (vouched for by introducer {})", device.ID.String(),
              introducer.DeviceID.String());
  config::DeviceConfiguration nd = defaultDevice;
  nd.DeviceID = device.ID;
  nd.Name = device.Name;
  nd.CertName = device.CertName;
  // Taken from our record of the introducer, not from what was announced for the device.
  nd.Compression = introducer.Compression;
  nd.Addresses = addresses;
  // The mark by which handleDeintroductions later recognises the device as one it may remove.
  nd.IntroducedBy = introducer.DeviceID;
  if (device.Introducer) {
    Log().Infof("Device {} is now also an introducer", device.ID.String());
    nd.Introducer = true;
    nd.SkipIntroductionRemovals = device.SkipIntroductionRemovals;
  }
  return nd;
}

std::tuple<foldersByID, devicesByID, folderDeviceSet, bool> handleIntroductions(
    const protocol::DeviceID& myID, const config::DeviceConfiguration& introducer,
    const std::vector<protocol::Folder>& folders, foldersByID fcfgs, devicesByID dcfgs,
    const config::DeviceConfiguration& defaultDevice) {
  folderDeviceSet listed;
  bool changed = false;
  for (const auto& folder : folders) {
    auto fit = fcfgs.find(folder.ID);
    // Skipped before anything is listed: a device named just in folders unknown here is not added,
    // and counts as no longer listed when it comes to removals.
    if (fit == fcfgs.end()) continue;
    auto& fcfg = fit->second;
    bool folderChanged = false;
    for (const auto& device : folder.Devices) {
      if (device.ID == myID) continue;
      // Recorded before the checks below, so devices that need no change are listed too. Otherwise
      // the removal step would unshare them.
      listed.set(device.ID, folder.ID);
      // A new device falls through to the sharing below. A known one that already has the folder
      // is skipped and keeps its IntroducedBy, so a share made by other means never becomes the
      // introducer's.
      if (!dcfgs.contains(device.ID)) {
        dcfgs[device.ID] = introduceDevice(device, introducer, defaultDevice);
      } else if (fcfg.SharedWith(device.ID)) {
        continue;
      }
      Log().Infof("Sharing folder {} with {} (vouched for by introducer {})", protocol::Description(folder),
                  device.ID.String(), introducer.DeviceID.String());
      config::FolderDeviceConfiguration fd;
      fd.DeviceID = device.ID;
      fd.IntroducedBy = introducer.DeviceID;
      fcfg.Devices.push_back(fd);
      folderChanged = true;
    }
    // Covers added devices too, since each of them also gets the folder in the same round.
    changed = changed || folderChanged;
  }
  return {std::move(fcfgs), std::move(dcfgs), std::move(listed), changed};
}

std::tuple<foldersByID, devicesByID, bool> handleDeintroductions(const config::DeviceConfiguration& introducer,
                                                                 const folderDeviceSet& foldersDevices,
                                                                 foldersByID fcfgs, devicesByID dcfgs) {
  // Keeps both shares and devices, listed or not.
  if (introducer.SkipIntroductionRemovals) return {std::move(fcfgs), std::move(dcfgs), false};
  bool changed = false;
  // Devices with at least one share that did not come from this introducer. The folder loop must
  // be through before the device loop can rely on it.
  std::set<protocol::DeviceID> sharedOtherwise;
  for (auto& [id, fcfg] : fcfgs) {
    // The index moves on only when the entry stays, as erasing shifts the next one into its place.
    // `fd` refers into the list, so it is logged before the erase.
    for (size_t i = 0; i < fcfg.Devices.size();) {
      const auto& fd = fcfg.Devices[i];
      if (fd.IntroducedBy != introducer.DeviceID) {
        sharedOtherwise.insert(fd.DeviceID);
        i++;
        continue;
      }
      if (foldersDevices.has(fd.DeviceID, id)) {
        i++;
        continue;
      }
      Log().Infof("Unsharing folder {} with {} as introducer {} no longer shares the folder with that device",
                  fcfg.Description(), fd.DeviceID.String(), introducer.DeviceID.String());
      fcfg.Devices.erase(fcfg.Devices.begin() + static_cast<ptrdiff_t>(i));
      changed = true;
    }
  }
  for (auto it = dcfgs.begin(); it != dcfgs.end();) {
    const auto& d = it->second;
    if (d.IntroducedBy != introducer.DeviceID || foldersDevices.hasDevice(d.DeviceID)) {
      ++it;
      continue;
    }
    // Example: device 8 came from this introducer and loses its share in one folder, but another
    // folder was shared with it by hand. The device stays, as that share still needs it.
    if (sharedOtherwise.contains(d.DeviceID)) {
      Log().Infof(
          "Would have removed {} as {} no longer shares any folders, yet there are other folders that are shared "
          "with this device that haven't been introduced by this introducer.",
          d.DeviceID.String(), introducer.DeviceID.String());
      ++it;
      continue;
    }
    Log().Infof("Removing device {} as introducer {} no longer shares any folders with that device",
                d.DeviceID.String(), introducer.DeviceID.String());
    it = dcfgs.erase(it);
    changed = true;
  }
  return {std::move(fcfgs), std::move(dcfgs), changed};
}

void applyIntroductions(config::Configuration& cfg, const protocol::DeviceID& myID,
                        const config::DeviceConfiguration& introducer, const std::vector<protocol::Folder>& folders) {
  foldersByID fcfgs;
  // Of entries with the same ID the first one is kept.
  for (const auto& f : cfg.Folders) fcfgs.emplace(f.ID, f);
  devicesByID dcfgs;
  for (const auto& d : cfg.Devices) dcfgs.emplace(d.DeviceID, d);
  auto [f1, d1, listed, introduced] =
      handleIntroductions(myID, introducer, folders, std::move(fcfgs), std::move(dcfgs), cfg.Defaults.Device);
  auto [f2, d2, removed] = handleDeintroductions(introducer, listed, std::move(f1), std::move(d1));
  if (!introduced && !removed) return;
  // Written back in map order: folders sorted by ID, devices by device ID, whatever their order
  // before. `introducer` is last read above, so it may refer into the list cleared here.
  cfg.Folders.clear();
  for (auto& [_, f] : f2) cfg.Folders.push_back(std::move(f));
  cfg.Devices.clear();
  for (auto& [_, d] : d2) cfg.Devices.push_back(std::move(d));
}

}  // namespace talvorine::model
