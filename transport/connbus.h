// The rendezvous of connections dialled back to this device (connBus): a
// request that waits for the peer to dial back registers a fresh id; the
// handler that receives the dialled-back connection (or the neighbour-proxy
// route) notifies it under the id the peer repeated. One task owns the
// pending ids; others reach it only through its mailbox.
//
// A pending id ends in one of three ways: delivered (the queue yields the
// connection and then closes), expired (closed 10 to 15 s after
// registration: a sweep every 5 s removes ids older than 10 s) or refused
// (an id already pending: the newcomer's queue is closed at once). A
// connection for an id that is not pending is closed.
#pragma once

#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"

namespace quillora::transport {

inline constexpr base::Duration kConnBusTick = std::chrono::seconds(5);
inline constexpr base::Duration kConnBusMaxAge = std::chrono::seconds(10);

// The waiter's end of a registration (capacity 1).
using ConnQueue = base::Queue<base::ConnPtr>;
using ConnQueuePtr = std::shared_ptr<ConnQueue>;

// A random version 4 UUID from the secure random source, in its
// 36-character text form: the ids of registrations.
std::string NewV4UUID();
// Whether id has that form (lower-case hexadecimal, version 4, variant 10).
bool IsV4UUID(std::string_view id);

class ConnBus {
 public:
  explicit ConnBus(base::Clock& clock = base::RealClock());
  ~ConnBus();
  ConnBus(const ConnBus&) = delete;
  ConnBus& operator=(const ConnBus&) = delete;

  // Registers id and returns its queue; "already die" (conn::ErrAlreadyDie)
  // once closed.
  base::Result<ConnQueuePtr> Register(std::string id);
  // Hands conn to the registration of id, or closes it.
  void Notify(std::string id, base::ConnPtr conn);

  // Ends the task, closes every pending queue and every connection still
  // on its way, and joins. Twice is harmless.
  void Close();
  bool Closed() const { return closed_.Closed(); }
  const base::StopSignal& Die() const { return closed_; }

  // The ids pending now, once everything sent before has been handled.
  size_t Pending();

 private:
  struct Item {
    std::string id;
    base::TimePoint last_time;
    ConnQueuePtr conn;
  };
  struct Regist {
    std::string id;
    ConnQueuePtr conn;
  };
  struct Notice {
    std::string id;
    base::ConnPtr conn;
  };
  struct Tick {};
  struct Count {
    std::shared_ptr<std::promise<size_t>> answer;
  };
  using Mail = std::variant<Regist, Notice, Tick, Count>;

  void Loop();
  void Handle(Mail& m);
  void Sweep();
  void Abandon(Mail& m);

  base::Clock& clock_;
  // Registrations and notifications, 8 each at most waiting.
  base::Queue<Mail> mailbox_{16};
  base::StopSignal closed_;
  std::unique_ptr<base::Timer> ticker_;
  // Owned by the task.
  std::list<Item> expiry_;
  std::map<std::string, std::list<Item>::iterator, std::less<>> pending_;
  std::thread task_;
};

}  // namespace quillora::transport
