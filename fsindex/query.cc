// The time and name searches of a snapshot and the readers of its index
// files.
//
// A page takes entries while it holds no more than PageSize, so a full page
// has PageSize + 1 and the next page starts again with its last entry. The
// cursor names that entry exactly: SubFrom holds its sort text and
// IgnoreCount how many positions of the index file it lies past the first
// position of that text. Index files never change once written, so the
// position is exact whatever the filters, the deleted bits or the order of
// equal keys.
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "fsindex/indexreader.h"
#include "fsindex/log.h"
#include "fsindex/names.h"
#include "utils/filekind.h"

namespace quillora::fsindex {

namespace {

constexpr size_t kQueryBlock = 4096;

base::Error damaged(std::string_view what) { return base::Error(std::string(what), ErrSnapshotDamaged()); }

base::Error wrapf(const char* fmtText, const base::Error& cause) {
  return base::Error(fmt::format(fmt::runtime(fmtText), cause.Text()), cause);
}

// The "/" at the end of a stored name is the only sign of a directory here, so it is read before
// fsPathName is applied. An icon that the table does not map counts as type 6, other.
int iconOf(std::string_view name) {
  const bool dir = name.ends_with('/');
  const auto& values = utils::IconTypeValues();
  auto it = values.find(utils::GetFileIcon(fsPathName(name), dir));
  return it == values.end() ? 6 : it->second;
}

// The texts a search compares an entry's name with.
struct nameTexts {
  // A view, not a copy: the record or path it was made from has to outlive this struct.
  std::string_view name;  // stored name or path, "/" ending a directory
  // lower-case name without a directory's "/"
  std::string lowerName() const { return toLower(fsPathName(name)); }
  // lower-case stem, and the same reversed
  std::string ascText() const { return toLower(fileNameOnly(name, true)); }
  // DescText comes reversed as well, so an "ends with" test becomes a prefix test: "mysun.txt" has
  // the stem "mysun", reversed "nusym", which starts with "nus".
  std::string descText() const { return toLower(fileNameOnly(name, false)); }
};

// The name tests shared by every scan. A name query takes names that start
// with AscText or whose stem ends with DescText; the substring phase of a
// time query (QueryType 3) leaves exactly those out, as the name phase has
// delivered them.
bool nameTextsPass(const FsQueryInfo& q, const nameTexts& t) {
  if (q.AscText.empty() && q.DescText.empty()) return true;
  // An empty text has to be ruled out first, as every name starts with the empty string. Only the
  // name is lowered here, so the query's texts must arrive in lower case.
  const bool asc = !q.AscText.empty() && t.lowerName().starts_with(q.AscText);
  const bool desc = !q.DescText.empty() && t.descText().starts_with(q.DescText);
  // With "sun" and "nus", "sunset.mp4" and "mysun.txt" are dropped here, while "asunb.txt" passes
  // and is left to the pattern.
  if (q.QueryType == 3) return !asc && !desc;
  return asc || desc;
}

// The extension test: Ext of the path (of the name alone when Ext holds no
// "/", which gives the same answer).
bool extPasses(const FsQueryInfo& q, std::string_view nameOrPath) { return q.Ext.empty() || fsExt(nameOrPath) == q.Ext; }

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hexSigned(int64_t v) {
  // Holds a sign and the 16 digits of the longest value. The result has no "0x" and keeps the
  // minus: 255 gives "ff" and -1000 gives "-3e8", both of which from_chars reads back in base 16.
  char b[24];
  auto [p, ec] = std::to_chars(b, b + sizeof b, v, 16);
  return std::string(b, p);
}

// A directory range's upper bound: Dir with the last byte of its last
// component raised by one, then "/ ".
std::optional<std::string> dirEndKey(std::string_view dir) {
  // For "docs/" the bound is "doct/ ".
  if (dir.size() < 2 || !dir.ends_with('/')) return std::nullopt;
  std::string d(dir.substr(0, dir.size() - 1));
  while (!d.empty() && d.back() != '/') {
    auto c = static_cast<unsigned char>(d.back());
    if (c < 0xFF) {
      d.back() = static_cast<char>(c + 1);
      return d + "/ ";
    }
    // A byte of 0xFF cannot be raised without wrapping to 0, so it is dropped and the byte before
    // it is raised instead. A component made of such bytes alone has no bound, and the caller then
    // counts up to the last item.
    d.pop_back();
  }
  return std::nullopt;
}

// Whether a path lies under the search's folder (the folder itself does
// not, as in a directory scan).
bool underDir(const FsQueryInfo& q, std::string_view path) {
  return q.Dir.empty() || (path.starts_with(q.Dir) && path.size() > q.Dir.size());
}

// Opens an index file of `total` entries and checks its size and magic.
base::Result<osFile> openIndexFile(const std::string& path, std::string_view magic, int64_t total,
                                   const char* totalErr, const char* magicErr) {
  auto f = osFile::Open(path, O_RDONLY);
  if (!f) return base::Fail(f.error());
  auto size = f->Size();
  if (!size) return base::Fail(size.error());
  // The size has to match exactly, so every position below total has an entry in the file and a
  // file cut short is refused at opening.
  if (*size != kHeaderSize + kIndexEntrySize * total) return base::Fail(totalErr);
  char h[kHeaderSize];
  if (auto st = f->ReadFull(h, 0); !st) return base::Fail(st.error());
  if (std::string_view(h, 8) != magic) return base::Fail(magicErr);
  return std::move(*f);
}

// Runs flushDeleting when a search returns, whatever happens.
struct flushAtEnd {
  DiskIndexer& d;
  ~flushAtEnd() { d.flushDeleting(); }
};

}  // namespace

// ---- idx.ts ----

base::Result<std::unique_ptr<timeIndexReader>> timeIndexReader::Open(const std::string& dir, DiskIndexer& indexer) {
  std::unique_ptr<timeIndexReader> r(new timeIndexReader(indexer));
  auto f = openIndexFile(dir + "/" + std::string(kTimeIndexFile), kTimeMagic, indexer.totalItem, "ts total error",
                         "time magic error");
  if (!f) return base::Fail(f.error());
  r->reader_ = std::move(*f);
  r->iterCount_ = indexer.iterCount;
  indexCache cache(r->reader_, kQueryBlock);
  // Rounded up so that a last, shorter stretch has a sample too: 10 items with a step of 4 give 3
  // samples, at positions 0, 4 and 8, and no items give none. The step is a divisor and must not
  // be zero.
  const int64_t samples = (indexer.totalItem + r->iterCount_ - 1) / r->iterCount_;
  r->offs_.reserve(static_cast<size_t>(samples));
  for (int64_t k = 0; k < samples; ++k) {
    auto it = r->readAt(cache, k * r->iterCount_);
    if (!it) return base::Fail(it.error());
    // The same pair that SearchLock compares, type before time; the two have to be built alike or
    // the samples would point a search at the wrong stretch.
    r->offs_.push_back(Key{it->second.GetFileIcon(), timeKey(it->second.ModTimeMillis())});
  }
  return r;
}

base::Result<std::pair<int64_t, DiskSnapshotItem>> timeIndexReader::readAt(indexCache& cache, int64_t pos) {
  auto v = cache.At(pos);
  if (!v) return base::Fail(v.error());
  // The index file stores item numbers. Checking them here turns a bad entry into a
  // damaged-snapshot error before getItem is asked for it. This method takes no lock; GetItemLock
  // and SearchLock hold rw around it.
  if (*v >= static_cast<uint64_t>(indexer_.totalItem)) return base::Fail(damaged("item index out of range"));
  auto item = indexer_.getItem(static_cast<int64_t>(*v));
  if (!item) return base::Fail(item.error());
  return std::make_pair(static_cast<int64_t>(*v), *item);
}

base::Result<std::pair<int64_t, DiskSnapshotItem>> timeIndexReader::GetItemLock(indexCache& cache, int64_t pos) {
  sync::MutexLock lk(indexer_.rw);
  return readAt(cache, pos);
}

base::Result<int64_t> timeIndexReader::SearchLock(indexCache& cache, Key k) {
  const int64_t total = indexer_.totalItem;
  // Finds the first position whose key is not below k, or total when there is none. The samples
  // narrow the search in memory first: with samples at 0, 4 and 8 of 10 entries, and only the
  // first two below k, the answer lies in 5 to 8 and few entries need reading.
  auto j = std::partition_point(offs_.begin(), offs_.end(), [&](const Key& s) { return s < k; }) - offs_.begin();
  auto [a, b] = sampleRange(j, static_cast<int64_t>(offs_.size()), iterCount_, total);
  while (a < b) {
    const int64_t mid = a + (b - a) / 2;
    Key mk;
    {
      // Taken anew for each probe, so other searches can run in between. It guards the shared LRU,
      // and the key is copied out before the lock ends because hit points into that cache.
      sync::MutexLock lk(indexer_.rw);
      if (auto* hit = lruItems_.Get(mid)) {
        mk = hit->second;
      } else {
        auto it = readAt(cache, mid);
        if (!it) return base::Fail(it.error());
        mk = Key{it->second.GetFileIcon(), timeKey(it->second.ModTimeMillis())};
        lruItems_.Put(mid, {it->first, mk});
      }
    }
    // Strictly below: on an equal key the upper end moves down, so the search ends on the first of
    // a run of equal keys. The cursors count from that position.
    if (mk < k) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return a;
}

// ---- idx.asc and idx.desc ----

std::string nameIndexReader::SortKey(std::string_view name) const {
  // Samples, probes and the scan's prefix test all use this key, so it has to give the order in
  // which the index file was sorted. A directory's "/" is still part of it.
  std::string lower = toLower(name);
  return asc_ ? lower : reverseFileName(lower);
}

base::Result<std::unique_ptr<nameIndexReader>> nameIndexReader::Open(const std::string& dir, bool asc,
                                                                     DiskIndexer& indexer) {
  std::unique_ptr<nameIndexReader> r(new nameIndexReader(asc, indexer));
  auto f = openIndexFile(dir + "/" + std::string(asc ? kAscIndexFile : kDescIndexFile), asc ? kAscMagic : kDescMagic,
                         indexer.totalItem, "name total error", "name magic error");
  if (!f) return base::Fail(f.error());
  r->reader_ = std::move(*f);
  r->iterCount_ = indexer.iterCount;
  indexCache cache(r->reader_, kQueryBlock);
  const int64_t samples = (indexer.totalItem + r->iterCount_ - 1) / r->iterCount_;
  r->offs_.reserve(static_cast<size_t>(samples));
  for (int64_t k = 0; k < samples; ++k) {
    auto e = r->readAt(cache, k * r->iterCount_);
    if (!e) return base::Fail(e.error());
    // Sampled as in the time index, but each sample is a whole key string, so the memory held
    // grows with the length of the names.
    r->offs_.push_back(std::move(e->key));
  }
  return r;
}

base::Result<nameIndexReader::Entry> nameIndexReader::readAt(indexCache& cache, int64_t pos) {
  auto v = cache.At(pos);
  if (!v) return base::Fail(wrapf("getDiskPath readAt err: {}", v.error()));
  if (*v > static_cast<uint64_t>(indexer_.nameSize)) return base::Fail(damaged("name offset out of range"));
  Entry e;
  // The index file holds only offsets of name records; the sort key is worked out from the record
  // on every read that misses the LRU.
  e.nameOffset = static_cast<int64_t>(*v);
  if (auto st = indexer_.readPathItem(e.nameOffset, e.rec); !st) {
    return base::Fail(wrapf("getDiskPath readPathItem err: {}", st.error()));
  }
  e.key = SortKey(e.rec.Name);
  return e;
}

base::Result<nameIndexReader::Entry> nameIndexReader::GetDiskPathLock(indexCache& cache, int64_t pos) {
  // Held over lookup, read and insertion, and the entry is returned as a copy. A failed read is
  // not cached, so the next call tries it again.
  sync::MutexLock lk(indexer_.rw);
  if (auto* hit = lruItems_.Get(pos)) return *hit;
  auto e = readAt(cache, pos);
  if (!e) return e;
  lruItems_.Put(pos, *e);
  return e;
}

base::Result<int64_t> nameIndexReader::SearchLock(indexCache& cache, std::string_view text) {
  // Like the time index search, but by the bytes of the key: "sun" leads to "sunrise.mp3" before
  // "sunset.mp4". Each probe goes through GetDiskPathLock, which takes rw itself.
  auto j = std::partition_point(offs_.begin(), offs_.end(), [&](const std::string& s) { return s < text; }) -
           offs_.begin();
  auto [a, b] = sampleRange(j, static_cast<int64_t>(offs_.size()), iterCount_, indexer_.totalItem);
  while (a < b) {
    const int64_t mid = a + (b - a) / 2;
    auto e = GetDiskPathLock(cache, mid);
    if (!e) return base::Fail(e.error());
    if (std::string_view(e->key) < text) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return a;
}

// ---- searches ----

void DiskIndexer::appendEntry(int64_t index, const DiskSnapshotItem& item, const std::string& path,
                              int64_t sizeFrom, FsQueryResult& res) {
  if (fsChecker) {
    std::string p = path;
    // The checker is given the path without a directory's closing "/".
    if (p.ends_with('/')) p.pop_back();
    auto live = checkNetFile(index, p);
    // A vanished file adds nothing, so the caller's loop goes on and fills the page with later
    // entries.
    if (!live) return;
    // With a checker the live size decides, not the stored one. A sizeFrom of 0 or less turns the
    // test off, and directories pass at any size.
    if (sizeFrom > 0 && !(*live)->IsDir() && (*live)->Size() < sizeFrom) return;
    res.Entries.push_back(std::move(*live));
    return;
  }
  if (sizeFrom > 0 && !item.IsDir() && static_cast<int64_t>(item.FileSize) < sizeFrom) return;
  res.Entries.push_back(StoredEntry(path, static_cast<int64_t>(item.FileSize), item.ModTimeMillis(), item.Mode));
}

base::Status DiskIndexer::QueryByTime(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                      FsQueryResult& res) {
  if (!tsReader) return base::Ok();
  // Set up before the folder scan, which has no such guard of its own, so each return below,
  // errors included, runs flushDeleting.
  flushAtEnd flush{*this};
  if (q.Dir.size() >= 2 && (totalItem > kDirScanItems || q.IconType == 255)) {
    bool answered = false;
    // The folder scan may hand the search back with answered still false. It leaves the cursor
    // alone in that case, since the two engines write different cursors into SubFrom.
    if (auto st = queryByDir(ctx, q, from, res, answered); !st || answered) return st;
  }
  indexCache cache(tsReader->File(), kQueryBlock);
  // A cursor is one digit for the type and at least one hex digit for the time; anything shorter
  // starts a new search.
  const bool resume = from.SubFrom.size() >= 2;
  // A search over all types starts at type 0 and runs on through the later ones. The start time
  // applies to this first type only; the others are read from their first entry.
  int g = q.IconType == 255 ? 0 : q.IconType;
  int64_t t = nowMillis();
  if (resume) {
    const char c = from.SubFrom[0];
    if (c < '0' || c > '9') return base::Fail(fmt::format("parsing cursor \"{}\": invalid syntax", from.SubFrom));
    g = c - '0';
    std::string_view rest(from.SubFrom);
    rest.remove_prefix(1);
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), t, 16);
    // The number has to use up the whole rest of the cursor. "4-3e8" is read as type 4 and time
    // -1000.
    if (ec != std::errc() || p != rest.data() + rest.size()) {
      return base::Fail(fmt::format("parsing cursor \"{}\": invalid syntax", from.SubFrom));
    }
  }
  const timeIndexReader::Key startKey{g, timeKey(t)};
  auto start = tsReader->SearchLock(cache, startKey);
  if (!start) return base::Fail(start.error());
  // Clamped so that a bad count cannot lead to a negative position; a position past the end just
  // gives an empty page.
  int64_t i = *start + (resume ? std::clamp<int64_t>(from.IgnoreCount, 0, totalItem) : 0);
  // A negative size counts as 0, which still lets one entry through.
  const auto pageSize = static_cast<size_t>(std::max<int64_t>(from.PageSize, 0));
  NameMatcher matcher(q.RegexStr);
  const bool extByPath = q.Ext.find('/') != std::string::npos;
  int64_t lastPos = -1;
  DiskSnapshotItem last;
  for (; i < totalItem && res.Entries.size() <= pageSize; ++i) {
    // Looks for cancellation at every 1024th position, to keep the check cheap.
    if ((i & 0x3FF) == 0 && ctx->Done().Closed()) return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
    auto got = tsReader->GetItemLock(cache, i);
    if (!got) {
      IndexerLog().Debugln("query by time", got.error().Text());
      return base::Fail(got.error());
    }
    auto& [index, item] = *got;
    if (item.GetDeleteFlag()) continue;
    // Entries of one type are one run of the file, so the first live entry of another type ends
    // the search.
    if (q.IconType != 255 && item.GetFileIcon() != q.IconType) break;
    // Set before the filters, so it may name an entry that is not delivered. Once the page is full
    // the loop stops at once, and it is then the entry just added.
    lastPos = i;
    last = item;
    // Name tests first: they need the name record alone.
    auto rec = ReadPathItemLock(item.NamePos);
    if (!rec) return base::Fail(rec.error());
    nameTexts nt{rec->Name};
    if (!extByPath && !extPasses(q, rec->Name)) continue;
    if (q.QueryType == 3 && !nameTextsPass(q, nt)) continue;
    // The pattern sees the lower-case stem, without the extension.
    if (!matcher.Empty() && !matcher.Match(nt.ascText())) continue;
    auto path = GetPathLock(item.NamePos);
    if (!path) return base::Fail(path.error());
    if (!underDir(q, *path)) continue;
    if (extByPath && !extPasses(q, *path)) continue;
    appendEntry(index, item, *path, q.SizeFrom, res);
  }
  // Resume at the last entry of a full page, else where the scan stopped.
  timeIndexReader::Key key = startKey;
  if (lastPos >= 0) {
    key = timeIndexReader::Key{last.GetFileIcon(), timeKey(last.ModTimeMillis())};
    g = last.GetFileIcon();
    t = last.ModTimeMillis();
  }
  // The distance is taken from the first entry with the same key. If that is at position 1200 and
  // the last entry at 1207, IgnoreCount is 7, and the next page finds 1200 again and starts at
  // 1207.
  auto anchor = lastPos >= 0 ? tsReader->SearchLock(cache, key) : start;
  if (!anchor) return base::Fail(anchor.error());
  const int64_t at = res.Entries.size() > pageSize ? lastPos : i;
  // With no live entry met, t is still the time this scan started from, so a later call starts
  // from the same moment and not from a newer one.
  from.SubFrom = std::to_string(g) + hexSigned(t);
  from.IgnoreCount = at - *anchor;
  return base::Ok();
}

base::Status DiskIndexer::queryByDir(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                     FsQueryResult& res, bool& answered) {
  answered = false;
  if (!q.Dir.ends_with('/')) return base::Ok();
  // The added blank makes the lookup seek the folder's contents and not its own record. A hit
  // outside the folder means that it is empty or does not exist, which is a complete answer with
  // no entries.
  auto first = FindItemLock(q.Dir + " ", 0, totalItem);
  if (!first && !first.error().Is(base::ErrNotExist())) return base::Fail(first.error());
  if (!first || !first->path.starts_with(q.Dir)) {
    answered = true;
    from.SubFrom.clear();
    return base::Ok();
  }
  // Large directories are cheaper through the index file when one type is
  // wanted. Measured from the directory's start, so every page of a search
  // decides alike.
  int64_t e = totalItem;
  if (auto endKey = dirEndKey(q.Dir)) {
    auto f = FindItemLock(*endKey, 0, totalItem);
    if (f) {
      e = f->index;
    } else if (!f.error().Is(base::ErrNotExist())) {
      return base::Fail(wrapf("find2, err: {}", f.error()));
    }
  }
  // Nothing in from has been changed up to here, so the index scan can read its own cursor.
  if (e - first->index > kDirScanItems && q.IconType != 255) return base::Ok();
  answered = true;
  int64_t i = first->index;
  if (!from.SubFrom.empty()) {
    // The cursor of this engine is the whole path of the last entry, which is enough to find its
    // item again even among equal names. If the lookup finds nothing, the search ends with an
    // empty page.
    auto at = FindItemLock(from.SubFrom, 0, totalItem);
    if (!at) {
      from.SubFrom.clear();
      return at.error().Is(base::ErrNotExist()) ? base::Ok() : base::Fail(at.error());
    }
    i = at->index;
  }
  const auto pageSize = static_cast<size_t>(std::max<int64_t>(from.PageSize, 0));
  NameMatcher matcher(q.RegexStr);
  std::string lastPath;
  for (; i < totalItem && res.Entries.size() <= pageSize; ++i) {
    if ((i & 0x3FF) == 0 && ctx->Done().Closed()) return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
    auto item = GetItemLock(i);
    if (!item) return base::Fail(item.error());
    auto path = GetPathLock(item->NamePos);
    if (!path) return base::Fail(path.error());
    // A directory's contents are one run of items.
    if (!path->starts_with(q.Dir)) break;
    // Noted before the filters; when the page fills, the loop ends right away and this is the path
    // of the entry just added.
    lastPath = *path;
    if (item->GetDeleteFlag()) continue;
    if (!extPasses(q, *path)) continue;
    if (q.IconType != 255 && item->GetFileIcon() != q.IconType) continue;
    nameTexts nt{*path};
    if (!matcher.Empty() && !matcher.Match(nt.ascText())) continue;
    if (!nameTextsPass(q, nt)) continue;
    appendEntry(i, *item, *path, 0, res);
  }
  if (res.Entries.size() > pageSize) {
    // A page that is not full has reached the folder's end, and the cleared cursor would start the
    // scan over. The caller has to stop at the short page.
    from.SubFrom = lastPath;
  } else {
    from.SubFrom.clear();
  }
  return base::Ok();
}

base::Status DiskIndexer::QueryByName(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                      FsQueryResult& res) {
  if (!ascReader || !descReader) return base::Ok();
  flushAtEnd flush{*this};
  if (q.Dir.size() >= 2 && totalItem > kDirScanItems) {
    bool answered = false;
    if (auto st = queryByDir(ctx, q, from, res, answered); !st || answered) return st;
  }
  bool ascDone = false;
  // Cursors read "0_" and a text for the ascending file, "1_" and a text for the descending one.
  // The first "_" splits them, so the text may hold more of them. Without one the search starts
  // anew.
  if (auto u = from.SubFrom.find('_'); u != std::string::npos && u >= 1) {
    int64_t n = 0;
    std::string_view num(from.SubFrom.data(), u);
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n, 10);
    if (ec != std::errc() || p != num.data() + num.size()) {
      return base::Fail(fmt::format("parsing cursor \"{}\": invalid syntax", from.SubFrom));
    }
    ascDone = n > 0;
  }
  const auto pageSize = static_cast<size_t>(std::max<int64_t>(from.PageSize, 0));
  if (!ascDone && !q.AscText.empty()) {
    if (auto st = queryByNameReader(*ascReader, q, from, res); !st) return st;
    if (res.Entries.size() > pageSize) return base::Ok();
    // The ascending matches are used up and the page has room left, so the descending file fills
    // the same page. Its scan has to start at DescText; a cursor left from the ascending file
    // would send it to the wrong place.
    from.IgnoreCount = 0;
    from.SubFrom.clear();
  }
  if (!q.DescText.empty()) return queryByNameReader(*descReader, q, from, res);
  return base::Ok();
}

