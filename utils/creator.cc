/*
 * Keeps one shared object and the state of the latest attempt to create it, both under the lock
 * passed in. Get returns a live object at once, or joins or starts an attempt, which Create runs
 * as a background task. Create stores the result first and then closes the attempt's init signal,
 * on which callers wait alongside the owner's death and a timer. An attempt outlives the callers
 * that time out on it.
 */
#include "utils/creator.h"

#include <condition_variable>
#include <mutex>

namespace quillora::utils {

const base::Error& ErrNotReady() {
  static const base::Error e("not ready");
  return e;
}
const base::Error& ErrTimeout() {
  static const base::Error e("timeout");
  return e;
}
const base::Error& ErrDie() {
  static const base::Error e("die");
  return e;
}

namespace {

bool Ready(const Signal& s) { return s && s->Closed(); }

// Waits for the first of: the owner's death, the attempt's end, the
// time-out. 0 = died, 1 = attempt ended, 2 = timed out.
int WaitFirst(const Signal& die, const Signal& init, base::Duration timeout, base::Clock& clock) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int which = -1;
  };
  // Each callback holds a share of this state, so one that still runs after the wait has returned
  // touches live memory.
  auto sh = std::make_shared<Shared>();
  auto fire = [sh](int w) {
    std::lock_guard lk(sh->mu);
    if (sh->which < 0) sh->which = w;
    sh->cv.notify_all();
  };
  uint64_t die_id = die ? die->OnClose([fire] { fire(0); }) : 0;
  uint64_t init_id = init->OnClose([fire] { fire(1); });
  auto timer = clock.AfterFunc(timeout, [fire] { fire(2); });
  int which;
  {
    std::unique_lock lk(sh->mu);
    sh->cv.wait(lk, [&] { return sh->which >= 0; });
    which = sh->which;
  }
  timer->Stop();
  if (die) die->RemoveOnClose(die_id);
  init->RemoveOnClose(init_id);
  return which;
}

}  // namespace

Creator::Creator(sync::RWMutex& mu, CreateObjectFun fn, base::Clock& clock)
    : mu_(mu), fn_(std::move(fn)), clock_(clock) {}

// Running tasks use this object's fields, so they must end first.
Creator::~Creator() { tasks_.Wait(); }

CreatorObjectPtr Creator::Try() {
  sync::ReadLock lk(mu_);
  if (obj_ && !obj_->IsClosed()) return obj_;
  return nullptr;
}

base::Result<CreatorObjectPtr> Creator::Get(CreatorOwner& owner, int timeout_seconds) {
  if (auto obj = Try()) return obj;
  auto fresh = std::make_shared<State>();
  std::shared_ptr<State> attempt;
  bool start = false;
  {
    sync::WriteLock lk(mu_);
    // Checked again because another caller may have stored an object between Try's unlock and this
    // lock.
    if (obj_ && !obj_->IsClosed()) return obj_;
    // A finished attempt without a live object either failed or made one that has since closed, so
    // a new attempt replaces it.
    if (!state_ || state_->state == 2) state_ = fresh;
    attempt = state_;
    if (attempt->state == 0) {
      attempt->state = 1;
      obj_init_ = attempt->init;
      start = true;
    }
  }
  if (start) {
    tasks_.Go([this, attempt, &owner] { Create(attempt, owner); });
  }
  if (timeout_seconds == 0) return base::Fail(ErrNotReady());
  switch (WaitFirst(owner.DieChannel(), attempt->init, std::chrono::seconds(timeout_seconds), clock_)) {
    case 0:
      return base::Fail(ErrDie());
    case 2:
      return base::Fail(ErrTimeout());
    default:
      if (auto obj = Try()) return obj;
      return base::Fail(ErrNotReady());
  }
}

void Creator::Create(std::shared_ptr<State> attempt, CreatorOwner& owner) {
  // Runs without the lock, so other callers can join the attempt or time out meanwhile.
  auto made = fn_(owner);
  CreatorObjectPtr orphan;
  {
    sync::WriteLock lk(mu_);
    // An object made for an owner that died meanwhile is not kept: nobody
    // would ever close it, so it is closed here.
    if (!Ready(owner.DieChannel())) {
      // Set only here: after the owner's death the state stays 1, and no later Get starts another
      // creation.
      attempt->state = 2;
      if (made && *made) {
        obj_ = *made;
        obj_die_ = obj_->DieChannel();
      }
    } else if (made && *made) {
      orphan = *made;
    }
  }
  if (orphan) (void)orphan->Close();
  attempt->init->Close();
}

Creator::Sigs Creator::GetSigs() {
  sync::ReadLock lk(mu_);
  return {obj_init_, obj_die_};
}

void Creator::ClearSig(bool init) {
  sync::WriteLock lk(mu_);
  if (init) {
    obj_init_.reset();
  } else {
    obj_die_.reset();
  }
}

CreatorObjectPtr Creator::Reset() { return std::exchange(obj_, nullptr); }
CreatorObjectPtr Creator::GetWithoutLock() { return obj_; }

}  // namespace quillora::utils
