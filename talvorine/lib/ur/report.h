// The usage report record: one field table per record (JSON key, the
// report version from which the field is kept, storage column) that the
// JSON form, the clearing by version and the storage mapping all read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace talvorine::ur {

namespace base = quillora::base;

// The highest report version.
inline constexpr int kUsageReportVersion = 3;

// A table entry's "since" for fields that no report keeps (set by a
// receiving server).
inline constexpr int kNoSince = -1;

using CountMap = std::map<std::string, int64_t>;
using IntList = std::vector<int64_t>;

struct Report {
  base::TimePoint Received;
  std::string Date;
  std::string Address;

  std::string UniqueID;
  std::string Version;
  std::string LongVersion;
  std::string Platform;
  int64_t NumFolders = 0;
  int64_t NumDevices = 0;
  int64_t TotFiles = 0;
  int64_t FolderMaxFiles = 0;
  int64_t TotMiB = 0;
  int64_t FolderMaxMiB = 0;
  int64_t MemoryUsageMiB = 0;
  double SHA256Perf = 0;
  double HashPerf = 0;
  int64_t MemorySize = 0;

  int64_t URVersion = 0;
  int64_t NumCPU = 0;

  struct folderUses {
    int64_t SendOnly = 0, SendReceive = 0, ReceiveOnly = 0, IgnorePerms = 0, IgnoreDelete = 0, AutoNormalize = 0,
            SimpleVersioning = 0, ExternalVersioning = 0, StaggeredVersioning = 0, TrashcanVersioning = 0;
    template <class S, class V>
    static void Fields(S& s, V&& v, int since);
  } FolderUses;

  struct deviceUses {
    int64_t Introducer = 0, CustomCertName = 0, CompressAlways = 0, CompressMetadata = 0, CompressNever = 0,
            DynamicAddr = 0, StaticAddr = 0;
    template <class S, class V>
    static void Fields(S& s, V&& v, int since);
  } DeviceUses;

  struct announce {
    bool GlobalEnabled = false, LocalEnabled = false;
    int64_t DefaultServersDNS = 0, DefaultServersIP = 0, OtherServers = 0;
    template <class S, class V>
    static void Fields(S& s, V&& v, int since);
  } Announce;

  struct relays {
    bool Enabled = false;
    int64_t DefaultServers = 0, OtherServers = 0;
    template <class S, class V>
    static void Fields(S& s, V&& v, int since);
  } Relays;

  bool UsesRateLimit = false;
  bool UpgradeAllowedManual = false;
  bool UpgradeAllowedAuto = false;
  bool UpgradeAllowedPre = false;
  IntList RescanIntvs;

  int64_t Uptime = 0;
  std::string NATType;
  bool AlwaysLocalNets = false;
  bool CacheIgnoredFiles = false;
  bool OverwriteRemoteDeviceNames = false;
  bool ProgressEmitterEnabled = false;
  bool CustomDefaultFolderPath = false;
  std::string WeakHashSelection;
  bool CustomTrafficClass = false;
  bool CustomTempIndexMinBlocks = false;
  bool TemporariesDisabled = false;
  bool TemporariesCustom = false;
  bool LimitBandwidthInLan = false;
  bool CustomReleaseURL = false;
  bool RestartOnWakeup = false;
  bool CustomStunServers = false;

  struct folderUsesV3 {
    int64_t ScanProgressDisabled = 0, ConflictsDisabled = 0, ConflictsUnlimited = 0, ConflictsOther = 0,
            DisableSparseFiles = 0, DisableTempIndexes = 0, AlwaysWeakHash = 0, CustomWeakHashThreshold = 0,
            FsWatcherEnabled = 0;
    CountMap PullOrder;
    CountMap FilesystemType;
    IntList FsWatcherDelays;
    int64_t CustomMarkerName = 0, CopyOwnershipFromParent = 0;
    IntList ModTimeWindowS;
    IntList MaxConcurrentWrites;
    int64_t DisableFsync = 0;
    CountMap BlockPullOrder;
    CountMap CopyRangeMethod;
    int64_t CaseSensitiveFS = 0, ReceiveEncrypted = 0;
    template <class S, class V>
    static void Fields(S& s, V&& v, int since);
  } FolderUsesV3;

  struct deviceUsesV3 {
    int64_t Untrusted = 0;
    template <class S, class V>
    static void Fields(S& s, V&& v, int since);
  } DeviceUsesV3;

  struct guiStats {
    int64_t Enabled = 0, UseTLS = 0, UseAuth = 0, InsecureAdminAccess = 0, Debugging = 0, InsecureSkipHostCheck = 0,
            InsecureAllowFrameLoading = 0, ListenLocal = 0, ListenUnspecified = 0;
    CountMap Theme;
    template <class S, class V>
    static void Fields(S& s, V&& v, int since);
  } GUIStats;

  struct blockStats {
    int64_t Total = 0, Renamed = 0, Reused = 0, Pulled = 0, CopyOrigin = 0, CopyOriginShifted = 0, CopyElsewhere = 0;
    template <class S, class V>
    static void Fields(S& s, V&& v, int since);
  } BlockStats;

  CountMap TransportStats;

  struct ignoreStats {
    int64_t Lines = 0, Inverts = 0, Folded = 0, Deletable = 0, Rooted = 0, Includes = 0, EscapedIncludes = 0,
            DoubleStars = 0, Stars = 0;
    template <class S, class V>
    static void Fields(S& s, V&& v, int since);
  } IgnoreStats;

  bool WeakHashEnabled = false;

  // The field table: v(key, since, column, field) for every field in JSON
  // order; nested records come as one entry whose field is the record, with
  // their own entries behind the record's Fields. A null key is never
  // written; a null column has no storage column.
  template <class S, class V>
  static void Fields(S& s, V&& v);

  // Clears every field not kept at the version.
  base::Status ClearForVersion(int version);
  // "missing required field", "date not initialized"; fills absent lists.
  base::Status Validate();

  // The JSON form: keys in table order, zero values left out, nested
  // records always present; no trailing line feed.
  std::string JSON() const;

  // The storage mapping: 97 columns and their fields, in the same order.
  using FieldPtr = std::variant<base::TimePoint*, std::string*, int64_t*, double*, bool*>;
  static const std::vector<std::string>& FieldNames();
  std::vector<FieldPtr> FieldPointers();

  // The whole record as JSON text.
  base::Result<std::string> Value() const;
  // Clears the record, then reads JSON bytes into it; anything but bytes
  // fails with "type assertion to []byte failed".
  using ScanSource = std::variant<std::monostate, std::string, int64_t, double, bool>;
  base::Status Scan(const ScanSource& src);
};

}  // namespace talvorine::ur
