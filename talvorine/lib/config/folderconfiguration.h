// The engine's record of one synchronised folder: identity, root path and
// filesystem, folder type, the devices it is shared with, and the scanning,
// watching, pulling, conflict, versioning and free-space settings; with the
// folder checks on disk (root, marker, free space).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "talvorine/lib/config/size.h"
#include "talvorine/lib/config/textforms.h"
#include "talvorine/lib/config/versioningconfiguration.h"
#include "talvorine/lib/fs/copyrange.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

using protocol::DeviceID;

// Device IDs are uniformly random: their first eight bytes hash them.
struct DeviceIDHash {
  size_t operator()(const DeviceID& id) const { return static_cast<size_t>(id.Short()); }
};
using DeviceIDSet = std::unordered_set<DeviceID, DeviceIDHash>;

enum class FolderType : int32_t {
  FOLDER_TYPE_SEND_RECEIVE = 0,
  FOLDER_TYPE_SEND_ONLY = 1,
  FOLDER_TYPE_RECEIVE_ONLY = 2,
  FOLDER_TYPE_RECEIVE_ENCRYPTED = 3,
};
inline constexpr FolderType FolderTypeSendReceive = FolderType::FOLDER_TYPE_SEND_RECEIVE;
inline constexpr FolderType FolderTypeSendOnly = FolderType::FOLDER_TYPE_SEND_ONLY;
inline constexpr FolderType FolderTypeReceiveOnly = FolderType::FOLDER_TYPE_RECEIVE_ONLY;
inline constexpr FolderType FolderTypeReceiveEncrypted = FolderType::FOLDER_TYPE_RECEIVE_ENCRYPTED;

enum class PullOrder : int32_t {
  PULL_ORDER_RANDOM = 0,
  PULL_ORDER_ALPHABETIC = 1,
  PULL_ORDER_SMALLEST_FIRST = 2,
  PULL_ORDER_LARGEST_FIRST = 3,
  PULL_ORDER_OLDEST_FIRST = 4,
  PULL_ORDER_NEWEST_FIRST = 5,
};
inline constexpr PullOrder PullOrderRandom = PullOrder::PULL_ORDER_RANDOM;
inline constexpr PullOrder PullOrderAlphabetic = PullOrder::PULL_ORDER_ALPHABETIC;
inline constexpr PullOrder PullOrderSmallestFirst = PullOrder::PULL_ORDER_SMALLEST_FIRST;
inline constexpr PullOrder PullOrderLargestFirst = PullOrder::PULL_ORDER_LARGEST_FIRST;
inline constexpr PullOrder PullOrderOldestFirst = PullOrder::PULL_ORDER_OLDEST_FIRST;
inline constexpr PullOrder PullOrderNewestFirst = PullOrder::PULL_ORDER_NEWEST_FIRST;

enum class BlockPullOrder : int32_t {
  BLOCK_PULL_ORDER_STANDARD = 0,
  BLOCK_PULL_ORDER_RANDOM = 1,
  BLOCK_PULL_ORDER_IN_ORDER = 2,
};
inline constexpr BlockPullOrder BlockPullOrderStandard = BlockPullOrder::BLOCK_PULL_ORDER_STANDARD;
inline constexpr BlockPullOrder BlockPullOrderRandom = BlockPullOrder::BLOCK_PULL_ORDER_RANDOM;
inline constexpr BlockPullOrder BlockPullOrderInOrder = BlockPullOrder::BLOCK_PULL_ORDER_IN_ORDER;

// Text forms: "sendreceive", "sendonly", "receiveonly", "receiveencrypted";
// "random", "alphabetic", "smallestFirst", "largestFirst", "oldestFirst",
// "newestFirst"; "standard", "random", "inOrder". "unknown" for values
// outside the tables. Reading compares exactly (letter case counts); the
// folder type also takes "readwrite" and "readonly"; any other text is
// value 0.
std::string String(FolderType t);
std::string String(PullOrder o);
std::string String(BlockPullOrder o);
inline std::string MarshalText(FolderType t) { return String(t); }
inline std::string MarshalText(PullOrder o) { return String(o); }
inline std::string MarshalText(BlockPullOrder o) { return String(o); }
FolderType UnmarshalFolderTypeText(std::string_view text);
PullOrder UnmarshalPullOrderText(std::string_view text);
BlockPullOrder UnmarshalBlockPullOrderText(std::string_view text);
std::string_view NameOf(FolderType t);
std::string_view NameOf(PullOrder o);
std::string_view NameOf(BlockPullOrder o);

// The marker directory's name unless a folder names another.
inline constexpr std::string_view DefaultMarkerName = ".zidov_data";

// "folder path missing"
const base::Error& ErrFolderPathMissing();
// "folder marker missing (this indicates potential data loss, ...)"
const base::Error& ErrFolderMarkerMissing();
// "folder path not a directory"
const base::Error& ErrFolderPathNotDirectory();

