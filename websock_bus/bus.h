// The local websocket message bus (`WebsocketBus`): clients of the local
// HTTP API that hold a valid session connect one websocket each to
// prefix + "/connect/", register under a name within their application, and
// send requests to other clients of the same application by name, replies,
// and broadcasts to every other client of the application. The bus keeps
// every message for 15 seconds, delivers it as soon as its target is
// connected (also to a target that registers later), and answers the
// sender of a request that could not be delivered in that time with a
// timeout reply (code -1, to "AGENT").
//
// One bus task alone owns the clients and the messages; the connections'
// tasks reach it through four queues (functions to run, messages read,
// writers asking for their messages, messages a writer could not write).
// Each client has its reading loop on the HTTP handler's task and one
// writing task. Lines go to the process's plain log.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/websocket.h"
#include "websock_bus/message.h"

namespace quillora::websock_bus {

// The largest frame a client may send; a larger one closes that client's
// connection (close code 1009) and no other. A setting: the programs may
// set it at start.
inline constexpr uint64_t kDefaultFrameLimit = 8 << 20;
void SetFrameLimit(uint64_t bytes);
uint64_t FrameLimit();

// How long a message waits for its target, how often the sweep runs, how
// long a client may stay silent, and the first frame's and each write's
// time limits.
inline constexpr base::Duration kMessageLife = std::chrono::seconds(15);
inline constexpr base::Duration kSweepInterval = std::chrono::seconds(5);
inline constexpr base::Duration kReadIdle = std::chrono::seconds(15);
inline constexpr base::Duration kFirstFrameWait = std::chrono::seconds(5);
inline constexpr base::Duration kWriteWait = std::chrono::seconds(5);
// What the bus keeps at most, by default (BusOptions).
inline constexpr size_t kDefaultMaxMessages = 10000;
inline constexpr uint64_t kDefaultMaxBytes = 64 << 20;
// The name timeout replies come from.
inline constexpr std::string_view kAgent = "AGENT";

// What the bus needs of its application: whether a request carries a
// valid session.
class WebsocketBusApp {
 public:
  virtual ~WebsocketBusApp() = default;
  virtual bool VerifySession(httpserver::ResponseWriter& w, httpserver::Request& r,
                             const httpserver::Params& ps) = 0;
};

struct BusOptions {
  // The sweep's ticker, message ages and the silence limits; none: real.
  // Write limits are always real time.
  base::Clock* clock = nullptr;
  // The largest frame read; 0: FrameLimit().
  uint64_t frame_limit = 0;
  // What the bus keeps at most (messages and their bytes, counted per
  // target): past either, the oldest messages are dropped before their 15
  // seconds, so that a client that sends to nobody cannot fill memory.
  size_t max_messages = kDefaultMaxMessages;
  uint64_t max_bytes = kDefaultMaxBytes;
};

class WebsocketClient;
using ClientPtr = std::shared_ptr<WebsocketClient>;

class WebsocketBus : public std::enable_shared_from_this<WebsocketBus> {
 public:
  // Use NewWebsocketBus.
  WebsocketBus(WebsocketBusApp& app, BusOptions opts);
  // Closes the bus.
  ~WebsocketBus();
  WebsocketBus(const WebsocketBus&) = delete;
  WebsocketBus& operator=(const WebsocketBus&) = delete;

  // Ends the bus: nothing is stored or delivered afterwards, every task that
  // waits on the bus gives up, every client's connection is closed. Joins
  // the bus task and the clients' writing tasks. Always answers no error;
  // twice is harmless.
  base::Status Close();

  // The handler of GET prefix + "/connect/" (runs on the HTTP handler task
  // for the whole life of the connection).
  void Connect(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params& ps);

 private:
  friend std::shared_ptr<WebsocketBus> NewWebsocketBus(WebsocketBusApp&, httpserver::Router&, std::string_view,
                                                       BusOptions);
  friend class BusTestPeer;

  // A writer asking for its client's pending messages; the bus answers on
  // reply (the messages, or nothing) and closes it.
  struct MsgOut {
    ClientPtr client;
    std::shared_ptr<base::Queue<std::vector<MessagePtr>>> reply;
  };
  using FuncRequest = std::function<void()>;

  void Start();
  // The bus task.
  void run();
  // The events waiting when it looks (a due sweep first); false once the
  // bus ended.
  bool runOnce();
  void sweep();
  void incoming(MessagePtr m);
  void addMessage(MessagePtr m);
  void handOver(const MsgOut& req);
  void markUnsent(const std::vector<MessagePtr>& msgs);
  // Registers c on the bus task: "exists" when its key is taken.
  base::Status registerClient(const ClientPtr& c);
  void readLoop(const ClientPtr& c);
  void writeLoop(const ClientPtr& c);
  // Ends a client (from its reading or writing side; twice is harmless).
  void disconnect(const ClientPtr& c);
  // The read deadline d from now on the bus's clock.
  class ReadLimit;

  // Puts on a bus queue; false once the bus has ended.
  template <typename T>
  bool put(std::deque<T>& lane, size_t cap, T v);
  bool putFunc(FuncRequest f);
  bool putMsgIn(MessagePtr m);
  bool putMsgOut(MsgOut req);
  bool putMsgOutFail(std::vector<MessagePtr> msgs);
  // Runs f on the bus task and waits for it; false once the bus has ended.
  bool onBusTask(std::function<void()> f);
  bool dead() const { return die_.Closed(); }

  WebsocketBusApp& app_;
  base::Clock& clock_;
  const uint64_t frame_limit_;
  const size_t max_messages_;
  const uint64_t max_bytes_;
  httpserver::Upgrader upgrader_;

  // Owned by the bus task.
  int64_t reqID_ = 0;
  std::map<std::string, ClientPtr> clients_;
  std::deque<MessagePtr> allMsgs_;
  uint64_t allBytes_ = 0;  // of allMsgs_
  // Takes the oldest message out of allMsgs_.
  MessagePtr dropOldest();

  // The four queues (capacities 1, 8, 1 and 8), the ticker's pending tick
  // and the end signal, all under qmu_.
  std::mutex qmu_;
  std::condition_variable task_cv_;  // the bus task waits for work
  std::condition_variable room_cv_;  // senders wait for room
  std::deque<FuncRequest> funcReqCh_;
  std::deque<MessagePtr> msgInCh_;
  std::deque<MsgOut> msgOutCh_;
  std::deque<std::vector<MessagePtr>> msgOutFailCh_;
  bool tick_ = false;
  bool dying_ = false;  // set once with die_
  // Who waits: the bus task for work, senders for room. Nobody is woken
  // who does not wait.
  bool task_waiting_ = false;
  int room_waiters_ = 0;

  base::StopSignal die_;
  base::Once close_once_;
  std::unique_ptr<base::Timer> ticker_;
  std::thread task_;
  base::TaskGroup writers_;
};

// Makes the bus, registers GET prefix + "/connect/" on router (the route
// holds the bus weakly) and starts the bus task.
std::shared_ptr<WebsocketBus> NewWebsocketBus(WebsocketBusApp& app, httpserver::Router& router,
                                              std::string_view prefix, BusOptions opts = {});

}  // namespace quillora::websock_bus