base::Status DiskIndexer::queryByNameReader(nameIndexReader& r, const FsQueryInfo& q, FsFrom& from,
                                            FsQueryResult& res) {
  const std::string& text = r.Asc() ? q.AscText : q.DescText;
  indexCache cache(r.File(), kQueryBlock);
  std::string cursor;
  bool resume = false;
  if (auto u = from.SubFrom.find('_'); u != std::string::npos && u >= 1) {
    cursor = from.SubFrom.substr(u + 1);
    resume = true;
  }
  auto start = r.SearchLock(cache, resume ? cursor : text);
  if (!start) return base::Fail(wrapf("search pos error: {}", start.error()));
  int64_t i = *start + (resume ? std::clamp<int64_t>(from.IgnoreCount, 0, totalItem) : 0);
  const auto pageSize = static_cast<size_t>(std::max<int64_t>(from.PageSize, 0));
  NameMatcher matcher(q.RegexStr);
  const bool extByPath = q.Ext.find('/') != std::string::npos;
  int64_t lastPos = -1;
  std::string lastText;
  for (; i < totalItem && res.Entries.size() <= pageSize; ++i) {
    auto e = r.GetDiskPathLock(cache, i);
    if (!e) return base::Fail(wrapf("read path item err: {}", e.error()));
    // The names whose sort key starts with the text are one run of the file.
    if (!std::string_view(e->key).starts_with(text)) break;
    nameTexts nt{e->rec.Name};
    std::string match = r.Asc() ? nt.lowerName() : nt.descText();
    // The sort key can hold more than the text compared here. A search for "docs/" passes the key
    // test on the folder "docs/", but its name without the "/" does not start with that text.
    if (!match.starts_with(text)) continue;
    // With "sun" and "nus", "sunsun.txt" matches both ways and was given by the ascending scan.
    if (!r.Asc() && !q.AscText.empty() && nt.lowerName().starts_with(q.AscText)) continue;  // delivered already
    if (!extByPath && !extPasses(q, e->rec.Name)) continue;
    if (q.IconType != 255 && iconOf(e->rec.Name) != q.IconType) continue;
    auto path = GetPathLock(e->nameOffset);
    if (!path) return base::Fail(wrapf("get path info err: {}", path.error()));
    if (!underDir(q, *path)) continue;
    if (extByPath && !extPasses(q, *path)) continue;
    if (!matcher.Empty() && !matcher.Match(nt.ascText())) continue;
    // The delete flag is kept in the item, not in the name record, so the item is fetched only for
    // names that passed all the other tests.
    auto item = GetItemLock(e->rec.ItemIdx);
    if (!item) return base::Fail(wrapf("indexer getItem err: {}", item.error()));
    if (item->GetDeleteFlag()) {
      IndexerLog().Debugln("deleted item=", item->Flag, e->rec.Name);
      continue;
    }
    lastPos = i;
    lastText = std::move(match);
    appendEntry(e->rec.ItemIdx, *item, *path, 0, res);
  }
  if (res.Entries.size() > pageSize) {
    auto anchor = r.SearchLock(cache, lastText);
    if (!anchor) return base::Fail(wrapf("search pos error: {}", anchor.error()));
    // For "same.txt" in many folders, with the first at position 500 and the last delivered at
    // 520, the cursor is "0_same.txt" with IgnoreCount 20. In the descending file the text is only
    // the reversed stem, but the same search on the unchanged file finds the same anchor again.
    from.SubFrom = (r.Asc() ? "0_" : "1_") + lastText;
    from.IgnoreCount = lastPos - *anchor;
  }
  return base::Ok();
}

}  // namespace quillora::fsindex
