/*
 * Keeps statistics for devices and folders as separate typed values under a key namespace, and
 * renders them as JSON. A reference object holds its namespace, the identifier for its debug lines
 * and a clock by reference. Writers put values straight into the database, with times cut to whole
 * seconds, and getters read them back on each call, so nothing is cached here. The GetStatistics
 * methods combine the single getters and stop at the first error. A value not yet stored is no
 * error but reads as a default: the epoch for a device's last sighting, kZeroTime for a folder's
 * times.
 */
#include "talvorine/lib/stats/stats.h"

#include "lib/base/json.h"
#include "talvorine/lib/logger/logger.h"

namespace talvorine::stats {

namespace {

logger::Logger& Log() {
  static auto l = logger::Default().NewFacility("stats", "Persistent device and folder statistics");
  return *l;
}

void PutTime(base::JsonWriter& w, std::string_view key, base::TimePoint t) {
  w.Key(key);
  // kZeroTime is TimePoint::min(), which stands for year 1 without being that instant, so its text
  // is written out instead of being formatted from t.
  if (t == kZeroTime) {
    w.String("0001-01-01T00:00:00Z");
  } else {
    w.Time(t, base::LocalOffset(t));
  }
}

// Rounds towards the past, before the epoch too: 1700000000.9 s becomes 1700000000 s.
base::TimePoint TruncSeconds(base::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

std::string DeviceStatistics::Json() const {
  base::JsonWriter w;
  // A device never seen carries the epoch here, not kZeroTime, so the time is formatted without
  // the special case in PutTime.
  w.BeginObject().Key("lastSeen").Time(LastSeen, base::LocalOffset(LastSeen));
  w.Field("lastConnectionDurationS", LastConnectionDurationS).EndObject();
  return w.Take();
}

std::string FolderStatistics::Json() const {
  base::JsonWriter w;
  w.BeginObject().Key("lastFile").BeginObject();
  PutTime(w, "at", Last.At);
  w.Field("filename", Last.Filename).Field("deleted", Last.Deleted).EndObject();
  PutTime(w, "lastScan", LastScan);
  w.EndObject();
  return w.Take();
}

// ns_ is declared before device_ and so is initialised first: device is read there before it is
// moved from. The clock must outlive this object.
DeviceStatisticsReference::DeviceStatisticsReference(BackendPtr db, std::string device, base::Clock& clock)
    : ns_(db::NewDeviceStatisticsNamespace(std::move(db), device)), device_(std::move(device)), clock_(clock) {}

base::Result<base::TimePoint> DeviceStatisticsReference::GetLastSeen() {
  auto t = ns_.Time("lastSeen");
  if (!t) return base::Fail(t.error());
  if (!t->found) return base::TimePoint{};  // the start of the epoch
  Log().Debugln("stats.DeviceStatisticsReference.GetLastSeen:", device_, t->value.t.time_since_epoch().count());
  return t->value.t;
}

base::Result<base::Duration> DeviceStatisticsReference::GetLastConnectionDuration() {
  auto d = ns_.Int64("lastConnDuration");
  if (!d) return base::Fail(d.error());
  if (!d->found) return base::Duration{0};
  Log().Debugln("stats.DeviceStatisticsReference.GetLastConnectionDuration:", device_, d->value);
  return base::Duration(d->value);
}

base::Status DeviceStatisticsReference::WasSeen() {
  Log().Debugln("stats.DeviceStatisticsReference.WasSeen:", device_);
  return ns_.PutTime("lastSeen", TruncSeconds(clock_.Now()));
}

base::Status DeviceStatisticsReference::LastConnectionDuration(base::Duration d) {
  Log().Debugln("stats.DeviceStatisticsReference.LastConnectionDuration:", device_, d.count());
  return ns_.PutInt64("lastConnDuration", d.count());
}

base::Result<DeviceStatistics> DeviceStatisticsReference::GetStatistics() {
  auto seen = GetLastSeen();
  if (!seen) return base::Fail(seen.error());
  auto d = GetLastConnectionDuration();
  if (!d) return base::Fail(d.error());
  // Whole seconds and the remainder are converted apart, so a large count loses less precision.
  // For 1500000000 ns this is 1 + 0.5 = 1.5.
  int64_t ns = d->count();
  return DeviceStatistics{*seen, double(ns / 1000000000) + double(ns % 1000000000) / 1e9};
}

FolderStatisticsReference::FolderStatisticsReference(BackendPtr db, std::string folder, base::Clock& clock)
    : ns_(db::NewFolderStatisticsNamespace(std::move(db), folder)), folder_(std::move(folder)), clock_(clock) {}

base::Result<LastFile> FolderStatisticsReference::GetLastFile() {
  auto at = ns_.Time("lastFileAt");
  if (!at) return base::Fail(at.error());
  if (!at->found) return LastFile{};
  auto name = ns_.String("lastFileName");
  if (!name) return base::Fail(name.error());
  // A time without a name counts as no file at all, so callers get the full default and not a
  // half-filled entry.
  if (!name->found) return LastFile{};
  auto del = ns_.Bool("lastFileDeleted");
  if (!del) return base::Fail(del.error());
  return LastFile{at->value.t, name->value, del->value};
}

// Makes three separate puts, the time first. The first one to fail ends the call, and those before
// it stay stored.
base::Status FolderStatisticsReference::ReceivedFile(const std::string& file, bool deleted) {
  Log().Debugln("stats.FolderStatisticsReference.ReceivedFile:", folder_, file);
  if (auto r = ns_.PutTime("lastFileAt", TruncSeconds(clock_.Now())); !r) return r;
  if (auto r = ns_.PutString("lastFileName", file); !r) return r;
  return ns_.PutBool("lastFileDeleted", deleted);
}

base::Status FolderStatisticsReference::ScanCompleted() {
  return ns_.PutTime("lastScan", TruncSeconds(clock_.Now()));
}

base::Result<base::TimePoint> FolderStatisticsReference::GetLastScanTime() {
  auto t = ns_.Time("lastScan");
  if (!t) return base::Fail(t.error());
  if (!t->found) {
    return kZeroTime;  // year 1, not the epoch
  }
  return t->value.t;
}

base::Result<FolderStatistics> FolderStatisticsReference::GetStatistics() {
  auto lf = GetLastFile();
  if (!lf) return base::Fail(lf.error());
  auto ls = GetLastScanTime();
  if (!ls) return base::Fail(ls.error());
  return FolderStatistics{*lf, *ls};
}

}  // namespace talvorine::stats
