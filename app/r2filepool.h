// The pool of 4 MiB temporary files in which a relay-assisted download keeps
// the chunks it fetched from the relay bucket until they are read: up to n
// idle files are kept for reuse (the most recently returned first), the
// oldest idle file goes when a returned one finds every slot taken, and all
// idle files go 10 minutes after the last file came back. The files are
// private to this user (0600 in a 0700 folder); leftovers of an earlier run
// are removed when the pool starts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chunkrelay/types/types.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::app {

inline constexpr int64_t kPoolFileSize = 0x400000;
inline constexpr base::Duration kPoolIdle = std::chrono::minutes(10);

class R2FilePool;

// One pool file; Close gives it back (or closes it once the pool is
// closed).
class fixSizeFile final : public chunkrelay::types::FileWriterAt {
 public:
  fixSizeFile(int fd, std::string path, std::shared_ptr<R2FilePool> pool)
      : fd_(fd), path_(std::move(path)), pool_(std::move(pool)) {}
  ~fixSizeFile() override;
  base::Status Close() override;
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  base::Result<size_t> WriteAt(std::string_view data, int64_t offset) override;
  const std::string& Path() const { return path_; }

 private:
  friend class R2FilePool;
  int fd_;
  std::string path_;
  std::shared_ptr<R2FilePool> pool_;
};

class R2FilePool final : public std::enable_shared_from_this<R2FilePool> {
 public:
  // The number a new file is named after; none: a random one below
  // 100,000,000.
  using Numbers = std::function<uint32_t()>;
  // dir: the pool's folder (made 0700; its ".syn" files removed).
  static std::shared_ptr<R2FilePool> New(size_t n, std::string dir, base::Clock& clock = base::RealClock(),
                                         Numbers numbers = {});
  ~R2FilePool();

  // "already closed" after Close; "create file failed" when no file could
  // be made in 5 attempts.
  base::Result<std::unique_ptr<fixSizeFile>> NewFile();
  // Releases every idle file; files handed out are closed when returned.
  base::Status Close();

  // Tests: files handed out and idle.
  size_t HandedOut();
  size_t Idle();

 private:
  struct slot {
    int fd = -1;
    std::string path;
    base::TimePoint useTime;
  };
  R2FilePool(size_t n, std::string dir, base::Clock& clock, Numbers numbers)
      : slots_(n), dir_(std::move(dir)), clock_(clock), numbers_(std::move(numbers)) {}
  friend class fixSizeFile;
  // Takes a returned file; false when the pool is closed (the caller closes it).
  bool release(int fd, const std::string& path);
  void releaseAllLocked();
  void idleFired();
  base::Result<std::pair<int, std::string>> createFile();

  std::vector<slot> slots_;  // guarded by mu_
  const std::string dir_;
  base::Clock& clock_;
  const Numbers numbers_;
  std::mutex mu_;
  size_t handedOut_ = 0;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  std::unique_ptr<base::Timer> idle_;  // guarded by mu_
};

}  // namespace quillora::app
