// Creator: lazily creates one shared, closable object at a time (the cloud
// control session, a peer's handshake object, a drive's server connection)
// and hands it to every caller until it dies; the next caller then starts a
// new creation. One creation is in flight at a time; callers wait for it,
// bounded by a time-out and by the death of their owner.
//
// The creator guards its fields with a reader-writer lock supplied by its
// owner, so that one lock guards the owner and the creator.
#pragma once

#include <functional>
#include <memory>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "lib/sync/sync.h"

namespace quillora::utils {

// A signal that becomes ready for good; nullptr never becomes ready.
using Signal = std::shared_ptr<base::StopSignal>;

class CreatorObject {
 public:
  virtual ~CreatorObject() = default;
  virtual base::Status Close() = 0;
  // Ready once the object has died.
  virtual Signal DieChannel() = 0;
  virtual bool IsClosed() = 0;
};
using CreatorObjectPtr = std::shared_ptr<CreatorObject>;

class CreatorOwner {
 public:
  virtual ~CreatorOwner() = default;
  // Ready once the owner has closed.
  virtual Signal DieChannel() = 0;
};

using CreateObjectFun = std::function<base::Result<CreatorObjectPtr>(CreatorOwner& owner)>;

// Errors of Get.
const base::Error& ErrNotReady();  // "not ready"
const base::Error& ErrTimeout();   // "timeout"
const base::Error& ErrDie();       // "die"

class Creator {
 public:
  Creator(sync::RWMutex& mu, CreateObjectFun fn, base::Clock& clock = base::RealClock());
  // Waits for creation tasks still running. The owner outlives its creator.
  ~Creator();
  Creator(const Creator&) = delete;
  Creator& operator=(const Creator&) = delete;

  // The live object, or nullptr.
  CreatorObjectPtr Try();
  // The live object, creating one when there is none. timeout_seconds 0
  // fails at once with "not ready" (the creation goes on in the
  // background); otherwise waits up to that long ("timeout"), or until the
  // owner dies ("die").
  base::Result<CreatorObjectPtr> Get(CreatorOwner& owner, int timeout_seconds);

  struct Sigs {
    Signal init;  // the latest attempt ended
    Signal die;   // the stored object died
  };
  Sigs GetSigs();
  // Forgets the init signal (init = true) or the die signal, so a signal
  // that has fired is not seen again.
  void ClearSig(bool init);

  // For callers that already hold the shared lock: take the stored object
  // out, or look at it.
  CreatorObjectPtr Reset();
  CreatorObjectPtr GetWithoutLock();

 private:
  struct State {
    int state = 0;  // 0 not started, 1 creating, 2 done; guarded by mu_
    Signal init = std::make_shared<base::StopSignal>();
  };
  void Create(std::shared_ptr<State> attempt, CreatorOwner& owner);

  sync::RWMutex& mu_;
  const CreateObjectFun fn_;
  base::Clock& clock_;
  // Guarded by mu_.
  std::shared_ptr<State> state_;
  CreatorObjectPtr obj_;
  Signal obj_init_;
  Signal obj_die_;

  base::TaskGroup tasks_;  // creation tasks
};

}  // namespace quillora::utils
