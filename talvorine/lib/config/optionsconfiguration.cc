/*
 * Describes the stored options in a field table and turns their raw values into the ones the
 * program works with. The table gives each option its names, protobuf number and, where it has
 * one, a default in text form. prepare corrects a record in place: it tidies the two address
 * lists, bounds some numbers and drops a notice that no longer applies. The getters change nothing
 * and compute their answer on each call, replacing names such as "default" by server lists and
 * giving zero or negative numbers their effective meaning, so callers should use them and not the
 * Raw members.
 */
#include "talvorine/lib/config/optionsconfiguration.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "talvorine/lib/config/constants.h"
#include "talvorine/lib/rand/rand.h"
#include "talvorine/lib/util/utils.h"

namespace talvorine::config {

using util::F;
using util::ProtoType;

namespace {

// Replaces the elements but keeps the List object. The cast selects the assignment of the
// underlying vector, since the new value is a plain vector and not a List. The list is marked
// present afterwards, so an empty result still counts as a list that was given.
void SetList(util::List<std::string>& l, std::vector<std::string> v) {
  static_cast<std::vector<std::string>&>(l) = std::move(v);
  l.SetPresent();
}

// Counts the processors this process may run on, which can be fewer than the machine has, for
// example 2 of 16 under an affinity mask. The call can fail where the kernel's mask is larger than
// cpu_set_t; then hardware_concurrency answers, and that may be 0 when the number is unknown.
// MaxFolderConcurrency deals with the 0.
int Processors() {
  cpu_set_t set;
  // Process number 0 stands for the calling thread.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

// Protobuf numbers identify the fields in encoded data, so an existing one must not be changed or
// given to another option; gaps such as 13 do no harm. List options have a singular XML name, used
// once per entry, and a plural JSON name. The Deprecated members have no JSON name: they are there
// so that old files can still be read, and the migration steps move or clear their values.
const util::Table& OptionsConfiguration::FieldTable() {
  using O = OptionsConfiguration;
  // Defaults are texts that have to suit the type of the member, such as "21027" for a number or
  // "1 %" for a size. DatabaseTuning alone is marked with Restart(), which makes it the one option
  // that RequiresRestartOnly keeps.
  static const util::Table t = util::MakeTable<O>(
      "OptionsConfiguration",
      {
          F<&O::RawListenAddresses>("RawListenAddresses")
              .Xml("listenAddress")
              .Json("listenAddresses")
              .Proto(1, ProtoType::String)
              .Default("default"),
          F<&O::RawGlobalAnnServers>("RawGlobalAnnServers")
              .Xml("globalAnnounceServer")
              .Json("globalAnnounceServers")
              .Proto(2, ProtoType::String)
              .Default("default"),
          F<&O::GlobalAnnEnabled>("GlobalAnnEnabled")
              .Xml("globalAnnounceEnabled")
              .Json("globalAnnounceEnabled")
              .Proto(3, ProtoType::Bool)
              .Default("true"),
          F<&O::LocalAnnEnabled>("LocalAnnEnabled")
              .Xml("localAnnounceEnabled")
              .Json("localAnnounceEnabled")
              .Proto(4, ProtoType::Bool)
              .Default("true"),
          F<&O::LocalAnnPort>("LocalAnnPort")
              .Xml("localAnnouncePort")
              .Json("localAnnouncePort")
              .Proto(5, ProtoType::Int32)
              .Default("21027"),
          F<&O::LocalAnnMCAddr>("LocalAnnMCAddr")
              .Xml("localAnnounceMCAddr")
              .Json("localAnnounceMCAddr")
              .Proto(6, ProtoType::String)
              .Default("[ff12::8384]:21027"),
          F<&O::MaxSendKbps>("MaxSendKbps").Xml("maxSendKbps").Json("maxSendKbps").Proto(7, ProtoType::Int32),
          F<&O::MaxRecvKbps>("MaxRecvKbps").Xml("maxRecvKbps").Json("maxRecvKbps").Proto(8, ProtoType::Int32),
          F<&O::ReconnectIntervalS>("ReconnectIntervalS")
              .Xml("reconnectionIntervalS")
              .Json("reconnectionIntervalS")
              .Proto(9, ProtoType::Int32)
              .Default("60"),
          F<&O::RelaysEnabled>("RelaysEnabled")
              .Xml("relaysEnabled")
              .Json("relaysEnabled")
              .Proto(10, ProtoType::Bool)
              .Default("true"),
          F<&O::RelayReconnectIntervalM>("RelayReconnectIntervalM")
              .Xml("relayReconnectIntervalM")
              .Json("relayReconnectIntervalM")
              .Proto(11, ProtoType::Int32)
              .Default("10"),
          F<&O::StartBrowser>("StartBrowser")
              .Xml("startBrowser")
              .Json("startBrowser")
              .Proto(12, ProtoType::Bool)
              .Default("true"),
          F<&O::NATEnabled>("NATEnabled").Xml("natEnabled").Json("natEnabled").Proto(14, ProtoType::Bool).Default("true"),
          F<&O::NATLeaseM>("NATLeaseM")
              .Xml("natLeaseMinutes")
              .Json("natLeaseMinutes")
              .Proto(15, ProtoType::Int32)
              .Default("60"),
          F<&O::NATRenewalM>("NATRenewalM")
              .Xml("natRenewalMinutes")
              .Json("natRenewalMinutes")
              .Proto(16, ProtoType::Int32)
              .Default("30"),
          F<&O::NATTimeoutS>("NATTimeoutS")
              .Xml("natTimeoutSeconds")
              .Json("natTimeoutSeconds")
              .Proto(17, ProtoType::Int32)
              .Default("10"),
          F<&O::URAccepted>("URAccepted").Xml("urAccepted").Json("urAccepted").Proto(18, ProtoType::Int32),
          F<&O::URSeen>("URSeen").Xml("urSeen").Json("urSeen").Proto(19, ProtoType::Int32),
          F<&O::URUniqueID>("URUniqueID").Xml("urUniqueID").Json("urUniqueId").Proto(20, ProtoType::String),
          F<&O::URURL>("URURL").Xml("urURL").Json("urURL").Proto(21, ProtoType::String).Default(kUsageReportURL),
          F<&O::URPostInsecurely>("URPostInsecurely")
              .Xml("urPostInsecurely")
              .Json("urPostInsecurely")
              .Proto(22, ProtoType::Bool),
          F<&O::URInitialDelayS>("URInitialDelayS")
              .Xml("urInitialDelayS")
              .Json("urInitialDelayS")
              .Proto(23, ProtoType::Int32)
              .Default("1800"),
          F<&O::RestartOnWakeup>("RestartOnWakeup")
              .Xml("restartOnWakeup")
              .Json("restartOnWakeup")
              .Proto(24, ProtoType::Bool)
              .Default("true"),
          F<&O::AutoUpgradeIntervalH>("AutoUpgradeIntervalH")
              .Xml("autoUpgradeIntervalH")
              .Json("autoUpgradeIntervalH")
              .Proto(25, ProtoType::Int32)
              .Default("12"),
          F<&O::UpgradeToPreReleases>("UpgradeToPreReleases")
              .Xml("upgradeToPreReleases")
              .Json("upgradeToPreReleases")
              .Proto(26, ProtoType::Bool),
          F<&O::KeepTemporariesH>("KeepTemporariesH")
              .Xml("keepTemporariesH")
              .Json("keepTemporariesH")
              .Proto(27, ProtoType::Int32)
              .Default("24"),
          F<&O::CacheIgnoredFiles>("CacheIgnoredFiles")
              .Xml("cacheIgnoredFiles")
              .Json("cacheIgnoredFiles")
              .Proto(28, ProtoType::Bool),
          F<&O::ProgressUpdateIntervalS>("ProgressUpdateIntervalS")
              .Xml("progressUpdateIntervalS")
              .Json("progressUpdateIntervalS")
              .Proto(29, ProtoType::Int32)
              .Default("5"),
          F<&O::LimitBandwidthInLan>("LimitBandwidthInLan")
              .Xml("limitBandwidthInLan")
              .Json("limitBandwidthInLan")
              .Proto(30, ProtoType::Bool),
          F<&O::MinHomeDiskFree>("MinHomeDiskFree")
              .Xml("minHomeDiskFree")
              .Json("minHomeDiskFree")
              .Proto(31, ProtoType::Message)
              .Default("1 %"),
          F<&O::ReleasesURL>("ReleasesURL")
              .Xml("releasesURL")
              .Json("releasesURL")
              .Proto(32, ProtoType::String)
              .Default(kReleasesURL),
          F<&O::AlwaysLocalNets>("AlwaysLocalNets")
              .Xml("alwaysLocalNet")
              .Json("alwaysLocalNets")
              .Proto(33, ProtoType::String),
          F<&O::OverwriteRemoteDevNames>("OverwriteRemoteDevNames")
              .Xml("overwriteRemoteDeviceNamesOnConnect")
              .Json("overwriteRemoteDeviceNamesOnConnect")
              .Proto(34, ProtoType::Bool),
          F<&O::TempIndexMinBlocks>("TempIndexMinBlocks")
              .Xml("tempIndexMinBlocks")
              .Json("tempIndexMinBlocks")
              .Proto(35, ProtoType::Int32)
              .Default("10"),
          F<&O::UnackedNotificationIDs>("UnackedNotificationIDs")
              .Xml("unackedNotificationID")
              .Json("unackedNotificationIDs")
              .Proto(36, ProtoType::String),
          F<&O::TrafficClass>("TrafficClass").Xml("trafficClass").Json("trafficClass").Proto(37, ProtoType::Int32),
          F<&O::DeprecatedDefaultFolderPath>("DeprecatedDefaultFolderPath")
              .Xml("defaultFolderPath", true)
              .Proto(38, ProtoType::String),
          F<&O::SetLowPriority>("SetLowPriority")
              .Xml("setLowPriority")
              .Json("setLowPriority")
              .Proto(39, ProtoType::Bool)
              .Default("true"),
          F<&O::RawMaxFolderConcurrency>("RawMaxFolderConcurrency")
              .Xml("maxFolderConcurrency")
              .Json("maxFolderConcurrency")
              .Proto(40, ProtoType::Int32),
          F<&O::CRURL>("CRURL").Xml("crashReportingURL").Json("crURL").Proto(41, ProtoType::String).Default(kCrashReportURL),
          F<&O::CREnabled>("CREnabled")
              .Xml("crashReportingEnabled")
              .Json("crashReportingEnabled")
              .Proto(42, ProtoType::Bool)
              .Default("true"),
          F<&O::StunKeepaliveStartS>("StunKeepaliveStartS")
              .Xml("stunKeepaliveStartS")
              .Json("stunKeepaliveStartS")
              .Proto(43, ProtoType::Int32)
              .Default("180"),
          F<&O::StunKeepaliveMinS>("StunKeepaliveMinS")
              .Xml("stunKeepaliveMinS")
              .Json("stunKeepaliveMinS")
              .Proto(44, ProtoType::Int32)
              .Default("20"),
          F<&O::RawStunServers>("RawStunServers")
              .Xml("stunServer")
              .Json("stunServers")
              .Proto(45, ProtoType::String)
              .Default("default"),
          F<&O::DatabaseTuning>("DatabaseTuning")
              .Xml("databaseTuning")
              .Json("databaseTuning")
              .Proto(46, ProtoType::Enum)
              .Restart(),
          F<&O::RawMaxCIRequestKiB>("RawMaxCIRequestKiB")
              .Xml("maxConcurrentIncomingRequestKiB")
              .Json("maxConcurrentIncomingRequestKiB")
              .Proto(47, ProtoType::Int32),
          F<&O::AnnounceLANAddresses>("AnnounceLANAddresses")
              .Xml("announceLANAddresses")
              .Json("announceLANAddresses")
              .Proto(48, ProtoType::Bool)
              .Default("true"),
          F<&O::SendFullIndexOnUpgrade>("SendFullIndexOnUpgrade")
              .Xml("sendFullIndexOnUpgrade")
              .Json("sendFullIndexOnUpgrade")
              .Proto(49, ProtoType::Bool),
          F<&O::FeatureFlags>("FeatureFlags").Xml("featureFlag").Json("featureFlags").Proto(50, ProtoType::String),
          F<&O::ConnectionLimitEnough>("ConnectionLimitEnough")
              .Xml("connectionLimitEnough")
              .Json("connectionLimitEnough")
              .Proto(51, ProtoType::Int32),
          F<&O::ConnectionLimitMax>("ConnectionLimitMax")
              .Xml("connectionLimitMax")
              .Json("connectionLimitMax")
              .Proto(52, ProtoType::Int32),
          F<&O::InsecureAllowOldTLSVersions>("InsecureAllowOldTLSVersions")
              .Xml("insecureAllowOldTLSVersions")
              .Json("insecureAllowOldTLSVersions")
              .Proto(53, ProtoType::Bool),
          F<&O::DeprecatedUPnPEnabled>("DeprecatedUPnPEnabled").Xml("upnpEnabled", true).Proto(9000, ProtoType::Bool),
          F<&O::DeprecatedUPnPLeaseM>("DeprecatedUPnPLeaseM")
              .Xml("upnpLeaseMinutes", true)
              .Proto(9001, ProtoType::Int32),
          F<&O::DeprecatedUPnPRenewalM>("DeprecatedUPnPRenewalM")
              .Xml("upnpRenewalMinutes", true)
              .Proto(9002, ProtoType::Int32),
          F<&O::DeprecatedUPnPTimeoutS>("DeprecatedUPnPTimeoutS")
              .Xml("upnpTimeoutSeconds", true)
              .Proto(9003, ProtoType::Int32),
          F<&O::DeprecatedRelayServers>("DeprecatedRelayServers")
              .Xml("relayServer", true)
              .Proto(9004, ProtoType::String),
          F<&O::DeprecatedMinHomeDiskFreePct>("DeprecatedMinHomeDiskFreePct")
              .Xml("minHomeDiskFreePct", true)
              .Proto(9005, ProtoType::Double),
          F<&O::DeprecatedMaxConcurrentScans>("DeprecatedMaxConcurrentScans")
              .Xml("maxConcurrentScans", true)
              .Proto(9006, ProtoType::Int32),
      });
  return t;
}

// Copies by value, so the lists of the result can be changed without touching this record.
OptionsConfiguration OptionsConfiguration::Copy() const {
  OptionsConfiguration c = *this;
  // These four lists count as present in the copy even if they were absent here. The other lists,
  // such as RawStunServers and FeatureFlags, keep the mark they had.
  c.RawListenAddresses.SetPresent();
  c.RawGlobalAnnServers.SetPresent();
  c.AlwaysLocalNets.SetPresent();
  c.UnackedNotificationIDs.SetPresent();
  return c;
}

// Brings a record into the form that the getters expect. FillNilSlices has to run before the
// SetList calls: SetList marks its list as present, after which a list missing from the input
// could no longer be told from one given as empty.
void OptionsConfiguration::prepare(bool gui_pw_is_set) {
  (void)util::FillNilSlices(*this);
  // Trimming comes with the removal of duplicates, so " default" and "default" end as one entry.
  SetList(RawListenAddresses, util::UniqueTrimmedStrings(RawListenAddresses));
  SetList(RawGlobalAnnServers, util::UniqueTrimmedStrings(RawGlobalAnnServers));
  // The floor also catches zero and negative numbers: 0 and 3 both become 5, while the default 60
  // stays.
  if (ReconnectIntervalS < 5) ReconnectIntervalS = 5;
  if (gui_pw_is_set) {
    // Migration step 31 adds this notice without looking at the password. Migrations run at the
    // end of a preparation, so a notice added there is still in the record afterwards and goes
    // only at the next prepare.
    auto it = std::find(UnackedNotificationIDs.begin(), UnackedNotificationIDs.end(), "authenticationUserAndPassword");
    if (it != UnackedNotificationIDs.end()) UnackedNotificationIDs.erase(it);
  }
  // Zero is the value for "no limit set". With negative numbers folded into it here,
  // LowestConnectionLimit needs to test for zero only.
  if (ConnectionLimitEnough < 0) ConnectionLimitEnough = 0;
  if (ConnectionLimitMax < 0) ConnectionLimitMax = 0;
}

// Gives a copy in which options that work without a restart are reset to their initial values. Two
// results can then be compared to see whether a change needs a restart: a different MaxSendKbps
// leaves them equal, a different DatabaseTuning does not.
OptionsConfiguration OptionsConfiguration::RequiresRestartOnly() const {
  OptionsConfiguration copy = Copy();
  // The source of the reset values. It is a plainly constructed record and has not been through
  // prepare.
  const OptionsConfiguration blank;
  // The function answers whether a field is to be overwritten from blank: yes for a field without
  // the tag, no for one tagged "true".
  util::CopyMatchingTag(blank, copy, "restart", [](std::string_view v) {
    if (v.empty()) return true;
    if (v == "true") return false;
    // Another tag value can only come from a mistake in the field table, not from a user's file.
    // Nothing is returned after this call, so the function relies on Fatal not coming back.
    util::Fatal("unexpected tag value: " + std::string(v) + ". Expected untagged or \"true\"");
  });
  return copy;
}

// One of the three conditions is enough. The defaults 20, 180 and true leave STUN on; setting
// either keepalive time to 0 or switching NAT off disables it.
bool OptionsConfiguration::IsStunDisabled() const {
  return StunKeepaliveMinS < 1 || StunKeepaliveStartS < 1 || !NATEnabled;
}

// Replaces each "default" by the built-in addresses and takes other entries as they are. The
// stored list is not changed, so a saved configuration still says "default" and follows later
// changes to the built-in addresses.
std::vector<std::string> OptionsConfiguration::ListenAddresses() const {
  std::vector<std::string> out;
  for (const std::string& a : RawListenAddresses) {
    if (a == "default") {
      // begin and end come from two separate calls, so DefaultListenAddresses has to return a
      // reference to one and the same vector.
      out.insert(out.end(), DefaultListenAddresses().begin(), DefaultListenAddresses().end());
    } else {
      out.push_back(a);
    }
  }
  // An address may be listed by hand and also come from the defaults; it is returned once.
  return util::UniqueTrimmedStrings(out);
}

// Expands "default" into the primary servers followed by the fallback ones, each group in random
// order. The result can therefore differ from call to call; a caller that needs a steady order has
// to keep the list it got.
std::vector<std::string> OptionsConfiguration::StunServers() const {
  std::vector<std::string> out;
  for (const std::string& a : RawStunServers) {
    if (a == "default") {
      // A local copy, because Shuffle reorders the vector it is given.
      std::vector<std::string> primary = DefaultPrimaryStunServers();
      rand::Shuffle(primary);
      out.insert(out.end(), primary.begin(), primary.end());
      std::vector<std::string> fallback = DefaultFallbackStunServers();
      // Shuffled apart from the primary group, so that chance cannot move a fallback server ahead
      // of a primary one.
      rand::Shuffle(fallback);
      out.insert(out.end(), fallback.begin(), fallback.end());
    } else {
      out.push_back(a);
    }
  }
  return util::UniqueTrimmedStrings(out);
}

// Knows three names: "default" and its variants for IPv4 and IPv6. They can stand beside servers
// listed by hand, and the overlap between "default" and "default-v4" in one list is removed at the
// end.
std::vector<std::string> OptionsConfiguration::GlobalDiscoveryServers() const {
  std::vector<std::string> out;
  for (const std::string& a : RawGlobalAnnServers) {
    // Points at one of the built-in lists and owns nothing; null means that the entry is not one
    // of the three names and is used as a server address.
    const std::vector<std::string>* expand = nullptr;
    if (a == "default") {
      expand = &DefaultDiscoveryServers();
    } else if (a == "default-v4") {
      expand = &DefaultDiscoveryServersV4();
    } else if (a == "default-v6") {
      expand = &DefaultDiscoveryServersV6();
    }
    if (expand != nullptr) {
      out.insert(out.end(), expand->begin(), expand->end());
    } else {
      out.push_back(a);
    }
  }
  return util::UniqueTrimmedStrings(out);
}

// A positive setting is used as it is, a negative one gives 0, and 0 asks for the number of
// processors. So 3 gives 3, -1 gives 0, and 0 gives 2 in a process bound to two processors.
int64_t OptionsConfiguration::MaxFolderConcurrency() const {
  if (RawMaxFolderConcurrency > 0) return RawMaxFolderConcurrency;
  // The returned 0 differs in meaning from a stored 0: it results from a negative setting alone,
  // since the automatic choice below yields at least 1.
  if (RawMaxFolderConcurrency < 0) return 0;
  int procs = Processors();
  // 4 stands in when the number of processors cannot be found out.
  return procs > 0 ? procs : 4;
}

// A negative setting gives 0, and 0 gives the default of 256 * 1024 = 262144 KiB, which is 256
// MiB. Positive settings have a floor of 32 * 1024 = 32768 KiB: 1000 is raised to 32768, while
// 50000 stays.
int64_t OptionsConfiguration::MaxConcurrentIncomingRequestKiB() const {
  if (RawMaxCIRequestKiB < 0) return 0;
  if (RawMaxCIRequestKiB == 0) return 256 * 1024;
  // The floor applies to positive settings only, so the two special cases have to be handled
  // before this line.
  return std::max<int64_t>(RawMaxCIRequestKiB, 32 * 1024);
}

// An interval of zero or below means off; migration step 18 tests the same condition.
bool OptionsConfiguration::AutoUpgradeEnabled() const { return AutoUpgradeIntervalH > 0; }

// Compares whole entries with regard to case, so "Abc" does not match "abc". Flags that the
// program does not know are simply not asked for.
bool OptionsConfiguration::FeatureFlag(std::string_view name) const {
  return std::find(FeatureFlags.begin(), FeatureFlags.end(), name) != FeatureFlags.end();
}

// Zero means that a limit is not set, so a plain minimum would be wrong: with 0 and 50 it would
// give 0, although 50 applies. With 10 and 50 the result is 10, and with both unset it is 0.
// Negative values are expected to be gone already, as prepare sets them to zero.
int64_t OptionsConfiguration::LowestConnectionLimit() const {
  if (ConnectionLimitEnough == 0) return ConnectionLimitMax;
  if (ConnectionLimitMax == 0) return ConnectionLimitEnough;
  return std::min(ConnectionLimitEnough, ConnectionLimitMax);
}

}  // namespace talvorine::config
