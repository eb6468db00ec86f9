/*
 * Pushes a folder tree: a scanner sends the listing to the receiver over one stream while five
 * workers transfer the listed files as child jobs of the task manager. The tree is listed twice,
 * once for the scanner and once for a feeder that fills a small queue for the workers. A worker
 * waits until a child is closed, then hands it to a collector, which waits until it is finished
 * and sorts it into confirmed or to be retried. Errors gather in the job base, and only a run
 * without one goes on to remove the sources of a move, using the lists kept under mu_.
 */
#include "easyrsync/dir_job.h"

#include <algorithm>
#include <optional>

#include "easyrsync/file_job.h"
#include "easyrsync/receiver.h"
#include "easyrsync/task_manager.h"
#include "easyrsync/wire.h"
#include "lib/base/path.h"
#include "lib/fs/install.h"
#include "lib/netfs/failure.h"

namespace quillora::easyrsync {
namespace {

using base::Fail;
using base::Ok;
using base::Status;

constexpr int kWorkers = 5;
// A short queue keeps the feeder, and so the sent count, at most a few entries ahead of the
// workers.
constexpr size_t kEntriesCap = 10;
constexpr size_t kHandedCap = 128;
constexpr base::Duration kNetworkPause = std::chrono::seconds(8);
// The check is "more than", so the third failure in a row is the one that stops the job.
constexpr int kMaxFailuresInRow = 2;

int64_t Nanos(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Waits for s or the end of ctx; true when s fired.
bool WaitSignal(const base::StopSignal& s, const base::ContextPtr& ctx) {
  if (s.Closed()) return true;
  // Closed by whichever comes first. If both have happened by the time it is looked at, s wins,
  // since the result asks only about s.
  base::StopSignal any;
  uint64_t a = s.OnClose([&] { any.Close(); });
  uint64_t b = ctx->Done().OnClose([&] { any.Close(); });
  any.Wait();
  // The callbacks refer to the local signal, so they are taken off before it goes out of scope.
  s.RemoveOnClose(a);
  ctx->Done().RemoveOnClose(b);
  return s.Closed();
}

// Sleeps d on clock; false when ctx ended first.
bool Pause(const base::ContextPtr& ctx, base::Clock& clock, base::Duration d, const std::function<void()>& armed) {
  base::StopSignal any;
  auto t = clock.AfterFunc(d, [&] { any.Close(); });
  // Called once the timer exists, so whoever drives the clock by hand can advance it from here on
  // without missing the timer.
  if (armed) armed();
  uint64_t b = ctx->Done().OnClose([&] { any.Close(); });
  any.Wait();
  ctx->Done().RemoveOnClose(b);
  t->Stop();
  // A context that ended counts as an interruption even when the timer has fired as well.
  return !ctx->Done().Closed();
}

// Compared by text, so an error rebuilt from its message alone is still recognised; no error at
// all is not a cancel.
bool IsCancelText(const JobError& e) {
  return e && (e->Text() == base::ErrCanceled().Text() || e->Text() == ErrTaskStopped().Text());
}

// Raises a to v but never lowers it: at 12, a call with 10 does nothing. A failed exchange reloads
// cur, so a larger value stored meanwhile ends the loop. The scanner and the feeder can therefore
// report their counts in either order.
void RaiseTo(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

const base::Error& ErrNotDir() {
  static const base::Error e("not dir");
  return e;
}

RsyncDirJob::RsyncDirJob(std::string source, std::string dest, std::string copySubAction, JobInfo jobInfo,
                         base::Clock& clock)
    : jobBase(kJobTypeDirPush, this),
      clock_(clock),
      source_(base::CleanPath(source)),
      dest_(std::move(dest)),
      copySubAction_(std::move(copySubAction)),
      jobInfo_(std::move(jobInfo)),
      walker_(DirWalker()) {
  // Children get the action "rsync" even when the folder's own is "move", because this job removes
  // the sources itself after the whole run. The paths are joined without a separator, so an
  // entry's path has to bring its own slash.
  childFactory_ = [this](const std::string& rel, JobInfo rec, base::ContextPtr ctx, base::CancelFunc cancel) {
    auto child = NewFileJob(source_ + rel, dest_ + rel, "rsync", std::move(rec), clock_);
    child->jobBase.SetContext(std::move(ctx), std::move(cancel));
    return JobOf(child);
  };
}

RsyncDirJobPtr NewDirJob(std::string source, std::string dest, std::string copySubAction, JobInfo jobInfo,
                         base::Clock& clock) {
  return std::make_shared<RsyncDirJob>(std::move(source), std::move(dest), std::move(copySubAction),
                                       std::move(jobInfo), clock);
}

RsyncJobInfo RsyncDirJob::GetInfo() {
  RsyncJobInfo info;
  info.Key = jobInfo_.Key;
  info.ParentKey = jobInfo_.ParentKey;
  if (jobInfo_.BasicInfo) {
    const JobBasicInfo& b = *jobInfo_.BasicInfo;
    info.FromDevice = b.FromDevice;
    info.FromDeviceName = b.FromDeviceName;
    info.ToDevice = b.ToDevice;
    info.ToDeviceName = b.ToDeviceName;
    info.UserToken = b.UserToken;
  }
  info.FromRelPath = jobInfo_.FromRelPath;
  info.ToRelPath = jobInfo_.ToRelPath;
  info.IsDir = true;
  int64_t pi = pi_.load(), count = fileCount_.load();
  info.DirCount = count;
  info.DirTransfer = pi;
  info.CopySubAction = copySubAction_;
  if (JobError e = jobBase.Err()) info.Err = e->Text();
  int64_t p = progress_.load();
  // 100 appears only after the whole run succeeded. Until then the share is scaled to 99: 50 of
  // 200 gives 24, 200 of 200 gives 99, and an unknown count gives 0 rather than a division by
  // zero.
  info.Progress = p == 100 ? 100 : (count > 0 ? pi * 99 / count : 0);
  return info;
}

FileSentCount RsyncDirJob::FileSent() {
  int64_t pi = pi_.load();
  // The feeder raises pi_ before fileCount_, so the total is lifted to pi here and never shows
  // less than what was sent.
  return {pi, std::max(fileCount_.load(), pi), base::TimePoint(std::chrono::nanoseconds(createdAtNs_.load()))};
}

void RsyncDirJob::Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) {
  createdAtNs_.store(Nanos(clock_.Now()));
  mgr.reportJobStarted(*this);
  if (auto s = rsyncClientDir(ctx, mgr); !s) jobBase.setErrOnly(s.error());
}

// Both listings of a run ask here, so the scanner and the feeder treat an unreadable folder alike.
unreadableDir RsyncDirJob::listMode() const {
  return copySubAction_ == "rsync" ? unreadableDir::cut : unreadableDir::note;
}

Status RsyncDirJob::rsyncClientDir(const base::ContextPtr& ctx, RsyncTaskManager& mgr) {
  // Lstat does not follow links, so a source that is itself a link to a folder ends as "not dir".
  auto st = walker_->Lstat(source_);
  if (!st) return Fail(st.error());
  if (!(*st)->IsDir()) return Fail(ErrNotDir());
  const uint32_t mode = (*st)->Mode();

  // Declared outside the inner block because the feeder may outlast the workers and still uses the
  // queue.
  base::TaskGroup tasks;  // the listings and the feeder
  entryQueue entries(kEntriesCap);
  {
    base::TaskGroup group;  // the scanner and the workers
    group.Go([&] { rsyncClientDirScan(ctx, mode, mgr); });
    pathListing listing = getSortPaths(ctx, walker_, source_, listMode(), tasks);
    // The listing is captured by value: the variable ends with this block, while the feeder is
    // joined only after it.
    tasks.Go([&, listing] { feeder(ctx, listing, entries); });
    for (int i = 0; i < kWorkers; i++) group.Go([&, i] { transferForDir(ctx, i, entries, mgr); });
    group.Wait();
  }
  // The workers may have left early. Closing the queue frees a feeder waiting for room in it,
  // which would otherwise hold up the wait below.
  entries.Close();
  tasks.Wait();
  if (JobError e = jobBase.Err()) return Fail(*e);
  // Set before the removal, so a move whose sources could not be removed reports an error with
  // progress at 100.
  progress_.store(100);
  if (copySubAction_ == "move") {
    if (auto s = removeMoved(); !s) return s;
  }
  return Ok();
}

Status RsyncDirJob::removeMoved() {
  auto& osfs = LocalFs();
  std::vector<std::string> files;
  std::vector<pathInfo> kept;
  {
    std::lock_guard lk(mu_);
    files = confirmed_;
    kept = listedKept_;
  }
  // Each was confirmed by the receiver once installed and synced there.
  std::optional<base::Error> stayed;
  for (const auto& rel : files) {
    fs::NoteDurable(fs::DurableStep::kRemoveSource, source_ + rel);
    // A file that is already gone counts as removed. The first other failure is kept and reported
    // at the end, and the remaining files are still tried.
    if (auto s = osfs->Remove(source_ + rel); !s && !fs::IsNotExist(s.error()) && !stayed) {
      stayed = base::Error(s.error().Text() + ": " + fs::ErrSourceStayed().Text(), fs::ErrSourceStayed());
    }
  }
  std::vector<std::string> dirs;
  for (const auto& p : kept) {
    // A link's entry may carry more after a newline; only the part before it is the link's own
    // path. Links go before the folders, which could not become empty otherwise.
    if (p.PathType == kPathLink) {
      (void)osfs->Remove(source_ + p.Path.substr(0, p.Path.find('\n')));
    } else {
      dirs.push_back(p.Path);
    }
  }
  // Deepest first: a folder is removed only once empty.
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const auto& rel : dirs) {
    auto names = osfs->DirNames(source_ + rel);
    // A folder that still holds anything, such as a file that was never listed, stays in place
    // without an error.
    if (names && names->empty()) (void)osfs->Remove(source_ + rel);
  }
  auto names = osfs->DirNames(source_);
  if (names && names->empty()) (void)osfs->Remove(source_);
  if (stayed) return Fail(*stayed);
  return Ok();
}

void RsyncDirJob::rsyncClientDirScan(const base::ContextPtr& ctx, uint32_t mode, RsyncTaskManager& mgr) {
  auto [count, st] = rsyncClientDirTrans(ctx, mode, mgr);
  // Cancelling also stops the workers: files are of no use when the receiver did not accept the
  // tree. The count is raised either way, as it may be partly known.
  if (!st) jobBase.cancelWithError(st.error());
  RaiseTo(fileCount_, count);
}

std::pair<int64_t, Status> RsyncDirJob::rsyncClientDirTrans(const base::ContextPtr& ctx, uint32_t mode,
                                                            RsyncTaskManager& mgr) {
  base::TaskGroup tasks;
  // The listing ends with the context, which a failure below cancels.
  auto [lctx, lcancel] = base::WithCancel(ctx);
  struct Stop {
    base::CancelFunc& c;
    base::TaskGroup& t;
    ~Stop() {
      // Cancel first, then wait; the other way round a listing still in progress would hold up the
      // return.
      c();
      t.Wait();
    }
  } stop{lcancel, tasks};
  pathListing listing = getSortPaths(lctx, walker_, source_, listMode(), tasks);
  // For the early returns: ends the listing and empties its queue, so the producer is not left
  // waiting for room.
  auto drain = [&] {
    lcancel();
    while (listing.q->Receive()) {
    }
  };
  RsyncTransport* t = mgr.transport();
  std::shared_ptr<const JobBasicInfo> basic = jobInfo_.BasicInfo;
  // An empty record stands in for a missing one, so the fields below can be read without a null
  // check.
  if (!basic) basic = std::make_shared<const JobBasicInfo>();
  auto s = t ? t->OpenStream(ctx, basic->UserToken, basic->ToDevice, static_cast<DeviceType>(basic->ToDeviceType),
                             0, false)
             : base::Result<TransferStream>(Fail(base::Error("no transport")));
  if (!s) {
    Log().Warnln("open stream failed", s.error().Text());
    drain();
    // Whatever stopped the stream from opening, even a missing transport, is reported as a network
    // error; the original text goes only to the log.
    return {0, Fail(ErrNetwork())};
  }
  base::ConnPtr c = s->stream;
  struct Closer {
    base::ConnPtr& c;
    ~Closer() { (void)c->Close(); }
  } closer{c};
  MsgBuf mb;
  std::span<char> buf = mb.span();
  rsyncReq req;
  req.Version = std::string(kRsyncVersion);
  req.Dest = dest_;
  req.IsFile = false;
  req.FileMode = mode;
  req.CopySubAction = copySubAction_;
  req.IgnorePatterns = listing.ignoreText;
  if (auto w = writeMsg(*c, req, buf); !w) {
    drain();
    return {0, w};
  }
  // The order on the stream is fixed: the request, then the paths, then the receiver's single
  // reply.
  auto [count, ws] = writePaths(*c, *listing.q, buf);
  if (!ws) {
    drain();
    return {count, ws};
  }
  rsyncResp resp;
  if (auto r = readMsgTimeout(*c, resp, buf, kMsgTimeoutSeconds); !r) return {count, r};
  if (!resp.Err.empty()) return {count, Fail(base::Error(resp.Err))};
  return {count, Ok()};
}

void RsyncDirJob::feeder(const base::ContextPtr& ctx, pathListing listing, entryQueue& entries) {
  for (;;) {
    auto r = listing.q->Receive(*ctx);
    if (!r) {
      // The queue ended without its end entry, so the listing broke off; going on would pass a
      // partial tree as complete. When the context has ended, that is the reason, and no error is
      // added.
      if (!ctx->Done().Closed()) jobBase.cancelWithError(ErrUnexpectedClosed());
      break;
    }
    if (r->PathType == kPathEnd) {
      std::string bad = listing.FirstUnreadable();
      // Sets the error without cancelling: the files that could be listed still go over, but the
      // job ends as failed and a move removes nothing.
      if (!bad.empty()) jobBase.setErrOnly(base::Error(bad + ": cannot read the folder"));
      break;
    }
    if (r->PathType != kPathFile) {
      std::lock_guard lk(mu_);
      // Folders and links are kept for removeMoved. They also pass through the queue and count as
      // sent, though the workers skip them.
      listedKept_.push_back(*r);
    }
    if (auto s = entries.Send(std::move(*r), *ctx); !s) break;
    int64_t pi = pi_.fetch_add(1) + 1;
    RaiseTo(fileCount_, pi);
  }
  entries.Close();
  // A listing left behind ends with the context; nothing more is read.
  if (!listing.q->Closed()) {
    while (auto v = listing.q->TryReceive()) {
    }
  }
}

std::optional<std::pair<RsyncJobPtr, JobError>> RsyncDirJob::pushChild(const base::ContextPtr& ctx, const pathInfo& p,
                                                                       RsyncTaskManager& mgr) {
  JobInfo rec;
  rec.Key = jobInfo_.Key + p.Path;
  rec.ParentKey = jobInfo_.Key;
  rec.FromRelPath = jobInfo_.FromRelPath + p.Path;
  rec.ToRelPath = jobInfo_.ToRelPath + p.Path;
  rec.BasicInfo = jobInfo_.BasicInfo;
  // A retry must not meet the entry's previous child, closed but still
  // leaving the manager, under the same key.
  RsyncJobPtr prev;
  {
    std::lock_guard lk(mu_);
    if (auto it = lastChild_.find(p.Path); it != lastChild_.end()) prev = it->second.lock();
  }
  // The manager is polled every millisecond, on the real clock so that a clock driven by hand
  // cannot stall it. Jobs are compared by identity: another job under the same key does not hold
  // up the retry.
  while (prev) {
    auto held = mgr.getJobs(rec.Key);
    if (!held || std::none_of(held->begin(), held->end(), [&](const RsyncJobPtr& j) { return j.get() == prev.get(); })) {
      break;
    }
    if (!Pause(ctx, base::RealClock(), std::chrono::milliseconds(1), nullptr)) return std::nullopt;
  }
  auto [cctx, cancel] = base::WithCancel(ctx);
  RsyncJobPtr child = childFactory_(p.Path, std::move(rec), cctx, cancel);
  {
    std::lock_guard lk(mu_);
    lastChild_[p.Path] = child;
  }
  // A child the manager refused carries that error itself, so the caller handles it like a failed
  // transfer; one already closed keeps its own result.
  if (auto s = mgr.AddJob(child); !s && !child->Closed().Closed()) child->SetErr(s.error());
  // An empty result means the context ended, as opposed to a child that failed.
  if (!WaitSignal(child->Closed(), ctx)) return std::nullopt;
  return std::make_pair(child, child->Err());
}

int RsyncDirJob::onChildFailed(const base::ContextPtr& ctx, const base::Error& e, int& failures) {
  failures++;
  // Tested before the pause, so the failure that ends the job does not wait 8 seconds first.
  // Returns 2 to stop and 0 to carry on.
  if (failures > kMaxFailuresInRow) {
    jobBase.cancelWithError(e);
    return 2;
  }
  if (netfs::IsNetworkFailed(e)) {
    if (!Pause(ctx, clock_, kNetworkPause, pauseArmed_)) return 2;
  } else if (e.Text().find("no space left") != std::string::npos) {
    // A full disk fails the other files as well, so the first such error already ends the job.
    jobBase.cancelWithError(e);
    return 2;
  }
  return 0;
}

RsyncDirJob::passResult RsyncDirJob::transferPathChForDir(const base::ContextPtr& ctx, entryQueue& entries,
                                                          handedQueue& handed, RsyncTaskManager& mgr) {
  passResult out;
  for (;;) {
    auto r = entries.Receive(*ctx);
    // A closed queue is the normal end; only an ended context gives state 2.
    if (!r) {
      if (ctx->Done().Closed()) out.state = 2;
      return out;
    }
    if (r->PathType != kPathFile) continue;
    auto got = pushChild(ctx, *r, mgr);
    if (!got) {
      out.state = 2;
      return out;
    }
    auto& [child, e] = *got;
    if (IsCancelText(e)) {
      // A cancelled child is neither retried nor counted as a failure; state 1 only remembers it
      // for the final result.
      out.state = std::max(out.state, 1);
      continue;
    }
    if (!e) {
      if (auto s = handed.Send(dirFinJob{child, *r}, *ctx); !s) out.state = 2;
      out.failures = 0;
      continue;
    }
    out.failed.push_back(*r);
    int st = onChildFailed(ctx, *e, out.failures);
    if (st == 2) {
      // The third failure in a row leaves the loop; the others stop.
      if (out.failures > kMaxFailuresInRow) return out;
      out.state = 2;
      return out;
    }
  }
}

RsyncDirJob::passResult RsyncDirJob::transferErrFilesForDir(const base::ContextPtr& ctx, int failures,
                                                            std::vector<pathInfo> failed, handedQueue& handed,
                                                            RsyncTaskManager& mgr) {
  passResult out;
  // The row of failures carries over from the pass before and only a success resets it. Each round
  // keeps just the files that failed again, so once no success is left to break the row, the limit
  // ends the loop.
  out.failures = failures;
  while (!failed.empty()) {
    std::vector<pathInfo> again;
    for (const auto& p : failed) {
      auto got = pushChild(ctx, p, mgr);
      if (!got) {
        out.state = 2;
        return out;
      }
      auto& [child, e] = *got;
      if (IsCancelText(e)) {
        out.state = std::max(out.state, 1);
      } else if (e) {
        again.push_back(p);
        int st = onChildFailed(ctx, *e, out.failures);
        if (st == 2) {
          if (out.failures > kMaxFailuresInRow) return out;
          out.state = 2;
          return out;
        }
      } else {
        if (auto s = handed.Send(dirFinJob{child, p}, *ctx); !s) {
          out.state = 2;
          return out;
        }
        out.failures = 0;
      }
    }
    failed = std::move(again);
  }
  return out;
}

void RsyncDirJob::transferFinJobsForDir(const base::ContextPtr& ctx, int idx, handedQueue& handed,
                                        verdictQueue& verdict) {
  dirFinRet ret;
  // This wait does not watch the context; it ends when the queue is closed, so the worker must
  // close it on each way out.
  while (auto h = handed.Receive()) {
    if (!WaitSignal(h->job->Finished(), ctx)) {
      ret.runState = 2;
      break;
    }
    JobError e = h->job->Err();
    if (IsCancelText(e)) {
      ret.runState = 1;
    } else if (e) {
      Log().Debugln("check fin path=", h->p.Path, "err=", e->Text(), "worker=", idx);
      // Failing here means that the transfer had closed without error but the finish did not
      // succeed; the worker sends such files once more.
      ret.errPaths.push_back(h->p);
    } else {
      std::lock_guard lk(mu_);
      confirmed_.push_back(h->p.Path);
    }
  }
  (void)verdict.TrySend(std::move(ret));
}

void RsyncDirJob::transferForDir(const base::ContextPtr& ctx, int idx, entryQueue& entries, RsyncTaskManager& mgr) {
  mgr.addRunningFile(1);
  base::TaskGroup collectors;
  auto handed = std::make_shared<handedQueue>(kHandedCap);
  // Room for one, and a collector sends just one verdict, so it can leave even when the worker no
  // longer listens.
  auto verdict = std::make_shared<verdictQueue>(1);
  std::shared_ptr<handedQueue> handed2;
  // Runs on each return: the queues are closed before the wait, because the collectors leave their
  // loops only then.
  struct Exit {
    RsyncTaskManager& mgr;
    base::TaskGroup& collectors;
    std::shared_ptr<handedQueue>& a;
    std::shared_ptr<handedQueue>& b;
    ~Exit() {
      a->Close();
      if (b) b->Close();
      collectors.Wait();
      mgr.addRunningFile(-1);
    }
  } exit{mgr, collectors, handed, handed2};
  collectors.Go([this, ctx, idx, handed, verdict] { transferFinJobsForDir(ctx, idx, *handed, *verdict); });

  passResult main = transferPathChForDir(ctx, entries, *handed, mgr);
  if (main.state == 2) return;
  passResult retry = transferErrFilesForDir(ctx, main.failures, std::move(main.failed), *handed, mgr);
  if (retry.state == 2) return;
  // The collector gives its verdict only after the queue has closed, so this must come before the
  // Receive.
  handed->Close();
  auto v1 = verdict->Receive(*ctx);
  if (!v1 || v1->runState == 2) return;
  int state3 = 0;
  std::vector<pathInfo> left = v1->errPaths;
  if (!left.empty()) {
    // The first collector ended with its verdict, so the files it reported go through a new queue
    // with a new collector.
    handed2 = std::make_shared<handedQueue>(kHandedCap);
    auto verdict2 = std::make_shared<verdictQueue>(1);
    collectors.Go([this, ctx, idx, h = handed2, verdict2] { transferFinJobsForDir(ctx, idx, *h, *verdict2); });
    passResult second = transferErrFilesForDir(ctx, retry.failures, left, *handed2, mgr);
    handed2->Close();
    state3 = second.state;
    if (state3 == 2) return;
    auto v2 = verdict2->Receive(*ctx);
    if (!v2 || v2->runState == 2) return;
    // Replaces the first list, so only files that failed the finish again count as left over.
    // There is no third attempt.
    left = v2->errPaths;
    if (v2->runState == 1) state3 = 1;
  }
  if (main.state == 1 || retry.state == 1 || v1->runState == 1 || state3 == 1) jobBase.setErrOnly(base::ErrCanceled());
  // Only the first of the files left over is named in the error.
  if (!left.empty()) jobBase.setErrOnly(base::Error(left.front().Path + ": error occurred"));
}

}  // namespace quillora::easyrsync
