/*
 * Appends to one log file and, when a write would pass the size limit, renames the file,
 * compresses it, opens a new one and prunes old backups. Open, Write, Rotate and Close take mu_;
 * the methods ending in Locked expect it held, since a std::mutex cannot be locked twice by one
 * thread. No list of backups is kept: pruning reads their age from the file names, so BackupName,
 * ValidStamp and the parsing in CleanupLocked must agree on the layout.
 */
#include "lib/logger/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace quillora::logger {
namespace fs = std::filesystem;

namespace {

struct NameParts {
  std::string dir, stem, ext;
};

// "logs/Quillora.log" gives "logs", "Quillora" and ".log": the extension keeps its dot. A bare
// file name gives an empty dir.
NameParts Split(std::string_view path) {
  fs::path p(path);
  return {p.parent_path().string(), p.stem().string(), p.extension().string()};
}

// Compresses src into dst (gzip) and removes src.
base::Status Gzip(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::ErrnoError("open " + src, errno));
  // Compressing under another name means that dst appears only once the data is complete.
  std::string tmp = dst + ".tmp";
  gzFile out = gzopen(tmp.c_str(), "wb");
  if (!out) {
    ::close(in);
    return base::Fail(base::Error("gzip: cannot create " + tmp));
  }
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // gzwrite returns the number of uncompressed bytes taken, or 0 on error, so anything but n is
    // a failure.
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose writes out what zlib still buffers, so a full disk may show up only here. It must
  // succeed before the rename, and src is removed after that.
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Error("gzip: failed to compress " + src));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return base::Fail(base::ErrnoError("rename " + tmp, errno));
  ::unlink(src.c_str());
  return base::Ok();
}

// "2006-01-02T15-04-05.000"
bool ValidStamp(std::string_view s) {
  static constexpr std::string_view kShape = "0000-00-00T00-00-00.000";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '0' in the shape stands for any digit; other characters must match exactly. Ranges are not
    // checked, so month 99 passes.
    if (kShape[i] == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::string RotatingFile::BackupName(std::string_view path, base::TimePoint t) {
  auto parts = Split(path);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // UTC keeps the names in time order across clock changes for summer time, and CleanupLocked
  // reads them back with timegm to match.
  gmtime_r(&secs, &tm);
  std::string name = fmt::format("{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}.gz", parts.stem, tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000, parts.ext);
  return parts.dir.empty() ? name : parts.dir + "/" + name;
}

RotatingFile::RotatingFile(std::string path, RotateOptions opts, base::Clock& clock)
    : path_(std::move(path)), opts_(opts), clock_(clock) {}

RotatingFile::~RotatingFile() { (void)Close(); }

base::Result<std::shared_ptr<RotatingFile>> RotatingFile::Open(std::string path, RotateOptions opts,
                                                               base::Clock& clock) {
  std::shared_ptr<RotatingFile> f(new RotatingFile(std::move(path), opts, clock));
  // Declared after f, so the lock is released before f can be destroyed. On a failed open the
  // destructor runs Close, which takes the same mutex.
  std::lock_guard lk(f->mu_);
  if (auto s = f->OpenLocked(); !s) return base::Fail(s.error());
  f->CleanupLocked();
  return f;
}

base::Status RotatingFile::OpenLocked() {
  auto dir = fs::path(path_).parent_path();
  std::error_code ec;
  // The error is not looked at here: if the folder is missing, the open below fails and reports
  // it.
  if (!dir.empty()) fs::create_directories(dir, ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (opts_.no_follow ? O_NOFOLLOW : 0), 0644);
  if (fd_ < 0) return base::Fail(base::ErrnoError("open " + path_, errno));
  struct stat st{};
  // Starts from the length already in the file, so content from an earlier run counts towards the
  // limit.
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  return base::Ok();
}

base::Result<size_t> RotatingFile::Write(std::string_view p) {
  std::lock_guard lk(mu_);
  // The file is closed after Close or after a rotation that could not reopen it; a write then
  // tries to open it again.
  if (fd_ < 0) {
    if (auto s = OpenLocked(); !s) return base::Fail(s.error());
  }
  // A line longer than the limit still goes into a file of its own.
  if (size_ > 0 && size_ + static_cast<int64_t>(p.size()) > opts_.max_size) {
    // With a limit of 100, a 60-byte file rotates before another 60 bytes, while 40 more would
    // still fit, as exactly 100 is allowed.
    if (auto s = RotateLocked(); !s) return base::Fail(s.error());
  }
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written before the error are in the file, so they still count towards its size.
      size_ += static_cast<int64_t>(done);
      return base::Fail(base::ErrnoError("write " + path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

base::Status RotatingFile::Rotate() {
  std::lock_guard lk(mu_);
  return RotateLocked();
}

base::Status RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::string backup = BackupName(path_, clock_.Now());
  // Cuts off ".gz": the file is first renamed to the plain backup name in the same folder, and
  // Gzip then turns that into the final one.
  std::string plain = backup.substr(0, backup.size() - 3);
  base::Status moved = base::Ok();
  if (::rename(path_.c_str(), plain.c_str()) != 0) {
    // ENOENT means that the log file was removed from outside, so there is nothing to back up.
    if (errno != ENOENT) moved = base::Fail(base::ErrnoError("rename " + path_, errno));
  } else {
    moved = Gzip(plain, backup);
  }
  // Runs even if the move failed, so that logging can go on. If the rename was what failed, this
  // reopens the old file and appends to it.
  auto opened = OpenLocked();
  CleanupLocked();
  if (!opened) return opened;
  return moved;
}

void RotatingFile::CleanupLocked() {
  auto parts = Split(path_);
  fs::path dir = parts.dir.empty() ? fs::path(".") : fs::path(parts.dir);
  std::string prefix = parts.stem + "-";
  std::string suffix = parts.ext + ".gz";
  struct Backup {
    fs::path path;
    std::string stamp;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // The length test comes first so that prefix and suffix cannot overlap and the length of the
    // stamp below cannot wrap around.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Leaves alone files such as "Quillora-old.log.gz", which fit the pattern but carry no stamp.
    if (!ValidStamp(stamp)) continue;
    backups.push_back({e.path(), stamp});
  }
  // The stamp sorts like the time it names; newest first.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
  auto cutoff = clock_.Now() - opts_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    // Index 0 is the newest, so with max_backups 1 everything from index 1 on goes.
    bool remove = static_cast<int>(i) >= opts_.max_backups;
    // A max_age of zero or less turns the age limit off.
    if (!remove && opts_.max_age > base::Duration::zero()) {
      std::tm tm{};
      const std::string& s = backups[i].stamp;
      // ValidStamp has made sure of digits at these positions, so std::stoi cannot throw.
      tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
      tm.tm_mon = std::stoi(s.substr(5, 2)) - 1;
      tm.tm_mday = std::stoi(s.substr(8, 2));
      tm.tm_hour = std::stoi(s.substr(11, 2));
      tm.tm_min = std::stoi(s.substr(14, 2));
      tm.tm_sec = std::stoi(s.substr(17, 2));
      auto t = base::TimePoint(std::chrono::seconds(timegm(&tm)) + std::chrono::milliseconds(std::stoi(s.substr(20, 3))));
      remove = t < cutoff;
    }
    if (remove) fs::remove(backups[i].path, ec);
  }
}

base::Status RotatingFile::Close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return base::Ok();
}

}  // namespace quillora::logger
