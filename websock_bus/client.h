// One client of the websocket bus: its application and name, the messages
// waiting for its writer (owned by the bus task), and the one-place
// wake-ups of its writing task.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/conn.h"
#include "lib/httpserver/websocket.h"
#include "websock_bus/message.h"

namespace quillora::websock_bus {

// The client's connection under its websocket: while the writing task holds
// it, the frames that task writes gather in memory and go out in one write
// at Flush (one system call and one wake-up of the peer for a whole
// hand-over instead of one per frame). Writes of other tasks (the reading
// side's pong and close answers) are never held; they go out at once, never
// in the middle of a flushed batch.
class WriteBatch final : public base::ConnWrapper {
 public:
  explicit WriteBatch(base::ConnPtr inner) : ConnWrapper(std::move(inner)) {}

  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (holding_ && std::this_thread::get_id() == owner_) {
      buf_.append(data);
      return data.size();
    }
    return conn_->Write(data);
  }
  // Holds this task's writes until Flush or Drop.
  void Hold() {
    std::lock_guard lk(mu_);
    holding_ = true;
    owner_ = std::this_thread::get_id();
  }
  // Bytes held.
  size_t Held() {
    std::lock_guard lk(mu_);
    return buf_.size();
  }
  // Writes what is held in one write and stops holding.
  base::Status Flush() {
    std::lock_guard lk(mu_);
    holding_ = false;
    if (buf_.empty()) return base::Ok();
    auto r = conn_->Write(buf_);
    Clear();
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  // Forgets what is held and stops holding.
  void Drop() {
    std::lock_guard lk(mu_);
    holding_ = false;
    Clear();
  }

 private:
  void Clear() {
    buf_.clear();
    if (buf_.capacity() > kKeep) std::string().swap(buf_);
  }
  static constexpr size_t kKeep = 64 << 10;

  std::mutex mu_;  // guards the fields and orders writes on the connection
  bool holding_ = false;
  std::thread::id owner_;
  std::string buf_;
};

class WebsocketClient {
 public:
  WebsocketClient(std::string app, std::string name, httpserver::WebsocketPtr ws)
      : app(std::move(app)), name(std::move(name)), ws(std::move(ws)) {}

  const std::string app;
  const std::string name;
  const httpserver::WebsocketPtr ws;
  // The connection under ws when the bus made it; set before the writing
  // task starts. Without it every frame is written on its own.
  std::shared_ptr<WriteBatch> batch;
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
    {
      std::lock_guard lk(mu_);
      if (end_) return false;
      end_ = true;
    }
    cv_.notify_all();
    return true;
  }

  struct Wakes {
    bool end = false, signal = false, pong = false;
  };
  // Waits for any wake-up and takes the pending ones.
  Wakes Wait() {
    std::unique_lock lk(mu_);
    while (!end_ && !signal_ && !pong_) {
      waiting_ = true;
      cv_.wait(lk);
    }
    waiting_ = false;
    Wakes w{end_, signal_, pong_};
    signal_ = pong_ = false;
    return w;
  }

 private:
  // The writer is woken only when it waits; a busy one finds the flag
  // before it waits again.
  void Set(bool& flag) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      flag = true;
      wake = waiting_;
      waiting_ = false;
    }
    if (wake) cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool signal_ = false;  // guarded by mu_
  bool pong_ = false;    // guarded by mu_
  bool end_ = false;     // guarded by mu_
  bool waiting_ = false;  // the writer sleeps in Wait; guarded by mu_
};

}  // namespace quillora::websock_bus
