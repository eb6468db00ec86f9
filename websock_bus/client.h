// One client of the websocket bus: its application and name, the messages
// waiting for its writer (owned by the bus task), and the one-place
// wake-ups of its writing task.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/httpserver/websocket.h"
#include "websock_bus/message.h"

namespace quillora::websock_bus {

class WebsocketClient {
 public:
  WebsocketClient(std::string app, std::string name, httpserver::WebsocketPtr ws)
      : app(std::move(app)), name(std::move(name)), ws(std::move(ws)) {}

  const std::string app;
  const std::string name;
  const httpserver::WebsocketPtr ws;
  // Messages for the writer; only the bus task touches them.
  std::vector<MessagePtr> writeMsgs;

  // app ":" name.
  std::string Key() const { return app + ":" + name; }

  // Pending messages exist; many signals before the writer looks are one.
  void Signal() { Set(signal_); }
  // A pong is due.
  void Pong() { Set(pong_); }
  // Raises the end signal; true for the call that raised it.
  bool End() {
    std::lock_guard lk(mu_);
    if (end_) return false;
    end_ = true;
    cv_.notify_all();
    return true;
  }

  struct Wakes {
    bool end = false, signal = false, pong = false;
  };
  // Waits for any wake-up and takes the pending ones.
  Wakes Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return end_ || signal_ || pong_; });
    Wakes w{end_, signal_, pong_};
    signal_ = pong_ = false;
    return w;
  }

 private:
  void Set(bool& flag) {
    std::lock_guard lk(mu_);
    flag = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool signal_ = false;  // guarded by mu_
  bool pong_ = false;    // guarded by mu_
  bool end_ = false;     // guarded by mu_
};

}  // namespace quillora::websock_bus
