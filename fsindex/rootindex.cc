/*
 * Runs the index of one root: it turns search words into index queries, feeds changed paths to the
 * index and shuts the parts down in order. NewRootIndex opens the database, builds the runner on
 * it and starts the thread of run(), which passes batches from changedCh to the runner. Searches
 * parse the cursor, ask the runner and convert its results with toEntry. Close, the last
 * RemoveUserRoot and the end of the parent context lead to closeParts; dieCh, closed under the
 * lock, lets only one of them through.
 */
#include "fsindex/rootindex.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include <re2/re2.h>

#include "auto_close_db/db.h"
#include "easyrsync/localfs.h"
#include "fsindex/log.h"
#include "fsindex/names.h"
#include "lib/base/path.h"
#include "lib/fs/filemode.h"
#include "utils/filekind.h"
#include "utils/timetext.h"

namespace quillora::fsindex {

namespace api = app::api;
using sdkbase::models::FileBasicEntry;

namespace {

// 512 KiB, the lower size bound SearchFileType sets for icon numbers 1 to 3.
constexpr int64_t kMediaSizeFrom = 524288;
// Covers a whole Search call: the two searches of a plain word share it.
constexpr auto kSearchTimeout = std::chrono::seconds(15);

// An unknown name gives 255, the value NewQuery also uses when there is no filter.
int iconNumber(std::string_view name) {
  const auto& v = utils::IconTypeValues();
  auto it = v.find(name);
  return it == v.end() ? 255 : it->second;
}

std::string quote(std::string_view s) { return RE2::QuoteMeta(re2::StringPiece(s.data(), s.size())); }

// Empty parts are kept, since they show where the stars stood: "ab*" gives "ab" and "", "*ab"
// gives "" and "ab". There is always at least one part, so front() and back() may be used on the
// result.
std::vector<std::string> splitStar(std::string_view t) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t i = t.find('*', start);
    if (i == std::string_view::npos) {
      parts.emplace_back(t.substr(start));
      return parts;
    }
    parts.emplace_back(t.substr(start, i - start));
    start = i + 1;
  }
}

// Puts ".*" where splitStar cut a "*". The parts go in unchanged, so the caller must have quoted
// them.
std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += ".*";
    out += parts[i];
  }
  return out;
}

// The local date-time of the process's zone, "2006-01-02 15:04:05".
std::string localDateTime(base::TimePoint t) {
  // floor also rounds down before 1970: half a second before the epoch becomes second -1, where a
  // plain cast would give 0.
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

FileBasicEntry toEntry(const std::string& rootName, const netfs::NetFileInfo& info, bool localZone) {
  FileBasicEntry e;
  const bool isDir = info.IsDir();
  const base::TimePoint t = info.ModTime();
  std::string path = info.Path();
  std::string name = info.Name();
  if (name.empty()) name = std::string(fsPathName(path));
  e.FileType = isDir ? "dir" : "file";
  e.Mode = info.Mode();
  e.Name = name;
  e.ModifiedTick = utils::TimeToString(t);
  e.ModifiedTime = localZone ? localDateTime(t) : utils::TimeToLocalString(t, utils::DisplayZone());
  e.Rights = fs::FileMode(info.Mode()).String();
  e.Size = std::to_string(info.Size());
  e.IconType = utils::GetFileIcon(name, isDir);
  e.RootPath = base::CleanPath("/" + rootName + "/" + path);
  if (e.IconType == "image") e.TimeTag = utils::TimeToWeekString(t);
  return e;
}

}  // namespace

