/*
 * Keeps running totals of a folder's records in one list of entries, with a map from device and
 * flag to each entry's position. Writers lock exclusively and reach entries through CountsPtr,
 * which may append; readers share the lock and copy values out, so asking for an absent entry
 * creates nothing. Created doubles as the mark of complete counts: a count falling below zero
 * clears it, a store during an open change writes it as zero, and FromDB reports such counts as
 * inconsistent. The dirty_ flag lets ToDB skip the write when nothing was marked as changed.
 */
#include "talvorine/lib/db/meta.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <shared_mutex>

#include "lib/base/json.h"
#include "talvorine/lib/db/failure.h"
#include "talvorine/lib/protocol/stop.h"

namespace talvorine::db {

const base::Error& ErrInconsistentCounts() {
  static const base::Error e("inconsistent counts detected");
  return e;
}

namespace {

// Clearing the lowest set bit leaves zero exactly when one bit was set: 8 & 7 is 0 and passes, 3 &
// 2 is 2 and stops the program. Zero, the entry for records without flags, passes too.
void CheckFlag(uint32_t flag) {
  if (flag != 0 && (flag & (flag - 1)) != 0) protocol::Stop("incorrect usage: set at most one bit in flag");
}

std::string_view LocalID() { return protocol::LocalViewDeviceID().View(); }
std::string_view GlobalID() { return protocol::GlobalViewDeviceID().View(); }

}  // namespace

long CountsMap::Find(std::string_view device, uint32_t flag) const {
  auto it = indexes_.find(std::pair<std::string_view, uint32_t>(device, flag));
  return it == indexes_.end() ? -1 : static_cast<long>(it->second);
}

Counts CountsMap::GetCounts(std::string_view device, uint32_t flag) const {
  CheckFlag(flag);
  long i = Find(device, flag);
  if (i >= 0) return counts_.Counts[static_cast<size_t>(i)];
  if (flag == needCountsFlag) {
    // This method is const, so the need entry is worked out on each call and not stored; CountsPtr
    // creates the lasting one.
    Counts c;
    if (long g = Find(GlobalID(), 0); g >= 0) c = counts_.Counts[static_cast<size_t>(g)];
    c.Deleted = 0;
    c.DeviceID = std::string(device);
    c.LocalFlags = needCountsFlag;
    return c;
  }
  return Counts{};
}

base::Status CountsMap::Reindex() {
  indexes_.clear();
  for (size_t i = 0; i < counts_.Counts.size(); i++) {
    const Counts& c = counts_.Counts[i];
    if (c.DeviceID.size() != protocol::DeviceID::kLen) return base::Fail(ErrDeviceIDLength());
    // The map keeps positions, not pointers, so they stay right when the list grows and moves. If
    // two entries share a key, the later one wins. A bad ID ends the loop with the index half
    // built, which Unmarshal has to undo.
    indexes_[MetaKey(c.DeviceID, c.LocalFlags)] = i;
  }
  return base::Ok();
}

MetadataTracker::MetadataTracker(Keyer& keyer, events::LoggerPtr ev_logger, base::Clock& clock)
    : keyer_(keyer), ev_logger_(std::move(ev_logger)), clock_(clock) {}

// Takes no lock, so the caller must hold it. Without a global entry the result is zero apart from
// device and flag.
Counts MetadataTracker::NeedFromGlobal(std::string_view device) const {
  Counts c;
  if (long g = Find(GlobalID(), 0); g >= 0) c = counts_.Counts[static_cast<size_t>(g)];
  c.Deleted = 0;
  c.DeviceID = std::string(device);
  c.LocalFlags = needCountsFlag;
  return c;
}

Counts& MetadataTracker::CountsPtr(std::string_view device, uint32_t flag) {
  CheckFlag(flag);
  if (long i = Find(device, flag); i >= 0) return counts_.Counts[static_cast<size_t>(i)];
  size_t at = counts_.Counts.size();
  Counts& c = counts_.Counts.emplace_back();
  c.DeviceID = std::string(device);
  c.LocalFlags = flag;
  // Indexed before the need check below, so a request for the need entry itself finds it there and
  // that entry starts at zero, not from the global counts.
  indexes_[MetaKey(std::string(device), flag)] = at;
  // A device seen for the first time needs every global item there is.
  if (Find(device, needCountsFlag) < 0) {
    Counts need = NeedFromGlobal(device);
    indexes_[MetaKey(std::string(device), needCountsFlag)] = counts_.Counts.size();
    counts_.Counts.push_back(std::move(need));
  }
  // Appending the need entry may have moved the list and left the reference c dangling, so the
  // entry is looked up again by position. Callers must likewise not keep the result across another
  // CountsPtr call.
  return counts_.Counts[at];
}

void MetadataTracker::AddFileLocked(Counts& c, const FileIntf& f) {
  // Deletion is tested before the type, so a deleted directory counts under Deleted alone.
  // RemoveFileLocked has to choose in the same order, or adding and removing one record would not
  // cancel out.
  if (f.IsDeleted()) c.Deleted++;
  else if (f.IsDirectory() && !f.IsSymlink()) c.Directories++;
  else if (f.IsSymlink()) c.Symlinks++;
  else c.Files++;
  c.Bytes += f.FileSize();
}

void MetadataTracker::RemoveFileLocked(Counts& c, const FileIntf& f) {
  if (f.IsDeleted()) c.Deleted--;
  else if (f.IsDirectory() && !f.IsSymlink()) c.Directories--;
  else if (f.IsSymlink()) c.Symlinks--;
  else c.Files--;
  c.Bytes -= f.FileSize();
  // A count below zero is repaired at once, and the next load recounts.
  auto check = [&](int64_t& v, const char* what) {
    if (v >= 0) return;
    v = 0;
    counts_.Created = 0;
    std::string text = fmt::format("meta {} count for flag 0x{:x} dropped below zero", what, c.LocalFlags);
    LogFailure(ev_logger_, std::move(text));
  };
  check(c.Deleted, "deleted");
  check(c.Files, "files");
  check(c.Directories, "directories");
  check(c.Symlinks, "symlinks");
}

void MetadataTracker::UpdateFileLocked(std::string_view device, const FileIntf& f, bool add) {
  // Set before the early return below, because AddFile may already have raised the sequence for a
  // record that is not counted.
  dirty_ = true;
  uint32_t flags = f.FileLocalFlags();
  // Invalid records of remote devices and invalid global versions count
  // nowhere.
  if (f.IsInvalid() && (flags == 0 || device == GlobalID())) return;
  auto apply = [&](uint32_t flag) {
    Counts& c = CountsPtr(device, flag);
    if (add) AddFileLocked(c, f);
    else RemoveFileLocked(c, f);
  };
  if (flags == 0) {
    apply(0);
    return;
  }
  // A record with several flags counts once under each: flags 10 touch the entries for 2 and 8 and
  // leave the one for 0 alone. Shifting out the top bit makes bit zero and ends the loop.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if (flags & bit) apply(bit);
  }
}

