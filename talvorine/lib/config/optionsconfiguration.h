// The engine-wide options of one engine instance: listen addresses,
// discovery, relays, port mapping, limits, reporting, upgrades, database
// tuning, and the accessors that expand "default" and apply the rules for
// automatic (0) and unlimited (negative) values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "talvorine/lib/config/size.h"
#include "talvorine/lib/config/tuning.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

struct OptionsConfiguration {
  util::List<std::string> RawListenAddresses;
  util::List<std::string> RawGlobalAnnServers;
  bool GlobalAnnEnabled = false;
  bool LocalAnnEnabled = false;
  int64_t LocalAnnPort = 0;
  std::string LocalAnnMCAddr;
  int64_t MaxSendKbps = 0;
  int64_t MaxRecvKbps = 0;
  int64_t ReconnectIntervalS = 0;
  bool RelaysEnabled = false;
  int64_t RelayReconnectIntervalM = 0;
  bool StartBrowser = false;
  bool NATEnabled = false;
  int64_t NATLeaseM = 0;
  int64_t NATRenewalM = 0;
  int64_t NATTimeoutS = 0;
  int64_t URAccepted = 0;
  int64_t URSeen = 0;
  std::string URUniqueID;
  std::string URURL;
  // Kept as a stored setting: usage reports are then sent without
  // certificate checks.
  bool URPostInsecurely = false;
  int64_t URInitialDelayS = 0;
  bool RestartOnWakeup = false;
  int64_t AutoUpgradeIntervalH = 0;
  bool UpgradeToPreReleases = false;
  int64_t KeepTemporariesH = 0;
  bool CacheIgnoredFiles = false;
  int64_t ProgressUpdateIntervalS = 0;
  bool LimitBandwidthInLan = false;
  Size MinHomeDiskFree;
  std::string ReleasesURL;
  util::List<std::string> AlwaysLocalNets;
  bool OverwriteRemoteDevNames = false;
  int64_t TempIndexMinBlocks = 0;
  util::List<std::string> UnackedNotificationIDs;
  int64_t TrafficClass = 0;
  std::string DeprecatedDefaultFolderPath;
  bool SetLowPriority = false;
  int64_t RawMaxFolderConcurrency = 0;
  std::string CRURL;
  bool CREnabled = false;
  int64_t StunKeepaliveStartS = 0;
  int64_t StunKeepaliveMinS = 0;
  util::List<std::string> RawStunServers;
  Tuning DatabaseTuning = TuningAuto;
  int64_t RawMaxCIRequestKiB = 0;
  bool AnnounceLANAddresses = false;
  bool SendFullIndexOnUpgrade = false;
  util::List<std::string> FeatureFlags;
  int64_t ConnectionLimitEnough = 0;
  int64_t ConnectionLimitMax = 0;
  // Kept as a stored setting: old TLS versions are then accepted.
  bool InsecureAllowOldTLSVersions = false;
  bool DeprecatedUPnPEnabled = false;
  int64_t DeprecatedUPnPLeaseM = 0;
  int64_t DeprecatedUPnPRenewalM = 0;
  int64_t DeprecatedUPnPTimeoutS = 0;
  util::List<std::string> DeprecatedRelayServers;
  double DeprecatedMinHomeDiskFreePct = 0;
  int64_t DeprecatedMaxConcurrentScans = 0;

  // A copy whose lists are the copy's own.
  OptionsConfiguration Copy() const;
  // Fills absent defaulted lists, trims and de-duplicates the listen and
  // announce lists, raises ReconnectIntervalS to 5, clears negative
  // connection limits, and drops the login notice when the GUI has a user
  // and a password.
  void prepare(bool gui_pw_is_set);
  // The record with every field blank except those whose change needs a
  // restart (DatabaseTuning).
  OptionsConfiguration RequiresRestartOnly() const;
  bool IsStunDisabled() const;
  // The raw lists with "default" (and for discovery "default-v4" and
  // "default-v6") expanded, trimmed and without repeats. STUN defaults come
  // in a new random order on every call, primary servers first.
  std::vector<std::string> ListenAddresses() const;
  std::vector<std::string> StunServers() const;
  std::vector<std::string> GlobalDiscoveryServers() const;
  // 0 means unlimited.
  int64_t MaxFolderConcurrency() const;
  int64_t MaxConcurrentIncomingRequestKiB() const;
  bool AutoUpgradeEnabled() const;
  bool FeatureFlag(std::string_view name) const;
  // 0 means no limit.
  int64_t LowestConnectionLimit() const;

  bool operator==(const OptionsConfiguration&) const = default;
  static const util::Table& FieldTable();
};

}  // namespace talvorine::config
