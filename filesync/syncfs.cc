/*
 * Keeps file listings as ordered key ranges in a shared database, each entry stored under a
 * listing prefix plus a sortable form of its path. Writes go into the batch of a SyncOps, while
 * reads use the snapshot it holds, so a change is not visible to reads through that snapshot until
 * Flush has written it and taken a new one. SyncFsPath turns paths into keys and does lookups,
 * removals and walks over prefix ranges. Iterators hold their own reference to the snapshot they
 * read, so they can outlive a Flush.
 */
#include "filesync/syncfs.h"

#include <utility>

#include "utils/filehash.h"

namespace quillora::filesync {

namespace adb = auto_close_db;

// Returned by the writing methods while the listing is read-only.
const base::Error& ErrNextIndex() {
  static const base::Error e("next index");
  return e;
}
const base::Error& ErrNotDir() {
  static const base::Error e("not dir");
  return e;
}
const base::Error& ErrHasChild() {
  static const base::Error e("has child");
  return e;
}

// Finds the smallest key above all keys that start with prefix by raising its last byte: "ab"
// gives the limit "ac". Trailing 0xff bytes cannot be raised and are dropped first, so "a\xff"
// gives "b". If nothing is left, as for an empty prefix, Limit stays empty.
adb::Range PrefixRange(std::string_view prefix) {
  adb::Range r{std::string(prefix), ""};
  std::string limit(prefix);
  while (!limit.empty()) {
    // Viewed as unsigned, because a signed char would never compare equal to 0xff.
    auto& c = reinterpret_cast<unsigned char&>(limit.back());
    if (c != 0xff) {
      ++c;
      r.Limit = std::move(limit);
      break;
    }
    limit.pop_back();
  }
  return r;
}

namespace {

// On failure returns null and fills err; on success err is left alone, so callers start it as Ok.
SnapshotRef TakeSnapshot(adb::DbWrapper& db, base::Status& err) {
  auto s = db.GetSnapshot();
  if (!s) {
    err = base::Fail(s.error());
    return nullptr;
  }
  return SnapshotRef(std::move(*s));
}

// Without a snapshot the default options apply and reads see the database as it is at that moment.
leveldb::ReadOptions ReadOf(const SnapshotRef& snap) {
  if (snap) return snap->Options();
  return leveldb::ReadOptions{};
}

}  // namespace

// --- SyncOps

base::Result<std::unique_ptr<SyncOps>> SyncOps::New(DbPtr ldb) {
  std::unique_ptr<SyncOps> ops(new SyncOps(std::move(ldb)));
  base::Status err = base::Ok();
  ops->snapshot_ = TakeSnapshot(*ops->ldb_, err);
  if (!err) return base::Fail(base::Wrap("GetSnapshot failed", err.error()));
  return ops;
}

// Writes still pending are stored here, not discarded. A caller that needs to know whether that
// worked must call Close itself.
SyncOps::~SyncOps() {
  if (!closed_) (void)Close();  // nothing to report to in a destructor
}

// Counts one operation and writes the batch once it holds more than kMaxBatch, which bounds memory
// but means a long run of changes is not stored as one atomic step. The snapshot stays the old
// one, so loops that delete while reading it are not disturbed. If the write fails, batch and
// count are kept and the next append tries again.
base::Status SyncOps::afterAppend() {
  ++batch_size_;
  if (batch_size_ <= kMaxBatch) return base::Ok();
  if (auto w = ldb_->Write(&batch_); !w) return w;
  batch_.Clear();
  batch_size_ = 0;
  return base::Ok();
}

base::Status SyncOps::Put(std::string_view key, std::string_view value) {
  batch_.Put(leveldb::Slice(key.data(), key.size()), leveldb::Slice(value.data(), value.size()));
  return afterAppend();
}

base::Status SyncOps::Delete(std::string_view key) {
  batch_.Delete(leveldb::Slice(key.data(), key.size()));
  return afterAppend();
}

// The batch is cleared only after a successful write, so a failed Flush can be repeated. An error
// may also come from taking the new snapshot, when the batch is already stored.
base::Status SyncOps::Flush() {
  if (batch_size_ <= 0) return base::Ok();
  if (auto w = ldb_->Write(&batch_); !w) return w;
  batch_.Clear();
  batch_size_ = 0;
  base::Status err = base::Ok();
  // Iterators made over the old snapshot hold it until they are done.
  snapshot_ = TakeSnapshot(*ldb_, err);
  return err;
}

base::Status SyncOps::Close() {
  if (closed_) return base::Ok();
  base::Status w = base::Ok();
  if (batch_size_ > 0) {
    w = ldb_->Write(&batch_);
    if (w) {
      batch_.Clear();
      batch_size_ = 0;
    }
  }
  snapshot_.reset();
  closed_ = true;
  return w;
}

// --- iterators

namespace {

// Starts before the first entry, so Next must succeed before Path and Entry mean anything. Both
// return references to members that the following Next overwrites; copy what has to last longer.
class pathIterator final : public SyncFsIterator {
 public:
  pathIterator(adb::IteratorPtr it, SnapshotRef snap, size_t pl, std::string begin, bool reverse)
      : iter_(std::move(it)), snap_(std::move(snap)), pl_(pl), begin_(std::move(begin)), reverse_(reverse) {}

