/*
 * Turns a usage report into JSON and back, clears it by report version and maps it to storage
 * columns, by walking the same field tables with different visitors. A table calls the visitor
 * once per entry, and the visitor picks its action from the field's type at compile time. Visitors
 * are passed by reference, so an error or a collected column carries over from one entry to the
 * next. The tables are templates defined here, so the code that walks them has to stay here too.
 * Clearing also empties Date, so Validate passes only once the date has been set again.
 */
#include "talvorine/lib/ur/report.h"

#include <cmath>
#include <map>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/json.h"

namespace talvorine::ur {

// ---- the field tables ----

template <class S, class V>
void Report::folderUses::Fields(S& s, V&& v, int n) {
  v("sendonly", n, "FolderRO", s.SendOnly);
  // The null column keeps this count in the JSON only; FieldPointers has no pointer for it.
  v("sendreceive", n, nullptr, s.SendReceive);
  v("receiveonly", n, "FolderRecvOnly", s.ReceiveOnly);
  v("ignorePerms", n, "FolderIgnorePerms", s.IgnorePerms);
  v("ignoreDelete", n, "FolderIgnoreDelete", s.IgnoreDelete);
  v("autoNormalize", n, "FolderAutoNormalize", s.AutoNormalize);
  v("simpleVersioning", n, "FolderSimpleVersioning", s.SimpleVersioning);
  v("externalVersioning", n, "FolderExternalVersioning", s.ExternalVersioning);
  v("staggeredVersioning", n, "FolderStaggeredVersioning", s.StaggeredVersioning);
  v("trashcanVersioning", n, "FolderTrashcanVersioning", s.TrashcanVersioning);
}

// n is the since of the entry that holds this record and is handed on to each field, so the record
// is kept or cleared as one. The clearer passes 2 for deviceUses; the other visitors pass 0
// because they ignore it.
template <class S, class V>
void Report::deviceUses::Fields(S& s, V&& v, int n) {
  v("introducer", n, "DeviceIntroducer", s.Introducer);
  v("customCertName", n, "DeviceCustomCertName", s.CustomCertName);
  v("compressAlways", n, "DeviceCompressionAlways", s.CompressAlways);
  v("compressMetadata", n, "DeviceCompressionMetadata", s.CompressMetadata);
  v("compressNever", n, "DeviceCompressionNever", s.CompressNever);
  v("dynamicAddr", n, "DeviceDynamicAddr", s.DynamicAddr);
  v("staticAddr", n, "DeviceStaticAddr", s.StaticAddr);
}

template <class S, class V>
void Report::announce::Fields(S& s, V&& v, int n) {
  v("globalEnabled", n, "AnnounceGlobalEnabled", s.GlobalEnabled);
  v("localEnabled", n, "AnnounceLocalEnabled", s.LocalEnabled);
  v("defaultServersDNS", n, "AnnounceDefaultServersDNS", s.DefaultServersDNS);
  v("defaultServersIP", n, "AnnounceDefaultServersIP", s.DefaultServersIP);
  v("otherServers", n, "AnnounceOtherServers", s.OtherServers);
}

// Visitors choose by member type: Enabled is a bool and the other two are counts, so changing a
// member's type also changes what Scan accepts for its key.
template <class S, class V>
void Report::relays::Fields(S& s, V&& v, int n) {
  v("enabled", n, "RelayEnabled", s.Enabled);
  v("defaultServers", n, "RelayDefaultServers", s.DefaultServers);
  v("otherServers", n, "RelayOtherServers", s.OtherServers);
}

template <class S, class V>
void Report::folderUsesV3::Fields(S& s, V&& v, int n) {
  v("scanProgressDisabled", n, "FolderScanProgressDisabled", s.ScanProgressDisabled);
  v("conflictsDisabled", n, "FolderConflictsDisabled", s.ConflictsDisabled);
  v("conflictsUnlimited", n, "FolderConflictsUnlimited", s.ConflictsUnlimited);
  v("conflictsOther", n, "FolderConflictsOther", s.ConflictsOther);
  v("disableSparseFiles", n, "FolderDisableSparseFiles", s.DisableSparseFiles);
  v("disableTempIndexes", n, "FolderDisableTempIndexes", s.DisableTempIndexes);
  v("alwaysWeakHash", n, "FolderAlwaysWeakHash", s.AlwaysWeakHash);
  v("customWeakHashThreshold", n, "FolderCustomWeakHashThreshold", s.CustomWeakHashThreshold);
  v("fsWatcherEnabled", n, "FolderFsWatcherEnabled", s.FsWatcherEnabled);
  // Maps and lists cannot have a storage column: FieldPtr has no alternative for them, and the
  // collector would pass over them even if one were named. The plain counts from here on have null
  // columns too.
  v("pullOrder", n, nullptr, s.PullOrder);
  v("filesystemType", n, nullptr, s.FilesystemType);
  v("fsWatcherDelays", n, nullptr, s.FsWatcherDelays);
  v("customMarkerName", n, nullptr, s.CustomMarkerName);
  v("copyOwnershipFromParent", n, nullptr, s.CopyOwnershipFromParent);
  v("modTimeWindowS", n, nullptr, s.ModTimeWindowS);
  v("maxConcurrentWrites", n, nullptr, s.MaxConcurrentWrites);
  v("disableFsync", n, nullptr, s.DisableFsync);
  v("blockPullOrder", n, nullptr, s.BlockPullOrder);
  v("copyRangeMethod", n, nullptr, s.CopyRangeMethod);
  v("caseSensitiveFS", n, nullptr, s.CaseSensitiveFS);
  v("receiveencrypted", n, nullptr, s.ReceiveEncrypted);
}

template <class S, class V>
void Report::deviceUsesV3::Fields(S& s, V&& v, int n) {
  v("untrusted", n, nullptr, s.Untrusted);
}

template <class S, class V>
void Report::guiStats::Fields(S& s, V&& v, int n) {
  // Enabled is a count here, not a flag as in announce and relays; a JSON true fails to read.
  v("enabled", n, "GUIEnabled", s.Enabled);
  v("useTLS", n, "GUIUseTLS", s.UseTLS);
  v("useAuth", n, "GUIUseAuth", s.UseAuth);
  v("insecureAdminAccess", n, "GUIInsecureAdminAccess", s.InsecureAdminAccess);
  v("debugging", n, "GUIDebugging", s.Debugging);
  v("insecureSkipHostCheck", n, "GUIInsecureSkipHostCheck", s.InsecureSkipHostCheck);
  v("insecureAllowFrameLoading", n, "GUIInsecureAllowFrameLoading", s.InsecureAllowFrameLoading);
  v("listenLocal", n, "GUIListenLocal", s.ListenLocal);
  v("listenUnspecified", n, "GUIListenUnspecified", s.ListenUnspecified);
  v("theme", n, nullptr, s.Theme);
}

template <class S, class V>
void Report::blockStats::Fields(S& s, V&& v, int n) {
  v("total", n, "BlocksTotal", s.Total);
  v("renamed", n, "BlocksRenamed", s.Renamed);
  v("reused", n, "BlocksReused", s.Reused);
  v("pulled", n, "BlocksPulled", s.Pulled);
  v("copyOrigin", n, "BlocksCopyOrigin", s.CopyOrigin);
  v("copyOriginShifted", n, "BlocksCopyOriginShifted", s.CopyOriginShifted);
  v("copyElsewhere", n, "BlocksCopyElsewhere", s.CopyElsewhere);
}

template <class S, class V>
void Report::ignoreStats::Fields(S& s, V&& v, int n) {
  v("lines", n, "IgnoreLines", s.Lines);
  v("inverts", n, "IgnoreInverts", s.Inverts);
  v("folded", n, "IgnoreFolded", s.Folded);
  v("deletable", n, "IgnoreDeletable", s.Deletable);
  v("rooted", n, "IgnoreRooted", s.Rooted);
  v("includes", n, "IgnoreIncludes", s.Includes);
  v("escapedIncludes", n, "IgnoreEscapedIncludes", s.EscapedIncludes);
  v("doubleStars", n, "IgnoreDoubleStars", s.DoubleStars);
  v("stars", n, "IgnoreStars", s.Stars);
}

// Entry order is the key order of the JSON text, so moving a line changes the output. A new entry
// with a column also needs its name in FieldNames, or FieldPointers leaves it out without an
// error.
template <class S, class V>
void Report::Fields(S& s, V&& v) {
  // The null key keeps Received out of the JSON in both directions; it exists as a column only.
  v(nullptr, kNoSince, "Received", s.Received);
  v("date", kNoSince, "Date", s.Date);
  v("address", kNoSince, "Address", s.Address);
  v("uniqueID", 1, "UniqueID", s.UniqueID);
  v("version", 1, "Version", s.Version);
  v("longVersion", 1, "LongVersion", s.LongVersion);
  v("platform", 1, "Platform", s.Platform);
  v("numFolders", 1, "NumFolders", s.NumFolders);
  v("numDevices", 1, "NumDevices", s.NumDevices);
  v("totFiles", 1, "TotFiles", s.TotFiles);
  v("folderMaxFiles", 1, "FolderMaxFiles", s.FolderMaxFiles);
  v("totMiB", 1, "TotMiB", s.TotMiB);
  v("folderMaxMiB", 1, "FolderMaxMiB", s.FolderMaxMiB);
  v("memoryUsageMiB", 1, "MemoryUsageMiB", s.MemoryUsageMiB);
  v("sha256Perf", 1, "SHA256Perf", s.SHA256Perf);
  v("hashPerf", 1, nullptr, s.HashPerf);
  v("memorySize", 1, "MemorySize", s.MemorySize);
  v("urVersion", 2, "ReportVersion", s.URVersion);
  v("numCPU", 2, "NumCPU", s.NumCPU);
  // A nested record has no column itself; its own table names the columns of its fields.
  v("folderUses", 2, nullptr, s.FolderUses);
  v("deviceUses", 2, nullptr, s.DeviceUses);
  v("announce", 2, nullptr, s.Announce);
  v("relays", 2, nullptr, s.Relays);
  v("usesRateLimit", 2, "RateLimitEnabled", s.UsesRateLimit);
  v("upgradeAllowedManual", 2, "UpgradeAllowedManual", s.UpgradeAllowedManual);
  v("upgradeAllowedAuto", 2, "UpgradeAllowedAuto", s.UpgradeAllowedAuto);
  v("upgradeAllowedPre", 2, "UpgradeAllowedPre", s.UpgradeAllowedPre);
  v("rescanIntvs", 2, nullptr, s.RescanIntvs);
  v("uptime", 3, "Uptime", s.Uptime);
  v("natType", 3, "NATType", s.NATType);
  v("alwaysLocalNets", 3, "AlwaysLocalNets", s.AlwaysLocalNets);
  v("cacheIgnoredFiles", 3, "CacheIgnoredFiles", s.CacheIgnoredFiles);
  v("overwriteRemoteDeviceNames", 3, "OverwriteRemoteDeviceNames", s.OverwriteRemoteDeviceNames);
  v("progressEmitterEnabled", 3, "ProgressEmitterEnabled", s.ProgressEmitterEnabled);
  v("customDefaultFolderPath", 3, "CustomDefaultFolderPath", s.CustomDefaultFolderPath);
  v("weakHashSelection", 3, "WeakHashSelection", s.WeakHashSelection);
  v("customTrafficClass", 3, "CustomTrafficClass", s.CustomTrafficClass);
  v("customTempIndexMinBlocks", 3, "CustomTempIndexMinBlocks", s.CustomTempIndexMinBlocks);
  v("temporariesDisabled", 3, "TemporariesDisabled", s.TemporariesDisabled);
  v("temporariesCustom", 3, "TemporariesCustom", s.TemporariesCustom);
  v("limitBandwidthInLan", 3, "LimitBandwidthInLan", s.LimitBandwidthInLan);
  v("customReleaseURL", 3, "CustomReleaseURL", s.CustomReleaseURL);
  v("restartOnWakeup", 3, "RestartOnWakeup", s.RestartOnWakeup);
  v("customStunServers", 3, "CustomStunServers", s.CustomStunServers);
  // A since applies to a record as a whole, so these version 3 fields sit apart from folderUses:
  // clearing for version 2 keeps folderUses and empties this one.
  v("folderUsesV3", 3, nullptr, s.FolderUsesV3);
  v("deviceUsesV3", 3, nullptr, s.DeviceUsesV3);
  v("guiStats", 3, nullptr, s.GUIStats);
  v("blockStats", 3, nullptr, s.BlockStats);
  v("transportStats", 3, nullptr, s.TransportStats);
  v("ignoreStats", 3, nullptr, s.IgnoreStats);
  v("weakHashEnabled", 3, "WeakHashEnabled", s.WeakHashEnabled);
}

namespace {

// A nested record: a type with a field table of its own.
template <class T>
concept nested = requires(T& t) { T::Fields(t, [](const char*, int, const char*, auto&) {}, 0); };

// False, 0 and an empty string, list or map count as zero. A list of zeros is not empty, so [0, 0]
// is still written.
template <class T>
bool isZero(const T& v) {
  if constexpr (std::is_same_v<T, base::TimePoint>) {
    return v == base::TimePoint{};
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return v.empty();
  }
}

// The overloads match the field types exactly. A field of another arithmetic type, such as int,
// would be ambiguous between int64_t, double and bool and would not compile.
void writeValue(base::JsonWriter& w, const std::string& v) { w.String(v); }
void writeValue(base::JsonWriter& w, int64_t v) { w.Int(v); }
void writeValue(base::JsonWriter& w, double v) { w.Double(v); }
void writeValue(base::JsonWriter& w, bool v) { w.Bool(v); }
void writeValue(base::JsonWriter& w, const IntList& v) {
  w.BeginArray();
  for (int64_t x : v) w.Int(x);
  w.EndArray();
}
void writeValue(base::JsonWriter& w, const CountMap& v) {
  w.BeginObject();
  // std::map iterates in key order, so equal maps give equal text. Entries with a count of 0 are
  // written too.
  for (const auto& [k, x] : v) w.Key(k).Int(x);
  w.EndObject();
}

// The record is const during writing, but T is deduced without the const, so the nested test sees
// the plain record type.
struct jsonWriter {
  base::JsonWriter& w;
  template <class T>
  void operator()(const char* key, int, const char*, const T& f) {
    if (key == nullptr) return;
    if constexpr (nested<T>) {
      // The object is opened without looking at its contents: a record whose fields are all zero
      // comes out as {}.
      w.Key(key).BeginObject();
      T::Fields(f, *this, 0);
      w.EndObject();
    } else if constexpr (!std::is_same_v<T, base::TimePoint>) {
      if (!isZero(f)) {
        w.Key(key);
        writeValue(w, f);
      }
    }
  }
};

// For numCPU given as "4" the text is: json: cannot read string value into field numCPU.
base::Error typeError(const char* key, const nlohmann::json& j) {
  return base::Error(fmt::format("json: cannot read {} value into field {}", j.type_name(), key));
}

base::Status readValue(const char* key, const nlohmann::json& j, std::string& v) {
  if (!j.is_string()) return base::Fail(typeError(key, j));
  v = j.get<std::string>();
  return base::Ok();
}
base::Status readValue(const char* key, const nlohmann::json& j, int64_t& v) {
  // 3.0 and 1e3 parse as floating point and are refused, although their values are whole.
  if (!j.is_number_integer()) return base::Fail(typeError(key, j));
  // Without this test a larger unsigned value would not fit the conversion below:
  // 9223372036854775808 is INT64_MAX + 1 and fails here.
  if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(INT64_MAX)) return base::Fail(typeError(key, j));
  v = j.get<int64_t>();
  return base::Ok();
}
base::Status readValue(const char* key, const nlohmann::json& j, double& v) {
  // Integers pass as well, so 3 is read as 3.0.
  if (!j.is_number() || !std::isfinite(j.get<double>())) return base::Fail(typeError(key, j));
  v = j.get<double>();
  return base::Ok();
}
base::Status readValue(const char* key, const nlohmann::json& j, bool& v) {
  if (!j.is_boolean()) return base::Fail(typeError(key, j));
  v = j.get<bool>();
  return base::Ok();
}
base::Status readValue(const char* key, const nlohmann::json& j, IntList& v) {
  if (!j.is_array()) return base::Fail(typeError(key, j));
  v.clear();
  for (const auto& e : j) {
    int64_t x = 0;
    // A null element counts as 0 and keeps its place: [5, null, 7] gives 5, 0, 7.
    if (!e.is_null()) {
      if (auto st = readValue(key, e, x); !st) return st;
    }
    v.push_back(x);
  }
  return base::Ok();
}
base::Status readValue(const char* key, const nlohmann::json& j, CountMap& v) {
  if (!j.is_object()) return base::Fail(typeError(key, j));
  // The map is not emptied first, unlike the list above; Scan resets the record before reading, so
  // it starts empty there. An error names the field, not the entry's key.
  for (const auto& [k, e] : j.items()) {
    int64_t x = 0;
    if (!e.is_null()) {
      if (auto st = readValue(key, e, x); !st) return st;
    }
    v[k] = x;
  }
  return base::Ok();
}

// Keeps the first error: later entries return at once, and the record holds what was read before
// it. j is a reference, so the parsed value has to outlive the visitor.
struct jsonReader {
  const nlohmann::json& j;
  base::Status st = base::Ok();
  template <class T>
  void operator()(const char* key, int, const char*, T& f) {
    if (!st || key == nullptr) return;
    auto it = j.find(key);
    // An absent key or a null leaves the member as it is. This fits the writer, which leaves zero
    // values out, because Scan starts from a default record.
    if (it == j.end() || it->is_null()) return;
    if constexpr (nested<T>) {
      if (!it->is_object()) {
        st = base::Fail(typeError(key, *it));
        return;
      }
      // The inner reader has a status of its own, which must be copied back or the outer walk
      // would go on after a nested error.
      jsonReader inner{*it};
      T::Fields(f, inner, 0);
      st = inner.st;
    } else if constexpr (!std::is_same_v<T, base::TimePoint>) {
      st = readValue(key, *it, f);
    }
  }
};

struct clearer {
  int version;
  template <class T>
  void operator()(const char*, int since, const char*, T& f) {
    // kNoSince is -1 and would pass the comparison as always kept, so it needs its own test. At
    // version 2, numCPU (2) stays, while uptime (3) and date (kNoSince) are cleared.
    if (since == kNoSince || since > version) {
      f = T{};
    } else if constexpr (nested<T>) {
      // The fields get the since of their record, which has just passed the test, so a kept record
      // keeps its fields.
      T::Fields(f, *this, since);
    }
  }
};

// Gathers pointers by column name, because the tables are in JSON order and storage uses another.
// If two entries named the same column, emplace would keep the first.
struct columnCollector {
  std::map<std::string, Report::FieldPtr> out;
  template <class T>
  void operator()(const char*, int, const char* column, T& f) {
    if constexpr (nested<T>) {
      T::Fields(f, *this, 0);
    } else if constexpr (std::is_constructible_v<Report::FieldPtr, T*>) {
      if (column != nullptr) out.emplace(column, &f);
    }
  }
};

}  // namespace

