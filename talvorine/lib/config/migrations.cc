/*
 * Upgrades a configuration record in place through a table of steps, each tied to the version it
 * produces. applyMigrations walks the table in ascending order, skips the steps that the record
 * has already passed and stores the new version after each one, so a later step can build on
 * fields that earlier ones filled. Steps that move a setting read the Deprecated member first and
 * then reset it. Steps 21 and 23 also change folders on disk. The table is a shared static that is
 * sorted on each call, so one mutex covers both the sort and the run.
 */
#include "talvorine/lib/config/migrations.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "lib/base/path.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/log.h"
#include "talvorine/lib/fs/newfs.h"
#include "talvorine/lib/util/url.h"

namespace talvorine::config {

namespace {

struct migration {
  // The version a record has after this step; the step runs only on records below it.
  int64_t targetVersion;
  void (*convert)(Configuration&);  // nullptr: the step only raises the version
};

void migrateToConfigV11(Configuration& cfg) {
  // Step 20 turns this 1 into a MinDiskFree of 1 %, whatever percentage the old record held.
  for (auto& f : cfg.Folders) f.DeprecatedMinDiskFreePct = 1;
}

void migrateToConfigV12(Configuration& cfg) {
  for (auto& addr : cfg.Options.RawListenAddresses) {
    if (!addr.empty() && !addr.starts_with("tcp://")) addr = "tcp://" + addr;
  }
  for (auto& dev : cfg.Devices) {
    for (auto& addr : dev.Addresses) {
      if (!addr.empty() && addr != "dynamic") addr = "tcp://" + addr;
    }
  }
  // The former default announce servers give way to "default".
  auto& servers = cfg.Options.RawGlobalAnnServers;
  // The size shows whether a former server was removed, so "default" is added at most once and a
  // list of other servers stays as it is.
  size_t before = servers.size();
  std::erase_if(servers, [](const std::string& s) { return s == kFormerAnnounceServerV4 || s == kFormerAnnounceServerV6; });
  if (servers.size() != before) servers.push_back("default");
  if (cfg.Options.LocalAnnMCAddr == "[ff32::5222]:21026") cfg.Options.LocalAnnMCAddr = "[ff12::8384]:21027";
  if (cfg.Options.LocalAnnPort == 21025) cfg.Options.LocalAnnPort = 21027;
  for (auto& f : cfg.Folders) f.MaxConflicts = -1;
}

void migrateReleasesURL(Configuration& cfg) {
  if (cfg.Options.ReleasesURL == kFormerReleasesURL) cfg.Options.ReleasesURL = kReleasesURL;
}

// Step 14 makes the same replacement, which covers records that already stood at 13.
void migrateToConfigV13(Configuration& cfg) { migrateReleasesURL(cfg); }

void migrateToConfigV14(Configuration& cfg) {
  OptionsConfiguration& o = cfg.Options;
  o.CacheIgnoredFiles = false;

  // The UPnP values are taken over before the resets below; in the other order the NAT settings
  // would end as false and zero.
  o.NATEnabled = o.DeprecatedUPnPEnabled;
  o.NATLeaseM = o.DeprecatedUPnPLeaseM;
  o.NATRenewalM = o.DeprecatedUPnPRenewalM;
  o.NATTimeoutS = o.DeprecatedUPnPTimeoutS;
  o.DeprecatedUPnPEnabled = false;
  o.DeprecatedUPnPLeaseM = 0;
  o.DeprecatedUPnPRenewalM = 0;
  o.DeprecatedUPnPTimeoutS = 0;

  // Relays become listen addresses; the relay pool together with the
  // former default listener is what "default" stands for now.
  bool replaced = false;
  auto& relays = o.DeprecatedRelayServers;
  // The relay pool and the former listener merge into "default" only when both are present.
  // Without that listener the pool address is carried over below as an entry of its own.
  if (std::find(relays.begin(), relays.end(), kRelayPoolAddress) != relays.end()) {
    auto it = std::find(o.RawListenAddresses.begin(), o.RawListenAddresses.end(), "tcp://0.0.0.0:22000");
    if (it != o.RawListenAddresses.end()) {
      *it = "default";
      replaced = true;
    }
  }
  for (const std::string& r : relays) {
    if (r.empty() || (replaced && r == kRelayPoolAddress)) continue;
    o.RawListenAddresses.push_back(r);
  }
  relays.clear();
  std::sort(o.RawListenAddresses.begin(), o.RawListenAddresses.end());

  // Announce servers speak the second protocol version under "v2/".
  util::List<std::string> servers;
  servers.SetPresent();
  for (const std::string& s : o.RawGlobalAnnServers) {
    auto u = util::ParseURL(s);
    // A text that does not parse, such as "%zz", is dropped from the list.
    if (!u) continue;
    if (u->Scheme == "https") {
      // CleanPath folds the doubled slash and strips a closing one, so the slash is added after
      // it: "/a/" gives "/a//v2", then "/a/v2", then "/a/v2/".
      u->Path = (u->Path.empty() ? std::string("v2") : base::CleanPath(u->Path + "/v2")) + "/";
      u->RawPath.clear();  // the written form follows the new path
      servers.push_back(u->String());
    } else {
      // Names such as "default" have no https scheme and pass unchanged.
      servers.push_back(s);
    }
  }
  o.RawGlobalAnnServers = std::move(servers);

  for (auto& f : cfg.Folders) {
    // The old flag alone decides; whatever Type held before is overwritten.
    f.Type = f.DeprecatedReadOnly ? FolderTypeSendOnly : FolderTypeSendReceive;
    f.DeprecatedReadOnly = false;
  }

  migrateReleasesURL(cfg);
}

void migrateToConfigV15(Configuration& cfg) {
  for (auto& s : cfg.Options.RawGlobalAnnServers) {
    // The suffix has to go because GlobalDiscoveryServers expands these two names only on an exact
    // match.
    if (s == "default-v4v2/") s = "default-v4";
    else if (s == "default-v6v2/") s = "default-v6";
  }
}

void migrateToConfigV18(Configuration& cfg) {
  OptionsConfiguration& o = cfg.Options;
  if (o.URAccepted > 0 && o.AutoUpgradeIntervalH > 0) o.UpgradeToPreReleases = true;
  const char* noupgrade = std::getenv("TVNOUPGRADE");
  // Unset and empty count alike. Any other value, even "0", holds back the notice but not the
  // switch above.
  if (noupgrade == nullptr || *noupgrade == '\0') o.UnackedNotificationIDs.push_back("channelNotification");
}

void migrateToConfigV20(Configuration& cfg) {
  cfg.Options.MinHomeDiskFree = Size{cfg.Options.DeprecatedMinHomeDiskFreePct, "%"};
  cfg.Options.DeprecatedMinHomeDiskFreePct = 0;
  for (auto& f : cfg.Folders) {
    f.MinDiskFree = Size{f.DeprecatedMinDiskFreePct, "%"};
    f.DeprecatedMinDiskFreePct = 0;
  }
}

// Removes the symbolic links that versioners once kept: the first link in
// a directory is removed and the rest of that directory passed over.
void removeVersionedSymlinks(fs::Filesystem& f, const std::string& root) {
  (void)f.Walk(root, [&f](const std::string& path, const fs::FileInfoPtr& info, const base::Error* err) -> base::Status {
    if (err != nullptr) return base::Fail(*err);
    if (info->IsSymlink()) {
      Log().Infoln("Removing incorrectly versioned symlink", path);
      (void)f.Remove(path);
      return base::Fail(base::ErrSkipDir());
    }
    return base::Ok();
  });
}

void migrateToConfigV21(Configuration& cfg) {
  for (const auto& folder : cfg.Folders) {
    // Tested before Filesystem() is called, so folders of other types are not opened here.
    if (folder.FilesystemType != fs::FilesystemTypeBasic) continue;
    const std::string& type = folder.Versioning.Type;
    if (type == "simple" || type == "trashcan") {
      removeVersionedSymlinks(*folder.Filesystem(), ".tvversions");
    } else if (type == "staggered") {
      auto it = folder.Versioning.Params.find("versionsPath");
      std::string versions = it != folder.Versioning.Params.end() ? it->second : "";
      if (versions.empty()) {
        removeVersionedSymlinks(*folder.Filesystem(), ".tvversions");
      } else if (versions.starts_with("/")) {
        // An absolute path is not relative to the folder, so a filesystem is opened on the path
        // itself and walked from its top.
        removeVersionedSymlinks(*fs::NewFilesystem(fs::FilesystemTypeBasic, versions), ".");
      } else {
        removeVersionedSymlinks(*folder.Filesystem(), versions);
      }
    }
  }
}

void migrateToConfigV22(Configuration& cfg) {
  for (auto& f : cfg.Folders) {
    f.FilesystemType = fs::FilesystemTypeBasic;
    // The leading space keeps the placeholders apart from the command: "/bin/x" becomes "/bin/x
    // %FOLDER_PATH% %FILE_PATH%".
    if (f.Versioning.Type == "external") f.Versioning.Params["command"] += " %FOLDER_PATH% %FILE_PATH%";
  }
}

// A marker that is a file becomes the hidden directory of today.
void migrateToConfigV23(Configuration& cfg) {
  const std::string marker(DefaultMarkerName);
  for (const auto& folder : cfg.Folders) {
    fs::FilesystemPtr f = folder.Filesystem();
    auto info = f->Stat(marker);
    // A folder without a marker is left without one; only an existing file is converted.
    if (!info || (*info)->IsDir()) continue;
    // The file has to go first, as a directory cannot be made under a name in use. If that fails,
    // the folder keeps its file and the loop goes on with the next one.
    if (auto r = f->Remove(marker); !r) {
      Log().Infoln("Failed to upgrade folder marker:", r.error().Text());
      continue;
    }
    if (auto r = f->Mkdir(marker, 0777); !r) Log().Infoln("Failed to upgrade folder marker:", r.error().Text());
    (void)f->Hide(marker);
  }
}

void migrateToConfigV24(Configuration& cfg) { cfg.Options.URSeen = 2; }

void migrateToConfigV25(Configuration& cfg) {
  for (auto& f : cfg.Folders) f.FSWatcherDelayS = 10;
}

void migrateToConfigV27(Configuration& cfg) {
  for (auto& f : cfg.Folders) {
    // Zero means not set and leaves PullerMaxPendingKiB alone; 16 pullers become 16 * 128 = 2048
    // KiB.
    if (f.DeprecatedPullers != 0) {
      f.PullerMaxPendingKiB = f.DeprecatedPullers * 128;
      f.DeprecatedPullers = 0;
    }
  }
}

void migrateToConfigV28(Configuration& cfg) { cfg.Options.UnackedNotificationIDs.push_back("fsWatcherNotification"); }

void migrateToConfigV29(Configuration& cfg) {
  OptionsConfiguration& o = cfg.Options;
  if (o.GlobalAnnEnabled || o.URAccepted > 0) {
    o.CREnabled = true;
    o.UnackedNotificationIDs.push_back("crAutoEnabled");
  } else {
    o.CREnabled = false;
    o.UnackedNotificationIDs.push_back("crAutoDisabled");
  }
}

void migrateToConfigV30(Configuration& cfg) {
  cfg.Options.RawMaxFolderConcurrency = cfg.Options.DeprecatedMaxConcurrentScans;
  cfg.Options.DeprecatedMaxConcurrentScans = 0;
}

void migrateToConfigV31(Configuration& cfg) {
  cfg.Options.UnackedNotificationIDs.push_back("authenticationUserAndPassword");
}

void migrateToConfigV32(Configuration& cfg) {
  for (auto& f : cfg.Folders) f.JunctionsAsDirs = true;
}

void migrateToConfigV33(Configuration& cfg) {
  cfg.DeprecatedPendingDevices.clear();
  for (auto& d : cfg.Devices) d.DeprecatedPendingFolders.clear();
}

void migrateToConfigV34(Configuration& cfg) {
  cfg.Defaults.Folder.Path = cfg.Options.DeprecatedDefaultFolderPath;
  cfg.Options.DeprecatedDefaultFolderPath.clear();
}

void migrateToConfigV35(Configuration& cfg) {
  for (auto& f : cfg.Folders) {
    auto& params = f.Versioning.Params;
    // Looks a parameter up without inserting it, so a missing one and an empty one give the same
    // answer.
    auto get = [&params](const char* key) -> std::string {
      auto it = params.find(key);
      return it != params.end() ? it->second : "";
    };
    if (std::string type = get("fsType"); !type.empty()) {
      // Only "fake" selects the fake filesystem and other texts mean basic; an empty or missing
      // fsType keeps the FSType already set.
      f.Versioning.FSType = type == "fake" ? fs::FilesystemTypeFake : fs::FilesystemTypeBasic;
    }
    // Has to come before FSPath is read from fsPath. With only versionsPath "/v" the result is
    // "/v"; an fsPath "/p" beside it wins.
    if (!get("versionsPath").empty() && get("fsPath").empty()) params["fsPath"] = get("versionsPath");
    f.Versioning.FSPath = get("fsPath");
    params.erase("fsType");
    params.erase("fsPath");
    params.erase("versionsPath");
  }
}

// One step for every version from 11 to CurrentVersion.
std::vector<migration>& migrationSet() {
  static std::vector<migration> set = {
      {11, &migrateToConfigV11}, {12, &migrateToConfigV12}, {13, &migrateToConfigV13}, {14, &migrateToConfigV14},
      {15, &migrateToConfigV15}, {16, nullptr},             {17, nullptr},             {18, &migrateToConfigV18},
      {19, nullptr},             {20, &migrateToConfigV20}, {21, &migrateToConfigV21}, {22, &migrateToConfigV22},
      {23, &migrateToConfigV23}, {24, &migrateToConfigV24}, {25, &migrateToConfigV25}, {26, nullptr},
      {27, &migrateToConfigV27}, {28, &migrateToConfigV28}, {29, &migrateToConfigV29}, {30, &migrateToConfigV30},
      {31, &migrateToConfigV31}, {32, &migrateToConfigV32}, {33, &migrateToConfigV33}, {34, &migrateToConfigV34},
      {35, &migrateToConfigV35},
  };
  return set;
}

std::mutex& migrationsMut() {
  static std::mutex m;
  return m;
}

}  // namespace

void applyMigrations(Configuration& cfg) {
  if (cfg.Version > 0 && cfg.Version < 10) {
    Log().Warnf("Configuration version {} is deprecated. Attempting best effort conversion, but please verify manually.",
                cfg.Version);
  }
  // Held during the conversions too, so a step must not call applyMigrations itself: std::mutex
  // cannot be locked twice by one thread.
  std::lock_guard lock(migrationsMut());
  auto& set = migrationSet();
  std::sort(set.begin(), set.end(), [](const migration& a, const migration& b) { return a.targetVersion < b.targetVersion; });
  for (const migration& m : set) {
    // A record at 20 passes over steps 11 to 20 and begins with 21.
    if (cfg.Version >= m.targetVersion) continue;
    if (m.convert != nullptr) m.convert(cfg);
    // Raised after a null step as well, so the number matches the steps done so far.
    cfg.Version = m.targetVersion;
  }
}

}  // namespace talvorine::config