// The shape of the text picks the search. QueryType 0 runs in time order, 1 looks up a known start
// or end of the name, and 2 is a plain word. "ab*" is a start, "*ab" an end, "*a*b*" a regex
// alone, and ".jpg" or "*.jpg" an extension. The ext argument counts only when there is no text.
FsQueryInfo NewQuery(std::string_view filter, std::string_view ext, std::string_view text, std::string_view dirIn) {
  std::string dir(dirIn);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string t(text);
  std::string E;
  if (t.size() >= 3 && t.starts_with("*.")) {
    E = t.substr(1);
    t.clear();
  } else {
    E = ext;
  }
  if (!t.empty() && t[0] == '.') {
    E = t;
    t.clear();
  }
  int F = 255;
  if (!filter.empty()) {
    std::string_view f = filter;
    if (f.starts_with(".")) f.remove_prefix(1);
    F = iconNumber(f);
  }

  FsQueryInfo q;
  if (!t.empty()) {
    q.IconType = 255;
    q.Dir = dir;
    q.Ext = fsExt(t);
    // "report.pdf" is searched as "report". At least one character remains, because a text
    // starting with a dot was taken as an extension above.
    if (auto dot = t.rfind('.'); dot != std::string::npos && dot >= 1) t.resize(dot);
    if (!filter.empty()) q.IconType = F;
    auto parts = splitStar(t);
    // "*ab*" is treated as the plain word "ab", which lets it use the name search.
    if (parts.size() == 3 && parts.front().empty() && parts.back().empty()) parts = {parts[1]};
    // The icon of the text's own extension wins over the filter.
    auto iconOfExt = [&] {
      if (!q.Ext.empty()) return iconNumber(utils::GetFileIcon("." + q.Ext, false));
      return filter.empty() ? 255 : F;
    };
    if (!parts.front().empty()) {
      q.AscText = parts.front();
      q.QueryType = 1;
    }
    if (parts.front().empty() && parts.back().empty()) {
      q.IconType = iconOfExt();
      // "*a*b*" splits into "", "a", "b", "" and becomes ".*a.*b.*". The outer parts are empty and
      // need no quoting.
      for (size_t i = 1; i + 1 < parts.size(); i++) parts[i] = quote(parts[i]);
      q.RegexStr = joinParts(parts);
      q.QueryType = 0;
      return q;
    }
    if (!parts.back().empty()) {
      // The end of a name is looked up as the start of the reversed name, so "*ab" searches for
      // "ba".
      q.DescText = reverseRunes(parts.back());
      q.QueryType = 1;
    }
    if (q.AscText.empty() || q.DescText.empty()) return q;
    if (parts.size() == 1) {
      q.IconType = iconOfExt();
      q.QueryType = 2;
      return q;
    }
    // "ab*cd" becomes "^ab.*cd$". The anchors are added after quoting, which would otherwise turn
    // them into plain characters.
    for (size_t i = 0; i < parts.size(); i++) {
      if (parts[i].empty()) continue;
      std::string p = quote(parts[i]);
      if (i == 0) p = "^" + p;
      if (i + 1 == parts.size()) p += "$";
      parts[i] = p;
    }
    q.RegexStr = joinParts(parts);
    return q;
  }
  if (!E.empty()) {
    q.IconType = iconNumber(utils::GetFileIcon(E, false));
    q.Ext = fsExt(E);
    q.Dir = dir;
    q.QueryType = 0;
    return q;
  }
  q.IconType = F;
  q.Dir = dir;
  q.QueryType = 0;
  return q;
}

base::Result<std::shared_ptr<RootIndex>> NewRootIndex(const base::ContextPtr& parent, std::string_view rootName,
                                                      std::string_view dir, std::string_view indexDir,
                                                      events::Logger&, api::GetAllFilesFn allFiles,
                                                      RootIndexOptions opts) {
  std::shared_ptr<RootIndex> r(new RootIndex());
  std::tie(r->ctx, r->cancelFn) = base::WithCancel(parent);
  // The index names every file of the root: only its owner reads it.
  std::error_code ec;
  std::filesystem::create_directories(std::string(indexDir), ec);
  // create_directories leaves the mode of an existing directory alone, so it is set here each
  // time. An error from the creation is kept over one from chmod.
  if (::chmod(std::string(indexDir).c_str(), 0700) != 0 && !ec) {
    ec = std::error_code(errno, std::generic_category());
  }
  auto db = ec ? base::Result<std::unique_ptr<auto_close_db::DbWrapper>>(
                     base::Fail(base::Error("mkdir " + std::string(indexDir) + ": " + ec.message())))
               : auto_close_db::OpenDb(indexDir);
  if (!db) {
    IndexerLog().Warnln("create root index db failed, err=", db.error().Text());
    // The runner is not set yet, so the destructor returns early and the context has to be ended
    // here.
    r->cancelFn();
    return base::Fail(db.error());
  }
  r->rootName = rootName;
  r->dir = dir;
  r->indexDir = indexDir;
  r->ldb = std::move(*db);
  r->changedCh = std::make_shared<file_event::BatchQueue>(0);
  r->watches = opts.watches ? opts.watches : &file_event::DefaultFileWatchManager();
  auto topFs = easyrsync::NewLocalNetFileSystem(std::string(dir), "");
  // Read before allFiles is moved into the runner. With a file list from the caller, no change
  // events are subscribed to.
  const bool subscribe = !allFiles;
  r->runner = NewFsIndexerRunner(topFs, *r->ldb, "rn", std::string(indexDir), std::move(allFiles), opts.runner);
  if (subscribe) {
    r->events = opts.events ? opts.events : &file_event::DefaultFileEventManager();
    r->watchEventInfo = r->events->AddEvent(dir, false, r->changedCh, r->dieCh);
  }
  // Started after the queue, context and runner are in place, since run() uses them at once. The
  // bare pointer does not keep the index alive; the destructor joins the thread.
  r->runTask = std::thread([raw = r.get()] { raw->run(); });
  auto& l = IndexerLog();
  if (l.DebugOn()) l.Debugln("rootIdx ok, dataDir=", r->dir, "indexDir=", r->indexDir);
  return r;
}

