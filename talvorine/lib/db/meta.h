// The metadata counts of a folder: per device the files, directories,
// symbolic links, deleted entries and bytes it holds (split by local-flag
// bit), the same for the global versions (GlobalPseudoID), what each device
// needs (needCountsFlag) and each device's highest sequence number. The
// tracker changes them as records are written and stores them, through its
// commit hook, in the same batch as the records they describe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/db/counts.h"
#include "talvorine/lib/db/fileintf.h"
#include "talvorine/lib/db/keyer.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::db {

// "inconsistent counts detected": stored counts that a recount must replace.
const base::Error& ErrInconsistentCounts();

// The counts with an index of their entries by (device, flag). Entries are
// appended in the order they are first touched and never removed.
class CountsMap {
 public:
  // The entry as a value. Absent: for needCountsFlag the global counts
  // without deleted items, under this device and flag; else all zero
  // without device and flag. A flag of more than one bit stops the program.
  Counts GetCounts(std::string_view device, uint32_t flag) const;
  base::TimePoint Created() const { return base::TimePoint(base::Duration(counts_.Created)); }
  const CountsSet& Set() const { return counts_; }

 protected:
  using MetaKey = std::pair<std::string, uint32_t>;
  // Orders keys by device bytes, then flag; looks up by string views too.
  struct MetaKeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      int c = std::string_view(a.first).compare(std::string_view(b.first));
      return c < 0 || (c == 0 && a.second < b.second);
    }
  };
  // The entry's position, or -1.
  long Find(std::string_view device, uint32_t flag) const;
  // Indexes every entry of counts_; a device ID that is not 32 bytes fails.
  base::Status Reindex();

  CountsSet counts_;
  std::map<MetaKey, size_t, MetaKeyLess> indexes_;
};

class MetadataTracker : private CountsMap {
 public:
  MetadataTracker(Keyer& keyer, events::LoggerPtr ev_logger, base::Clock& clock = base::RealClock());

  // Count or uncount a device's record (GlobalPseudoID: a global version);
  // AddFile first raises the device's sequence to the record's.
  void AddFile(std::string_view device, const FileIntf& f);
  void RemoveFile(std::string_view device, const FileIntf& f);
  // Count or uncount a record the device needs, whatever its flags.
  void AddNeeded(std::string_view device, const FileIntf& f);
  void RemoveNeeded(std::string_view device, const FileIntf& f);
  // Sets the device's need counts to zero.
  void EmptyNeeded(std::string_view device);
  // A remote device's records were dropped: its need entry becomes the
  // global counts without deleted items, every other entry zero.
  void ResetAll(std::string_view device);
  // The local device's records were dropped: item counts and bytes become
  // zero, sequences stay.
  void ResetCounts(std::string_view device);
  // Marks the counts as complete as of now.
  void SetCreated();
  // A change of the records that takes several writes (dropping a
  // device's records): counts stored from BeginChange until the matching
  // EndChange carry a zero Created, so that a crash in between leaves
  // counts that the next load recalculates instead of trusting. A failed
  // update begins one that never ends: the counts in memory then include
  // records that were not stored.
  void BeginChange();
  void EndChange();

  // The device's sequence (its entries are created when absent).
  int64_t Sequence(std::string_view device);
  // The local device's next sequence number, taken.
  int64_t NextLocalSeq();
  // Raises the device's sequence to seq when it is lower; whether it was.
  bool RaiseSequence(std::string_view device, int64_t seq);

  // The remote devices that have records (sequence above 0), in entry order.
  std::vector<std::string> Devices();
  base::TimePoint Created();
  // An independent copy.
  CountsMap Snapshot();
  Counts GetCounts(std::string_view device, uint32_t flag);

  std::string Marshal();
  // Replaces the counts with the decoded ones.
  base::Status Unmarshal(std::string_view b);
  // Puts the counts into the transaction under the folder-meta key when
  // they changed since they were last put.
  base::Status ToDB(backend::WriteTransaction& t, std::string_view folder);
  // Loads the folder's stored counts; ErrInconsistentCounts when they are
  // not marked complete.
  base::Status FromDB(backend::Reader& db, std::string_view folder);
  // A commit hook that calls ToDB with the transaction being written.
  backend::CommitHook CommitHook(std::string folder);

 private:
  // The entry of (device, flag), created when absent (with the device's
  // need entry when that is absent too).
  Counts& CountsPtr(std::string_view device, uint32_t flag);
  Counts NeedFromGlobal(std::string_view device) const;
  void UpdateFileLocked(std::string_view device, const FileIntf& f, bool add);
  void AddFileLocked(Counts& c, const FileIntf& f);
  void RemoveFileLocked(Counts& c, const FileIntf& f);
  void UpdateSeqLocked(std::string_view device, const FileIntf& f);

  Keyer& keyer_;
  events::LoggerPtr ev_logger_;
  base::Clock& clock_;
  std::unique_ptr<sync::RWMutex> mut_ = sync::NewRWMutex();  // guards the counts, their index and Created
  std::atomic<bool> dirty_{false};
  int changes_ = 0;  // guarded by mut_: BeginChange calls not yet ended
};

}  // namespace talvorine::db
