// The folder walk of a scan: visits a folder (or some of its subtrees)
// through the folder filesystem, decides for every entry whether it is
// skipped, unchanged or changed, builds a fresh file record for each
// changed entry, has regular files hashed, reports progress, and delivers
// one result per changed entry or error.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/fs/dirstack.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/ignore/ignore.h"
#include "talvorine/lib/protocol/messages.h"
#include "talvorine/lib/scanner/blocks.h"

namespace talvorine::scanner {

// The database's current local record of a name, if it has one.
class CurrentFiler {
 public:
  virtual ~CurrentFiler() = default;
  virtual std::optional<protocol::FileInfo> CurrentFile(const std::string& name) = 0;
  // A filer for the names directly inside dir ("." for the folder's top),
  // read once for the whole directory and answering CurrentFile exactly as
  // this one would; null when this filer reads only by name. The walk asks
  // it for each directory it lists, from a task of its own and while it
  // asks CurrentFile of this filer and of the filers Dir gave before.
  virtual std::unique_ptr<CurrentFiler> Dir(const std::string& dir) {
    (void)dir;
    return nullptr;
  }
};

// A CurrentFiler over records held in memory, standing in for the model's
// reader over a database snapshot. Records are kept without their blocks,
// which the walk never compares.
class MapCurrentFiler final : public CurrentFiler {
 public:
  void Set(protocol::FileInfo f);
  std::optional<protocol::FileInfo> CurrentFile(const std::string& name) override;

 private:
  std::mutex mu_;
  std::map<std::string, protocol::FileInfo, std::less<>> files_;  // guarded by mu_
};

struct Config {
  std::string Folder;               // folder ID, for logs and progress events
  std::vector<std::string> Subs;    // subtrees to walk; empty: the whole folder
  std::shared_ptr<::talvorine::ignore::Matcher> Matcher;  // none: nothing is ignored
  base::Duration TempLifetime{};    // engine temporary files older than this are removed
  std::shared_ptr<::talvorine::scanner::CurrentFiler> CurrentFiler;  // none: nothing is known
  fs::FilesystemPtr Filesystem;     // required
  bool IgnorePerms = false;
  bool AutoNormalize = false;       // rename names that are not in the native Unicode form
  int Hashers = 1;
  protocol::ShortID ShortID = 0;    // this device
  int ProgressTickIntervalS = 0;    // 0: every 2 s; negative: no progress
  uint32_t LocalFlags = 0;
  base::Duration ModTimeWindow{};
  events::LoggerPtr EventLogger;    // may be none
  // The time of the scan start, the progress ticks and the rate meter.
  base::Clock* Clock = nullptr;
};

// The results of one walk, read to the end by the owner. Destroying it
// cancels the walk, discards what is still sent and joins every task.
class ScanResults {
 public:
  ~ScanResults();
  ScanResults(const ScanResults&) = delete;
  ScanResults& operator=(const ScanResults&) = delete;

  // The next result; nullopt once the walk is over.
  std::optional<ScanResult> Receive() { return out_->Receive(); }
  ResultQueue& Queue() { return *out_; }

 private:
  friend std::unique_ptr<ScanResults> Walk(const base::ContextPtr&, Config);
  friend std::unique_ptr<ScanResults> WalkWithoutHashing(const base::ContextPtr&, Config);
  ScanResults() = default;
  base::CancelFunc cancel_;
  std::shared_ptr<ResultQueue> out_;
  base::TaskGroup tasks_;
};

// A hashing walk: directories and links arrive while the folder is walked,
// regular files with their blocks after the walk.
std::unique_ptr<ScanResults> Walk(const base::ContextPtr& ctx, Config cfg);
// The same walk for folders whose files are not hashed: file records come
// without blocks.
std::unique_ptr<ScanResults> WalkWithoutHashing(const base::ContextPtr& ctx, Config cfg);

// The record of a filesystem entry: links with their target and no
// permissions, directories and files with permission bits and
// modification time, files with their size.
base::Result<protocol::FileInfo> CreateFileInfo(const fs::FileInfo& info, const std::string& name, fs::Filesystem& fs);

// Whether the last element of name is one of the engine's own temporary
// forms: ".zidov.<name>.tmp", "~zidov~<name>.tmp" or ".zidov.tmp.<digits>".
bool IsEngineTempFile(std::string_view name);

// Hashed bytes with a one-minute moving average of their rate, ticked every
// five seconds on the clock.
class ByteCounter final : public Counter {
 public:
  explicit ByteCounter(base::Clock& clock);
  ~ByteCounter() override { Close(); }
  void Update(int64_t bytes) override;
  int64_t Total() const { return total_.load(); }
  // Bytes per second.
  double Rate() const;
  void Close();

 private:
  void Tick();
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> since_tick_{0};
  mutable std::mutex mu_;
  double rate_ = 0;       // guarded by mu_
  bool started_ = false;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  std::unique_ptr<base::Timer> timer_;
};

inline constexpr base::Duration kRateTick = std::chrono::seconds(5);

// Walker error texts.
const base::Error& ErrNotUTF8();          // "item is not in UTF8 encoding"
const base::Error& ErrNotNormalized();    // "item is not in the correct UTF8 normalization form"
const base::Error& ErrEncodingConflict(); // "item has UTF8 encoding conflict with another item"

}  // namespace talvorine::scanner