RootIndex::~RootIndex() {
  if (!runner) return;  // never opened
  (void)Close();
  // Still joinable when run() closed the index itself, as closeParts cannot join its own thread.
  if (runTask.joinable()) runTask.join();
}

void RootIndex::run() {
  for (;;) {
    auto b = changedCh->Receive(*ctx);
    if (!b) break;  // closed, or the context ended
    bool all = false;
    // One "." makes the batch count as the whole root, and its other paths are not indexed singly.
    for (const auto& p : *b) all = all || p == ".";
    if (all) {
      // The whole root may have changed: a build from the file system is due.
      runner->setNeedRefresh(true);
      continue;
    }
    if (auto s = runner->IndexPaths(ctx, std::move(*b)); !s) {
      auto& l = IndexerLog();
      if (l.DebugOn()) l.Debugln("index changed paths of", dir, "failed, err=", s.error().Text());
    }
  }
  // The context given at the start ended: the index closes with it.
  (void)Close();
}

base::Status RootIndex::Close() {
  {
    sync::MutexLock lk(*mu);
    // Check and close happen under one lock, so of two callers at once the second gets this error
    // and does not reach closeParts.
    if (dieCh->Closed()) return base::Fail(base::Error("already die"));
    dieCh->Close();
  }
  // Runs without the lock: it joins the thread of run(), which may itself be waiting for the lock
  // in Close.
  closeParts();
  return base::Ok();
}

// The order matters. Ending the context wakes run() from Receive, the join waits until it has
// finished with the runner, and the runner closes before the database it was built on.
void RootIndex::closeParts() {
  cancelFn();
  if (runTask.joinable() && runTask.get_id() != std::this_thread::get_id()) runTask.join();
  (void)runner->Close();
  (void)ldb->Close();
  if (watchEventInfo) (void)events->RemoveEvent(*watchEventInfo);
  partsClosed.Close();
}

bool RootIndex::IsClosed() { return dieCh->Closed(); }

std::string RootIndex::DataDir() { return dir; }

api::IconStatMap RootIndex::IconStats() { return {}; }

void RootIndex::AddUserRoot(std::string_view token, std::string_view root) {
  sync::MutexLock lk(*mu);
  // Counts uses: a pair added twice must be removed twice.
  userRoots[std::string(token)][std::string(root)]++;
}

void RootIndex::RemoveUserRoot(std::string_view token, std::string_view root) {
  {
    sync::MutexLock lk(*mu);
    auto u = userRoots.find(token);
    if (u != userRoots.end()) {
      auto r = u->second.find(std::string(root));
      if (r != u->second.end()) {
        if (r->second <= 1) {
          u->second.erase(r);
        } else {
          r->second--;
        }
      }
      if (u->second.empty()) userRoots.erase(u);
    }
    if (!userRoots.empty() || dieCh->Closed()) return;
    dieCh->Close();
  }
  closeParts();
}

void RootIndex::IndexFs(api::IndexProgress progress) { runner->DoSnapshot(base::Background(), true, std::move(progress)); }

void RootIndex::IndexRefresh() {
  // The flag is set by run() when the whole root may have changed.
  if (!runner->isNeedRefresh()) return;
  api::IndexProgress p;
  p.TotalCount = std::make_shared<base::Queue<int64_t>>(1);
  p.ErrorCh = std::make_shared<base::Queue<base::Error>>(1);
  runner->DoSnapshot(base::Background(), true, std::move(p));
}

