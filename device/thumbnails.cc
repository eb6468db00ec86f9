// Thumbnail pre-generation: DoThumbnailCache queues jobs for a path in some
// users' roots, and the workers make each picture's thumbnail or each
// video's first frame once the job is at least 10 seconds old, so that a
// burst of writes to one file is handled once it has settled.
#include "app/api/explorer.h"
#include "device/log.h"
#include "device/service_impl.h"
#include "lib/base/path.h"
#include "utils/filekind.h"

namespace quillora::device {
namespace {

using namespace std::chrono_literals;

// A job is handled once it is this old.
constexpr base::Duration kThumbnailAge = 10s;
// An arrival re-arms the timer only when it was last armed longer ago.
constexpr base::Duration kThumbnailRearm = 8s;
constexpr int kThumbnailSize = 120;

}  // namespace

void deviceService::DoThumbnailCache(const std::vector<UserTokenRoot>& roots, std::string_view rel_path) {
  const base::TimePoint now = clock_.Now();
  for (const auto& ur : roots) {
    auto ex = GetExplorer(ur.UserToken);
    if (!ex) continue;
    for (const auto& root : ur.Roots) {
      // The queue closes when the application or the service ends.
      if (!thumbnailItemCh_->Send(thumbnailItem{*ex, root, std::string(rel_path), now})) return;
    }
  }
}

void deviceService::processThumbnailItem(const thumbnailItem& item) {
  const std::string path = base::CleanPath("/" + deviceId_ + "/" + item.root + "/" + item.relPath);
  auto* frames = dynamic_cast<api::VideoFrame*>(item.exp.get());
  if (frames && utils::GetFileIcon(item.relPath, false) == "video") {
    if (auto f = frames->GetVideoFrame(path, "mov"); f && f->file) (void)f->file->Close();
    return;
  }
  if (auto f = item.exp->GetCacheImage(path, kThumbnailSize, kThumbnailSize); f && f->file) (void)f->file->Close();
}

void deviceService::processThumbnail() {
  // The timer wakes the worker's wait on the queue by ending the context
  // of that wait.
  struct Wake {
    std::mutex mu;
    bool fired = false;        // guarded by mu
    base::CancelFunc waiting;  // ends the current wait; guarded by mu
  };
  auto wake = std::make_shared<Wake>();
  std::unique_ptr<base::Timer> timer = clock_.AfterFunc(kThumbnailAge, [wake] {
    std::lock_guard lk(wake->mu);
    wake->fired = true;
    if (wake->waiting) wake->waiting();
  });
  bool armed = true;
  base::TimePoint last_armed = clock_.Now();
  auto arm = [&](base::Duration d) {
    timer->Reset(d);
    armed = true;
    last_armed = clock_.Now();
  };
  std::vector<thumbnailItem> pending;
  pending.reserve(16);
  const base::ContextPtr die = thumbCtx_.first;

  while (!die->Done().Closed()) {
    base::ContextPtr wait;
    base::CancelFunc cancel;
    bool fired;
    {
      std::lock_guard lk(wake->mu);
      fired = wake->fired;
      wake->fired = false;
      if (!fired) {
        std::tie(wait, cancel) = base::WithCancel(die);
        wake->waiting = cancel;
      }
    }
    if (!fired) {
      auto item = thumbnailItemCh_->Receive(*wait);
      {
        std::lock_guard lk(wake->mu);
        wake->waiting = nullptr;
      }
      cancel();
      if (die->Done().Closed()) break;
      if (!item) {
        if (item.error().Is(base::ErrClosed())) break;
        continue;  // the timer
      }
      pending.push_back(std::move(*item));
      // A timer left unarmed after a finished pass is armed by the next
      // arrival, however recently it was armed before.
      if (!armed || clock_.Since(last_armed) > kThumbnailRearm) arm(kThumbnailAge);
      ++thumbnailsTaken;
      continue;
    }
    // The timer: handle the jobs that are old enough, in queue order; the
    // first younger job stops the pass and sets the timer for its turn.
    armed = false;
    const base::TimePoint now = clock_.Now();
    size_t done = 0;
    for (; done < pending.size(); ++done) {
      if (die->Done().Closed()) break;
      const thumbnailItem& it = pending[done];
      if (now - it.t < kThumbnailAge) {
        arm(it.t + kThumbnailAge - clock_.Now());
        break;
      }
      processThumbnailItem(it);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
    ++thumbnailPasses;
  }
  timer->Stop();
}

}  // namespace quillora::device
