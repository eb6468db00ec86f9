// A multiplexer session: many ordered, bidirectional streams over one
// reliable byte stream, with keep-alive, a shared receive budget and
// per-stream pause and resume.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/stop.h"
#include "smux/frame.h"

namespace quillora::smux {

using namespace std::chrono_literals;

struct Config {
  base::Duration KeepAliveInterval = 2500ms;
  // Also the longest wait to queue a frame whose result is not awaited.
  base::Duration KeepAliveTimeout = 7500ms;
  int MaxFrameSize = 32768;
  int MaxReceiveBuffer = 4 * 1024 * 1024;
  bool EnableStreamBuffer = true;
  int MaxStreamBuffer = 1638400;
  base::Duration BoostTimeout = 10s;
  // Zero: never.
  base::Duration MaxIdleTimeout = base::Duration::zero();
};

Config DefaultConfig();
base::Status VerifyConfig(const Config& c);

class Stream;
using StreamPtr = std::shared_ptr<Stream>;

// A frame of the data queue, owned by the task that waits for it (it lives
// on that task's stack). Guarded by the session's write lock.
struct WriteRequest {
  char hdr[kHeaderSize];
  std::string_view data;               // the writer's bytes, written in place
  std::condition_variable* cv = nullptr;  // the owner's; notified when done
  bool taken = false;                  // in a batch being written
  bool done = false;                   // written, failed or withdrawn
  std::optional<base::Error> err;
};

// A received payload: one block per PSH frame, read into it straight from
// the connection.
class Block {
 public:
  Block() = default;
  Block(char* p, uint32_t cap) : p_(p), cap_(cap) {}
  Block(Block&& o) noexcept { *this = std::move(o); }
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      delete[] p_;
      p_ = std::exchange(o.p_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      len = std::exchange(o.len, 0);
      off = std::exchange(o.off, 0);
    }
    return *this;
  }
  ~Block() { delete[] p_; }
  char* release() {
    cap_ = len = off = 0;
    return std::exchange(p_, nullptr);
  }
  char* data() const { return p_; }
  uint32_t cap() const { return cap_; }
  std::string_view unread() const { return {p_ + off, len - off}; }

  uint32_t len = 0;  // payload bytes
  uint32_t off = 0;  // bytes already read

 private:
  char* p_ = nullptr;
  uint32_t cap_ = 0;
};

class Session final : public base::Listener, public std::enable_shared_from_this<Session> {
 public:
  // The side that calls Client opens odd stream ids, Server even ones. No
  // config means the defaults. The session owns conn and closes it.
  static base::Result<std::shared_ptr<Session>> Client(base::ConnPtr conn, std::optional<Config> config = {},
                                                      base::Clock& clock = base::RealClock());
  static base::Result<std::shared_ptr<Session>> Server(base::ConnPtr conn, std::optional<Config> config = {},
                                                      base::Clock& clock = base::RealClock());
  ~Session() override;

  base::Result<StreamPtr> OpenStream();
  base::Result<base::ConnPtr> Open();
  base::Result<StreamPtr> AcceptStream();
  base::Result<base::ConnPtr> Accept() override;

  base::Status Close() override;
  bool IsClosed() const { return die_.Closed(); }
  base::StopSignal& GetDieCh() { return die_; }
  int NumStreams() const;
  // Deadline of AcceptStream; zero means none.
  void SetDeadline(base::TimePoint t);
  base::Addr LocalAddr() const { return conn_->LocalAddr(); }
  base::Addr RemoteAddr() const { return conn_->RemoteAddr(); }
  base::Addr Addr() const { return conn_->LocalAddr(); }
  base::Addr ListenAddr() const override { return Addr(); }
  base::Duration GetRTT() const { return base::Duration(rtt_.load()); }

  const Config& config() const { return config_; }
  base::Clock& clock() const { return clock_; }

 private:
  friend class Stream;
  friend struct SessionHarness;
  Session(base::ConnPtr conn, Config config, bool client, base::Clock& clock);
  static base::Result<std::shared_ptr<Session>> New(base::ConnPtr conn, std::optional<Config> config, bool client,
                                                   base::Clock& clock);
  void Start();

  void recvLoop();
  void sendLoop();
  void keepalive();
  // Acts on a received frame; a PSH payload is copied.
  void handleFrame(const Header& h, std::string_view payload);
  StreamPtr findStream(uint32_t sid);
  // Hands a PSH payload to its stream, taking its length from the budget
  // (and giving it back when the stream can no longer be read).
  void deliver(const StreamPtr& s, Block b);
  void sendPing();