sdkbase::models::RootSearchStatus RootIndex::SearchStatus() {
  auto st = runner->Status();
  // Without a subscription the runner's own value stands.
  if (watchEventInfo) st.AutoIndexSupport = !watches->IsWatchingError(dir);
  return st;
}

base::Result<api::SearchPage> RootIndex::Search(std::string_view filter, std::string_view ext, std::string_view text,
                                                std::string_view searchDir, std::string_view cursor,
                                                int64_t pageSize) {
  FsFrom from = toFsFrom(cursor, pageSize);
  FsQueryInfo q = NewQuery(filter, ext, text, searchDir);
  FsQueryResult res;
  res.Entries.reserve(static_cast<size_t>(from.PageSize) + 1);
  auto [sctx, cancel] = base::WithTimeout(base::Background(), kSearchTimeout);
  base::Status st = base::Ok();
  // Widens the plain word to names that hold it anywhere: "ab" gives ".*ab.*".
  auto secondPhaseRegex = [&] {
    if (q.RegexStr.empty()) q.RegexStr = ".*" + quote(q.AscText) + ".*";
  };
  switch (q.QueryType) {
    case 0:
      from.QueryType = 0;
      st = runner->QueryByTime(sctx, q, from, res);
      break;
    case 1:
      from.QueryType = 1;
      st = runner->QueryByName(sctx, q, from, res);
      break;
    default:
      // A cursor of type 3 comes from a page that had already moved on to the time search, so the
      // name search is not run again.
      if (from.QueryType > 1) q.QueryType = static_cast<int>(from.QueryType);
      if (q.QueryType == 2) {
        from.QueryType = 2;
        st = runner->QueryByName(sctx, q, from, res);
        if (st && static_cast<int64_t>(res.Entries.size()) < from.PageSize) {
          FsFrom next;
          next.QueryType = 3;
          // With a page of 50 and 20 names found, the second search is asked for 30. PageSize then
          // goes back to 50 before next becomes the cursor, so the following page has its full
          // size.
          next.PageSize = from.PageSize - static_cast<int64_t>(res.Entries.size());
          FsQueryResult more;
          q.QueryType = 3;
          secondPhaseRegex();
          auto st2 = runner->QueryByTime(sctx, q, next, more);
          for (auto& e : more.Entries) res.Entries.push_back(std::move(e));
          next.PageSize = from.PageSize;
          from = next;
          // A failed second search is reported only when there is nothing to return; otherwise the
          // names found are kept.
          if (!st2 && res.Entries.empty()) st = st2;
        }
      } else {
        secondPhaseRegex();
        st = runner->QueryByTime(sctx, q, from, res);
      }
      break;
  }
  cancel();
  if (!st) return base::Fail(st.error());
  api::SearchPage page;
  for (const auto& e : res.Entries) page.entries.push_back(toEntry(rootName, *e, false));
  page.next = from.String();
  return page;
}

base::Result<api::SearchPage> RootIndex::SearchFileType(std::string_view iconType, std::string_view cursor,
                                                        int64_t pageSize) {
  FsFrom from = toFsFrom(cursor, pageSize);
  // This search runs in time order, whatever type the cursor carried.
  from.QueryType = 0;
  FsQueryInfo q;
  std::string_view t = iconType;
  if (t.starts_with(".")) t.remove_prefix(1);
  q.IconType = iconNumber(t);
  if (q.IconType >= 1 && q.IconType <= 3) q.SizeFrom = kMediaSizeFrom;
  FsQueryResult res;
  if (auto st = runner->QueryByTime(base::Background(), q, from, res); !st) return base::Fail(st.error());
  api::SearchPage page;
  for (const auto& e : res.Entries) page.entries.push_back(toEntry(rootName, *e, true));
  page.next = from.String();
  return page;
}

std::function<base::Result<api::SearchRootPtr>(const base::ContextPtr&, std::string_view, std::string_view,
                                               std::string_view, events::Logger&, const api::GetAllFilesFn&)>
RootIndexFactory() {
  return [](const base::ContextPtr& ctx, std::string_view rootName, std::string_view dir, std::string_view indexDir,
            events::Logger& bus, const api::GetAllFilesFn& allFiles) -> base::Result<api::SearchRootPtr> {
    auto r = NewRootIndex(ctx, rootName, dir, indexDir, bus, allFiles);
    if (!r) return base::Fail(r.error());
    return api::SearchRootPtr(std::move(*r));
  };
}

}  // namespace quillora::fsindex
