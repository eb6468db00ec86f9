/*
 * Turns folder settings into text and back, describes their stored fields in tables, normalises a
 * folder record and checks the folder on disk. The field tables carry names, default texts and
 * restart tags; RequiresRestartOnly() works from those tags, while prepare() corrects the values
 * in the record itself. The disk checks each build a filesystem from the record through
 * Filesystem(), and CreateMarker() relies on the exact error that CheckPath() returns. Those
 * checks use MarkerName as it stands, so prepare() has to run first when the name may be empty.
 */
#include "talvorine/lib/config/folderconfiguration.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/base/quote.h"
#include "talvorine/lib/config/log.h"
#include "talvorine/lib/fs/casefs.h"
#include "talvorine/lib/fs/newfs.h"

namespace talvorine::config {

using util::F;
using util::ProtoType;

// The switch has no default branch: a number without an enumerator, which a cast can produce,
// drops through to "unknown".
std::string String(FolderType t) {
  switch (t) {
    case FolderTypeSendReceive: return "sendreceive";
    case FolderTypeSendOnly: return "sendonly";
    case FolderTypeReceiveOnly: return "receiveonly";
    case FolderTypeReceiveEncrypted: return "receiveencrypted";
  }
  return "unknown";
}

// Reading cannot fail. "readwrite" is not named here because it reaches the last return like any
// unrecognised text, so a misspelt type is read as sendreceive. "readonly" is accepted for
// sendonly, but String() does not write it back.
FolderType UnmarshalFolderTypeText(std::string_view text) {
  if (text == "sendonly" || text == "readonly") return FolderTypeSendOnly;
  if (text == "receiveonly") return FolderTypeReceiveOnly;
  if (text == "receiveencrypted") return FolderTypeReceiveEncrypted;
  return FolderTypeSendReceive;
}

// Returns views of string literals, so the result outlives the call; a value outside the table
// gives an empty view.
std::string_view NameOf(FolderType t) {
  switch (t) {
    case FolderTypeSendReceive: return "FOLDER_TYPE_SEND_RECEIVE";
    case FolderTypeSendOnly: return "FOLDER_TYPE_SEND_ONLY";
    case FolderTypeReceiveOnly: return "FOLDER_TYPE_RECEIVE_ONLY";
    case FolderTypeReceiveEncrypted: return "FOLDER_TYPE_RECEIVE_ENCRYPTED";
  }
  return "";
}

std::string String(PullOrder o) {
  switch (o) {
    case PullOrderRandom: return "random";
    case PullOrderAlphabetic: return "alphabetic";
    case PullOrderSmallestFirst: return "smallestFirst";
    case PullOrderLargestFirst: return "largestFirst";
    case PullOrderOldestFirst: return "oldestFirst";
    case PullOrderNewestFirst: return "newestFirst";
  }
  return "unknown";
}

// The value 0 text, "random", has no test of its own; it shares the final return with unknown
// text.
PullOrder UnmarshalPullOrderText(std::string_view text) {
  if (text == "alphabetic") return PullOrderAlphabetic;
  if (text == "smallestFirst") return PullOrderSmallestFirst;
  if (text == "largestFirst") return PullOrderLargestFirst;
  if (text == "oldestFirst") return PullOrderOldestFirst;
  if (text == "newestFirst") return PullOrderNewestFirst;
  return PullOrderRandom;
}

std::string_view NameOf(PullOrder o) {
  switch (o) {
    case PullOrderRandom: return "PULL_ORDER_RANDOM";
    case PullOrderAlphabetic: return "PULL_ORDER_ALPHABETIC";
    case PullOrderSmallestFirst: return "PULL_ORDER_SMALLEST_FIRST";
    case PullOrderLargestFirst: return "PULL_ORDER_LARGEST_FIRST";
    case PullOrderOldestFirst: return "PULL_ORDER_OLDEST_FIRST";
    case PullOrderNewestFirst: return "PULL_ORDER_NEWEST_FIRST";
  }
  return "";
}

std::string String(BlockPullOrder o) {
  switch (o) {
    case BlockPullOrderStandard: return "standard";
    case BlockPullOrderRandom: return "random";
    case BlockPullOrderInOrder: return "inOrder";
  }
  return "unknown";
}

// "random" means value 1 here but value 0 for PullOrder, so the two readers are not
// interchangeable.
BlockPullOrder UnmarshalBlockPullOrderText(std::string_view text) {
  if (text == "random") return BlockPullOrderRandom;
  if (text == "inOrder") return BlockPullOrderInOrder;
  return BlockPullOrderStandard;
}

std::string_view NameOf(BlockPullOrder o) {
  switch (o) {
    case BlockPullOrderStandard: return "BLOCK_PULL_ORDER_STANDARD";
    case BlockPullOrderRandom: return "BLOCK_PULL_ORDER_RANDOM";
    case BlockPullOrderInOrder: return "BLOCK_PULL_ORDER_IN_ORDER";
  }
  return "";
}

// The error is built on first use and then shared, which avoids depending on the initialisation
// order of globals in other source files. The same holds for the two errors below.
const base::Error& ErrFolderPathMissing() {
  static const base::Error e("folder path missing");
  return e;
}

const base::Error& ErrFolderMarkerMissing() {
  static const base::Error e(
      "folder marker missing (this indicates potential data loss, search docs/forum to get information about how to "
      "proceed)");
  return e;
}

const base::Error& ErrFolderPathNotDirectory() {
  static const base::Error e("folder path not a directory");
  return e;
}

// Built once, on the first call, and shared by later callers through the reference. The two device
// IDs are XML attributes, while the password is an element.
const util::Table& FolderDeviceConfiguration::FieldTable() {
  using D = FolderDeviceConfiguration;
  static const util::Table t = util::MakeTable<D>(
      "FolderDeviceConfiguration",
      {
          F<&D::DeviceID>("DeviceID").XmlAttr("id").Json("deviceID").Proto(1, ProtoType::Bytes),
          F<&D::IntroducedBy>("IntroducedBy").XmlAttr("introducedBy").Json("introducedBy").Proto(2, ProtoType::Bytes),
          F<&D::EncryptionPassword>("EncryptionPassword")
              .Xml("encryptionPassword")
              .Json("encryptionPassword")
              .Proto(3, ProtoType::String),
      });
  return t;
}

const util::Table& FolderConfiguration::FieldTable() {
  using C = FolderConfiguration;
  // The default texts here are separate from the member initialisers: a plainly constructed record
  // has RescanIntervalS 0, while the table says "3600". Label is the one row with a restart tag,
  // and RequiresRestartOnly() depends on that. RawModTimeWindowS is stored as "modTimeWindowS", so
  // the member name cannot be taken for the stored one. The three deprecated rows have no JSON
  // name.
  static const util::Table t = util::MakeTable<C>(
      "FolderConfiguration",
      {
          F<&C::ID>("ID").XmlAttr("id").Json("id").Proto(1, ProtoType::String).NoDefault(),
          F<&C::Label>("Label").XmlAttr("label").Json("label").Proto(2, ProtoType::String).RestartTag("false"),
          F<&C::FilesystemType>("FilesystemType")
              .Xml("filesystemType")
              .Json("filesystemType")
              .Proto(3, ProtoType::Enum),
          F<&C::Path>("Path").XmlAttr("path").Json("path").Proto(4, ProtoType::String).Default("~"),
          F<&C::Type>("Type").XmlAttr("type").Json("type").Proto(5, ProtoType::Enum),
          F<&C::Devices>("Devices").Xml("device").Json("devices").Proto(6, ProtoType::Message),
          F<&C::RescanIntervalS>("RescanIntervalS")
              .XmlAttr("rescanIntervalS")
              .Json("rescanIntervalS")
              .Proto(7, ProtoType::Int32)
              .Default("3600"),
          F<&C::FSWatcherEnabled>("FSWatcherEnabled")
              .XmlAttr("fsWatcherEnabled")
              .Json("fsWatcherEnabled")
              .Proto(8, ProtoType::Bool)
              .Default("true"),
          F<&C::FSWatcherDelayS>("FSWatcherDelayS")
              .XmlAttr("fsWatcherDelayS")
              .Json("fsWatcherDelayS")
              .Proto(9, ProtoType::Int32)
              .Default("10"),
          F<&C::IgnorePerms>("IgnorePerms").XmlAttr("ignorePerms").Json("ignorePerms").Proto(10, ProtoType::Bool),
          F<&C::AutoNormalize>("AutoNormalize")
              .XmlAttr("autoNormalize")
              .Json("autoNormalize")
              .Proto(11, ProtoType::Bool)
              .Default("true"),
          F<&C::MinDiskFree>("MinDiskFree")
              .Xml("minDiskFree")
              .Json("minDiskFree")
              .Proto(12, ProtoType::Message)
              .Default("1 %"),
          F<&C::Versioning>("Versioning").Xml("versioning").Json("versioning").Proto(13, ProtoType::Message),
          F<&C::Copiers>("Copiers").Xml("copiers").Json("copiers").Proto(14, ProtoType::Int32),
          F<&C::PullerMaxPendingKiB>("PullerMaxPendingKiB")
              .Xml("pullerMaxPendingKiB")
              .Json("pullerMaxPendingKiB")
              .Proto(15, ProtoType::Int32),
          F<&C::Hashers>("Hashers").Xml("hashers").Json("hashers").Proto(16, ProtoType::Int32),
          F<&C::Order>("Order").Xml("order").Json("order").Proto(17, ProtoType::Enum),
          F<&C::IgnoreDelete>("IgnoreDelete").Xml("ignoreDelete").Json("ignoreDelete").Proto(18, ProtoType::Bool),
          F<&C::ScanProgressIntervalS>("ScanProgressIntervalS")
              .Xml("scanProgressIntervalS")
              .Json("scanProgressIntervalS")
              .Proto(19, ProtoType::Int32),
          F<&C::PullerPauseS>("PullerPauseS").Xml("pullerPauseS").Json("pullerPauseS").Proto(20, ProtoType::Int32),
          F<&C::MaxConflicts>("MaxConflicts")
              .Xml("maxConflicts")
              .Json("maxConflicts")
              .Proto(21, ProtoType::Int32)
              .Default("10"),
          F<&C::DisableSparseFiles>("DisableSparseFiles")
              .Xml("disableSparseFiles")
              .Json("disableSparseFiles")
              .Proto(22, ProtoType::Bool),
          F<&C::DisableTempIndexes>("DisableTempIndexes")
              .Xml("disableTempIndexes")
              .Json("disableTempIndexes")
              .Proto(23, ProtoType::Bool),
          F<&C::Paused>("Paused").Xml("paused").Json("paused").Proto(24, ProtoType::Bool),
          F<&C::WeakHashThresholdPct>("WeakHashThresholdPct")
              .Xml("weakHashThresholdPct")
              .Json("weakHashThresholdPct")
              .Proto(25, ProtoType::Int32),
          F<&C::MarkerName>("MarkerName").Xml("markerName").Json("markerName").Proto(26, ProtoType::String),
          F<&C::CopyOwnershipFromParent>("CopyOwnershipFromParent")
              .Xml("copyOwnershipFromParent")
              .Json("copyOwnershipFromParent")
              .Proto(27, ProtoType::Bool),
          F<&C::RawModTimeWindowS>("RawModTimeWindowS")
              .Xml("modTimeWindowS")
              .Json("modTimeWindowS")
              .Proto(28, ProtoType::Int32),
          F<&C::MaxConcurrentWrites>("MaxConcurrentWrites")
              .Xml("maxConcurrentWrites")
              .Json("maxConcurrentWrites")
              .Proto(29, ProtoType::Int32)
              .Default("2"),
          F<&C::DisableFsync>("DisableFsync").Xml("disableFsync").Json("disableFsync").Proto(30, ProtoType::Bool),
          F<&C::BlockPullOrder>("BlockPullOrder")
              .Xml("blockPullOrder")
              .Json("blockPullOrder")
              .Proto(31, ProtoType::Enum),
          F<&C::CopyRangeMethod>("CopyRangeMethod")
              .Xml("copyRangeMethod")
              .Json("copyRangeMethod")
              .Proto(32, ProtoType::Enum),
          F<&C::CaseSensitiveFS>("CaseSensitiveFS")
              .Xml("caseSensitiveFS")
              .Json("caseSensitiveFS")
              .Proto(33, ProtoType::Bool),
          F<&C::JunctionsAsDirs>("JunctionsAsDirs")
              .Xml("junctionsAsDirs")
              .Json("junctionsAsDirs")
              .Proto(34, ProtoType::Bool),
          F<&C::Meta>("Meta").Xml("meta").Json("meta").Proto(35, ProtoType::String),
          F<&C::DeprecatedReadOnly>("DeprecatedReadOnly").XmlAttr("ro", true).Proto(9000, ProtoType::Bool),
          F<&C::DeprecatedMinDiskFreePct>("DeprecatedMinDiskFreePct")
              .Xml("minDiskFreePct", true)
              .Proto(9001, ProtoType::Double),
          F<&C::DeprecatedPullers>("DeprecatedPullers").Xml("pullers", true).Proto(9002, ProtoType::Int32),
      });
  return t;
}

// The steps on the device list depend on their order: unknown devices go first, then repeats, then
// the own device is added if no entry for it is left, and sorting comes last. The own device ends
// up in the list even when existing_devices lacks it, but then as a fresh entry, since the first
// loop has dropped the old one.
void FolderConfiguration::prepare(const DeviceID& my_id, const DeviceIDSet& existing_devices) {
  // Unknown devices, then repeated ones: each is overwritten by the last
  // entry, which is looked at next in its place.
  for (size_t i = 0; i < Devices.size();) {
    if (!existing_devices.contains(Devices[i].DeviceID)) {
      // The index stays put, because the entry moved in has not been checked yet. With devices 2,
      // 3, 1, 2 and 3 unknown, the list becomes 2, 2, 1. When the bad entry is itself the last
      // one, it is copied onto itself and popped.
      Devices[i] = Devices.back();
      Devices.pop_back();
    } else {
      i++;
    }
  }
  // The lists are short: a scan of the entries kept so far finds repeats.
  bool mine = false;
  for (size_t i = 0; i < Devices.size();) {
    // This refers to the slot, not to a copy of the ID. Once the slot is overwritten or popped
    // below, it must not be read as the old ID.
    const DeviceID& id = Devices[i].DeviceID;
    bool repeated = false;
    // Entries before i are already distinct, so one match is enough to stop. In 2, 2, 1 the second
    // 2 is replaced by the 1, which gives 2, 1.
    for (size_t k = 0; k < i && !repeated; k++) repeated = Devices[k].DeviceID == id;
    if (repeated) {
      Devices[i] = Devices.back();
      Devices.pop_back();
    } else {
      // Noted only for entries that are kept, so a dropped duplicate has no influence.
      mine = mine || id == my_id;
      i++;
    }
  }
  // The added entry has no introducer and no encryption password.
  if (!mine) Devices.push_back(FolderDeviceConfiguration{my_id, {}, {}});
  Devices.SetPresent();
  auto less = [](const FolderDeviceConfiguration& a, const FolderDeviceConfiguration& b) {
    return a.DeviceID < b.DeviceID;
  };
  // The IDs are distinct by now, so an unstable sort still has a single possible result. A list
  // already in order is left untouched.
  if (!std::is_sorted(Devices.begin(), Devices.end(), less)) std::sort(Devices.begin(), Devices.end(), less);

  // One year in seconds, 31536000, which still fits the int arithmetic of the product.
  constexpr int64_t kMaxRescanIntervalS = 365 * 24 * 60 * 60;
  // Zero is within the range and stays zero; it is not replaced by the table's default of 3600.
  RescanIntervalS = std::clamp<int64_t>(RescanIntervalS, 0, kMaxRescanIntervalS);
  // A delay of zero or less switches the watcher off as well as resetting the delay. Since the
  // delay is then a valid 10, a later call no longer enters this branch, and the watcher stays off
  // until something sets it again.
  if (FSWatcherDelayS <= 0) {
    FSWatcherEnabled = false;
    FSWatcherDelayS = 10;
  }
  Versioning.CleanupIntervalS = std::clamp<int64_t>(Versioning.CleanupIntervalS, 0, kMaxRescanIntervalS);
  // Only zero stands for unset here. A negative value such as -1 is kept.
  if (WeakHashThresholdPct == 0) WeakHashThresholdPct = 25;
  if (MarkerName.empty()) MarkerName = DefaultMarkerName;
  // Together with the next line this gives a range of 1 to 64, except that zero and negatives
  // become 2, not 1: -1 gives 2 and 65 gives 64.
  if (MaxConcurrentWrites <= 0) MaxConcurrentWrites = 2;
  if (MaxConcurrentWrites > 64) MaxConcurrentWrites = 64;
  // These two override whatever the record held, and the former values are not kept: changing the
  // type later does not bring them back.
  if (Type == FolderTypeReceiveEncrypted) {
    DisableTempIndexes = true;
    IgnorePerms = true;
  }
}

// The member-wise copy covers the plain fields. Versioning is then replaced by the result of its
// own Copy(), so that changes to the copy's parameters do not show in the source.
FolderConfiguration FolderConfiguration::Copy() const {
  FolderConfiguration c = *this;
  c.Devices.SetPresent();
  c.Versioning = Versioning.Copy();
  return c;
}

fs::FilesystemPtr FolderConfiguration::Filesystem() const {
  std::vector<fs::OptionPtr> opts;
  // The junction option is passed on only for the basic filesystem type; for other types the
  // setting has no effect.
  if (FilesystemType == fs::FilesystemTypeBasic && JunctionsAsDirs) opts.push_back(fs::OptionJunctionsAsDirs());
  fs::FilesystemPtr f = fs::NewFilesystem(FilesystemType, Path, std::move(opts));
  // The case layer goes around the finished filesystem, so callers that use the returned pointer
  // pass through it first.
  if (!CaseSensitiveFS) f = fs::WrapFilesystem(std::move(f), fs::NewCaseFilesystem);
  return f;
}

// The root is examined before the marker, so a missing root is reported as such and not as a
// missing marker.
base::Status FolderConfiguration::CheckPath() const {
  auto root = Filesystem()->Stat(".");
  if (!root) {
    // Only "does not exist" is translated into the folder's own error; other failures reach the
    // caller unchanged. The marker below is handled the same way.
    if (fs::IsNotExist(root.error())) return base::Fail(ErrFolderPathMissing());
    return base::Fail(root.error());
  }
  // A symbolic link is accepted as root without looking at what it points to; the marker lookup
  // then goes through it.
  if (!(*root)->IsDir() && !(*root)->IsSymlink()) return base::Fail(ErrFolderPathNotDirectory());
  // Existence is all that counts: a plain file with the marker's name passes as well as a
  // directory.
  auto marker = Filesystem()->Stat(MarkerName);
  if (!marker) {
    if (fs::IsNotExist(marker.error())) return base::Fail(ErrFolderMarkerMissing());
    return base::Fail(marker.error());
  }
  return base::Ok();
}

// Anything that already exists at the root gives success, even a plain file; CheckPath() is what
// tells the difference.
base::Status FolderConfiguration::CreateRoot() const {
  fs::FilesystemPtr f = Filesystem();
  auto root = f->Stat(".");
  if (!root && fs::IsNotExist(root.error())) return f->MkdirAll(".", 0777);
  if (!root) return base::Fail(root.error());
  return base::Ok();
}

base::Status FolderConfiguration::CreateMarker() const {
  auto st = CheckPath();
  // Success and every error other than the missing marker are returned as they are, so a marker is
  // not made under a missing or unusable root.
  if (st || !(st.error() == ErrFolderMarkerMissing())) return st;
  // Success here does not mean that the marker exists. With a custom name nothing is created, and
  // CheckPath() goes on reporting it missing.
  if (MarkerName != DefaultMarkerName) return base::Ok();
  fs::FilesystemPtr f = Filesystem();
  const std::string marker(DefaultMarkerName);
  // The last failure that is returned to the caller. Opening, syncing and hiding afterwards are
  // best effort, and the first two only leave a debug line.
  if (auto mk = f->Mkdir(marker, 0777); !mk) return mk;
  // The new directory entry reaches the disk with its parent.
  if (auto dir = f->Open("."); !dir) {
    Log().Debugln("folder marker: open . failed:", dir.error().Text());
  } else {
    if (auto s = (*dir)->Sync(); !s) Log().Debugln("folder marker: fsync . failed:", s.error().Text());
    (void)(*dir)->Close();
  }
  (void)f->Hide(marker);
  return base::Ok();
}

base::Status FolderConfiguration::CheckAvailableSpace(uint64_t bytes) const {
  // Tested before the call so that no filesystem is built when no minimum is set. The overload
  // repeats the test because it can also be called directly.
  if (!(MinDiskFree.BaseValue() > 0)) return base::Ok();
  return CheckAvailableSpace(bytes, *Filesystem());
}

base::Status FolderConfiguration::CheckAvailableSpace(uint64_t bytes, fs::Filesystem& on) const {
  if (!(MinDiskFree.BaseValue() > 0)) return base::Ok();
  auto usage = on.GetUsage(".");
  if (!usage) return base::Ok();
  // The message is put together only on failure, and both failing checks share it.
  auto insufficient = [&] {
    return base::Fail(fmt::format("insufficient space in {} {}", fs::FilesystemTypeString(on.Type()), on.URI()));
  };
  // This has to come before the subtraction, which would otherwise go below zero: with 10 free and
  // 11 requested, the function ends here.
  if (usage->Free < bytes) return insufficient();
  usage->Free -= bytes;
  // The minimum is compared with what would be left after the write. With 1000 total and a minimum
  // of 1 %, a request for 990 leaves 10 and passes, while 995 leaves 5, or 0.5 %, and fails.
  if (!CheckFreeSpace(MinDiskFree, *usage)) return insufficient();
  return base::Ok();
}

// Quoting also escapes quotes inside the label: Photos "2024" with ID abc12 gives "Photos
// \"2024\"" (abc12).
std::string FolderConfiguration::Description() const {
  if (Label.empty()) return ID;
  return base::Quote(Label) + " (" + ID + ")";
}

// The order is that of Devices, hence sorted by ID once prepare() has run.
std::vector<DeviceID> FolderConfiguration::DeviceIDs() const {
  std::vector<DeviceID> ids;
  ids.reserve(Devices.size());
  for (const auto& d : Devices) ids.push_back(d.DeviceID);
  return ids;
}

// The entry is returned by value, so changing it does not change the folder. SharedWith() goes
// through here too and uses only the flag.
std::pair<FolderDeviceConfiguration, bool> FolderConfiguration::Device(const DeviceID& id) const {
  for (const auto& d : Devices) {
    if (d.DeviceID == id) return {d, true};
  }
  return {FolderDeviceConfiguration{}, false};
}

FolderConfiguration FolderConfiguration::RequiresRestartOnly() const {
  FolderConfiguration copy = *this;
  const FolderConfiguration blank;
  // Fields for which the predicate returns true are overwritten in the copy from the blank record.
  // Two records that differ only in such fields then compare equal, which shows that the change
  // needs no restart.
  util::CopyMatchingTag(blank, copy, "restart", [](std::string_view v) {
    // An untagged field keeps its value, so a new field counts as needing a restart until its
    // table row says otherwise.
    if (v.empty()) return false;
    if (v == "false") return true;
    util::Fatal("unexpected tag value: " + std::string(v) + ". expected untagged or \"false\"");
  });
  return copy;
}

}  // namespace talvorine::config