// The version is not checked against a range: 0 clears every field, and 3 or more clears just the
// kNoSince ones. The status is Ok in each case.
base::Status Report::ClearForVersion(int version) {
  clearer c{version};
  Fields(*this, c);
  return base::Ok();
}

base::Status Report::Validate() {
  if (UniqueID.empty() || Version.empty() || Platform.empty()) return base::Fail("missing required field");
  // Only the length is tested; an unset Date has 0 characters and fails.
  if (Date.size() != 8) return base::Fail("date not initialized");
  // Lists are never absent here; an empty list is written as nothing, as
  // an absent one would be.
  return base::Ok();
}

std::string Report::JSON() const {
  base::JsonWriter w;
  w.BeginObject();
  jsonWriter jw{w};
  Fields(*this, jw);
  w.EndObject();
  return w.Take();
}

// The list is built once, and its order is that of FieldPointers, not of the tables: Address, near
// the top of the table, comes second to last here. Reordering it moves the pointers along.
const std::vector<std::string>& Report::FieldNames() {
  static const std::vector<std::string> names = {
      "Received", "UniqueID", "Version", "LongVersion", "Platform", "NumFolders", "NumDevices", "TotFiles",
      "FolderMaxFiles", "TotMiB", "FolderMaxMiB", "MemoryUsageMiB", "SHA256Perf", "MemorySize", "Date",
      "ReportVersion", "NumCPU", "FolderRO", "FolderIgnorePerms", "FolderIgnoreDelete", "FolderAutoNormalize",
      "DeviceIntroducer", "DeviceCustomCertName", "DeviceCompressionAlways", "DeviceCompressionMetadata",
      "DeviceCompressionNever", "DeviceDynamicAddr", "DeviceStaticAddr", "AnnounceGlobalEnabled",
      "AnnounceLocalEnabled", "AnnounceDefaultServersDNS", "AnnounceDefaultServersIP", "AnnounceOtherServers",
      "RelayEnabled", "RelayDefaultServers", "RelayOtherServers", "RateLimitEnabled", "UpgradeAllowedManual",
      "UpgradeAllowedAuto", "FolderSimpleVersioning", "FolderExternalVersioning", "FolderStaggeredVersioning",
      "FolderTrashcanVersioning", "UpgradeAllowedPre", "Uptime", "NATType", "AlwaysLocalNets", "CacheIgnoredFiles",
      "OverwriteRemoteDeviceNames", "ProgressEmitterEnabled", "CustomDefaultFolderPath", "WeakHashSelection",
      "CustomTrafficClass", "CustomTempIndexMinBlocks", "TemporariesDisabled", "TemporariesCustom",
      "LimitBandwidthInLan", "CustomReleaseURL", "RestartOnWakeup", "CustomStunServers",
      "FolderScanProgressDisabled", "FolderConflictsDisabled", "FolderConflictsUnlimited", "FolderConflictsOther",
      "FolderDisableSparseFiles", "FolderDisableTempIndexes", "FolderAlwaysWeakHash",
      "FolderCustomWeakHashThreshold", "FolderFsWatcherEnabled", "GUIEnabled", "GUIUseTLS", "GUIUseAuth",
      "GUIInsecureAdminAccess", "GUIDebugging", "GUIInsecureSkipHostCheck", "GUIInsecureAllowFrameLoading",
      "GUIListenLocal", "GUIListenUnspecified", "BlocksTotal", "BlocksRenamed", "BlocksReused", "BlocksPulled",
      "BlocksCopyOrigin", "BlocksCopyOriginShifted", "BlocksCopyElsewhere", "IgnoreLines", "IgnoreInverts",
      "IgnoreFolded", "IgnoreDeletable", "IgnoreRooted", "IgnoreIncludes", "IgnoreEscapedIncludes",
      "IgnoreDoubleStars", "IgnoreStars", "WeakHashEnabled", "Address", "FolderRecvOnly",
  };
  return names;
}

