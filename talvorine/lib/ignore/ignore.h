// Ignore patterns of a synchronised folder: the ".tvignore" file with its
// includes, compiled into globs, answering match queries with a small bit
// set, caching answers per path, noticing when a file that fed the
// patterns changed on disk, and writing a new ignore file atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/io.h"
#include "lib/base/queue.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/ignore/glob.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::ignore {

namespace base = quillora::base;

// The answer for one path and the outcome each pattern carries.
class Result {
 public:
  static constexpr uint8_t kNotMatched = 0;
  static constexpr uint8_t kIgnored = 2;
  static constexpr uint8_t kDeletable = 4;
  static constexpr uint8_t kFoldCase = 8;

  constexpr Result(uint8_t bits = kNotMatched) : bits_(bits) {}
  bool IsIgnored() const { return bits_ & kIgnored; }
  // An ignored item that may go when it stands in the way of deleting its
  // directory.
  bool IsDeletable() const { return IsIgnored() && (bits_ & kDeletable); }
  bool IsCaseFolded() const { return bits_ & kFoldCase; }
  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool operator==(const Result&) const = default;

 private:
  uint8_t bits_;
};

// Whether patterns match without regard to case. Where the file system
// folds names (macOS) every pattern does; elsewhere only lines marked
// "(?i)". Process-wide, set once at start (tests switch it and put it back).
#ifdef __APPLE__
inline constexpr bool kDefaultFoldCase = true;
#else
inline constexpr bool kDefaultFoldCase = false;
#endif
void SetFoldCase(bool on);
bool FoldCase();
// The result of a pattern line without prefixes: ignored, plus case
// folding where it is on.
Result DefaultResult();

struct Pattern {
  std::string pattern;  // as compiled; anchored ones keep their "/"
  Glob match;
  Result result;
  // The pattern with "!", "(?i)" and "(?d)" put in front as its result says.
  std::string String() const;
};

// A faulty ignore file: "parse error: <inner>", unwrapping to the inner
// error. Callers find it anywhere in a chain with IsParseError.
base::Error ParseError(base::Error inner);
bool IsParseError(const base::Error& e);
// The cause of an include refused because it leads out of the folder, or
// through a symbolic link inside it: "include outside the folder".
const base::Error& ErrIncludeOutside();

// Remembers which files fed the pattern set.
class ChangeDetector {
 public:
  virtual ~ChangeDetector() = default;
  virtual bool Changed() = 0;
  virtual void Remember(const fs::FilesystemPtr& fs, const std::string& name, base::TimePoint modtime) = 0;
  virtual void Reset() = 0;
  virtual bool Seen(const fs::FilesystemPtr& fs, const std::string& name) = 0;
};

// The default detector: a file changed when its status cannot be read or
// its modification time is not exactly the remembered one.
class ModtimeChecker final : public ChangeDetector {
 public:
  bool Changed() override;
  void Remember(const fs::FilesystemPtr& fs, const std::string& name, base::TimePoint modtime) override;
  void Reset() override { modtimes_.clear(); }
  bool Seen(const fs::FilesystemPtr& fs, const std::string& name) override;

 private:
  struct Entry {
    fs::FilesystemPtr fs;
    base::TimePoint modtime;
  };
  // Keyed by the filesystem's identity and the name.
  std::map<std::pair<const fs::Filesystem*, std::string>, Entry> modtimes_;
};

class Matcher;
using MatcherPtr = std::shared_ptr<Matcher>;
using Option = std::function<void(Matcher&)>;

// Match results are cached per path (entries unused for 2 hours are swept).
Option WithCache(bool on);
Option WithChangeDetector(std::unique_ptr<ChangeDetector> cd);
// The clock of the cache's access times and sweeps.
Option WithClock(base::Clock& clock);

// How long a cached answer lives without being asked for.
inline constexpr base::Duration kCacheMaxAge = std::chrono::hours(2);

class Matcher final : public fs::Matcher {
 public:
  ~Matcher() override;

  // Rereads the patterns from the file `name` of the folder filesystem,
  // unless no file that fed them changed. A missing file empties the
  // pattern set and returns the not-exist error.
  base::Status Load(const std::string& name);
  // Parses `r` as if it were the file `name` (includes resolve beside it).
  base::Status Parse(base::Reader& r, const std::string& name);

  // Names and patterns are compared in Unicode form C, so a name on disk
  // in form D meets the patterns as the database's form C would.
  Result Match(std::string_view name) const;
  // Temporary and internal names, and names the patterns ignore.
  bool ShouldIgnore(std::string_view name) const override;
  // True when no pattern can re-include anything inside an ignored
  // directory, so a walk may skip ignored directories whole.
  bool SkipIgnoredDirs() const override;

  // Every trimmed line of the last file read (not those of its includes).
  std::vector<std::string> Lines() const;
  // The text form of every pattern, in order.
  std::vector<std::string> Patterns() const;
  // Hexadecimal SHA-256 of the pattern set; empty before the first parse.
  std::string Hash() const;
  // "Matcher/[patterns]@0x..." for logs.
  std::string String() const;
  // Ends the cache sweeper; idempotent.
  void Stop();

  // Cached answers held (0 without a cache).
  size_t CacheSize() const;

 private:
  friend MatcherPtr New(fs::FilesystemPtr fs, std::vector<Option> options);
  friend Option WithCache(bool on);
  friend Option WithChangeDetector(std::unique_ptr<ChangeDetector> cd);
  friend Option WithClock(base::Clock& clock);
  struct ParseState;
  struct CacheEntry {
    Result result;
    int64_t access;  // nanoseconds since the Unix epoch
  };
  // Heterogeneous lookup: queries by view, no copy of the name.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Cache = std::unordered_map<std::string, CacheEntry, NameHash, std::equal_to<>>;

  explicit Matcher(fs::FilesystemPtr fs);
  base::Status ParseLocked(const std::function<base::Result<size_t>(std::span<char>)>& read,
                           const std::string& name);
  base::Status ParseFile(ParseState& st, const std::function<base::Result<size_t>(std::span<char>)>& read,
                         const std::string& name, std::vector<std::string>* lines, std::vector<Pattern>& out);
  base::Status ParseLine(ParseState& st, const std::string& line, std::vector<Pattern>& out);
  base::Status Include(ParseState& st, const std::string& path, std::vector<Pattern>& out);
  void Sweep();
  void SweeperLoop();
  void ArmSweepLocked();

  fs::FilesystemPtr fs_;
  std::unique_ptr<sync::Mutex> mut_;
  // Fields below are guarded by mut_.
  std::vector<std::string> lines_;
  std::vector<Pattern> patterns_;
  bool with_cache_ = false;
  mutable std::unique_ptr<Cache> cache_;
  std::string cur_hash_;
  std::unique_ptr<ChangeDetector> detector_;
  bool skip_ignored_dirs_ = true;
  base::Clock* clock_ = &base::RealClock();
  std::unique_ptr<base::Timer> sweep_timer_;

  // The sweeper: woken by its timer (true) or by Stop (false).
  base::Queue<bool> wake_{4};
  std::thread sweeper_;
  std::once_flag stopped_;
};

// A new matcher without patterns on the folder filesystem `fs` (which may
// be null for a matcher that only ever parses given text).
MatcherPtr New(fs::FilesystemPtr fs, std::vector<Option> options = {});

// Writes the lines as the ignore file `name` (atomically, then hidden); no
// lines removes the file, a missing file counting as success.
base::Status WriteIgnores(const fs::FilesystemPtr& fs, const std::string& name, const std::vector<std::string>& lines);

}  // namespace talvorine::ignore
