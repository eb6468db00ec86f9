#include "fsindex/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "auto_close_db/db.h"
#include "fsindex/diskfile.h"
#include "fsindex/leveldb.h"
#include "fsindex/log.h"
#include "fsindex/names.h"
#include "fsindex/pathops.h"
#include "fsindex/wrapper.h"
#include "lib/events/events.h"
#include "utils/timetext.h"

namespace quillora::fsindex {

const base::Error& ErrAlreadyClosed() {
  static const base::Error e("already closed");
  return e;
}

const base::Error& ErrMergeConflict() {
  static const base::Error e("merge conflict");
  return e;
}

const base::Error& ErrScanDirFailed() {
  static const base::Error e("scan dir failed");
  return e;
}

namespace {

constexpr size_t kEntryQueueSize = 256;
constexpr int64_t kProgressEvery = 1000;
constexpr int kDeleteBatch = 4096;
// Entries of the old layers handed to the maker per batch, and batches
// read ahead.
constexpr size_t kReadBatch = 512;
constexpr size_t kReadBatches = 8;

std::string hex(int64_t v) { return fmt::format("{:x}", v); }

std::optional<uint64_t> parseHex(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The root itself, in any of the forms a change batch may name it.
bool isRoot(std::string_view p) { return p.empty() || p == "." || p == "./" || p == "/"; }

// Changed paths that the index never holds: transfer leftovers, the sync
// engine's data and the recycle bin.
bool skippedPath(std::string_view p) {
  if (p.ends_with(".syn") || p.ends_with(".ops")) return true;
  if (fsPathName(p).find(".zidov_data") != std::string_view::npos) return true;
  return p.find(".quillora_recycle/") != std::string_view::npos;
}

// Of an entry's name and path.
bool skippedEntry(std::string_view name, std::string_view path) {
  if (name.ends_with(".syn") || name.ends_with(".ops") || name.find(".zidov_data") != std::string_view::npos) {
    return true;
  }
  return path.find(".quillora_recycle/") != std::string_view::npos;
}

bool skippedEntry(const netfs::NetFileInfo& e) { return skippedEntry(e.Name(), e.Path()); }

// The end of everything that starts with p.
std::string prefixEnd(std::string p) {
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

void offer(const std::shared_ptr<base::Queue<int64_t>>& q, int64_t v) {
  if (q) (void)q->TrySend(v);
}
void offerErr(const std::shared_ptr<base::Queue<base::Error>>& q, const base::Error& e) {
  if (q) (void)q->TrySend(e);
}

// Whether a snapshot folder holds a build that never completed: its name
// file, committed last of all, is missing, cut short or not ready.
bool unfinishedBuild(const std::string& dir) {
  int fd = ::open((dir + "/name.bin").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char b[kHeaderSize];
  ssize_t n = ::pread(fd, b, sizeof b, 0);
  ::close(fd);
  if (n < 0) return false;
  if (n < kHeaderSize) return true;
  return FileHeader::Unpack(std::string_view(b, sizeof b)).notReady != 0;
}

void publish(events::EventType t, nlohmann::json data) { events::Default().Log(t, std::move(data)); }

}  // namespace

// ---- snapshot folders ----

base::Result<std::vector<indexDayFileName>> getIndexDayFiles(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::ErrnoError("read " + dir, ec.value()));
  std::vector<indexDayFileName> out;
  bool any = false;
  for (const auto& e : it) {
    any = true;
    std::error_code sec;
    if (!e.is_directory(sec)) continue;
    auto f = parseIndexDayFileName(e.path().filename().string());
    if (!f) continue;
    out.push_back(std::move(*f));
  }
  if (!any) return base::Fail(base::ErrNotExist());
  std::sort(out.begin(), out.end(), [](const indexDayFileName& a, const indexDayFileName& b) {
    return a.Idx != b.Idx ? a.Idx < b.Idx : a.Day < b.Day;
  });
  return out;
}

void removeOutdateDirs(const std::string& dir, int64_t dayLimit, const std::vector<indexDayFileName>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].Day >= dayLimit) return;
    (void)RemoveSnapshotFiles(dir + "/" + list[i].Name);  // a folder left now goes another time
    if (list.size() - i - 1 <= 1) return;
  }
}

