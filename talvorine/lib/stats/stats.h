// Persistent statistics per remote device (last seen, last connection's
// length) and per folder (last file received, last scan), kept as typed
// values in the engine database.
#pragma once

#include <string>

#include "lib/base/clock.h"
#include "talvorine/lib/db/namespaced.h"

namespace talvorine::stats {

namespace base = quillora::base;
using BackendPtr = db::backend::BackendPtr;

// The zero time (0001-01-01 00:00:00 UTC), below what a TimePoint holds.
inline constexpr base::TimePoint kZeroTime = base::TimePoint::min();

struct DeviceStatistics {
  base::TimePoint LastSeen{};
  double LastConnectionDurationS = 0;
  std::string Json() const;
};

struct LastFile {
  base::TimePoint At = kZeroTime;
  std::string Filename;
  bool Deleted = false;
  bool operator==(const LastFile&) const = default;
};

struct FolderStatistics {
  LastFile Last;
  base::TimePoint LastScan = kZeroTime;
  std::string Json() const;
};

class DeviceStatisticsReference {
 public:
  // device is the identifier's text form.
  DeviceStatisticsReference(BackendPtr db, std::string device, base::Clock& clock = base::RealClock());
  base::Result<base::TimePoint> GetLastSeen();
  base::Result<base::Duration> GetLastConnectionDuration();
  base::Status WasSeen();
  base::Status LastConnectionDuration(base::Duration d);
  base::Result<DeviceStatistics> GetStatistics();

 private:
  db::NamespacedKV ns_;
  std::string device_;
  base::Clock& clock_;
};

class FolderStatisticsReference {
 public:
  FolderStatisticsReference(BackendPtr db, std::string folder, base::Clock& clock = base::RealClock());
  base::Result<LastFile> GetLastFile();
  base::Status ReceivedFile(const std::string& file, bool deleted);
  base::Status ScanCompleted();
  base::Result<base::TimePoint> GetLastScanTime();
  base::Result<FolderStatistics> GetStatistics();

 private:
  db::NamespacedKV ns_;
  std::string folder_;
  base::Clock& clock_;
};

}  // namespace talvorine::stats
