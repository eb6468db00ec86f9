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
#include <string>
#include <thread>
#include <unordered_map>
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

// A frame queued for the send task. Guarded by the session's write lock.
struct WriteRequest {
  Header hdr;
  std::string_view data;  // the writer's bytes; copied when taken
  std::shared_ptr<std::condition_variable> cv;  // notified when taken and when done
  bool taken = false;
  bool done = false;
  size_t n = 0;
  std::optional<base::Error> err;
};
using WriteRequestPtr = std::shared_ptr<WriteRequest>;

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
  friend struct SessionTestPeer;
  Session(base::ConnPtr conn, Config config, bool client, base::Clock& clock);
  static base::Result<std::shared_ptr<Session>> New(base::ConnPtr conn, std::optional<Config> config, bool client,
                                                   base::Clock& clock);
  void Start();

  void recvLoop();
  void sendLoop();
  void keepalive();
  void handleFrame(const Header& h, std::string_view payload);
  void sendPing();

  // Queues a data-queue frame and waits for its result (SYN, FIN).
  base::Result<size_t> writeFrameInternal(Header h, const std::shared_ptr<std::condition_variable>& cv);
  // Queues a frame whose result nobody awaits: NOP and ACK wait at most
  // KeepAliveTimeout for room in the control queue; a FIN refusing a
  // stream is dropped when kAcceptBacklog of them wait already. False when
  // the frame was not queued.
  bool queueUnawaited(Header h);
  // Queues a PAUSE or RESUME of the stream on the control queue, replacing
  // one of the stream's that has not been sent yet. False once closed.
  bool queueFlow(Stream& s, uint8_t cmd);
  // Takes a request's unsent frame back out of the data queue. Under wmu_.
  void withdrawLocked(const WriteRequestPtr& r);
  size_t encodeLocked(WriteRequest& r, char* out);
  static void notifyBatch(const std::vector<WriteRequestPtr>& batch);

  // Reused payload blocks, so that a busy stream does not allocate and
  // free a block per frame.
  std::string takeBlock(std::string_view data);
  void giveBlock(std::string&& b);
  std::mutex pool_mu_;
  std::vector<std::string> pool_;  // guarded by pool_mu_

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
  std::mutex budget_mu_;  // pairs with budget_cv_: the receive task's budget wait
  std::condition_variable budget_cv_;

  mutable std::mutex mu_;  // guards streams_, accepts_, accept_deadline_
  std::condition_variable accept_cv_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> accepts_;
  base::TimePoint accept_deadline_{};

  base::StopSignal die_;

  std::atomic<uint32_t> data_ready_{0};
  std::atomic<int64_t> last_active_{0};  // ns since the epoch; 0 until the first payload activity

  // The write path: the data queue (writers wait for their results) and the
  // control queue, whose frames overtake queued data.
  std::mutex wmu_;
  std::condition_variable send_cv_;
  std::condition_variable ctrl_room_cv_;
  std::deque<WriteRequestPtr> data_q_;  // guarded by wmu_
  std::deque<WriteRequestPtr> ctrl_q_;  // guarded by wmu_
  int ctrl_pings_ = 0;                  // NOP and ACK frames in ctrl_q_; guarded by wmu_
  int refusals_ = 0;                    // FIN frames refusing streams in data_q_; guarded by wmu_
  bool wclosed_ = false;                // guarded by wmu_
  std::optional<base::Error> write_err_;  // the first failed write; guarded by wmu_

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