std::vector<std::string> getSortedPaths(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  std::unordered_set<std::string> kept;  // kept paths, each with "/"
  for (auto& p : paths) {
    if (p == ".") {
      out.push_back(p);
      break;
    }
    bool inside = false;
    for (size_t i = p.find('/'); i != std::string::npos && !inside; i = p.find('/', i + 1)) {
      inside = kept.count(p.substr(0, i + 1)) > 0;
    }
    if (inside) continue;
    kept.insert(p.ends_with('/') ? p : p + "/");
    out.push_back(std::move(p));
  }
  return out;
}

// ---- the runner ----

struct FsIndexRunner::building {
  // Paths removed while the build runs; written by index runs, read by the
  // swap (the write gate keeps them apart).
  std::vector<std::string> deleted;
  viewPtr view;                    // the new layer followed by the old view's layers
  std::vector<FsIndexerPtr> old;   // the old view's layers
  std::shared_ptr<LevelDBIndexer> leveldbNew;
  bool usingFs = false;
  int64_t curId = 0;
  bool merged = false;
  app::api::IndexProgress progress;
  std::string dir;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
};

FsIndexRunner::FsIndexRunner(netfs::NetFileSystemPtr fs, auto_close_db::DbWrapper& db, std::string prefix,
                             std::string dir, app::api::GetAllFilesFn all, RunnerOptions o)
    : clock(o.clock ? *o.clock : base::RealClock()), topFs(std::move(fs)), checker(NetFsChecker(topFs)), ldb(db),
      dbPrefix(std::move(prefix)), indexDir(std::move(dir)), allFiles(std::move(all)), opts(o),
      writeGate(sync::NewRWMutex()), lock(sync::NewMutex()) {
  start();
}

FsIndexRunner::~FsIndexRunner() { (void)Close(); }

std::unique_ptr<FsIndexRunner> NewFsIndexerRunner(netfs::NetFileSystemPtr fs, auto_close_db::DbWrapper& db,
                                                  std::string prefix, std::string indexDir,
                                                  app::api::GetAllFilesFn allFiles, RunnerOptions opts) {
  return std::make_unique<FsIndexRunner>(std::move(fs), db, std::move(prefix), std::move(indexDir),
                                         std::move(allFiles), opts);
}

std::shared_ptr<LevelDBIndexer> FsIndexRunner::newLayer(int64_t id) {
  return std::make_shared<LevelDBIndexer>(ldb, dbPrefix + hex(id), checker);
}

void FsIndexRunner::start() {
  std::shared_ptr<IndexWrapper> snap;
  int64_t snapId = 0;
  base::TimePoint snapTime{};
  int64_t maxDirId = 0;
  std::optional<base::Error> openErr;
  auto dirs = getIndexDayFiles(indexDir);
  if (!dirs) {
    openErr = dirs.error();
  } else {
    std::vector<bool> gone(dirs->size());
    size_t used = dirs->size();
    for (size_t i = dirs->size(); i-- > 0;) {
      const auto& d = (*dirs)[i];
      const std::string path = indexDir + "/" + d.Name;
      auto w = NewDiskWrapper(path, checker);
      if (!w) {
        IndexerLog().Debugln("diskIndexer err=", w.error().Text(), "using name=", d.Name, d.Idx);
        openErr = w.error();
        // A build that never completed (cut short by a restart, its files
        // not ready or not made yet): nothing will ever read it.
        if (unfinishedBuild(path)) {
          std::error_code ec;
          std::filesystem::remove_all(path, ec);
          gone[i] = true;
        }
        continue;
      }
      IndexerLog().Debugln("diskIndexer err=", "<nil>", "using name=", d.Name, d.Idx);
      snap = std::move(*w);
      snapId = d.Idx;
      snap->indexerId = snapId;
      struct stat st;
      if (::stat((path + "/name.bin").c_str(), &st) == 0) {
        snapTime = base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      }
      used = i;
      break;
    }
    for (size_t i = 0; i < dirs->size(); ++i) {
      if (!gone[i]) maxDirId = std::max<int64_t>(maxDirId, (*dirs)[i].Idx);
    }
    if (snap) {
      removeOutdateDirs(indexDir, utils::RefTimeDay(clock),
                        std::vector<indexDayFileName>(dirs->begin(), dirs->begin() + static_cast<long>(used)));
    }
  }
  if (!snap) IndexerLog().Warnln("openDiskIndexer err=", openErr ? openErr->Text() : std::string("none"));

  // The layers in the database: those older than the snapshot are merged
  // into it already; the others hold changes it lacks.
  std::set<int64_t> live;
  removeLayerKeys([&](int64_t id) {
    if (id >= snapId) live.insert(id);
    return true;
  });
  int64_t writable = live.empty() ? (snapId > 0 ? snapId : 1) : *live.rbegin();
  writable = std::max(writable, maxDirId);
  std::vector<FsIndexerPtr> layers{newLayer(writable)};
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    if (*it == writable) continue;
    auto l = newLayer(*it);
    l->SetReadonly(true);
    layers.push_back(std::move(l));
  }
  if (snap) layers.push_back(snap);
  std::set<int64_t> keep = live;
  keep.insert(writable);
  removeLayerKeys([&](int64_t id) { return keep.count(id) > 0; });

  sync::MutexLock lk(*lock);
  curId = writable;
  cur = std::make_shared<MergeIndexer>(std::move(layers));
  mergedTime = snapTime;
  needRefresh = !snap;
}