  const SyncFi& Entry() const override { return fi_; }
  bool Eof() const override { return eof_; }
  int64_t Idx() const override { return idx_; }
  void SetIdx(int64_t idx) override { idx_ = idx; }
  const std::string& Path() const override { return p_; }

  bool Next() override {
    if (eof_) return false;
    bool ok;
    if (!init_) {
      init_ = true;
      // The first call positions the iterator instead of stepping it; later calls step. Going
      // backwards starts at the last key and does not use begin_.
      ok = reverse_ ? iter_->Last() : (begin_.empty() ? iter_->First() : iter_->Seek(begin_));
    } else {
      ok = reverse_ ? iter_->Prev() : iter_->Next();
    }
    if (!ok) {
      // Letting go at the end keeps a finished iterator from holding its snapshot any longer.
      Release();
      return false;
    }
    std::string_view k = iter_->Key();
    p_ = utils::FromSortablePath(k.substr(pl_));
    // fi_ is reused for each entry, so it is cleared to keep the previous entry's fields from
    // showing through.
    fi_.Reset();
    (void)fi_.Unmarshal(iter_->Value());  // a damaged entry reads as what decoded
    return true;
  }

  void Release() override {
    // eof_ makes any later Next return false before it touches the iterator released here.
    eof_ = true;
    iter_.reset();
    snap_.reset();
  }

