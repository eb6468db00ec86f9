/*
 * Opens a snapshot directory and answers lookups, walks and deletions on it. Items lie in path
 * order in one file and point to name records in another; each record links to its parent's, so a
 * path is built by climbing those links. A lookup narrows the range with the sampled paths in
 * offs, then bisects on rebuilt paths. Deleting only sets a flag in the item. The mutex rw guards
 * the shared state: methods ending in Lock take it, while getItem, getPath, walkPath, findItem and
 * stat expect it to be held once the indexer is in use.
 */
#include "fsindex/reader.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "fsindex/indexreader.h"
#include "fsindex/log.h"
#include "fsindex/names.h"

namespace quillora::fsindex {

namespace {

int64_t unixMillis(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The first read of a name record: its head and a name of up to 112 bytes.
constexpr size_t kNameFirstRead = 128;

base::Error damaged(std::string_view what) { return base::Error(std::string(what), ErrSnapshotDamaged()); }

// Directories are stored with a trailing slash, but the checker is asked without it: x/ becomes x.
std::string withoutSlash(std::string p) {
  if (p.ends_with('/')) p.pop_back();
  return p;
}

}  // namespace

// Gives the range to bisect when j samples sort before a path; the samples stand at items 0, step,
// 2 * step and so on. With 10 items and step 4 they are 0, 4 and 8: j = 2 gives {4, 8} and j = 3
// gives {8, 10}. The end can itself be the answer, as item 8 is when 4 to 7 all sort before the
// path.
std::pair<int64_t, int64_t> sampleRange(int64_t j, int64_t samples, int64_t step, int64_t total) {
  if (j >= samples) return {(samples - 1) * step, total};
  if (j == 0) return {0, std::min(step, total)};
  return {(j - 1) * step, std::min(j * step, total)};
}

base::Result<uint64_t> indexCache::At(int64_t pos) {
  char b[8];
  auto n = cache_.ReadAt(b, pos * kIndexEntrySize);
  if (!n) return base::Fail(n.error());
  if (*n != sizeof b) return base::Fail(damaged("index file cut short"));
  return getU64(b);
}

DiskIndexer::DiskIndexer() { deleting.reserve(kDeletingFlush); }

DiskIndexer::~DiskIndexer() = default;

base::Result<std::shared_ptr<DiskIndexer>> NewDiskIndexer(const std::string& dir, FsCheckerPtr checker) {
  std::shared_ptr<DiskIndexer> d(new DiskIndexer());
  d->fsChecker = std::move(checker);
  if (auto st = d->open(dir); !st) {
    (void)d->Close();  // failed open: nothing of it is kept
    return base::Fail(st.error());
  }
  return d;
}

base::Status DiskIndexer::open(const std::string& dir) {
  auto nf = osFile::Open(dir + "/" + std::string(kNameFile), O_RDONLY);
  if (!nf) return base::Fail(nf.error());
  nameFile = std::move(*nf);
  // Opened for writing too, because delete flags are written into the items in place.
  auto itf = osFile::Open(dir + "/" + std::string(kItemFile), O_RDWR);
  if (!itf) return base::Fail(itf.error());
  itemFile = std::move(*itf);

  auto itemSize = itemFile.Size();
  if (!itemSize) return base::Fail(itemSize.error());
  // The size must be a header plus whole items. With a 24-byte header and 40-byte items, 104 bytes
  // make two items and 110 are refused.
  if (*itemSize < kHeaderSize || (*itemSize - kHeaderSize) % kItemSize != 0) return base::Fail("total item error");
  totalItem = (*itemSize - kHeaderSize) / kItemSize;

  char h[kHeaderSize];
  if (auto st = nameFile.ReadFull(h, 0); !st) return st;
  FileHeader nh = FileHeader::Unpack(std::string_view(h, kHeaderSize));
  if (nh.magic != kNameMagic) return base::Fail("name magic error");
  if (nh.notReady != 0) return base::Fail(ErrFileNotReady());
  if (auto st = itemFile.ReadFull(h, 0); !st) return st;
  FileHeader ih = FileHeader::Unpack(std::string_view(h, kHeaderSize));
  if (ih.magic != kItemMagic) return base::Fail("item magic error");
  if (ih.count != totalItem) return base::Fail("total item not match");
  if (ih.notReady != 0) return base::Fail(ErrFileNotReady());
  auto nameFileSize = nameFile.Size();
  if (!nameFileSize) return base::Fail(nameFileSize.error());
  nameSize = *nameFileSize - kHeaderSize;

  // The sections start behind the headers, so offsets read through them count from the first
  // record, not from the start of the file.
  nameSection = std::make_unique<fileSection>(nameFile, kHeaderSize);
  itemSection = std::make_unique<fileSection>(itemFile, kHeaderSize);
  nameBufReader = std::make_unique<utils::BufReaderAt>(*nameSection, kBlockSize, kCachedBlocks);
  itemBufReader = std::make_unique<utils::BufReaderAt>(*itemSection, kBlockSize, kCachedBlocks);
  // An empty snapshot ends here, with offs empty and no readers; findItem tests totalItem before
  // it looks at offs.
  if (totalItem == 0) return base::Ok();

  // Step between samples, rounded up so that there are at most kMaxSamples of them. If that were
  // 4, ten items would give a step of 3 and samples at 0, 3, 6 and 9.
  iterCount = totalItem <= kMaxSamples ? 1 : (totalItem + kMaxSamples - 1) / kMaxSamples;
  const int64_t samples = (totalItem + iterCount - 1) / iterCount;
  offs.reserve(static_cast<size_t>(samples));
  walkParent parent;
  std::string p;
  for (int64_t k = 0; k < samples; ++k) {
    auto item = getItem(k * iterCount);
    if (!item) return base::Fail(item.error());
    if (auto st = walkPath(item->NamePos, parent, p); !st) return st;
    offs.push_back(p);
  }
  // The readers are given this object, so they are opened last, once buffers, counts and samples
  // are in place.
  auto ts = timeIndexReader::Open(dir, *this);
  if (!ts) {
    IndexerLog().Warnln("tsReader failed, err=", ts.error().Text());
    return base::Fail(ts.error());
  }
  tsReader = std::move(*ts);
  auto asc = nameIndexReader::Open(dir, true, *this);
  if (!asc) {
    IndexerLog().Warnln("ascReader failed, err=", asc.error().Text());
    return base::Fail(asc.error());
  }
  ascReader = std::move(*asc);
  auto desc = nameIndexReader::Open(dir, false, *this);
  if (!desc) {
    IndexerLog().Warnln("descReader failed, err=", desc.error().Text());
    return base::Fail(desc.error());
  }
  descReader = std::move(*desc);
  return base::Ok();
}

base::Status DiskIndexer::Close() {
  sync::MutexLock lk(rw);
  // Readers and buffers go before the files they read. A missing buffer also marks the indexer as
  // closed: getItem, writeItem and readPathItem then answer ErrClosed.
  tsReader.reset();
  ascReader.reset();
  descReader.reset();
  itemBufReader.reset();
  nameBufReader.reset();
  auto a = itemFile.Close();
  auto b = nameFile.Close();
  if (!a) return a;
  return b;
}

// ---- reading records ----

base::Result<DiskSnapshotItem> DiskIndexer::getItem(int64_t index) {
  if (!itemBufReader) return base::Fail(base::ErrClosed());
  if (index < 0 || index >= totalItem) return base::Fail(damaged("item index out of range"));
  char b[kItemSize];
  auto n = itemBufReader->ReadAt(b, index * kItemSize);
  if (!n) return base::Fail(n.error());
  if (*n < static_cast<size_t>(kItemSize)) return base::Fail("buffer not enough");
  return DiskSnapshotItem::Unpack(std::string_view(b, kItemSize));
}

base::Status DiskIndexer::writeItem(int64_t index, const DiskSnapshotItem& item) {
  if (!itemBufReader) return base::Fail(base::ErrClosed());
  char b[kItemSize];
  item.PackTo(b);
  auto st = itemFile.WriteAt(std::string_view(b, kItemSize), kHeaderSize + index * kItemSize);
  // Dropped even after a failed write, since part of the item may have reached the file. The
  // buffer counts from the first item and the file from its header: with the sizes above, item 2
  // is at byte 80 here and at 104 in the file.
  itemBufReader->InvalidCache(index * kItemSize, (index + 1) * kItemSize);
  return st;
}

base::Status DiskIndexer::readPathItem(int64_t offset, DiskPathInfo& info) {
  if (!nameBufReader) return base::Fail(base::ErrClosed());
  if (offset < 0 || offset > nameSize - kNameHeadSize - 1) return base::Fail(damaged("name offset out of range"));
  // The head and the name with its zero byte, read within a block at a
  // time, in steps that start small and grow: most names are short, and
  // copying the longest one a record may hold for each of them cost more
  // than the rest of a scan.
  char buf[kNameHeadSize + kNameBuffer];
  size_t have = 0;
  int64_t pos = offset;
  size_t step = kNameFirstRead;
  while (true) {
    const int64_t blockEnd = (pos / static_cast<int64_t>(kBlockSize) + 1) * static_cast<int64_t>(kBlockSize);
    // A read stops at the end of the block, of the buffer or of the step, whichever is nearest. A
    // record starting 10 bytes before a block end is read as 10 bytes, then as at most 512 from
    // the next block.
    const size_t want = std::min({sizeof buf - have, static_cast<size_t>(blockEnd - pos), step});
    step *= 4;
    // Only a full buffer gives 0, as pos is always short of blockEnd; no zero byte was found in
    // it.
    if (want == 0) return base::Fail(damaged("name too long"));
    auto n = nameBufReader->ReadAt(std::span<char>(buf + have, want), pos);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(damaged("name record cut short"));
    // Only new bytes past the head are searched, because the numbers in the head may contain zero
    // bytes of their own.
    const size_t from = std::max<size_t>(have, kNameHeadSize);
    have += *n;
    pos += static_cast<int64_t>(*n);
    if (have > static_cast<size_t>(kNameHeadSize)) {
      const void* z = std::memchr(buf + from, 0, have - from);
      if (z != nullptr) {
        info.Name.assign(buf + kNameHeadSize, static_cast<const char*>(z) - (buf + kNameHeadSize));
        info.ParentIdx = static_cast<int64_t>(getU64(buf));
        info.ItemIdx = static_cast<int64_t>(getU64(buf + 8));
        return base::Ok();
      }
    }
  }
}

base::Result<std::string> DiskIndexer::getPath(int64_t nameOffset) {
  // A cached record with an empty Path was put there by the climb below, which keeps just its name
  // and link. Such a hit is no answer, and the path is built.
  if (DiskPathInfo* hit = lruPaths.Get(nameOffset); hit != nullptr && !hit->Path.empty()) return hit->Path;
  DiskPathInfo self;
  if (auto st = readPathItem(nameOffset, self); !st) return base::Fail(st.error());
  // Names from the entry up; a resolved ancestor ends the walk.
  std::vector<std::string> names{self.Name};
  std::string prefix;
  int64_t child = nameOffset;
  int64_t p = self.ParentIdx;
  int links = 0;
  while (p != -1) {
    // Parents are written before their children, so offsets only go down.
    if (p < 0 || p >= child) return base::Fail(damaged("parent chain loops"));
    if (++links > kMaxChain) return base::Fail(damaged("parent chain too long"));
    if (DiskPathInfo* hit = lruPaths.Get(p); hit != nullptr) {
      if (!hit->Path.empty()) {
        prefix = hit->Path;
        break;
      }
      names.push_back(hit->Name);
      child = p;
      p = hit->ParentIdx;
      continue;
    }
    DiskPathInfo rec;
    if (auto st = readPathItem(p, rec); !st) return base::Fail(st.error());
    names.push_back(rec.Name);
    int64_t next = rec.ParentIdx;
    lruPaths.Put(p, std::move(rec));
    child = p;
    p = next;
  }
  std::string path = std::move(prefix);
  // Joined from the top down without separators, since a directory's name carries its own slash:
  // a/, sub/ and c.txt give a/sub/c.txt.
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += *it;
  self.Path = path;
  lruPaths.Put(nameOffset, std::move(self));
  return path;
}

base::Result<DiskSnapshotItem> DiskIndexer::GetItemLock(int64_t index) {
  sync::MutexLock lk(rw);
  return getItem(index);
}

base::Result<std::string> DiskIndexer::GetPathLock(int64_t nameOffset) {
  sync::MutexLock lk(rw);
  return getPath(nameOffset);
}

base::Status DiskIndexer::WalkPathLock(int64_t nameOffset, walkParent& parent, std::string& out) {
  sync::MutexLock lk(rw);
  return walkPath(nameOffset, parent, out);
}

// Keeps the parent's path between calls, which pays when neighbouring items share a directory: for
// a/b.txt followed by a/z.txt, a/ is resolved once and then only the name record is read. The
// caller passes the same parent object through its whole walk.
base::Status DiskIndexer::walkPath(int64_t nameOffset, walkParent& parent, std::string& out) {
  if (auto st = readPathItem(nameOffset, parent.rec); !st) return st;
  const int64_t p = parent.rec.ParentIdx;
  if (p != parent.offset) {
    // -2 is no parent's offset, as -1 stands for none and records start at 0. If resolving the
    // parent fails, the next call finds no match here and tries again.
    parent.offset = -2;
    parent.path.clear();
    if (p != -1) {
      // Parents are written before their children, so offsets only go down.
      if (p < 0 || p >= nameOffset) return base::Fail(damaged("parent chain loops"));
      auto pp = getPath(p);
      if (!pp) return base::Fail(pp.error());
      parent.path = std::move(*pp);
    }
    parent.offset = p;
  }
  out.assign(parent.path);
  out += parent.rec.Name;
  return base::Ok();
}

base::Result<DiskPathInfo> DiskIndexer::ReadPathItemLock(int64_t nameOffset) {
  sync::MutexLock lk(rw);
  DiskPathInfo info;
  if (auto st = readPathItem(nameOffset, info); !st) return base::Fail(st.error());
  return info;
}

// ---- finding paths ----

std::pair<int64_t, int64_t> DiskIndexer::searchInOffs(std::string_view path) const {
  auto it = std::partition_point(offs.begin(), offs.end(),
                                 [&](const std::string& s) { return netfs::PathCompareV2(s, path) < 0; });
  return sampleRange(it - offs.begin(), static_cast<int64_t>(offs.size()), iterCount, totalItem);
}

// Bisects for the first item that does not sort before the path. The item found may have a
// different path, so callers compare it themselves; ErrNotExist means that the search ran past the
// last item.
base::Result<foundItem> DiskIndexer::findItem(std::string_view path, int64_t lo, int64_t hi) {
  if (totalItem == 0) return base::Fail(base::ErrNotExist());
  auto [s, e] = searchInOffs(path);
  int64_t a = lo < s ? s : lo;
  int64_t b = lo < s ? hi : std::min(hi, e);
  b = std::min(b, totalItem);
  // When lo lies beyond the sampled range the loop is skipped and the item at lo is the answer.
  if (b < a) b = a;
  while (a < b) {
    int64_t mid = a + (b - a) / 2;
    auto item = getItem(mid);
    if (!item) return base::Fail(item.error());
    auto p = getPath(item->NamePos);
    if (!p) return base::Fail(p.error());
    if (netfs::PathCompareV2(*p, path) < 0) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  if (a >= totalItem) return base::Fail(base::ErrNotExist());
  foundItem f;
  f.index = a;
  auto item = getItem(a);
  if (!item) return base::Fail(item.error());
  f.item = *item;
  auto p = getPath(item->NamePos);
  if (!p) return base::Fail(p.error());
  f.path = std::move(*p);
  return f;
}

base::Result<foundItem> DiskIndexer::FindItemLock(std::string_view path, int64_t lo, int64_t hi) {
  sync::MutexLock lk(rw);
  return findItem(path, lo, hi);
}

// Accepts a directory without its slash: the path a finds the entry a, or else a/.
base::Result<foundItem> DiskIndexer::stat(std::string_view path) {
  auto r = findItem(path, 0, totalItem);
  if (!r) return r;
  if (r->path == path) return r;
  if (path.ends_with('/')) return base::Fail(base::ErrNotExist());
  std::string dir = std::string(path) + "/";
  if (r->path == dir) return r;
  // Other entries may sort between a and a/, so the slash form gets a search of its own. It starts
  // at the first result, which relies on a/ not sorting before a.
  auto r2 = findItem(dir, r->index, totalItem);
  if (r2 && r2->path == dir) return r2;
  if (!r2 && !r2.error().Is(base::ErrNotExist())) return r2;
  return base::Fail(base::ErrNotExist());
}

base::Result<netfs::NetFileInfoPtr> DiskIndexer::Stat(const base::ContextPtr&, const std::string& path) {
  sync::MutexLock lk(rw);
  auto r = stat(path);
  if (!r) return base::Fail(r.error());
  // A vanished file is never answered from the snapshot.
  if (r->item.GetDeleteFlag()) return base::Fail(base::ErrNotExist());
  return StoredEntry(r->path, static_cast<int64_t>(r->item.FileSize), r->item.ModTimeMillis(), r->item.Mode);
}

// ---- iteration ----

class diskdbIterator final : public FsIterator {
 public:
  // The iterator keeps a reference to the indexer, which must outlive it: even the destructor may
  // flush the indexer's queue of vanished entries.
  diskdbIterator(DiskIndexer& d, std::string prefix, bool ignoreChecker)
      : indexer(d), mustInclude(std::move(prefix)), ignoreChecker(ignoreChecker) {}
  ~diskdbIterator() override { Release(); }

  void startAt(foundItem f) {
    foundi = f.index;
    foundp = std::move(f.path);
    item = f.item;
  }
  void end() {
    if (eof) return;
    eof = true;
    indexer.flushDeleting();
  }

  netfs::NetFileInfoPtr Entry() override {
    return StoredEntry(foundp, static_cast<int64_t>(item.FileSize), item.ModTimeMillis(), item.Mode);
  }
  StoredInfo Info() override { return {static_cast<int64_t>(item.FileSize), item.ModTimeMillis(), item.Mode}; }
  bool Eof() override { return eof; }
  int Idx() override { return idx; }
  void SetIdx(int i) override { idx = i; }
  const std::string& Path() override { return foundp; }
  void Release() override { end(); }

  bool Next() override {
    if (eof) return false;
    if (!init) {
      init = true;
      // The item set by startAt has not been delivered yet, so the first call tests it before
      // moving on.
      if (!item.GetDeleteFlag() && live()) return true;
    }
    while (true) {
      if (++foundi >= indexer.totalItem) {
        end();
        return false;
      }
      auto it = indexer.GetItemLock(foundi);
      if (!it) {
        IndexerLog().Warnln("getItem err=", it.error().Text());
        end();
        return false;
      }
      item = *it;
      if (item.GetDeleteFlag()) continue;
      // Paths with a common prefix are adjacent, so the first one outside it ends the walk, as
      // does an unreadable path. It was built in nextp, so foundp is left as it was.
      if (!indexer.WalkPathLock(item.NamePos, parent, nextp) || !nextp.starts_with(mustInclude)) {
        end();
        return false;
      }
      foundp.swap(nextp);
      if (live()) return true;
    }
  }

 private:
  // The checker confirms the entry (always when there is none or it is
  // skipped); a vanished one is queued to be marked.
  bool live() {
    if (ignoreChecker || !indexer.fsChecker) return true;
    return indexer.checkNetFile(foundi, withoutSlash(foundp)).has_value();
  }

  DiskIndexer& indexer;
  int64_t foundi = 0;
  std::string foundp;
  std::string nextp;  // the next path is built here, reusing its buffer
  DiskIndexer::walkParent parent;
  std::string mustInclude;
  DiskSnapshotItem item;
  int idx = -1;
  bool eof = false;
  bool init = false;
  bool ignoreChecker;
};

FsIteratorPtr DiskIndexer::Iterator(const base::ContextPtr&, const std::string& prefix, bool ignoreChecker) {
  auto it = std::make_unique<diskdbIterator>(*this, prefix, ignoreChecker);
  // The added space makes a key behind the prefix itself, so a walk of a/ begins with its content
  // and not with the entry a/. The search may land outside the prefix, and then the iterator
  // starts out finished.
  auto f = FindItemLock(prefix + " ", 0, totalItem);
  if (f && f->path.starts_with(prefix)) {
    it->startAt(std::move(*f));
  } else {
    it->end();
  }
  return it;
}

// ---- writes ----

void DiskIndexer::SetReadonly(bool value) {
  sync::MutexLock lk(rw);
  readonly = value;
}

bool DiskIndexer::getReadonly() {
  sync::MutexLock lk(rw);
  return readonly;
}

// Answers Ok when the snapshot covers the entry and ErrNextIndex when the next layer has to take
// it. With a stored time of 1000, an entry at 2000 gets the item marked deleted and is passed on;
// one at 1000 or 500 leaves a live item alone and brings a deleted one back.
base::Status DiskIndexer::IndexPath(const base::ContextPtr&, IndexPathOps*, const netfs::NetFileInfo& entry) {
  sync::MutexLock lk(rw);
  if (readonly) return base::Fail(ErrNextIndex());
  std::string path = entry.Path();
  if (entry.IsDir() && !path.ends_with('/')) path += '/';
  auto r = findItem(path, 0, totalItem);
  if (!r || r->path != path) return base::Fail(ErrNextIndex());
  const int64_t m = unixMillis(entry.ModTime());
  DiskSnapshotItem item = r->item;
  const bool older = item.ModTimeMillis() < m;
  if (item.GetDeleteFlag()) {
    if (older) return base::Fail(ErrNextIndex());
    item.SetDeleteFlag(false);
    item.Mode = entry.Mode();
    if (auto st = writeItem(r->index, item); !st) return base::Fail("write item file, err: " + st.error().Text());
    return base::Ok();
  }
  if (!older) return base::Ok();
  // The newer state belongs in the next layer.
  item.SetDeleteFlag(true);
  if (auto st = writeItem(r->index, item); !st) return base::Fail("write item file, err: " + st.error().Text());
  return base::Fail(ErrNextIndex());
}

// True only if this call set the flag on disk; an item that is unreadable, already marked or not
// written gives false. It takes the lock itself, so Delete and hidePath let go of theirs first.
bool DiskIndexer::markDeleted(int64_t index) {
  sync::MutexLock lk(rw);
  auto item = getItem(index);
  if (!item || item->GetDeleteFlag()) return false;
  IndexerLog().Debugln("flush Deleted, item=", item->Flag);
  item->SetDeleteFlag(true);
  // A bit that did not reach the disk is found and queued again later.
  return writeItem(index, *item).has_value();
}

base::Status DiskIndexer::Delete(const base::ContextPtr&, IndexPathOps*, const std::string& path) {
  if (getReadonly()) return base::Fail(ErrNextIndex());
  base::Result<foundItem> r = [&] {
    sync::MutexLock lk(rw);
    return stat(path);
  }();
  if (!r) return base::Fail(r.error());
  markDeleted(r->index);
  if (!r->path.ends_with('/')) return base::Ok();
  const std::string& d = r->path;
  // The children follow the directory, so the search starts at its index. ErrNotExist means that
  // the directory was the last item and has none.
  auto f = FindItemLock(d + " ", r->index, totalItem);
  if (!f) return f.error().Is(base::ErrNotExist()) ? base::Ok() : base::Fail(f.error());
  for (int64_t i = f->index; i < totalItem; ++i) {
    auto item = GetItemLock(i);
    if (!item) return base::Fail(item.error());
    auto p = GetPathLock(item->NamePos);
    if (!p) return base::Fail(p.error());
    if (!p->starts_with(d)) break;
    markDeleted(i);
  }
  return base::Ok();
}

// Marks the exact path only: unlike Delete, it neither tries the slash form nor goes on to
// children. A path that is not there counts as done.
base::Status DiskIndexer::hidePath(std::string_view keyPath) {
  int64_t index = 0;
  {
    sync::MutexLock lk(rw);
    auto r = findItem(keyPath, 0, totalItem);
    if (!r) return r.error().Is(base::ErrNotExist()) ? base::Ok() : base::Fail(r.error());
    if (r->path != keyPath) return base::Ok();
    index = r->index;
  }
  markDeleted(index);
  return base::Ok();
}

// ---- vanished entries ----

base::Result<netfs::NetFileInfoPtr> DiskIndexer::checkNetFile(int64_t index, const std::string& path) {
  // The check runs to its end whatever the caller's deadline.
  auto r = fsChecker->StatNetFile(base::Background(), path);
  if (r) return r;
  bool full = false;
  {
    sync::MutexLock lk(rw);
    if (!readonly) {
      // Only the index is queued here; the flag is written by flushDeleting, when the queue is
      // full or an iterator ends.
      deleting.push_back(index);
      full = deleting.size() >= kDeletingFlush;
    }
  }
  // Called after the lock is released, because flushDeleting takes it again through deletings and
  // markDeleted.
  if (full) flushDeleting();
  return r;
}

std::vector<int64_t> DiskIndexer::deletings() {
  sync::MutexLock lk(rw);
  std::vector<int64_t> taken(deleting.begin(), deleting.end());
  deleting.clear();  // keeps its room
  return taken;
}

// An index queued twice does no harm, as markDeleted finds the flag already set and writes
// nothing.
void DiskIndexer::flushDeleting() {
  for (int64_t i : deletings()) markDeleted(i);
}

}  // namespace quillora::fsindex