void FsIndexRunner::removeLayerKeys(const std::function<bool(int64_t)>& keep) {
  auto snap = ldb.GetSnapshot();
  if (!snap) return;
  const auto ro = (*snap)->Options();
  auto_close_db::Range range{dbPrefix, prefixEnd(dbPrefix)};
  auto it = ldb.NewIterator(&range, &ro);
  leveldb::WriteBatch batch;
  int pending = 0;
  auto flush = [&] {
    if (pending == 0) return;
    (void)ldb.Write(&batch);  // keys left now go at the next clean-up
    batch.Clear();
    pending = 0;
  };
  bool ok = it->Seek(dbPrefix);
  while (ok) {
    std::string_view key = it->Key();
    std::string_view rest = key.substr(dbPrefix.size());
    size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || (rest[n] >= 'a' && rest[n] <= 'f'))) ++n;
    // A layer key: the id in hexadecimal without leading zeros, then "p:"
    // or "t:".
    const bool layerKey = n > 0 && rest[0] != '0' && n <= 15 && rest.size() >= n + 2 &&
                          (rest[n] == 'p' || rest[n] == 't') && rest[n + 1] == ':';
    if (!layerKey) {
      ok = it->Next();
      continue;
    }
    const auto id = static_cast<int64_t>(*parseHex(rest.substr(0, n)));
    const std::string group(key.substr(0, dbPrefix.size() + n + 2));
    if (keep(id)) {
      // Past this layer's keys of this kind: ':' + 1.
      ok = it->Seek(group.substr(0, group.size() - 1) + ";");
      continue;
    }
    for (; ok && it->Key().starts_with(group); ok = it->Next()) {
      batch.Delete(leveldb::Slice(it->Key().data(), it->Key().size()));
      if (++pending >= kDeleteBatch) flush();
    }
  }
  flush();
}

base::Result<FsIndexRunner::viewPtr> FsIndexRunner::current() {
  sync::MutexLock lk(*lock);
  if (!cur) return base::Fail(ErrAlreadyClosed());
  return cur;
}

int64_t FsIndexRunner::CurId() {
  sync::MutexLock lk(*lock);
  return curId;
}

std::vector<FsIndexerPtr> FsIndexRunner::Layers() {
  sync::MutexLock lk(*lock);
  if (!cur) return {};
  return cur->Indexers;
}

void FsIndexRunner::setNeedRefresh(bool v) {
  sync::MutexLock lk(*lock);
  needRefresh = v;
}

bool FsIndexRunner::getNeedRefresh() {
  sync::MutexLock lk(*lock);
  return needRefresh;
}

bool FsIndexRunner::isNeedRefresh() {
  sync::MutexLock lk(*lock);
  return needRefresh || (cur && !building_ && cur->Indexers.size() <= 1);
}

