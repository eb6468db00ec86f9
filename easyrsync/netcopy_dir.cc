#include "easyrsync/netcopy_dir.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "easyrsync/netcopy.h"
#include "easyrsync/servercopy.h"
#include "easyrsync/task_manager.h"
#include "easyrsync/wire.h"
#include "lib/base/path.h"
#include "lib/base/task.h"
#include "lib/fs/install.h"
#include "lib/netfs/durable.h"
#include "lib/netfs/failure.h"

namespace quillora::easyrsync {

using base::Fail;
using base::Ok;
using base::Status;
using netfs::NetFileInfoPtr;

namespace {

// A plain file: no type bit set (not a folder, link, pipe, device or
// socket).
bool copyReads(const netfs::NetFileInfo& e) { return (e.Mode() & netfs::kModeType) == 0; }

// The target text of a listed link. Listings of this computer's file
// systems leave it out (only open folders read targets): it is read from
// the link's folder, opened from the top, then.
std::string linkTextOf(netfs::NetFileSystem& fs, const netfs::NetFileInfo& e) {
  std::string t = e.Link();
  if (!t.empty()) return t;
  auto* durable = dynamic_cast<netfs::DurableNetFileSystem*>(&fs);
  if (durable == nullptr) return t;
  std::string last;
  auto dir = durable->OpenNetParent(e.Path(), false, &last);
  if (!dir) return t;
  char buf[4096];
  ssize_t n = ::readlinkat(dir->fd.Get(), last.c_str(), buf, sizeof buf);
  if (n > 0) t.assign(buf, static_cast<size_t>(n));
  return t;
}

constexpr size_t kFanOutQueue = 16;
constexpr int kWorkers = 5;

std::string trim(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string join(const std::string& dir, const std::string& rel) {
  if (rel.empty()) return base::CleanPath(dir);
  return base::CleanPath(dir + "/" + rel);
}

std::string parentDir(const std::string& p) {
  auto i = p.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}


}  // namespace

std::string relPath(const std::string& p, const std::string& top) {
  std::string t = trim(top);
  // A file system may give its entries' paths with or without the leading
  // slash of the path they were listed under.
  std::string_view q = p;
  while (q.starts_with('/')) q.remove_prefix(1);
  if (t.empty() || t.size() > q.size() || !q.starts_with(t)) return p;
  std::string rest(q.substr(t.size()));
  if (rest.starts_with('/')) rest.erase(0, 1);
  return rest;
}

bool isAlreadyDeleted(const std::set<std::string>& set, const std::string& p) {
  for (std::string d = parentDir(p); d != "" && d != "." && d != "/"; d = parentDir(d)) {
    if (set.count(d)) return true;
  }
  return false;
}

NetDirJob::NetDirJob(netfs::NetFileSystemPtr fromFs, netfs::NetFileSystemPtr destFs, std::string source,
                     std::string dest, std::string copySubAction, JobInfo jobInfo, base::Clock& clock)
    : jobBase(kJobTypeNetDir, this),
      clock_(clock),
      fromFs_(std::move(fromFs)),
      destFs_(std::move(destFs)),
      source_(std::move(source)),
      dest_(std::move(dest)),
      copySubAction_(std::move(copySubAction)),
      jobInfo_(std::move(jobInfo)) {
  createdAtNs_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
}

NetDirJobPtr NewNetDirJob(netfs::NetFileSystemPtr fromFs, netfs::NetFileSystemPtr destFs, std::string source,
                          std::string dest, std::string copySubAction, JobInfo jobInfo, base::Clock& clock) {
  return std::make_shared<NetDirJob>(std::move(fromFs), std::move(destFs), std::move(source), std::move(dest),
                                     std::move(copySubAction), std::move(jobInfo), clock);
}

std::string NetDirJob::GetParentKey() const {
  std::lock_guard lk(mu_);
  return jobInfo_.ParentKey;
}

void NetDirJob::SetParentKey(std::string key) {
  std::lock_guard lk(mu_);
  jobInfo_.ParentKey = std::move(key);
}

FileSentCount NetDirJob::FileSent() {
  int64_t sent = sentCount_.load(std::memory_order_relaxed);
  return {sent, std::max(fileCount_.load(std::memory_order_relaxed), sent),
          base::TimePoint(base::Duration(createdAtNs_.load(std::memory_order_relaxed)))};
}

RsyncJobInfo NetDirJob::GetInfo() {
  RsyncJobInfo info;
  {
    std::lock_guard lk(mu_);
    FillJobInfo(info, jobInfo_);
  }
  info.ToRelPath.clear();  // a tree shows only its source path
  info.CopySubAction = copySubAction_;
  info.IsDir = true;
  int64_t sent = sentCount_.load(std::memory_order_relaxed);
  int64_t dirCount = std::max(fileCount_.load(std::memory_order_relaxed), sent);
  info.DirCount = dirCount;
  info.DirTransfer = sent;
  if (JobError e = jobBase.Err()) info.Err = e->Text();
  int64_t p = progress_.load(std::memory_order_relaxed);
  info.Progress = p == 100 ? 100 : (dirCount == 0 ? 0 : sent * 99 / dirCount);
  return info;
}

void NetDirJob::Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) {
  createdAtNs_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
  mgr.reportJobStarted(*this);
  if (auto s = netDirCopy(ctx, mgr); !s) jobBase.setErrOnly(s.error());
}

// What the tasks of one tree copy share.
struct NetDirJob::run {
  std::shared_ptr<netfs::NetFileInfoQueue> out[3];
  std::mutex mu;
  std::optional<base::Error> createErr;  // guarded by mu: the first failed creation
  std::optional<base::Error> skipped;    // guarded by mu: the first entry no copy reads
  std::vector<NetFileInfoPtr> listedDirs, listedOthers;  // guarded by mu (scanner)
  std::optional<std::vector<NetFileInfoPtr>> extras;  // guarded by mu (comparer)
  std::atomic<bool> endSeen{false};
};

Status NetDirJob::netDirCopy(const base::ContextPtr& ctx, RsyncTaskManager& mgr) {
  auto opened = fromFs_->OpenNetFile(ctx, source_);
  if (!opened) return Fail(opened.error());
  netfs::NetFilePtr handle = std::move(*opened);
  struct closer {
    netfs::NetFilePtr& f;
    ~closer() { (void)f->Close(); }
  } closeHandle{handle};
  auto st = handle->StatCtx(ctx);
  if (!st) return Fail(st.error());
  if (!(*st)->IsDir()) return Fail("not dir");

  auto r = std::make_shared<run>();
  if (auto s = destFs_->MakeNetDir(ctx, dest_, (*st)->Mode(), (*st)->ModTime()); !s) r->createErr = s.error();

  for (auto& q : r->out) q = std::make_shared<netfs::NetFileInfoQueue>(kFanOutQueue);
  auto walk = netfs::GetSortNetFiles(ctx, fromFs_, source_);
  std::unique_ptr<netfs::SortWalk> destWalk;
  if (copySubAction_ == "rsync") destWalk = netfs::GetSortNetFiles(ctx, destFs_, dest_);

  base::TaskGroup tasks;
  // Fan-out: every entry to the scanner and the comparer in listing order;
  // their queues close after the last one (END travels like any entry) or
  // when ctx ends.
  tasks.Go([&] {
    while (true) {
      auto e = walk->Queue()->Receive(*ctx);
      if (!e) break;
      if (!r->out[0]->Send(*e, *ctx) || !r->out[1]->Send(*e, *ctx)) break;
    }
    r->out[0]->Close();
    r->out[1]->Close();
  });
  // Scanner. It hands each entry on to the workers once it handled it, so a
  // file's folder (listed before the file) exists on the target before the
  // file is copied: a target that needs the parent of a new file (a share,
  // an SFTP server) failed the copies that overtook their folder's
  // creation.
  tasks.Go([&] {
    auto scan = [&](const NetFileInfoPtr& e) {
      if (netfs::IsEnd(e)) {
        r->endSeen = true;
        return;
      }
      std::string target = join(dest_, relPath(e->Path(), source_));
      if (e->IsDir()) {
        auto s = destFs_->MakeNetDir(ctx, target, e->Mode(), e->ModTime());
        std::lock_guard lk(r->mu);
        r->listedDirs.push_back(e);
        if (!s) {
          Log().Warnln("create dir failed", s.error().Text());
          if (!r->createErr) r->createErr = s.error();
        }
      } else if (e->IsSymlink()) {
        auto s = destFs_->CreateNetSymlink(ctx, target, linkTextOf(*fromFs_, *e));
        std::lock_guard lk(r->mu);
        if (!s) {
          Log().Warnln("create symlink failed", s.error().Text());
          if (!r->createErr) r->createErr = s.error();
        } else {
          r->listedOthers.push_back(e);
        }
      } else if (!copyReads(*e)) {
        // A pipe, device or socket is never opened: it could wait or never
        // end. It stays where it is and fails the job, named.
        std::lock_guard lk(r->mu);
        if (!r->skipped) {
          r->skipped = base::Error(e->Path() + ": " + fs::ErrSkipped().Text(), fs::ErrSkipped());
        }
      } else {
        fileCount_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lk(r->mu);
        r->listedOthers.push_back(e);
      }
    };
    while (auto e = r->out[0]->Receive(*ctx)) {
      scan(*e);
      if (!r->out[2]->Send(*e, *ctx)) break;
    }
    r->out[2]->Close();
  });
  // Comparer ("rsync") or drain.
  tasks.Go([&] {
    if (!destWalk) {
      while (r->out[1]->Receive(*ctx)) {
      }
      return;
    }
    int ends = 0;
    auto next = [&](netfs::NetFileInfoQueue& q) -> NetFileInfoPtr {
      auto e = q.Receive(*ctx);
      if (!e) return nullptr;
      if (netfs::IsEnd(*e)) {
        ends++;
        return nullptr;
      }
      return *e;
    };
    std::vector<NetFileInfoPtr> extras;
    auto& srcQ = *r->out[1];
    auto& dstQ = *destWalk->Queue();
    NetFileInfoPtr s = next(srcQ), d = next(dstQ);
    while (s && d) {
      std::string rs = relPath(s->Path(), source_), rd = relPath(d->Path(), dest_);
      if (rs == rd) {
        s = next(srcQ);
        d = next(dstQ);
      } else if (netfs::PathCompareV2(rs + (s->IsDir() ? "/" : ""), rd + (d->IsDir() ? "/" : "")) < 0) {
        s = next(srcQ);
      } else {
        extras.push_back(d);
        d = next(dstQ);
      }
    }
    if (!d) {
      while (next(srcQ)) {
      }
    } else {
      for (; d; d = next(dstQ)) extras.push_back(d);
    }
    if (ends == 2) {
      std::lock_guard lk(r->mu);
      r->extras = std::move(extras);
    } else {
      Log().Warnln("diffNetFile isEnd", ends);
      Log().Warnln("diff net files failed, err=", ErrUnexpectedClosed().Text());
    }
  });
  // Workers.
  for (int w = 0; w < kWorkers; w++) {
    tasks.Go([&] {
      std::vector<NetFileInfoPtr> retry;
      int failures = 0;
      bool canceled = false;
      // False: stop the worker.
      auto handle = [&](const NetFileInfoPtr& e) -> bool {
        if (netfs::IsEnd(e) || e->IsDir() || e->IsSymlink() || !copyReads(*e)) return true;
        std::string rel = relPath(e->Path(), source_);
        std::string target = join(dest_, rel);
        JobInfo child;
        {
          std::lock_guard lk(mu_);
          child = jobInfo_.Clone("/" + rel);
          child.ParentKey = jobInfo_.Key;
        }
        auto make = [&]() -> RsyncJobPtr {
          RsyncJobPtr job;
          RsyncJobBase* base;
          if (fromFs_ == destFs_ && fromFs_->NetFileFeature()->ServerFileCopyFn) {
            auto j = NewServerCopyJob(fromFs_, e, e->Path(), target, "copy", child);
            base = &j->jobBase;
            job = JobOf(j);
          } else {
            auto j = NewNetFileJob(fromFs_, destFs_, e, e->Path(), target, "copy", child, clock_);
            base = &j->jobBase;
            job = JobOf(j);
          }
          auto [cctx, cancel] = base::WithCancel(ctx);
          base->SetContext(cctx, cancel);
          return job;
        };
        RsyncJobPtr job = AddChildJob(mgr, ctx, make);
        sentCount_.fetch_add(1, std::memory_order_relaxed);
        if (!WaitClosedOrDone(job->Closed(), *ctx)) return false;
        JobError err = job->Err();
        if (!err) {
          failures = 0;
          return true;
        }
        if (err->Is(base::ErrCanceled()) || err->Is(ErrTaskStopped())) {
          canceled = true;
          return true;
        }
        retry.push_back(e);
        if (++failures > 2) {
          jobBase.cancelWithError(*err);
          return false;
        }
        if (netfs::IsNetworkFailed(*err)) return PauseOrDone(clock_, kNetworkPause, *ctx);
        // The system's texts begin with a capital ("No space left on device").
        std::string text = err->Text();
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (text.find("no space left") != std::string::npos) {
          jobBase.cancelWithError(*err);
          return false;
        }
        return true;
      };
      bool going = true;
      while (going) {
        auto e = r->out[2]->Receive(*ctx);
        if (!e) break;
        going = handle(*e);
      }
      while (going && !retry.empty()) {
        auto taken = std::move(retry);
        retry.clear();
        for (const auto& e : taken) {
          if (!(going = handle(e))) break;
        }
      }
      if (canceled) jobBase.setErrOnly(base::ErrCanceled());
    });
  }
  tasks.Wait();
  walk.reset();
  destWalk.reset();

  if (JobError e = jobBase.Err()) return Fail(*e);
  if (auto e = ctx->Err()) return Fail(*e);
  std::lock_guard lk(r->mu);
  if (copySubAction_ == "rsync") {
    if (!r->extras) return Fail(ErrUnexpectedClosed());
    std::set<std::string> removed;
    for (const auto& x : *r->extras) {
      std::string rel = relPath(x->Path(), dest_);
      if (isAlreadyDeleted(removed, rel)) continue;
      (void)destFs_->RemoveNetFile(ctx, x->Path());
      if (x->IsDir()) removed.insert(rel);
    }
  }
  // A tree copied in part is no success: the listing broke off.
  if (!r->endSeen) return Fail(ErrUnexpectedClosed());
  if (copySubAction_ == "move") {
    if (r->createErr) return Fail(*r->createErr);
    // What was copied goes: files and links, then every listed directory
    // left empty (deepest first), then the top when empty. Left-out entries
    // and the directories holding them stay.
    // Each of them was copied whole and synced first; one that stays fails
    // the job, named.
    std::optional<base::Error> stayed;
    for (const auto& x : r->listedOthers) {
      fs::NoteDurable(fs::DurableStep::kRemoveSource, x->Path());
      if (auto s = fromFs_->RemoveNetFile(ctx, x->Path()); !s && !stayed) {
        stayed = base::Error(s.error().Text() + ": " + fs::ErrSourceStayed().Text(), fs::ErrSourceStayed());
      }
    }
    if (stayed) return Fail(*stayed);
    auto dirs = r->listedDirs;
    std::stable_sort(dirs.begin(), dirs.end(), [](const NetFileInfoPtr& a, const NetFileInfoPtr& b) {
      std::string pa = a->Path(), pb = b->Path();
      return std::count(pa.begin(), pa.end(), '/') > std::count(pb.begin(), pb.end(), '/');
    });
    auto removeIfEmpty = [&](const std::string& p) {
      auto list = fromFs_->ListNetFile(ctx, p);
      if (list && list->empty()) (void)fromFs_->RemoveNetFile(ctx, p);
    };
    for (const auto& d : dirs) removeIfEmpty(d->Path());
    removeIfEmpty(source_);
  }
  // The rest is copied (and, for a move, its sources gone); what was
  // skipped or could not be made fails the job.
  if (r->skipped) return Fail(*r->skipped);
  if (r->createErr) return Fail(*r->createErr);
  progress_.store(100, std::memory_order_relaxed);
  return Ok();
}

}  // namespace quillora::easyrsync