// The pointers lead into this record, so they are valid only while it lives, and writing through
// them changes it.
std::vector<Report::FieldPtr> Report::FieldPointers() {
  columnCollector c;
  Fields(*this, c);
  std::vector<FieldPtr> out;
  out.reserve(FieldNames().size());
  // at throws std::out_of_range for a name that no table entry has as its column, so a misspelt or
  // removed column shows on the first call.
  for (const auto& n : FieldNames()) out.push_back(c.out.at(n));
  return out;
}

// The Result holds a value on every call, as JSON reports no error. Received is not in the text,
// so Scan cannot restore it.
base::Result<std::string> Report::Value() const { return JSON(); }

base::Status Report::Scan(const ScanSource& src) {
  *this = Report{};
  // The string alternative stands for bytes. The record is already reset here, so a failure never
  // leaves old values behind, though a later one can leave it partly filled.
  const auto* bytes = std::get_if<std::string>(&src);
  if (bytes == nullptr) return base::Fail("type assertion to []byte failed");
  // The last argument turns exceptions off: malformed text comes back as a discarded value, tested
  // on the next line.
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  // The JSON text null gives an empty record and succeeds, whereas a monostate source has already
  // failed above.
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) return base::Fail(typeError("report", j));
  jsonReader r{j};
  Fields(*this, r);
  return r.st;
}

}  // namespace talvorine::ur