base::Status FsIndexRunner::IndexPaths(const base::ContextPtr& ctx, std::vector<std::string> paths) {
  bool full = false;
  {
    sync::ReadLock gate(*writeGate);
    auto ops = NewIndexPathOps(ldb);
    if (!ops) return base::Fail(ops.error());
    auto run = currentRun();
    if (!run) {
      (void)(*ops)->Close();  // nothing was added
      return base::Fail(run.error());
    }
    for (auto& p : paths) {
      if (isRoot(p)) p = ".";
    }
    auto sorted = getSortedPaths(std::move(paths));
    if (sorted.size() == 1 && sorted[0] == ".") {
      setNeedRefresh(true);
      (void)(*ops)->Close();  // nothing was added
      return base::Ok();
    }
    for (const auto& p : sorted) {
      if (skippedPath(p)) continue;
      auto st = indexPath(ctx, *run, ops->get(), p);
      if (!st && !st.error().Is(ErrNextIndex())) {
        IndexerLog().Warnln("indexPath=", p, "failed, err=", st.error().Text());
      }
    }
    if (auto st = (*ops)->Close(); !st) IndexerLog().Warnln("index batch write failed, err=", st.error().Text());
    full = run->view->WriteCount() > opts.snapshotThreshold;
  }
  if (full) {
    app::api::IndexProgress progress{std::make_shared<base::Queue<int64_t>>(1),
                                     std::make_shared<base::Queue<base::Error>>(1)};
    DoSnapshot(ctx, getNeedRefresh(), progress);
  }
  return base::Ok();
}

base::Result<FsIndexRunner::indexRun> FsIndexRunner::currentRun() {
  sync::MutexLock lk(*lock);
  if (!cur) return base::Fail(ErrAlreadyClosed());
  return indexRun{cur, building_};
}

void FsIndexRunner::removePath(const base::ContextPtr& ctx, const indexRun& run, IndexPathOps* ops,
                               const std::string& path) {
  (void)run.view->Delete(ctx, ops, path);  // layers that do not hold it say so
  // Read-only LevelDB layers take no new entries, but a path gone is gone
  // from every layer.
  for (const auto& l : run.view->Indexers) {
    auto ll = std::dynamic_pointer_cast<LevelDBIndexer>(l);
    if (ll && ll->getReadonly()) (void)ll->removePath(ops, path);
  }
  // A build may have read the path before it went; the swap hides it.
  if (run.build) run.build->deleted.push_back(path);
}

base::Status FsIndexRunner::indexPath(const base::ContextPtr& ctx, const indexRun& run, IndexPathOps* ops,
                                      const std::string& path) {
  MergeIndexer& view = *run.view;
  const bool root = path == ".";
  const std::string fsPath = root ? "" : path;
  auto info = topFs->StatNetFile(ctx, fsPath);
  if (!info) {
    // Gone: its entry goes with everything under it. A root that is gone
    // (an unmounted disk) keeps its index.
    if (root) return base::Ok();
    if (auto s = view.Stat(ctx, path)) {
      std::string p = (*s)->Path();
      if ((*s)->IsDir() && !p.ends_with('/')) p += '/';
      removePath(ctx, run, ops, p);
    }
    return base::Ok();
  }
  const bool dir = (*info)->IsDir();
  if (!dir && (*info)->Size() == 0) return base::Ok();
  const char* type = dir ? "dir" : "file";
  publish(events::ItemStarted, {{"action", "update"}, {"item", path}, {"type", type}});
  base::Status st = base::Ok();
  // The root has no entry of its own: its tree is indexed as a changed
  // folder's.
  if (!root) st = view.IndexPath(ctx, ops, **info);
  if (st && dir) {
    auto walk = netfs::GetSortNetFiles(ctx, topFs, fsPath);
    while (true) {
      auto e = walk->Queue()->Receive(*ctx);
      if (!e || netfs::IsEnd(*e)) break;
      if (skippedEntry(**e)) continue;
      st = view.IndexPath(ctx, ops, **e);
      if (!st) break;
    }
  }
  nlohmann::json err = nullptr;
  if (!st) err = st.error().Text();
  publish(events::ItemFinished, {{"item", path}, {"error", err}, {"type", type}, {"action", "update"}});
  return st;
}

base::Status FsIndexRunner::DeletePaths(const base::ContextPtr& ctx, std::vector<std::string> paths) {
  sync::ReadLock gate(*writeGate);
  auto run = currentRun();
  if (!run) return base::Fail(run.error());
  auto ops = NewIndexPathOps(ldb);
  if (!ops) return base::Fail(ops.error());
  for (const auto& p : getSortedPaths(std::move(paths))) {
    if (isRoot(p)) continue;  // the root has no entry
    removePath(ctx, *run, ops->get(), p);
  }
  if (auto st = (*ops)->Close(); !st) IndexerLog().Warnln("delete batch write failed, err=", st.error().Text());
  return base::Ok();
}

