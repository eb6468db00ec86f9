// Tells the desktop shell that this computer's network addresses changed:
// a watcher reads the kernel's address notices (rtnetlink, the address
// groups of both families) and delivers one signal per burst of changes,
// `quiet` (5 s) after the last change of the burst. Route, link and other
// notices never signal.
//
//   auto nc = NetChange::New({});
//   while (auto s = nc->GetSignal().Receive()) reload();
//   nc->Close();
//
// A change that comes while a signal waits for its consumer is dropped; a
// change after the consumer took it starts a new wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"

namespace quillora::netchange {

inline constexpr base::Duration kQuiet = std::chrono::seconds(5);
inline constexpr base::Duration kReadRetry = std::chrono::seconds(3);

// The routing socket, subscribed to address notices.
class NetlinkListener {
 public:
  ~NetlinkListener();
  NetlinkListener(const NetlinkListener&) = delete;
  NetlinkListener& operator=(const NetlinkListener&) = delete;
  int fd() const { return fd_; }

 private:
  friend base::Result<std::unique_ptr<NetlinkListener>> ListenNetlink();
  explicit NetlinkListener(int fd) : fd_(fd) {}
  int fd_;
};

// "socket: <system error>" (or "bind: ...") when it cannot be opened.
base::Result<std::unique_ptr<NetlinkListener>> ListenNetlink();

// The notice types of one read (RTM_NEWADDR, RTM_DELROUTE, ...); "read: ..."
// when reading fails, "parse: ..." for bytes that are no netlink messages.
base::Result<std::vector<uint16_t>> ReadMsgs(NetlinkListener& l, std::span<char> buf);
// The parsing alone.
base::Result<std::vector<uint16_t>> ParseMsgs(std::span<const char> data);
// An address was added to or removed from an interface.
bool IsAddressChange(uint16_t type);

struct Signal {};

class NetChange {
 public:
  struct Options {
    base::Clock* clock = nullptr;  // none: real time
    base::Duration quiet = kQuiet;
    base::Duration read_retry = kReadRetry;
    // Watch the routing socket; tests of the debounce leave it off and
    // call signalChange themselves.
    bool watch = true;
  };
  static std::unique_ptr<NetChange> New(Options o);
  ~NetChange();
  NetChange(const NetChange&) = delete;
  NetChange& operator=(const NetChange&) = delete;

  // Where the signals arrive (a hand-off: a signal waits for its consumer).
  // When the socket cannot be opened nothing ever arrives.
  base::Queue<Signal>& GetSignal() { return signalCh_; }
  // One batch of notices held an address change: starts or extends the
  // quiet period.
  void signalChange();
  // Stops the watcher and the debounce and joins them; the queue closes.
  void Close();

 private:
  explicit NetChange(Options o);
  void startListen();
  void debounce();

  Options o_;
  base::Clock& clock_;
  base::Queue<Signal> signalCh_{0};
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  int wake_fd_ = -1;  // eventfd that ends the watcher's wait

  // idle -> waiting out the quiet period -> handing the signal over -> idle
  enum class Phase { kIdle, kWaiting, kHanding };
  std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::kIdle;           // guarded by mu_
  uint64_t gen_ = 0;                     // guarded by mu_: the quiet period's number
  std::shared_ptr<base::Timer> timer_;   // guarded by mu_
  bool fired_ = false;                   // guarded by mu_: the quiet period ended
  bool stop_ = false;                    // guarded by mu_
  std::thread watcher_, debouncer_;
};

}  // namespace quillora::netchange
