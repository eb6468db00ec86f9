/*
 * Gives the rest of the program its view of one folder's records: a file set for changing them,
 * snapshots for reading them, and a few operations on the whole database. Names are normalized to
 * NFC on the way in and turned into the platform's native form on the way out, so storage and
 * lookups agree whatever form a caller uses. Drops, updates and sequence repairs of a file set
 * take its update mutex, because they change records and counts together. A snapshot pairs a
 * read-only transaction with a copy of the counts and stops reading records once released. Most
 * database errors end in FatalError, after which the file set's methods check for a failed
 * database before touching it.
 */
#include "talvorine/lib/db/set.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <mutex>
#include <shared_mutex>

#include "talvorine/lib/db/dirkeys.h"
#include "talvorine/lib/db/log.h"
#include "talvorine/lib/db/namespaced.h"
#include "talvorine/lib/fs/layers.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/rand/rand.h"

namespace talvorine::db {

namespace {

const protocol::DeviceID& LocalDevice() { return protocol::LocalViewDeviceID(); }
std::string_view LocalID() { return protocol::LocalViewDeviceID().View(); }

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// below 0x80. An empty string counts as ASCII.
bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An update as the file set stores it: names in NFC; of several records of
// one name the last wins, at its own place; records without a name go.
void NormalizeFilenamesAndDropDuplicates(std::vector<protocol::FileInfo>& fs) {
  // Keys view the names in fs, which stay where they are.
  std::unordered_map<std::string_view, size_t> pos;
  pos.reserve(fs.size());
  for (size_t i = 0; i < fs.size(); i++) {
    // Plain ASCII is NFC already.
    if (!IsASCII(fs[i].Name)) fs[i].Name = osutil::NormalizedFilename(fs[i].Name);
    // For the names a, b, a the third record finds position 0 taken, blanks that record and takes
    // over the key, which leaves b, a. The name is normalized before this step, so two spellings
    // of one name meet here as duplicates.
    auto [it, fresh] = pos.try_emplace(fs[i].Name, i);
    if (!fresh) {
      const size_t earlier = it->second;
      pos.erase(it);  // its key views the earlier record's name
      fs[earlier] = protocol::FileInfo();
      pos.emplace(fs[i].Name, i);
    }
  }
  // Blanked duplicates and records that arrived without a name leave together. This has to wait
  // until the loop is done, since removing elements earlier would shift the records that the
  // positions and key views refer to.
  std::erase_if(fs, [](const protocol::FileInfo& f) { return f.Name.empty(); });
}

}  // namespace

// The common end of failed operations. A closed database is part of shutting down and is passed
// over. Otherwise the error is first examined for signs that a repair is needed, then logged in
// full, and then reported with its text passed through CleanDatabasePaths.
void FatalError(Lowlevel& db, const base::Error& err, std::string_view op) {
  if (backend::IsClosed(err)) return;
  db.CheckErrorForRepair(err);
  Log().Warnf("Fatal error: {}: {}", op, err.Text());
  db.ReportFatal(base::Error(CleanDatabasePaths(err.Text()), err));
}

// ---- FileSet ----

FileSet::FileSet(std::string folder, fs::FilesystemPtr fs, std::shared_ptr<Lowlevel> db,
                 std::unique_ptr<MetadataTracker> meta)
    : folder_(std::move(folder)), fs_(std::move(fs)), db_(std::move(db)), meta_(std::move(meta)) {}

void FileSet::Fatal(const base::Error& err, const std::string& op) { FatalError(*db_, err, op); }

base::Result<std::shared_ptr<FileSet>> FileSet::New(std::string folder, fs::FilesystemPtr fs,
                                                    std::shared_ptr<Lowlevel> db) {
  // Closed before anything else, even if loading then fails: from here on DropDeltaIndexIDs
  // refuses to run on this database.
  db->one_file_set_created().Close();
  auto meta = db->LoadMetadataTracker(folder);
  if (!meta) {
    db->HandleFailure(meta.error());
    return base::Fail(meta.error());
  }
  std::shared_ptr<FileSet> s(new FileSet(std::move(folder), std::move(fs), db, std::move(*meta)));
  // Zero means that the folder has no local index ID yet, so a random one is drawn and stored
  // before the caller gets the file set. Index IDs of other devices come in through SetIndexID
  // instead.
  if (s->IndexID(LocalDevice()) == 0) {
    protocol::IndexID id = rand::SecureReader().Uint64();
    if (auto st = db->SetIndexID(LocalID(), s->folder_, id); !st) {
      s->Fatal(st.error(), fmt::format("{} Creating new IndexID", s->folder_));
    }
  }
  return s;
}

void FileSet::Drop(const protocol::DeviceID& device) {
  Log().Debugf("{} Drop({})", folder_, device.String());
  if (db_->Failed()) return;
  // Held until the new counts are committed, so no update can add records between the removal and
  // the reset and then be missing from the counts.
  std::lock_guard l(*update_mutex_);
  std::string op = fmt::format("{} Drop({})", folder_, device.String());
  // DropDeviceFolder began a change of the counts (they are stored as
  // untrusted until it ends); it ends with the reset counts written below.
  if (auto st = db_->DropDeviceFolder(device.View(), folder_, *meta_); !st) return Fatal(st.error(), op);
  if (device == LocalDevice()) {
    meta_->ResetCounts(device.View());
  } else {
    meta_->ResetAll(device.View());
  }
  // Must come before ToDB, because counts written while the change is still open are stored as
  // untrusted. If DropDeviceFolder fails, this point is not reached and the change stays open.
  meta_->EndChange();
  auto t = db_->NewReadWriteTransaction();
  if (!t) return Fatal(t.error(), op);
  if (auto st = meta_->ToDB((*t)->RawWrite(), folder_); !st) return Fatal(st.error(), op);
  if (auto st = (*t)->Commit(); !st) return Fatal(st.error(), op);
}

void FileSet::Update(const protocol::DeviceID& device, const std::vector<protocol::FileInfo>& in) {
  // The copy is needed because the other overload renames and blanks records in place. Being a
  // temporary, it selects that overload and not this one again.
  Update(device, std::vector<protocol::FileInfo>(in));
}

void FileSet::Update(const protocol::DeviceID& device, std::vector<protocol::FileInfo>&& fs) {
  // Taken before duplicates and nameless records go, so the messages show how many records the
  // caller passed. Normalizing happens ahead of the lock, since it works only on this call's own
  // vector and need not hold up other updates.
  const size_t given = fs.size();
  Log().Debugf("{} Update({}, [{}])", folder_, device.String(), given);
  NormalizeFilenamesAndDropDuplicates(fs);
  if (db_->Failed()) return;
  std::lock_guard l(*update_mutex_);
  base::Status st = device == LocalDevice() ? db_->UpdateLocalFiles(folder_, fs, *meta_)
                                            : db_->UpdateRemoteFiles(folder_, device.View(), fs, *meta_);
  if (!st) Fatal(st.error(), fmt::format("{} Update({}, [{}])", folder_, device.String(), given));
}

base::Result<std::unique_ptr<db::Snapshot>> FileSet::Snapshot() {
  Log().Debugf("{} Snapshot()", folder_);
  auto t = db_->NewReadOnlyTransaction();
  if (!t) {
    db_->HandleFailure(t.error());
    return base::Fail(t.error());
  }
  // The callback holds the database itself and not the file set, so a snapshot can still report
  // errors after the file set is gone.
  std::shared_ptr<Lowlevel> db = db_;
  return std::unique_ptr<db::Snapshot>(new db::Snapshot(folder_, std::move(*t), meta_->Snapshot(),
                                                [db](const base::Error& err, const std::string& op) {
                                                  FatalError(*db, err, op);
                                                }));
}

int64_t FileSet::Sequence(const protocol::DeviceID& device) { return meta_->Sequence(device.View()); }

// Returns 0 both for a database that has already failed and for a failed read, so a caller can't
// tell these from an ID that was not set.
protocol::IndexID FileSet::IndexID(const protocol::DeviceID& device) {
  Log().Debugf("{} IndexID({})", folder_, device.String());
  if (db_->Failed()) return 0;
  auto id = db_->GetIndexID(device.View(), folder_);
  if (!id) {
    Fatal(id.error(), fmt::format("{} IndexID({})", folder_, device.String()));
    return 0;
  }
  return *id;
}

void FileSet::SetIndexID(const protocol::DeviceID& device, protocol::IndexID id) {
  // The local ID is created in New and nowhere else here. A call for the local device is an error
  // in the caller and is reported as fatal, even before the check for a failed database.
  if (device == LocalDevice()) {
    return Fatal(base::Error("do not explicitly set index ID for local device"),
                 fmt::format("{} SetIndexID({}, {})", folder_, device.String(), protocol::IndexIDString(id)));
  }
  std::string op = fmt::format("{} SetIndexID({}, {})", folder_, device.String(), protocol::IndexIDString(id));
  Log().Debugln(op);
  if (db_->Failed()) return;
  if (auto st = db_->SetIndexID(device.View(), folder_, id); !st) Fatal(st.error(), op);
}

// Wraps the folder's file system so that its modification times are kept under a key prefix of
// this folder. The result is null when the database has failed or the prefix can't be made, so
// callers must check it. The key-value store shares ownership of the database.
fs::FilesystemPtr FileSet::MtimeFS() {
  Log().Debugf("{} MtimeFS()", folder_);
  if (db_->Failed()) return nullptr;
  auto prefix = db_->keyer().GenerateMtimesKey("", folder_);
  if (!prefix) {
    Fatal(prefix.error(), fmt::format("{} MtimeFS()", folder_));
    return nullptr;
  }
  auto kv = std::make_shared<NamespacedKV>(db_, std::move(*prefix));
  return fs::NewMtimeFS(fs_, std::move(kv));
}

std::vector<protocol::DeviceID> FileSet::ListDevices() {
  std::vector<protocol::DeviceID> out;
  for (const auto& d : meta_->Devices()) {
    // Stored IDs that do not convert back to a device ID are left out.
    if (auto id = DeviceIDFromStored(d)) out.push_back(*id);
  }
  return out;
}

base::Result<int> FileSet::RepairSequence() {
  // Updates are kept out for the whole repair, and the garbage collection mutex is held shared
  // because RepairSequenceGCLocked leaves that lock to its caller.
  std::lock_guard l(*update_mutex_);
  std::shared_lock gc(db_->gc_mut());
  return db_->RepairSequenceGCLocked(folder_, *meta_);
}

// ---- Snapshot ----

namespace {

// Calls fn with a copy of the record whose name is in native form.
Iterator NativeFileIterator(const Iterator& fn) {
  // Holds fn by reference, so the returned iterator must not outlive it. The snapshot methods meet
  // this by building it inside the very call that uses it.
  return [&fn](const FileIntf& f) {
    // Plain ASCII names read the same in every form: no copy.
    if (IsASCII(f.FileName())) return fn(f);
    if (const auto* fi = f.AsFileInfo()) {
      // The record is only lent by the iteration, so the name is changed in a copy. That copy
      // lives until fn returns; an fn that wants to keep the record must copy it again.
      protocol::FileInfo c = *fi;
      c.Name = osutil::NativeFilename(c.Name);
      return fn(FileRef(c));
    }
    const auto* tf = f.AsTruncated();
    FileInfoTruncated c = *tf;
    c.Name = osutil::NativeFilename(c.Name);
    return fn(FileRef(c));
  };
}

}  // namespace

Snapshot::~Snapshot() { Release(); }

// May be called more than once, and the destructor calls it too; only the first call closes the
// transaction. Afterwards record lookups come back empty, while the count methods keep working,
// since they read the copied counts and not the transaction.
void Snapshot::Release() {
  if (released_) return;
  released_ = true;
  t_->Close();
}

// Logs the operation and tells whether the transaction may still be used; on false the caller must
// return without touching it.
bool Snapshot::Begin(const std::string& op) {
  Log().Debugln(op);
  return !released_;
}

void Snapshot::Check(const base::Status& st, const std::string& op) {
  if (!st) fatal_(st.error(), op);
}

void Snapshot::WithNeed(const protocol::DeviceID& device, const Iterator& fn) {
  std::string op = fmt::format("{} WithNeed({})", folder_, device.String());
  // The flag before the iterator chooses the form of the records: false gives full records, true
  // truncated ones. An error during the iteration is reported through Check, possibly after fn has
  // already seen some of the records.
  if (Begin(op)) Check(t_->WithNeed(folder_, device.View(), false, NativeFileIterator(fn)), op);
}

void Snapshot::WithNeedTruncated(const protocol::DeviceID& device, const Iterator& fn) {
  std::string op = fmt::format("{} WithNeedTruncated({})", folder_, device.String());
  if (Begin(op)) Check(t_->WithNeed(folder_, device.View(), true, NativeFileIterator(fn)), op);
}

void Snapshot::WithHave(const protocol::DeviceID& device, const Iterator& fn) {
  std::string op = fmt::format("{} WithHave({})", folder_, device.String());
  if (Begin(op)) Check(t_->WithHave(folder_, device.View(), "", false, NativeFileIterator(fn)), op);
}

void Snapshot::WithHaveTruncated(const protocol::DeviceID& device, const Iterator& fn) {
  std::string op = fmt::format("{} WithHaveTruncated({})", folder_, device.String());
  if (Begin(op)) Check(t_->WithHave(folder_, device.View(), "", true, NativeFileIterator(fn)), op);
}

void Snapshot::WithHaveSequence(int64_t start_seq, const Iterator& fn) {
  std::string op = fmt::format("{} WithHaveSequence({})", folder_, start_seq);
  if (Begin(op)) Check(t_->WithHaveSequence(folder_, start_seq, NativeFileIterator(fn)), op);
}

void Snapshot::WithPrefixedHaveTruncated(const protocol::DeviceID& device, std::string_view prefix,
                                         const Iterator& fn) {
  std::string op = fmt::format("{} WithPrefixedHaveTruncated({}, \"{}\")", folder_, device.String(), prefix);
  if (Begin(op)) {
    // The prefix is compared with stored names, which are in NFC, so it is normalized like a whole
    // name would be.
    Check(t_->WithHave(folder_, device.View(), osutil::NormalizedFilename(prefix), true, NativeFileIterator(fn)), op);
  }
}

void Snapshot::WithGlobal(const Iterator& fn) {
  std::string op = fmt::format("{} WithGlobal()", folder_);
  if (Begin(op)) Check(t_->WithGlobal(folder_, "", false, NativeFileIterator(fn)), op);
}

void Snapshot::WithGlobalTruncated(const Iterator& fn) {
  std::string op = fmt::format("{} WithGlobalTruncated()", folder_);
  if (Begin(op)) Check(t_->WithGlobal(folder_, "", true, NativeFileIterator(fn)), op);
}

void Snapshot::WithPrefixedGlobalTruncated(std::string_view prefix, const Iterator& fn) {
  std::string op = fmt::format("{} WithPrefixedGlobalTruncated(\"{}\")", folder_, prefix);
  if (Begin(op)) Check(t_->WithGlobal(folder_, osutil::NormalizedFilename(prefix), true, NativeFileIterator(fn)), op);
}

void Snapshot::WithBlocksHash(std::string_view hash, const Iterator& fn) {
  std::string op = fmt::format("{} WithBlocksHash(\"{:02x}\")", folder_, fmt::join(hash, ""));
  if (Begin(op)) Check(t_->WithBlocksHash(folder_, hash, NativeFileIterator(fn)), op);
}

// The second value is false when the device has no such record, when the lookup fails and when the
// snapshot is released. Only the failure is reported.
std::pair<protocol::FileInfo, bool> Snapshot::Get(const protocol::DeviceID& device, std::string_view name) {
  // Looked up once per name: the operation's text is made only when shown.
  auto op = [&] { return fmt::format("{} Get({})", folder_, name); };
  if (Log().DebugEnabled()) Log().Debugln(op());
  if (released_) return {};
  auto f = t_->GetFile(folder_, device.View(), osutil::NormalizedFilename(name));
  if (!f) {
    Check(base::Fail(f.error()), op());
    return {};
  }
  if (!*f) return {};
  (*f)->Name = osutil::NativeFilename((*f)->Name);
  return {std::move(**f), true};
}

// Reads the records directly inside one directory in a single pass, so that looking up its entries
// one after another need not go to the database each time. The result is null only for a released
// snapshot. It turns to this snapshot for names it can't answer, so the snapshot has to outlive
// it. "." and an empty string both mean the folder's root.
std::unique_ptr<DirRecords> Snapshot::Dir(const protocol::DeviceID& device, std::string_view dir) {
  if (released_) return nullptr;
  if (Log().DebugEnabled()) Log().Debugln(fmt::format("{} Dir({})", folder_, dir));
  std::unique_ptr<DirRecords> d(new DirRecords(*this, device));
  d->dir_ = dir == "." ? std::string() : osutil::NormalizedFilename(dir);
  auto prefix = t_->keyer().GenerateDeviceFileKey("", folder_, device.View(), "");
  // The object is returned with complete_ still false, which makes it pass each lookup on to
  // Snapshot::Get.
  if (!prefix) return d;
  auto st = WithDirKeys(t_->Raw(), prefix->b, d->dir_, [&](std::string_view name, std::string_view value) {
    protocol::FileInfo fi;
    // Records whose blocks or version live in entries of their own, and
    // entries that do not decode, are read by name as before.
    if (!fi.Unmarshal(value) || (fi.Blocks.empty() && !fi.BlocksHash.empty()) || !fi.VersionHash.empty()) {
      d->deferred_.emplace_back(name);
    } else {
      d->files_.push_back({std::string(name), std::move(fi)});
    }
    return true;
  });
  if (!st) {
    // A partial reading is thrown away, because a name it had not reached would look like a file
    // that doesn't exist. The error isn't reported here; the lookups by name that follow will meet
    // the database themselves.
    d->files_.clear();
    d->deferred_.clear();
    return d;
  }
  d->complete_ = true;
  return d;
}

std::pair<protocol::FileInfo, bool> DirRecords::Get(std::string_view name) {
  if (auto r = GetRead(name)) return std::move(*r);
  return snap_.Get(device_, name);
}

// No value means that this object can't tell and the database must be asked, whereas a pair with
// false means that the device surely has no such record. Mixing the two up would turn existing
// files into missing ones.
std::optional<std::pair<protocol::FileInfo, bool>> DirRecords::GetRead(std::string_view name) {
  if (!complete_) return std::nullopt;
  // Plain ASCII names read the same in every form: no copy.
  std::string composed;
  std::string_view n = name;
  if (!IsASCII(name)) {
    composed = osutil::NormalizedFilename(name);
    n = composed;
  }
  // Only direct children were read. For the directory "a", the name "a/b" is inside, while
  // "a/b/c", "ab" and "a/" are not; for the root, a name must have no slash at all.
  const bool inside = dir_.empty() ? n.find('/') == std::string::npos
                                   : n.size() > dir_.size() + 1 && n.starts_with(dir_) && n[dir_.size()] == '/' &&
                                         n.find('/', dir_.size() + 1) == std::string::npos;
  if (!inside) return std::nullopt;
  // Both searches need their vectors in byte order. Dir appends in the order in which WithDirKeys
  // hands out the names and nothing sorts them later, so that order has to hold.
  auto it = std::lower_bound(files_.begin(), files_.end(), n,
                             [](const Entry& e, std::string_view k) { return e.name < k; });
  if (it != files_.end() && it->name == n) {
    // Each record is moved out on first use to spare a copy. Asking for the same name again must
    // go to the database, since what is left here is an emptied record.
    if (it->taken) return std::nullopt;
    it->taken = true;
    std::optional<std::pair<protocol::FileInfo, bool>> r{std::in_place, std::move(it->file), true};
    if (!IsASCII(r->first.Name)) r->first.Name = osutil::NativeFilename(r->first.Name);
    return r;
  }
  // The name exists but its record was not usable on its own. Saying that it is absent would be
  // wrong, so it goes back to the lookup by name.
  if (std::binary_search(deferred_.begin(), deferred_.end(), n, std::less<>())) return std::nullopt;
  return std::pair<protocol::FileInfo, bool>{};
}

std::pair<protocol::FileInfo, bool> Snapshot::GetGlobal(std::string_view name) {
  auto op = [&] { return fmt::format("{} GetGlobal({})", folder_, name); };
  if (Log().DebugEnabled()) Log().Debugln(op());
  if (released_) return {};
  std::string keybuf;
  auto f = t_->GetGlobal(keybuf, folder_, osutil::NormalizedFilename(name), false);
  if (!f) {
    Check(base::Fail(f.error()), op());
    return {};
  }
  if (!*f) return {};
  // The lookup asked for the full form, so the full record is present and can be moved out;
  // GetGlobalTruncated does the same with the truncated form.
  protocol::FileInfo fi = std::move(*(*f)->MutableFileInfo());
  fi.Name = osutil::NativeFilename(fi.Name);
  return {std::move(fi), true};
}

std::pair<FileInfoTruncated, bool> Snapshot::GetGlobalTruncated(std::string_view name) {
  auto op = [&] { return fmt::format("{} GetGlobalTruncated({})", folder_, name); };
  if (Log().DebugEnabled()) Log().Debugln(op());
  if (released_) return {};
  std::string keybuf;
  auto f = t_->GetGlobal(keybuf, folder_, osutil::NormalizedFilename(name), true);
  if (!f) {
    Check(base::Fail(f.error()), op());
    return {};
  }
  if (!*f) return {};
  FileInfoTruncated fi = std::move(*(*f)->MutableTruncated());
  fi.Name = osutil::NativeFilename(fi.Name);
  return {std::move(fi), true};
}

std::vector<protocol::DeviceID> Snapshot::Availability(std::string_view name) {
  auto op = [&] { return fmt::format("{} Availability({})", folder_, name); };
  if (Log().DebugEnabled()) Log().Debugln(op());
  if (released_) return {};
  auto av = t_->Availability(folder_, osutil::NormalizedFilename(name));
  if (!av) {
    Check(base::Fail(av.error()), op());
    return {};
  }
  return std::move(*av);
}

VersionList Snapshot::DebugGlobalVersions(std::string_view name) {
  std::string op = fmt::format("{} DebugGlobalVersions({})", folder_, name);
  if (!Begin(op)) return {};
  std::string keybuf;
  auto vl = t_->GetGlobalVersions(keybuf, folder_, osutil::NormalizedFilename(name));
  if (!vl) {
    // A name without a global list is an ordinary case and gives an empty list; other errors are
    // fatal.
    if (!backend::IsNotFound(vl.error())) Check(base::Fail(vl.error()), op);
    return {};
  }
  return std::move(*vl);
}

int64_t Snapshot::Sequence(const protocol::DeviceID& device) const { return meta_.GetCounts(device.View(), 0).Sequence; }

int64_t Snapshot::RemoteSequence() const {
  int64_t seq = 0;
  for (const auto& c : meta_.Set().Counts) {
    // Adds up the remote devices only. Each device is counted once through its entry without
    // flags, and the local and global entries are left out: with remote sequences 5 and 7 and a
    // local one of 20 the result is 12.
    if (c.LocalFlags != 0 || c.Sequence <= 0) continue;
    if (c.DeviceID == LocalID() || c.DeviceID == protocol::GlobalViewDeviceID().View()) continue;
    seq += c.Sequence;
  }
  return seq;
}

// Locally changed files of a receive-only folder are counted under a flag of their own, so both
// groups are added to cover what is on disk. The sum belongs to no single stored entry, hence the
// zero device ID and the joined flags.
Counts Snapshot::LocalSize() const {
  Counts a = meta_.GetCounts(LocalID(), 0);
  Counts b = meta_.GetCounts(LocalID(), protocol::LocalFlagReceiveOnlyChanged);
  Counts c = Add(a, b);
  c.Sequence = a.Sequence + b.Sequence;
  c.DeviceID = std::string(protocol::ZeroDeviceID().View());
  c.LocalFlags = a.LocalFlags | b.LocalFlags;
  return c;
}

Counts Snapshot::ReceiveOnlyChangedSize() const {
  return meta_.GetCounts(LocalID(), protocol::LocalFlagReceiveOnlyChanged);
}

Counts Snapshot::GlobalSize() const { return meta_.GetCounts(protocol::GlobalViewDeviceID().View(), 0); }

// Need counts are kept by the tracker under a special flag next to the ordinary ones, so this is a
// lookup and not a walk over the need entries.
Counts Snapshot::NeedSize(const protocol::DeviceID& device) const {
  return meta_.GetCounts(device.View(), needCountsFlag);
}

// ---- BlockFinder and the whole-database operations ----

bool BlockFinder::Iterate(const std::vector<std::string>& folders, std::string_view hash,
                          const std::function<bool(std::string_view, std::string_view, int32_t)>& fn) {
  // The answer is true as soon as fn accepts a block, and no further entry or folder is read then.
  // False covers both an exhausted search and a database error, which isn't reported from here.
  auto t = db_->NewReadOnlyTransaction();
  if (!t) return false;
  std::string buf;
  for (const auto& folder : folders) {
    // The empty name makes the key a prefix shared by all files of the folder that contain this
    // hash. The buffer is moved in and taken back so that its memory can serve the next folder.
    auto key = db_->keyer().GenerateBlockMapKey(std::move(buf), folder, hash, "");
    if (!key) return false;
    buf = std::move(key->b);
    auto it = (*t)->Raw().NewPrefixIterator(buf);
    if (!it) return false;
    while ((*it)->Next()) {
      auto name = db_->keyer().NameFromBlockMapKey((*it)->Key());
      std::string_view v = (*it)->Value();
      // A damaged entry (shorter than its 4-byte index) is passed over.
      if (!name || v.size() < 4) continue;
      // The index is stored with its highest byte first: the bytes 0, 0, 1, 2 give 258.
      uint32_t idx = 0;
      for (size_t i = 0; i < 4; i++) idx = (idx << 8) | static_cast<uint8_t>(v[i]);
      if (fn(folder, osutil::NativeFilename(*name), static_cast<int32_t>(idx))) return true;
    }
    if (!(*it)->Error()) return false;
  }
  return false;
}

std::string BlockFinder::String() const { return fmt::format("BlockFinder@{}", static_cast<const void*>(this)); }

void DropFolder(Lowlevel& db, std::string_view folder) {
  std::string op = fmt::format("DropFolder({})", folder);
  Log().Debugln(op);
  if (db.Failed()) return;
  // The counts go first: a crash part-way through then leaves no counts
  // that speak of records already gone, and the next load recounts.
  for (auto step : {&Lowlevel::DropFolderMeta, &Lowlevel::DropFolder, &Lowlevel::DropMtimes,
                    &Lowlevel::DropFolderIndexIDs}) {
    // The first failure ends the drop, so the later steps and the removal of the folder's number
    // below don't happen.
    if (auto st = (db.*step)(folder); !st) return FatalError(db, st.error(), op);
  }
  if (auto st = db.folder_idx().Delete(folder); !st) FatalError(db, st.error(), op);
}

void DropDeltaIndexIDs(Lowlevel& db) {
  Log().Debugln("DropDeltaIndexIDs");
  // Has to run before the first file set of this database is created, because FileSet::New reads
  // the local index ID or stores a new one, and dropping the IDs afterwards would remove it behind
  // that file set's back.
  if (db.one_file_set_created().Closed()) {
    return FatalError(db, base::Error("DropDeltaIndexIDs must not be called after NewFileSet for the same Lowlevel"),
                      "DropDeltaIndexIDs");
  }
  if (db.Failed()) return;
  if (auto st = db.DropIndexIDs(); !st) FatalError(db, st.error(), "DropDeltaIndexIDs");
}

}  // namespace talvorine::db