 private:
  adb::IteratorPtr iter_;
  SnapshotRef snap_;  // the iterator reads this snapshot; kept until released
  int64_t idx_ = -1;
  size_t pl_;
  std::string begin_;
  bool reverse_;
  std::string p_;
  bool init_ = false;
  bool eof_ = false;
  SyncFi fi_;
};

}  // namespace

// --- SyncFsPath

SyncFsPath::SyncFsPath(DbPtr ldb, std::string_view prefix, std::string_view parent)
    : ldb_(std::move(ldb)), parent_(parent), prefix_(prefix) {
  // With a parent, the prefix becomes that of the parent's children, so the listing covers only
  // that subtree and its paths are relative to it.
  if (!parent_.empty() && parent_.back() != '/') parent_ += '/';
  if (!parent_.empty()) prefix_ = ChildPrefix(parent_);
}

std::string SyncFsPath::KeyOf(std::string_view path) const { return utils::ToSortablePath(prefix_, path); }

// Gets the key prefix of everything below dir by encoding a made-up child, "a/x" for "a", and
// cutting off the child's one-byte marker and one-byte name. This holds only while ToSortablePath
// ends a key that way. The directory's own entry lies outside the prefix, which RemovePath and
// RemoveDirIfEmpty rely on.
std::string SyncFsPath::ChildPrefix(std::string_view dir) const {
  if (dir.empty()) return prefix_;
  std::string probe(dir);
  if (probe.back() != '/') probe += '/';
  probe += 'x';
  std::string k = utils::ToSortablePath(prefix_, probe);
  k.resize(k.size() - 2);  // the last element's marker and its name
  return k;
}

bool SyncFsPath::readonly() {
  std::lock_guard g(mu_);
  return readonly_;
}

void SyncFsPath::SetReadonly(bool readonly) {
  std::lock_guard g(mu_);
  readonly_ = readonly;
}

int32_t SyncFsPath::WriteCount() {
  if (readonly()) return 0;
  return write_count_.load();
}

base::Result<SyncFi> SyncFsPath::getPath(const SnapshotRef& snap, std::string_view path) {
  leveldb::ReadOptions ro = ReadOf(snap);
  auto v = ldb_->Get(KeyOf(path), &ro);
  if (!v) {
    // The database's own not-found error becomes ErrNotExist, so callers need not know the
    // database; other errors pass through.
    if (v.error().Is(adb::ErrNotFound())) return base::Fail(base::ErrNotExist());
    return base::Fail(v.error());
  }
  SyncFi fi;
  if (auto d = fi.Unmarshal(*v); !d) return base::Fail(d.error());
  return fi;
}

// Tries the path as given, then with a slash added, so "sub" also finds the directory stored as
// "sub/". Any failure is reported as ErrNotExist.
base::Result<SyncFi> SyncFsPath::Stat(const SnapshotRef& snap, std::string_view path) {
  if (path.empty()) return base::Fail(base::ErrNotExist());
  if (auto fi = getPath(snap, path)) return fi;
  if (path.back() == '/') return base::Fail(base::ErrNotExist());
  auto fi = getPath(snap, std::string(path) + "/");
  if (!fi) return base::Fail(base::ErrNotExist());
  return fi;
}

base::Status SyncFsPath::AddPath(SyncOps& ops, std::string_view path, SyncFi fi) {
  if (readonly()) return base::Fail(ErrNextIndex());
  if (path.empty()) return base::Fail(base::ErrNotExist());
  std::string p(path);
  // Directories are always stored with a trailing slash, so "sub" and "sub/" share one key.
  // Missing parent entries are not created.
  if ((fi.Mode & kModeDir) != 0 && p.back() != '/') p += '/';
  return ops.Put(KeyOf(p), fi.Marshal());
}

// Looks the path up in the snapshot, so an entry added to the same batch but not yet flushed gives
// ErrNotExist.
base::Status SyncFsPath::RemovePath(SyncOps& ops, std::string_view path) {
  if (readonly()) return base::Fail(ErrNextIndex());
  if (path.empty()) return base::Fail(base::ErrNotExist());
  std::string p(path);
  auto fi = getPath(ops.GetSnapshot(), p);
  if (!fi && p.back() != '/') {
    p += '/';
    fi = getPath(ops.GetSnapshot(), p);
  }
  if (!fi) return base::Fail(fi.error());
  if ((fi->Mode & kModeDir) == 0 && p.back() != '/') {
    (void)ops.Delete(KeyOf(p));  // a failed write stays in the batch for the next one
    return base::Ok();
  }
  // A directory: everything below it goes; the directory's own entry stays.
  const std::string child = ChildPrefix(p);
  adb::Range r = PrefixRange(child);
  leveldb::ReadOptions ro = ReadOf(ops.GetSnapshot());
  auto it = ldb_->NewIterator(&r, &ro);
  for (bool ok = it->First(); ok; ok = it->Next()) (void)ops.Delete(it->Key());
  return base::Ok();
}

// Emptiness is judged by the snapshot, so removals of children must be flushed first. To clear
// nested directories go from the deepest up: "2024/03/09/", then "2024/03/", then "2024/".
base::Status SyncFsPath::RemoveDirIfEmpty(SyncOps& ops, std::string_view dir) {
  if (readonly()) return base::Fail(ErrNextIndex());
  if (dir.empty()) return base::Fail(base::ErrNotExist());
  std::string d(dir);
  if (d.back() != '/') d += '/';
  auto fi = getPath(ops.GetSnapshot(), d);
  if (!fi) return base::Fail(fi.error());
  if ((fi->Mode & kModeDir) == 0) return base::Fail(ErrNotDir());
  adb::Range r = PrefixRange(ChildPrefix(d));
  leveldb::ReadOptions ro = ReadOf(ops.GetSnapshot());
  auto it = ldb_->NewIterator(&r, &ro);
  if (it->First()) return base::Fail(ErrHasChild());
  // Flush below replaces the snapshot this iterator reads, so the iterator is closed first.
  it.reset();
  (void)ops.Delete(KeyOf(d));
  // The parent's check that follows must not see this entry any more.
  (void)ops.Flush();
  return base::Ok();
}

// Queues the removal of files and directory entries alike, as far as the snapshot shows them.
base::Status SyncFsPath::RemoveAll(SyncOps& ops) {
  if (readonly()) return base::Fail(ErrNextIndex());
  adb::Range r = PrefixRange(prefix_);
  leveldb::ReadOptions ro = ReadOf(ops.GetSnapshot());
  auto it = ldb_->NewIterator(&r, &ro);
  for (bool ok = it->First(); ok; ok = it->Next()) (void)ops.Delete(it->Key());
  return base::Ok();
}

// Yields all levels below dir, not just its direct children; an empty dir means the whole listing.
// Only the listing's prefix is cut from the keys, so iterating "2024/" returns "2024/03/" and not
// "03/".
SyncFsIteratorPtr SyncFsPath::Iterator(SnapshotRef snap, std::string_view dir) {
  adb::Range r = PrefixRange(ChildPrefix(dir));
  // The read options are taken before snap is moved into the iterator below.
  leveldb::ReadOptions ro = ReadOf(snap);
  auto it = ldb_->NewIterator(&r, &ro);
  return std::make_unique<pathIterator>(std::move(it), std::move(snap), prefix_.size(), "", false);
}

SyncFsIteratorPtr SyncFsPath::ReverseIterator(SnapshotRef snap, std::string_view dir) {
  adb::Range r = PrefixRange(ChildPrefix(dir));
  leveldb::ReadOptions ro = ReadOf(snap);
  auto it = ldb_->NewIterator(&r, &ro);
  return std::make_unique<pathIterator>(std::move(it), std::move(snap), prefix_.size(), "", true);
}

base::Status SyncFsPath::Walk(const SnapshotRef& snap, std::string_view start, const SyncWalkFunc& fn) {
  adb::Range r = PrefixRange(prefix_);
  leveldb::ReadOptions ro = ReadOf(snap);
  auto it = ldb_->NewIterator(&r, &ro);
  base::Status last = base::Ok();
  // start need not exist: Seek lands on the first key at or after it, so an existing start is
  // visited too.
  bool ok = start.empty() ? it->First() : it->Seek(KeyOf(start));
  for (; ok; ok = it->Next()) {
    SyncFi fi;
    if (auto d = fi.Unmarshal(it->Value()); !d) {
      last = d;
      continue;
    }
    last = base::Ok();
    // An error from fn ends the walk at once and is returned unchanged.
    if (auto s = fn(utils::FromSortablePath(it->Key().substr(prefix_.size())), fi); !s) return s;
  }
  return last;
}

}  // namespace quillora::filesync
