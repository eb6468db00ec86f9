/*
 * Keeps an index layer in a LevelDB database with two keys per entry: a path key holding the full
 * record, and a time key that sorts by icon and time and leads back to the path key. IndexPath and
 * the removals must change both keys together through the run's batch, building the time key from
 * the same icon, time and path. Name searches and iteration scan path keys; time searches scan
 * time keys and look up each record. Entries the live file system no longer confirms are queued
 * under the rw mutex, then checked again and removed in batches by flushDeleting.
 */
#include "fsindex/leveldb.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "auto_close_db/db.h"
#include "fsindex/log.h"
#include "fsindex/names.h"
#include "fsindex/pathops.h"
#include "sdkbase/message/fi.qpb.h"
#include "utils/filehash.h"
#include "utils/filekind.h"

namespace quillora::fsindex {

namespace {

// Bytes of a time key between the prefix and the key path: "t:", the icon
// digit, the time text and 0x01.
constexpr size_t kTimeKeyInfix = 15;

// LevelFi stores times in this unit, so IndexPath can compare an entry's time with the stored one
// as plain integers.
int64_t unixMillis(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string stripSlash(std::string_view p) {
  if (p.ends_with('/')) p.remove_suffix(1);
  return std::string(p);
}

// The smallest key above every key that starts with p ("" when none is).
std::string prefixEnd(std::string p) {
  // Raises the last byte that can still grow and drops any 0xFF after it: "p:" becomes "p;", and
  // "a" followed by 0xFF becomes "b". The result serves as the upper limit of a scan range.
  while (!p.empty()) {
    auto c = static_cast<unsigned char>(p.back());
    if (c < 0xFF) {
      p.back() = static_cast<char>(c + 1);
      return p;
    }
    p.pop_back();
  }
  return p;
}

// The keys of everything below a directory: the path keys of its
// components, each followed by the separator (P + "p:" for the whole
// layer). Seeking to this bound itself visits every name of the level.
std::string dirBound(std::string_view prefix, std::string_view dir) {
  std::string p = std::string(prefix) + "p:";
  if (dir.empty()) return p;
  std::string d(dir);
  if (!d.ends_with('/')) d += '/';
  // A dummy name " " is appended so that ToSortablePath encodes the directory as a parent, with
  // its separator; cutting the dummy off again leaves the common start of all keys below it.
  std::string k = utils::ToSortablePath(p, d + " ");
  k.resize(k.size() - 2);  // the " " element and its "1" tag
  return k;
}

std::string le32(uint32_t v) {
  std::string b(4, '\0');
  // Lowest byte first, whatever the machine's own byte order: 258 gives the bytes 02 01 00 00.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

// Whether a key path names the root itself, which has no key.
bool rootPath(std::string_view k) { return k.empty() || k == "/" || k == "." || k == "./"; }

// The name tests of a search on one entry (key path kp).
bool namePasses(const FsQueryInfo& q, NameMatcher& re, std::string_view kp) {
  const bool dir = kp.ends_with('/');
  const std::string n = stripSlash(kp);
  if (q.IconType != 255 && q.IconType != levelIcon(fsPathName(n), dir)) return false;
  // "dir" as an extension means directories, so a plain file whose extension happens to be "dir"
  // is refused.
  if (!q.Ext.empty() && (fsExt(kp) != q.Ext || (q.Ext == "dir" && !dir))) return false;
  if (!re.Empty() && !re.Match(toLower(fileNameOnly(n, true)))) return false;
  // Icon, extension and pattern must all pass, but of the two texts one match is enough. DescText
  // comes reversed, which turns an ending test into a prefix test: "set" arrives as "tes", and
  // "sunset" reversed is "tesnus".
  if (q.AscText.empty() && q.DescText.empty()) return true;
  if (!q.AscText.empty() && toLower(fsPathName(n)).starts_with(q.AscText)) return true;
  return !q.DescText.empty() && toLower(fileNameOnly(n, false)).starts_with(q.DescText);
}

}  // namespace

std::string levelPathKey(std::string_view prefix, std::string_view keyPath) {
  return utils::ToSortablePath(std::string(prefix) + "p:", keyPath);
}

std::string levelTimeKey(std::string_view prefix, int icon, int64_t unixMillis, std::string_view keyPath) {
  std::string k(prefix);
  k += "t:";
  // The icon must stay a single digit, because readers cut the key at fixed offsets and
  // QueryByTime narrows its scan by this one character.
  k += static_cast<char>('0' + icon);
  k += modTimeToString(unixMillis);
  k += '\x01';
  k += keyPath;
  return k;
}

int levelIcon(std::string_view name, bool dir) {
  const auto& values = utils::IconTypeValues();
  auto it = values.find(utils::GetFileIcon(name, dir));
  // An icon kind without a number counts as 6, the value for other files, so every entry gets a
  // time key.
  return it == values.end() ? 6 : it->second;
}

// A record together with the key path it was found under. That path may differ from the one asked
// for, since Stat and removePath also try it with a trailing "/".
struct LevelDBIndexer::stored {
  std::string keyPath;
  sdkbase::message::LevelFi fi;
};

LevelDBIndexer::LevelDBIndexer(auto_close_db::DbWrapper& db, std::string prefix, FsCheckerPtr checker)
    : ldb(db), indexPrefix(std::move(prefix)), rw(sync::NewMutex()), fsChecker(std::move(checker)) {
  // With room for a full queue from the start, pushing a path under the lock does not regrow the
  // vector before the flush limit is reached.
  deleting.reserve(kLevelDeletingFlush);
}

void LevelDBIndexer::SetReadonly(bool value) {
  sync::MutexLock lk(*rw);
  readonly = value;
}

bool LevelDBIndexer::getReadonly() {
  // Takes rw itself, so callers must not hold it; checkNetFile, which already has the lock, reads
  // the field directly.
  sync::MutexLock lk(*rw);
  return readonly;
}

int32_t LevelDBIndexer::WriteCount() { return getReadonly() ? 0 : writeCount.load(); }

base::Result<LevelDBIndexer::stored> LevelDBIndexer::getPath(std::string_view keyPath,
                                                            const leveldb::ReadOptions& ro) {
  if (rootPath(keyPath)) return base::Fail(auto_close_db::ErrNotFound());
  auto v = ldb.Get(levelPathKey(indexPrefix, keyPath), &ro);
  if (!v) return base::Fail(v.error());
  stored s;
  s.keyPath = std::string(keyPath);
  if (auto st = s.fi.Unmarshal(*v); !st) return base::Fail(st.error());
  return s;
}

base::Status LevelDBIndexer::IndexPath(const base::ContextPtr&, IndexPathOps* ops, const netfs::NetFileInfo& entry) {
  if (getReadonly()) return base::Fail(ErrNextIndex());
  if (ops == nullptr) return base::Fail("index path: no batch");
  std::string k = entry.Path();
  if (entry.IsDir() && !k.ends_with('/')) k += '/';
  if (rootPath(k)) return base::Fail("index path: the root has no entry");
  const int icon = levelIcon(fsPathName(k), entry.IsDir());
  const int64_t t = unixMillis(entry.ModTime());
  // The lookup goes through the run's snapshot, so it sees the entry as it was when the batch was
  // made, not the batch's own pending writes.
  if (auto old = getPath(k, ops->ReadOptions())) {
    const auto oldTime = static_cast<int64_t>(old->fi.ModTime);
    // An equal modification time counts as unchanged: nothing is written and the stored record
    // stays as it is.
    if (oldTime == t) return base::Ok();
    (void)ops->Delete(levelTimeKey(indexPrefix, icon, oldTime, k));  // a failed write shows in the puts below
    // Offsets the fetch_add below, so replacing an entry leaves the net count alone while a new
    // entry adds one.
    writeCount.fetch_sub(1);
  }
  sdkbase::message::LevelFi fi;
  fi.Id = static_cast<uint32_t>(ops->levelIdMax++);
  fi.Mode = entry.Mode();
  fi.FileSize = static_cast<uint64_t>(entry.Size());
  fi.ModTime = static_cast<uint64_t>(t);
  std::string value = fi.Marshal();
  writeCount.fetch_add(1);
  // Both puts are attempted even if the first fails, and the first error is the one returned. The
  // time key's value is just the id; size, mode and time are kept under the path key.
  auto st1 = ops->Put(levelTimeKey(indexPrefix, icon, t, k), le32(fi.Id));
  auto st2 = ops->Put(levelPathKey(indexPrefix, k), value);
  return st1 ? st2 : st1;
}

// Removes one entry and leaves anything below a directory in place, unlike removePath. The stored
// time is needed to rebuild the time key, so an entry that cannot be read is left alone.
void LevelDBIndexer::deletePath(std::string_view keyPath, IndexPathOps& ops) {
  auto s = getPath(keyPath, ops.ReadOptions());
  if (!s) return;
  (void)ops.Delete(levelTimeKey(indexPrefix, levelIcon(fsPathName(keyPath), keyPath.ends_with('/')),
                                static_cast<int64_t>(s->fi.ModTime), keyPath));
  (void)ops.Delete(levelPathKey(indexPrefix, keyPath));
  writeCount.fetch_sub(1);
}

base::Status LevelDBIndexer::Delete(const base::ContextPtr&, IndexPathOps* ops, const std::string& path) {
  if (getReadonly()) return base::Fail(ErrNextIndex());
  return removePath(ops, path);
}

base::Status LevelDBIndexer::removePath(IndexPathOps* ops, const std::string& path) {
  if (ops == nullptr) return base::Fail("delete: no batch");
  if (rootPath(path)) return base::Ok();
  // The lookups and the scan below share the run's snapshot, so batches written while the scan is
  // under way do not change what it visits.
  const auto ro = ops->ReadOptions();
  auto s = getPath(path, ro);
  if (!s) {
    // The caller may not know what the path was: "a/b" is tried as a file first, then as the
    // directory "a/b/". Finding neither is success, so a repeated delete does no harm.
    if (path.ends_with('/')) return base::Ok();
    s = getPath(path + "/", ro);
    if (!s) return base::Ok();
  }
  const std::string k = s->keyPath;
  std::optional<base::Error> failed;
  // Remembers the first error and lets the removal carry on, so one failed write does not stop the
  // remaining keys from being tried.
  auto note = [&](base::Status st) {
    if (!st && !failed) failed = st.error();
  };
  note(ops->Delete(levelTimeKey(indexPrefix, levelIcon(fsPathName(k), k.ends_with('/')),
                                static_cast<int64_t>(s->fi.ModTime), k)));
  note(ops->Delete(levelPathKey(indexPrefix, k)));
  writeCount.fetch_sub(1);
  if (k.ends_with('/')) {
    // The bound covers what lies below the directory, not its own entry, which was removed just
    // above.
    const std::string bound = dirBound(indexPrefix, k);
    const size_t pl = indexPrefix.size() + 2;
    auto_close_db::Range range{bound, prefixEnd(bound)};
    auto it = ldb.NewIterator(&range, &ro);
    for (bool ok = it->Seek(bound); ok; ok = it->Next()) {
      std::string_view key = it->Key();
      if (!key.starts_with(bound)) break;
      sdkbase::message::LevelFi fi;
      if (!fi.Unmarshal(it->Value())) continue;
      std::string kp = utils::FromSortablePath(key.substr(pl));
      note(ops->Delete(levelTimeKey(indexPrefix, levelIcon(fsPathName(kp), kp.ends_with('/')),
                                    static_cast<int64_t>(fi.ModTime), kp)));
      note(ops->Delete(key));
      writeCount.fetch_sub(1);
    }
  }
  if (failed) return base::Fail(*failed);
  return base::Ok();
}

base::Result<netfs::NetFileInfoPtr> LevelDBIndexer::Stat(const base::ContextPtr&, const std::string& path) {
  // One snapshot serves both lookups, so a change made between trying the file form and the
  // directory form cannot affect the answer.
  auto snap = ldb.GetSnapshot();
  if (!snap) return base::Fail(snap.error());
  const auto ro = (*snap)->Options();
  auto s = getPath(path, ro);
  if (!s && !path.ends_with('/')) s = getPath(path + "/", ro);
  if (!s) return base::Fail(base::ErrNotExist());
  return StoredEntry(s->keyPath, static_cast<int64_t>(s->fi.FileSize), static_cast<int64_t>(s->fi.ModTime),
                     s->fi.Mode);
}

// ---- vanished entries ----

base::Result<netfs::NetFileInfoPtr> LevelDBIndexer::checkNetFile(const base::ContextPtr& ctx,
                                                                 const std::string& keyPath) {
  // Needs a non-null fsChecker, which the callers test first. Any failure to confirm queues the
  // path for removal unless the layer is read-only, and the error returned tells the caller to
  // skip the entry.
  auto r = fsChecker->StatNetFile(ctx, stripSlash(keyPath));
  if (r) return r;
  bool full = false;
  {
    sync::MutexLock lk(*rw);
    if (!readonly) {
      deleting.push_back(keyPath);
      full = deleting.size() >= kLevelDeletingFlush;
    }
  }
  // Runs after the lock's scope has ended, because flushDeleting takes rw again through deletings.
  if (full) flushDeleting();
  return r;
}

std::vector<std::string> LevelDBIndexer::deletings() {
  sync::MutexLock lk(*rw);
  std::vector<std::string> taken;
  // Swapping hands the whole queue to one caller and leaves an empty one behind, so two tasks
  // flushing at once do not process the same queued item.
  taken.swap(deleting);
  deleting.reserve(kLevelDeletingFlush);
  return taken;
}

void LevelDBIndexer::flushDeleting() {
  auto paths = deletings();
  if (paths.empty()) return;
  // A path met by several searches is queued once per search.
  std::sort(paths.begin(), paths.end());
  // std::unique drops neighbouring duplicates, hence the sort before it: b, a, b becomes a, b.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  auto ops = NewIndexPathOps(ldb);
  // Without a batch the paths already taken from the queue are dropped; a later search that meets
  // them queues them again.
  if (!ops) return;
  for (const auto& p : paths) {
    // A path made again since it was found gone may have been indexed
    // anew meanwhile: it stays.
    if (fsChecker && fsChecker->StatNetFile(base::Background(), stripSlash(p))) continue;
    deletePath(p, **ops);
  }
  (void)(*ops)->Close();  // a failed removal is met and queued again by a later search
}

// ---- iteration ----

class leveldbIterator final : public FsIterator {
 public:
  leveldbIterator(LevelDBIndexer& lfs, const std::string& dir, bool ignoreChecker)
      : lfs_(lfs), pl_(lfs.indexPrefix.size() + 2), begin_(dirBound(lfs.indexPrefix, dir)),
        ignoreChecker_(ignoreChecker) {
    // The iterator is created here and not in the initializer list because iter_ is declared
    // before begin_, which the range needs.
    auto_close_db::Range range{begin_, prefixEnd(begin_)};
    iter_ = lfs.ldb.NewIterator(&range);
  }
  ~leveldbIterator() override { Release(); }

  netfs::NetFileInfoPtr Entry() override {
    return StoredEntry(p_, static_cast<int64_t>(fi_.FileSize), static_cast<int64_t>(fi_.ModTime), fi_.Mode);
  }
  StoredInfo Info() override {
    return {static_cast<int64_t>(fi_.FileSize), static_cast<int64_t>(fi_.ModTime), fi_.Mode};
  }
  bool Eof() override { return eof_; }
  int Idx() override { return idx_; }
  void SetIdx(int idx) override { idx_ = idx; }
  const std::string& Path() override { return p_; }
  bool Next() override {
    if (!lfs_.fsChecker || ignoreChecker_) return next();
    // Skips entries the live file system does not confirm; checkNetFile has queued them by the
    // time the loop moves on.
    while (next()) {
      if (lfs_.checkNetFile(base::Background(), p_)) return true;
    }
    return false;
  }
  void Release() override {
    if (eof_) return;
    // eof_ doubles as the mark of a released iterator: a second Release returns at once, and
    // next() reports no more entries without touching the reset iter_.
    eof_ = true;
    iter_.reset();
    lfs_.flushDeleting();
  }

 private:
  bool next() {
    if (eof_) return false;
    // The first call has to position the iterator with Seek; later ones step forward from there.
    bool ok = init_ ? iter_->Next() : iter_->Seek(begin_);
    init_ = true;
    if (!ok || !iter_->Key().starts_with(begin_)) {
      eof_ = true;
      iter_.reset();
      return false;
    }
    p_ = utils::FromSortablePath(iter_->Key().substr(pl_));
    // Clears the previous entry's values, so a record that decodes only in part cannot show fields
    // of its neighbour.
    fi_.Reset();
    (void)fi_.Unmarshal(iter_->Value());  // a damaged record reports what was decoded
    return true;
  }

  LevelDBIndexer& lfs_;
  auto_close_db::IteratorPtr iter_;
  int idx_ = -1;
  const size_t pl_;
  const std::string begin_;
  std::string p_;
  bool init_ = false;
  bool eof_ = false;
  sdkbase::message::LevelFi fi_;
  const bool ignoreChecker_;
};

FsIteratorPtr LevelDBIndexer::Iterator(const base::ContextPtr&, const std::string& dir, bool ignoreChecker) {
  return std::make_unique<leveldbIterator>(*this, dir, ignoreChecker);
}

// ---- searches ----

base::Status LevelDBIndexer::QueryByName(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                         FsQueryResult& res) {
  const std::string bound = dirBound(indexPrefix, q.Dir);
  // SubFrom is the key path of the last entry appended. Seek lands on that key itself if it still
  // exists, or on the next one if it has gone, so the following page opens with the same entry.
  const std::string seek = !from.SubFrom.empty() ? levelPathKey(indexPrefix, from.SubFrom) : bound;
  const size_t pl = indexPrefix.size() + 2;
  NameMatcher re(q.RegexStr);
  {
    auto_close_db::Range range{bound, prefixEnd(bound)};
    auto it = ldb.NewIterator(&range);
    // The "<=" lets the list grow to one entry beyond the page: with PageSize 20 the scan stops at
    // 21. Entries that earlier layers put into res count as well.
    for (bool ok = it->Seek(seek); ok && static_cast<int64_t>(res.Entries.size()) <= from.PageSize;
         ok = it->Next()) {
      std::string_view key = it->Key();
      if (!key.starts_with(bound)) break;
      std::string kp = utils::FromSortablePath(key.substr(pl));
      if (!namePasses(q, re, kp)) continue;
      const bool dir = kp.ends_with('/');
      netfs::NetFileInfoPtr e;
      if (fsChecker) {
        auto live = checkNetFile(ctx, kp);
        if (!live) continue;
        e = *live;
        // With a checker, the size test uses the live size and not the stored one, which may be
        // out of date.
        if (q.SizeFrom > 0 && !dir && e->Size() < q.SizeFrom) continue;
      } else {
        sdkbase::message::LevelFi fi;
        (void)fi.Unmarshal(it->Value());  // a damaged record reports what was decoded
        if (q.SizeFrom > 0 && !dir && static_cast<int64_t>(fi.FileSize) < q.SizeFrom) continue;
        e = StoredEntry(kp, static_cast<int64_t>(fi.FileSize), static_cast<int64_t>(fi.ModTime), fi.Mode);
      }
      res.Entries.push_back(std::move(e));
      from.SubFrom = kp;
    }
  }
  // The scan's scope has closed by now, so its iterator is gone before the remaining vanished
  // entries are removed.
  flushDeleting();
  return base::Ok();
}

base::Status LevelDBIndexer::QueryByTime(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                         FsQueryResult& res) {
  std::string bound = indexPrefix + "t:";
  // Narrowing the scan to one icon digit replaces an icon test inside the loop; 255 leaves the
  // bound open to every icon.
  if (q.IconType != 255) bound += std::to_string(q.IconType);
  std::string seek = bound;
  if (!from.SubFrom.empty()) {
    // The resume text starts with 12 fixed characters, the icon digit and 11 of time, followed by
    // the key path. The 0x01 between them is left out of the cursor and put back here.
    if (from.SubFrom.size() < 12) return base::Fail("error from");
    seek = indexPrefix + "t:" + from.SubFrom.substr(0, 12) + '\x01' + from.SubFrom.substr(12);
  }
  const size_t pl = indexPrefix.size() + kTimeKeyInfix;
  NameMatcher re(q.RegexStr);
  std::string lastAppended, lastExamined;
  {
    auto_close_db::Range range{bound, prefixEnd(bound)};
    auto it = ldb.NewIterator(&range);
    for (bool ok = it->Seek(seek); ok && static_cast<int64_t>(res.Entries.size()) <= from.PageSize;
         ok = it->Next()) {
      std::string_view key = it->Key();
      // A key shorter than the fixed part has no path, and substr would throw on it.
      if (!key.starts_with(bound) || key.size() < pl) break;
      std::string kp(key.substr(pl));
      lastExamined = kp;
      // The time key holds no size or mode, so the record comes from the path key. A time key
      // whose path key is gone is passed over.
      auto v = ldb.Get(levelPathKey(indexPrefix, kp));
      if (!v) continue;
      sdkbase::message::LevelFi fi;
      if (auto st = fi.Unmarshal(*v); !st) {
        IndexerLog().Warnln("unarmshal val failed, err=", st.error().Text());
        continue;
      }
      // A time key left behind by an older state of the entry.
      if (modTimeToString(static_cast<int64_t>(fi.ModTime)) != key.substr(indexPrefix.size() + 3, 11)) continue;
      const bool dir = kp.ends_with('/');
      // Under the folder: the folder itself is not among its matches.
      if (!q.Dir.empty() && (!kp.starts_with(q.Dir) || kp.size() == q.Dir.size())) continue;
      if (!q.Ext.empty() && fsExt(kp) != q.Ext) continue;
      const std::string n = stripSlash(kp);
      // The substring phase leaves out what the name phase matches. With AscText "sun" and
      // DescText "nus", sunset.jpg and midsun.jpg are skipped here, while unsunny.jpg goes on to
      // the pattern.
      if (q.QueryType == 3) {
        if (!q.AscText.empty() && toLower(fsPathName(n)).starts_with(q.AscText)) continue;
        if (!q.DescText.empty() && toLower(fileNameOnly(n, false)).starts_with(q.DescText)) continue;
      }
      if (!re.Empty() && !re.Match(toLower(fileNameOnly(n, true)))) continue;
      netfs::NetFileInfoPtr e;
      if (fsChecker) {
        auto live = checkNetFile(ctx, kp);
        if (!live) continue;
        e = *live;
        if (q.SizeFrom > 0 && !dir && e->Size() < q.SizeFrom) continue;
      } else {
        if (q.SizeFrom > 0 && !dir && static_cast<int64_t>(fi.FileSize) < q.SizeFrom) continue;
        e = StoredEntry(kp, static_cast<int64_t>(fi.FileSize), static_cast<int64_t>(fi.ModTime), fi.Mode);
      }
      res.Entries.push_back(std::move(e));
      lastAppended = std::string(key.substr(indexPrefix.size() + 2, 12));
    }
  }
  if (!lastAppended.empty()) from.SubFrom = lastAppended + lastExamined;
  flushDeleting();
  return base::Ok();
}

}  // namespace quillora::fsindex