base::Result<netfs::NetFileInfoPtr> FsIndexRunner::Stat(const base::ContextPtr& ctx, const std::string& path) {
  auto v = current();
  if (!v) return base::Fail(v.error());
  return (*v)->Stat(ctx, path);
}

base::Result<netfs::NetFileInfos> FsIndexRunner::List(const base::ContextPtr& ctx, const std::string& dir) {
  auto v = current();
  if (!v) return base::Fail(v.error());
  netfs::NetFileInfos out;
  auto st = listIterator(ctx, **v, isRoot(dir) ? "" : dir, false,
                         [&](const base::ContextPtr&, const netfs::NetFileInfoPtr& e) {
                           out.push_back(e);
                           return base::Ok();
                         });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status FsIndexRunner::QueryByTime(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                        FsQueryResult& res) {
  auto v = current();
  if (!v) return base::Fail(v.error());
  return (*v)->QueryByTime(ctx, q, from, res);
}

base::Status FsIndexRunner::QueryByName(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                        FsQueryResult& res) {
  auto v = current();
  if (!v) return base::Fail(v.error());
  return (*v)->QueryByName(ctx, q, from, res);
}

void FsIndexRunner::DoSnapshot(const base::ContextPtr& ctx, bool fromFs, app::api::IndexProgress progress) {
  // No index run is between its view and its writes while the view turns.
  sync::WriteLock gate(*writeGate);
  sync::MutexLock lk(*lock);
  auto refuse = [&](const base::Error& e, const char* why) {
    offerErr(progress.ErrorCh, e);
    if (progress.ErrorCh) progress.ErrorCh->Close();
    IndexerLog().Warnln(why);
  };
  if (!cur) return refuse(ErrAlreadyClosed(), "doSnapshot already closed");
  if (building_) return refuse(ErrMergeConflict(), "doSnapshot another merging exists");
  // A refresh asked for stays asked for until a build from the file system
  // has succeeded.
  if (fromFs) needRefresh = false;
  auto b = std::make_shared<building>();
  b->curId = ++curId;
  b->leveldbNew = newLayer(b->curId);
  b->old = cur->Indexers;
  // New entries go to the new layer only. A snapshot layer stays open to
  // deletes: it takes no new entries anyway.
  for (auto& l : b->old) {
    if (std::dynamic_pointer_cast<LevelDBIndexer>(l)) l->SetReadonly(true);
  }
  std::vector<FsIndexerPtr> layers{b->leveldbNew};
  layers.insert(layers.end(), b->old.begin(), b->old.end());
  b->view = std::make_shared<MergeIndexer>(std::move(layers));
  b->usingFs = fromFs;
  b->progress = std::move(progress);
  b->dir = indexDir + "/" + indexDayDirName(b->curId, utils::RefTimeDay(clock));
  std::tie(b->ctx, b->cancel) = base::WithCancel(ctx);
  building_ = b;
  cur = b->view;
  std::thread prev = std::move(buildTask);
  buildTask = std::thread([this, b, prev = std::move(prev)]() mutable {
    if (prev.joinable()) prev.join();
    merging(std::move(b));
  });
}

void FsIndexRunner::merging(std::shared_ptr<building> b) {
  // The source, read by the maker on this task: a walk of the file system,
  // or the old layers.
  int64_t count = 0;
  bool endSeen = false;
  netfs::NetFileInfoPtr last;
  std::unique_ptr<netfs::SortWalk> walk;
  std::shared_ptr<netfs::NetFileInfoQueue> in;
  std::unique_ptr<MergeIndexer> old;
  FsIteratorPtr it;
  std::string lastPath;
  // A batch of the old layers' entries: their paths back to back in one
  // buffer, so that a batch takes a few allocations, not one per entry.
  struct entryBatch {
    std::string paths;
    std::vector<std::pair<size_t, StoredInfo>> ends;  // each path's end in paths
  };
  std::unique_ptr<base::Queue<entryBatch>> reads;
  std::thread reader;
  std::atomic<bool> readAll = false;
  entryBatch readBatch;
  size_t readPos = 0;
  DiskSnapshotMaker::Pull pull;
  using Pulled = DiskSnapshotMaker::Pulled;
  auto counted = [&] {
    if (++count % kProgressEvery == 0) offer(b->progress.TotalCount, count);
  };
  if (b->usingFs) {
    if (allFiles) {
      in = allFiles(b->ctx);
    } else {
      walk = netfs::GetSortNetFiles(b->ctx, topFs, "");
      in = walk->Queue();
    }
    pull = [&](const base::ContextPtr& ctx, MakerEntry& out) -> Pulled {
      while (in) {
        auto e = in->Receive(*ctx);
        if (!e) return Pulled::kClosed;
        last = std::move(*e);
        if (netfs::IsEnd(last)) {
          endSeen = true;
          return Pulled::kEnd;
        }
        // A walked entry builds its path on each call: once here.
        lastPath = last->Path();
        if (skippedEntry(last->Name(), lastPath)) continue;
        counted();
        out = MakerEntryOf(*last, lastPath);
        return Pulled::kEntry;
      }
      return Pulled::kClosed;
    };
  } else {
    old = std::make_unique<MergeIndexer>(b->old);
    it = old->Iterator(b->ctx, "", true);
    // The old layers are read on a task of their own, a batch at a time,
    // while the maker writes what came before.
    reads = std::make_unique<base::Queue<entryBatch>>(kReadBatches);
    reader = std::thread([&, ctx = b->ctx] {
      entryBatch batch;
      size_t pathBytes = kReadBatch * 64;
      auto fresh = [&] {
        batch.paths.reserve(pathBytes);
        batch.ends.reserve(kReadBatch);
      };
      fresh();
      bool sent = true;
      while (it->Next()) {
        batch.paths += it->Path();
        batch.ends.emplace_back(batch.paths.size(), it->Info());
        if (batch.ends.size() < kReadBatch) continue;
        pathBytes = std::max(pathBytes, batch.paths.size());
        if (!reads->Send(std::move(batch), *ctx)) {
          sent = false;
          break;
        }
        batch = entryBatch();
        fresh();
      }
      if (sent && !batch.ends.empty()) sent = static_cast<bool>(reads->Send(std::move(batch), *ctx));
      // The end is only seen when every entry went through and the build
      // was not cut short meanwhile.
      if (sent && !ctx->Err()) readAll = true;
      reads->Close();
    });
    pull = [&](const base::ContextPtr& ctx, MakerEntry& out) -> Pulled {
      if (endSeen) return Pulled::kClosed;
      while (readPos >= readBatch.ends.size()) {
        auto r = reads->Receive(*ctx);
        if (!r) {
          if (!readAll || ctx->Err()) return Pulled::kClosed;
          endSeen = true;
          return Pulled::kEnd;
        }
        readBatch = std::move(*r);
        readPos = 0;
      }
      counted();
      const size_t from = readPos == 0 ? 0 : readBatch.ends[readPos - 1].first;
      const auto& [end, info] = readBatch.ends[readPos++];
      out.path = std::string_view(readBatch.paths).substr(from, end - from);
      out.size = info.size;
      out.unixMillis = info.unixMillis;
      out.mode = info.mode;
      out.dir = (info.mode & netfs::kModeDir) != 0;
      return Pulled::kEntry;
    };
  }

  IndexerLog().Debugln("merging indexDir=", b->dir);
  std::optional<base::Error> err;
  viewPtr newView;
  std::error_code ec;
  const bool madeDir = std::filesystem::create_directory(b->dir, ec);
  if (!madeDir) {
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    err = base::ErrnoError("mkdir " + b->dir, ec.value());
  } else {
    ::chmod(b->dir.c_str(), 0700);
  }
  if (!err) {
    DiskSnapshotMaker maker(std::move(pull), opts.maker);
    if (auto made = maker.Make(b->ctx, b->dir); !made) {
      IndexerLog().Warnln("make disk snapshot err=", made.error().Text());
      err = made.error();
    }
  }
  if (err) b->cancel();  // the walk stops waiting on a queue nobody reads
  if (reader.joinable()) {
    reads->Close();  // a reader still sending stops
    reader.join();
  }
  if (it) it->Release();
  it.reset();
  walk.reset();
  if (b->ctx->Err()) endSeen = false;
  if (endSeen) {
    offer(b->progress.TotalCount, count);
  } else if (b->usingFs) {
    IndexerLog().Warnln("end file not found merging, fi=", last ? last->Path() : std::string());
    offerErr(b->progress.ErrorCh, ErrScanDirFailed());
  }
  if (!err && !endSeen) err = ErrScanDirFailed();
  {
    // No index run writes through the old view from here to the swap, so
    // every path it wrote is hidden in the new snapshot.
    sync::WriteLock gate(*writeGate);
    if (!err) {
      auto w = NewDiskWrapper(b->dir, checker);
      if (!w) {
        IndexerLog().Warnln("new disk indexer err=", w.error().Text(), "indexDir=", b->dir);
        if (w.error().Is(ErrFileNotReady())) {
          newView = std::make_shared<MergeIndexer>(std::vector<FsIndexerPtr>{b->leveldbNew});
          b->merged = true;
        } else {
          err = w.error();
        }
      } else {
        (*w)->indexerId = b->curId;
        // Each path written while the snapshot was built is answered by the
        // new layer alone; entries below a written folder stay in the
        // snapshot.
        auto it = b->leveldbNew->Iterator(b->ctx, "", true);
        while (it->Next()) (void)(*w)->hidePath(it->Path());
        it->Release();
        // Paths removed while it was built, which the walk or the old
        // layers may have handed to it; unless made again since.
        for (const auto& p : b->deleted) {
          std::string_view fsPath(p);
          if (fsPath.ends_with('/')) fsPath.remove_suffix(1);
          if (!topFs->StatNetFile(b->ctx, std::string(fsPath))) (void)(*w)->Delete(b->ctx, nullptr, p);
        }
        newView = std::make_shared<MergeIndexer>(std::vector<FsIndexerPtr>{b->leveldbNew, *w});
        b->merged = true;
      }
    }
    if (madeDir && (err || newView->Indexers.size() == 1)) {
      // A failed build, or an empty snapshot nobody will open.
      std::filesystem::remove_all(b->dir, ec);
    }
    merged(b, newView, err);
  }
  b->cancel();
  if (!err) {
    for (auto& l : b->old) (void)l->Close();  // the LevelDB layers' Close does nothing
    removeLayerKeys([&](int64_t id) { return id >= b->curId; });
    if (auto dirs = getIndexDayFiles(indexDir)) removeOutdateDirs(indexDir, utils::RefTimeDay(clock) - 7, *dirs);
  }
  // The build ends only now, so that the next one never meets its clean-up.
  {
    sync::MutexLock lk(*lock);
    if (building_ == b) building_.reset();
  }
  if (err) offerErr(b->progress.ErrorCh, *err);
  if (b->progress.ErrorCh) b->progress.ErrorCh->Close();
}

void FsIndexRunner::merged(const std::shared_ptr<building>& b, viewPtr newView, std::optional<base::Error> err) {
  sync::MutexLock lk(*lock);
  if (err) {
    mergingErr = err;
    if (b->usingFs) needRefresh = true;
    return;
  }
  if (!cur) {
    (void)newView->Close();
    return;
  }
  cur = std::move(newView);
  mergedTime = clock.Now();
  mergingErr.reset();
}

sdkbase::models::RootSearchStatus FsIndexRunner::Status() {
  sync::MutexLock lk(*lock);
  sdkbase::models::RootSearchStatus s;
  if (mergingErr) s.LastError = mergingErr->Text();
  if (mergedTime != base::TimePoint{}) s.LastIndexAllTime = utils::TimeToWeekString(mergedTime, clock);
  if (building_) {
    s.Indexing = true;
  } else {
    s.NeedRefresh = needRefresh || mergedTime == base::TimePoint{} || clock.Now() - mergedTime > std::chrono::hours(24);
  }
  return s;
}

base::Status FsIndexRunner::Close() {
  viewPtr v;
  std::thread task;
  std::shared_ptr<building> b;
  {
    sync::MutexLock lk(*lock);
    if (closed) return base::Fail(ErrAlreadyClosed());
    closed = true;
    v = std::move(cur);
    cur.reset();
    b = building_;
    task = std::move(buildTask);
  }
  if (b) b->cancel();
  if (task.joinable()) task.join();
  if (v) (void)v->Close();
  return base::Ok();
}

}  // namespace quillora::fsindex
