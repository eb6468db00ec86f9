// The rotating log file: a writer that appends to one file and, once the
// file would pass its size limit, moves it aside as a gzip-compressed backup
// and starts a new one. Backups beyond the count or age limit are removed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/logger/writer.h"

namespace quillora::logger {

struct RotateOptions {
  int64_t max_size = 1 << 20;                           // bytes per file
  int max_backups = 1;                                   // compressed backups kept
  base::Duration max_age = std::chrono::hours(24);       // older backups are removed
  // Refuse to open the file through a symbolic link (O_NOFOLLOW), for a
  // log that a privileged process writes in a shared place.
  bool no_follow = false;
};

class RotatingFile final : public Writer {
 public:
  // Opens (or creates) path for appending; its folder is created if needed.
  static base::Result<std::shared_ptr<RotatingFile>> Open(std::string path, RotateOptions opts = {},
                                                         base::Clock& clock = base::RealClock());
  ~RotatingFile() override;

  base::Result<size_t> Write(std::string_view p) override;
  // Moves the current file aside now.
  base::Status Rotate();
  base::Status Close();

  // Backup name for a rotation at t: "<stem>-2006-01-02T15-04-05.000<ext>.gz".
  static std::string BackupName(std::string_view path, base::TimePoint t);

 private:
  RotatingFile(std::string path, RotateOptions opts, base::Clock& clock);
  base::Status OpenLocked();
  base::Status RotateLocked();
  void CleanupLocked();

  const std::string path_;
  const RotateOptions opts_;
  base::Clock& clock_;
  std::mutex mu_;   // guards fd_ and size_
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace quillora::logger