void MetadataTracker::UpdateSeqLocked(std::string_view device, const FileIntf& f) {
  if (device == GlobalID()) return;
  // The sequence is kept in the entry for flag 0, whatever flags the record has, so one entry
  // answers for the whole device.
  Counts& c = CountsPtr(device, 0);
  if (f.SequenceNo() > c.Sequence) c.Sequence = f.SequenceNo();
}

void MetadataTracker::AddFile(std::string_view device, const FileIntf& f) {
  std::lock_guard l(*mut_);
  UpdateSeqLocked(device, f);
  UpdateFileLocked(device, f, true);
}

void MetadataTracker::RemoveFile(std::string_view device, const FileIntf& f) {
  std::lock_guard l(*mut_);
  UpdateFileLocked(device, f, false);
}

void MetadataTracker::AddNeeded(std::string_view device, const FileIntf& f) {
  std::lock_guard l(*mut_);
  dirty_ = true;
  AddFileLocked(CountsPtr(device, needCountsFlag), f);
}

void MetadataTracker::RemoveNeeded(std::string_view device, const FileIntf& f) {
  std::lock_guard l(*mut_);
  dirty_ = true;
  RemoveFileLocked(CountsPtr(device, needCountsFlag), f);
}

void MetadataTracker::EmptyNeeded(std::string_view device) {
  std::lock_guard l(*mut_);
  dirty_ = true;
  Counts& c = CountsPtr(device, needCountsFlag);
  c = Counts{};
  // The assignment above also wiped device and flag. They must match the index key again, since
  // Reindex builds the map from these fields after a load.
  c.DeviceID = std::string(device);
  c.LocalFlags = needCountsFlag;
}

void MetadataTracker::ResetAll(std::string_view device) {
  std::lock_guard l(*mut_);
  dirty_ = true;
  for (auto& c : counts_.Counts) {
    if (c.DeviceID != device) continue;
    if (c.LocalFlags == needCountsFlag) {
      c = NeedFromGlobal(device);
    } else {
      uint32_t flag = c.LocalFlags;
      c = Counts{};
      c.DeviceID = std::string(device);
      c.LocalFlags = flag;
    }
  }
}

void MetadataTracker::ResetCounts(std::string_view device) {
  std::lock_guard l(*mut_);
  dirty_ = true;
  for (auto& c : counts_.Counts) {
    if (c.DeviceID != device) continue;
    // Covers every entry of the device, its need entry included. Sequence is left out so that
    // NextLocalSeq does not hand out a number twice.
    c.Files = c.Directories = c.Symlinks = c.Deleted = c.Bytes = 0;
  }
}