  // The write path. Whoever finds nobody writing writes a batch itself: the
  // queued control frames first, then data frames in queue order, all in one
  // gather write of the connection. Writers wait only while someone else
  // writes. Under wmu_.
  //
  // Queues reqs on the data queue and waits until each is written, failed
  // or withdrawn. For a stream's data (st set), its write deadline and the
  // close of its write side withdraw the frames not taken yet. The first
  // error of the frames, or why they were withdrawn.
  base::Status sendFrames(std::unique_lock<std::mutex>& lk, std::span<WriteRequest> reqs, Stream* st);
  // Writes one batch; wmu_ held and nobody writing.
  void runBatch(std::unique_lock<std::mutex>& lk);
  // Whoever is to write next, when nobody writes: the owner of the first
  // queued frame, else the send task for control frames; nullptr for none.
  std::condition_variable* nextWriterLocked();
  void handOffLocked() {
    if (auto* cv = nextWriterLocked()) cv->notify_all();
  }
  // Queues a SYN or FIN and waits for its result.
  base::Result<size_t> writeFrameInternal(Header h, std::condition_variable& cv);
  // Queues a frame whose result nobody awaits: NOP and ACK wait at most
  // KeepAliveTimeout for room in the control queue; a FIN refusing a
  // stream is dropped when kAcceptBacklog of them wait already. False when
  // the frame was not queued.
  bool queueUnawaited(Header h);
  // Queues a PAUSE or RESUME of the stream on the control queue, replacing
  // one of the stream's that has not been sent yet. False once closed.
  bool queueFlow(Stream& s, uint8_t cmd);

  // Payload blocks: pooled for large payloads, so that a busy stream does
  // not allocate and free a block per frame; exact for small ones, so that
  // many small unread payloads do not hold large blocks.
  // The pool takes no lock: the receive task and every reader meet here.
  Block takeBlock(size_t len);
  void giveBlock(Block&& b);
  static constexpr size_t kPoolKeep = 16;
  std::atomic<char*> pool_[2][kPoolKeep] = {};  // free blocks by size class; nullptr for none

  void returnBudget(int32_t n);
  void streamClosed(uint32_t sid);
  void markActive() { last_active_.store(clock_.Now().time_since_epoch().count()); }

  const base::ConnPtr conn_;
  const Config config_;
  base::Clock& clock_;

  std::mutex id_mu_;
  uint32_t next_stream_id_;  // guarded by id_mu_
  bool go_away_ = false;     // guarded by id_mu_

  std::atomic<int32_t> bucket_;
  // Wakes the receive task waiting for budget: bumped, then notified. An
  // atomic wait, so that the many readers returning budget meet on no lock.
  std::atomic<uint32_t> budget_wake_{0};
  void wakeReceiver() {
    budget_wake_.fetch_add(1);
    budget_wake_.notify_one();
  }

  mutable std::mutex mu_;  // guards streams_, accepts_, accept_deadline_
  std::condition_variable accept_cv_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> accepts_;
  base::TimePoint accept_deadline_{};

  base::StopSignal die_;

  std::atomic<uint32_t> data_ready_{0};
  std::atomic<int64_t> last_active_{0};  // ns since the epoch; 0 until the first payload activity

  // The write path, all guarded by wmu_: the data queue (writers wait for
  // their frames) and the control queue, whose frames go first.
  std::mutex wmu_;
  std::condition_variable send_cv_;      // the send task waits for control frames
  std::condition_variable ctrl_room_cv_;  // NOP and ACK wait for room
  std::deque<WriteRequest*> data_q_;
  // Control frames; a PAUSE or RESUME is queued with command kFlowCmd and
  // takes the command pending for its stream in flow_pending_ when written.
  std::deque<Header> ctrl_q_;
  std::unordered_map<uint32_t, uint8_t> flow_pending_;
  int ctrl_pings_ = 0;  // NOP and ACK frames in ctrl_q_
  int refusals_ = 0;    // FIN frames refusing streams in ctrl_q_
  bool writing_ = false;  // a task is writing a batch
  bool wclosed_ = false;
  std::optional<base::Error> write_err_;  // the first failed write
  // Writers wait on the condition variable of their stream's stripe. The
  // session owns them, so a batch's writer can wake the owners of its
  // frames after releasing wmu_ without outliving their streams.
  static constexpr size_t kWriterStripes = 128;
  std::condition_variable writer_cvs_[kWriterStripes];
  std::condition_variable& writerCv(uint32_t sid) { return writer_cvs_[(sid >> 1) % kWriterStripes]; }
  // Used only by the task that writes a batch.
  std::vector<WriteRequest*> batch_;
  std::vector<std::string_view> iov_;
  std::vector<char> ctrl_buf_;

  std::atomic<uint32_t> rtt_sn_{0};
  std::atomic<int64_t> rtt_test_{0};
  std::atomic<int64_t> rtt_;

  // Keep-alive events, set by timers and the receive task.
  std::mutex ka_mu_;
  std::condition_variable ka_cv_;
  bool got_ack_ = false;       // guarded by ka_mu_
  bool ping_fired_ = false;    // guarded by ka_mu_
  bool timeout_fired_ = false;  // guarded by ka_mu_

  // The three tasks; Close joins them unless called by one of them.
  std::mutex tasks_mu_;
  std::vector<std::thread::id> task_ids_;  // guarded by tasks_mu_
  std::mutex join_mu_;
  std::vector<std::thread> tasks_;  // created under tasks_mu_, joined under join_mu_
  void joinTasks(bool in_destructor);
};

inline constexpr size_t kAcceptBacklog = 1024;
inline constexpr size_t kControlSlots = 4;

}  // namespace quillora::smux