// One sharing of a folder with a device.
struct FolderDeviceConfiguration {
  protocol::DeviceID DeviceID;
  protocol::DeviceID IntroducedBy;
  // The device gets the folder's data encrypted with this password; empty
  // for plain data.
  std::string EncryptionPassword;

  bool operator==(const FolderDeviceConfiguration&) const = default;
  static const util::Table& FieldTable();
};

struct FolderConfiguration {
  std::string ID;
  std::string Label;
  fs::FilesystemType FilesystemType = fs::FilesystemTypeBasic;
  std::string Path;
  FolderType Type = FolderTypeSendReceive;
  util::List<FolderDeviceConfiguration> Devices;
  int64_t RescanIntervalS = 0;
  bool FSWatcherEnabled = false;
  int64_t FSWatcherDelayS = 0;
  bool IgnorePerms = false;
  bool AutoNormalize = false;
  Size MinDiskFree;
  VersioningConfiguration Versioning;
  int64_t Copiers = 0;
  int64_t PullerMaxPendingKiB = 0;
  int64_t Hashers = 0;
  PullOrder Order = PullOrderRandom;
  bool IgnoreDelete = false;
  int64_t ScanProgressIntervalS = 0;
  int64_t PullerPauseS = 0;
  int64_t MaxConflicts = 0;
  bool DisableSparseFiles = false;
  bool DisableTempIndexes = false;
  bool Paused = false;
  int64_t WeakHashThresholdPct = 0;
  std::string MarkerName;
  bool CopyOwnershipFromParent = false;
  int64_t RawModTimeWindowS = 0;
  int64_t MaxConcurrentWrites = 0;
  bool DisableFsync = false;
  config::BlockPullOrder BlockPullOrder = BlockPullOrderStandard;
  fs::CopyRangeMethod CopyRangeMethod = fs::CopyRangeMethodStandard;
  bool CaseSensitiveFS = false;
  bool JunctionsAsDirs = false;
  // The host application's text; the engine never reads it.
  std::string Meta;
  bool DeprecatedReadOnly = false;
  double DeprecatedMinDiskFreePct = 0;
  int64_t DeprecatedPullers = 0;

  // Keeps only configured devices, once each, adds the own device, sorts
  // them, and brings the numeric settings into their ranges.
  void prepare(const DeviceID& my_id, const DeviceIDSet& existing_devices);
  FolderConfiguration Copy() const;
  // The folder's filesystem stack, built anew on every call: the case
  // checking layer is added unless CaseSensitiveFS is set.
  fs::FilesystemPtr Filesystem() const;
  base::Duration ModTimeWindow() const { return std::chrono::seconds(RawModTimeWindowS); }
  // No error when the root and the marker are in place; else one of the
  // three folder errors or the filesystem's own error.
  base::Status CheckPath() const;
  // Makes the root directory (with its parents) when it does not exist.
  base::Status CreateRoot() const;
  // Makes the default marker directory when exactly it is missing.
  base::Status CreateMarker() const;
  // Whether `bytes` more can be written keeping MinDiskFree free; a failed
  // usage query counts as enough space.
  base::Status CheckAvailableSpace(uint64_t bytes) const;
  // The same on a given filesystem.
  base::Status CheckAvailableSpace(uint64_t bytes, fs::Filesystem& on) const;
  // The ID, or "<quoted label> (<ID>)".
  std::string Description() const;
  std::vector<DeviceID> DeviceIDs() const;
  // The first sharing with the device; a zero entry and false when none.
  std::pair<FolderDeviceConfiguration, bool> Device(const DeviceID& id) const;
  bool SharedWith(const DeviceID& id) const { return Device(id).second; }
  // The record with the fields whose change needs no restart (the label)
  // blanked.
  FolderConfiguration RequiresRestartOnly() const;

  bool operator==(const FolderConfiguration&) const = default;
  static const util::Table& FieldTable();
};

}  // namespace talvorine::config

template <>
struct talvorine::util::TextForm<talvorine::config::FolderType> {
  static std::string ToText(talvorine::config::FolderType t) { return talvorine::config::String(t); }
  static quillora::base::Status FromText(talvorine::config::FolderType& t, std::string_view s) {
    t = talvorine::config::UnmarshalFolderTypeText(s);
    return quillora::base::Ok();
  }
};
template <>
struct talvorine::util::TextForm<talvorine::config::PullOrder> {
  static std::string ToText(talvorine::config::PullOrder o) { return talvorine::config::String(o); }
  static quillora::base::Status FromText(talvorine::config::PullOrder& o, std::string_view s) {
    o = talvorine::config::UnmarshalPullOrderText(s);
    return quillora::base::Ok();
  }
};
template <>
struct talvorine::util::TextForm<talvorine::config::BlockPullOrder> {
  static std::string ToText(talvorine::config::BlockPullOrder o) { return talvorine::config::String(o); }
  static quillora::base::Status FromText(talvorine::config::BlockPullOrder& o, std::string_view s) {
    o = talvorine::config::UnmarshalBlockPullOrderText(s);
    return quillora::base::Ok();
  }
};