void MetadataTracker::BeginChange() {
  std::lock_guard l(*mut_);
  changes_++;
  dirty_ = true;
}

void MetadataTracker::EndChange() {
  std::lock_guard l(*mut_);
  // An EndChange without a matching BeginChange leaves the counter at zero.
  if (changes_ > 0) changes_--;
  // The last store may carry a zero Created. Marking the counts dirty makes the next ToDB write
  // them again, with the real value once no change is open.
  dirty_ = true;
}

void MetadataTracker::SetCreated() {
  std::lock_guard l(*mut_);
  counts_.Created = clock_.Now().time_since_epoch().count();
}

int64_t MetadataTracker::Sequence(std::string_view device) {
  // Exclusive although it only reads a number, because CountsPtr may append entries.
  std::lock_guard l(*mut_);
  return CountsPtr(device, 0).Sequence;
}

int64_t MetadataTracker::NextLocalSeq() {
  std::lock_guard l(*mut_);
  return ++CountsPtr(LocalID(), 0).Sequence;
}

bool MetadataTracker::RaiseSequence(std::string_view device, int64_t seq) {
  std::lock_guard l(*mut_);
  Counts& c = CountsPtr(device, 0);
  if (seq <= c.Sequence) return false;
  c.Sequence = seq;
  dirty_ = true;
  return true;
}

std::vector<std::string> MetadataTracker::Devices() {
  std::shared_lock l(*mut_);
  std::vector<std::string> out;
  // The views point into the entries, which cannot move while the shared lock is held.
  std::set<std::string_view> seen;
  for (const auto& c : counts_.Counts) {
    if (c.Sequence <= 0 || c.DeviceID == LocalID() || c.DeviceID == GlobalID()) continue;
    if (seen.insert(c.DeviceID).second) out.push_back(c.DeviceID);
  }
  return out;
}

base::TimePoint MetadataTracker::Created() {
  std::shared_lock l(*mut_);
  return CountsMap::Created();
}

CountsMap MetadataTracker::Snapshot() {
  std::shared_lock l(*mut_);
  // Copies list and index together; positions hold for the copy as well.
  return static_cast<const CountsMap&>(*this);
}

Counts MetadataTracker::GetCounts(std::string_view device, uint32_t flag) {
  std::shared_lock l(*mut_);
  return CountsMap::GetCounts(device, flag);
}

std::string MetadataTracker::Marshal() {
  std::shared_lock l(*mut_);
  return counts_.Marshal();
}

base::Status MetadataTracker::Unmarshal(std::string_view b) {
  CountsSet set;
  // Decoded before locking, so undecodable input leaves the tracker as it was.
  if (auto st = set.Unmarshal(b); !st) return st;
  std::lock_guard l(*mut_);
  CountsSet old = std::move(counts_);
  counts_ = std::move(set);
  if (auto st = Reindex(); !st) {
    // Brings back the previous counts and rebuilds their index, since the failed attempt had
    // already cleared it.
    counts_ = std::move(old);
    (void)Reindex();
    return st;
  }
  return base::Ok();
}

base::Status MetadataTracker::ToDB(backend::WriteTransaction& t, std::string_view folder) {
  auto key = keyer_.GenerateFolderMetaKey("", folder);
  if (!key) return base::Fail(key.error());
  std::shared_lock l(*mut_);
  if (!dirty_) return base::Ok();
  std::string b;
  if (changes_ > 0) {
    // Only the stored copy loses Created; the counts in memory keep theirs for the store after the
    // change ends.
    CountsSet untrusted = counts_;
    untrusted.Created = 0;
    b = untrusted.Marshal();
  } else {
    b = counts_.Marshal();
  }
  if (auto st = t.Put(*key, b); !st) return st;
  // Cleared under a shared lock, which other readers may hold too, hence the atomic. Writers are
  // kept out from encoding to here, so no change can slip in between and lose its mark.
  dirty_ = false;
  return base::Ok();
}

base::Status MetadataTracker::FromDB(backend::Reader& db, std::string_view folder) {
  auto key = keyer_.GenerateFolderMetaKey("", folder);
  if (!key) return base::Fail(key.error());
  auto b = db.Get(*key);
  if (!b) return base::Fail(b.error());
  if (auto st = Unmarshal(*b); !st) return st;
  std::shared_lock l(*mut_);
  // The decoded counts stay in the tracker even when this fails.
  if (counts_.Created == 0) return base::Fail(ErrInconsistentCounts());
  return base::Ok();
}

backend::CommitHook MetadataTracker::CommitHook(std::string folder) {
  // The hook keeps a pointer to this tracker, which must outlive it.
  return [this, folder = std::move(folder)](backend::WriteTransaction& t) { return ToDB(t, folder); };
}

}  // namespace talvorine::db
