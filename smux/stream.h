// One stream of a multiplexer session: an ordinary connection with
// deadlines, half close either way and per-stream flow control (the reader's
// side pauses the writer when unread bytes pile up).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/conn.h"
#include "lib/base/stop.h"
#include "smux/session.h"

namespace quillora::smux {

class Stream final : public base::Conn {
 public:
  Stream(uint32_t id, int frame_size, std::shared_ptr<Session> sess);
  ~Stream() override;

  uint32_t ID() const { return id_; }
  // Returns at least one byte, 0 at the end of the stream (after which the
  // stream is closed), "broken pipe" once closed, ErrTimeout past the deadline.
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> Write(std::string_view data) override;
  // Write that also tells how many bytes were handed over before an error.
  std::pair<size_t, std::optional<base::Error>> WriteSome(std::string_view data);
  // Copies everything received into w until the end of the stream (ErrEOF)
  // or an error; returns the count written and that error.
  std::pair<size_t, base::Error> WriteTo(base::Conn& w);

  base::Status Close() override;
  base::Status CloseWrite() override;
  base::Status CloseRead();

  base::StopSignal& GetDieCh() { return die_; }
  base::StopSignal& GetDieRCh() { return die_r_; }
  base::StopSignal& GetDieWCh() { return die_w_; }
  // Closed when the peer's FIN arrived: it will write no more.
  base::StopSignal& GetPeerFinCh() { return peer_fin_; }

  base::Addr LocalAddr() const override;
  base::Addr RemoteAddr() const override;
  base::Status SetReadDeadline(base::TimePoint t) override;
  base::Status SetWriteDeadline(base::TimePoint t) override;

  // Flow-control state, for tests and diagnostics.
  int32_t UnreadBytes() const { return bucket_.load(); }
  int32_t GuessNeeded() const { return guess_needed_.load(); }
  int64_t GuessBucket() const { return guess_bucket_.load(); }
  bool PausedByPeer() const { return fulflag_.load() != 0; }

 private:
  friend class Session;

  // Called by the session's receive task. False when the stream can no
  // longer be read and the block was dropped.
  bool pushBlock(Block&& b);
  void peerFinished();
  void peerResumed();
  void sessionClose();
  size_t recycleTokens();

  void account(int32_t n);
  void returnTokens(int32_t n);
  void sendPause();
  void sendResume();
  base::Status sendFin();
  void closeSignalsLocked(bool all);
  void wakeWriters();
  int32_t computeGuessNeeded(int64_t count_read) const;
  // Copies from as many blocks as fit; mu_ held, and released.
  base::Result<size_t> takeBytes(std::unique_lock<std::mutex>& lk, std::span<char> buf);
  // Waits for data, the end or a close; false when the read deadline passed.
  bool waitRead(std::unique_lock<std::mutex>& lk);

  const uint32_t id_;
  const std::shared_ptr<Session> sess_;
  const size_t frame_size_;
  const bool flow_;  // EnableStreamBuffer

  std::atomic<uint32_t> rstflag_{0};

  // mu_ guards the blocks and the closing of the three signals; readers wait
  // on read_cv_.
  std::mutex mu_;
  std::condition_variable read_cv_;
  std::deque<Block> buffers_;
  int readers_waiting_ = 0;  // readers in waitRead; guarded by mu_
  bool copying_ = false;     // a reader copies blocks it took out; guarded by mu_
  // Payloads pushed, for a reader's brief look before it sleeps.
  std::atomic<uint32_t> arrivals_{0};
  int64_t last_wait_ = 0;  // nanoseconds the last wait for data took; guarded by mu_
  base::StopSignal die_, die_r_, die_w_;
  base::StopSignal peer_fin_;

  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};

  std::mutex write_lock_;  // one Write (or FIN) at a time
  // Writers wait under the session's write lock on this (the session's,
  // shared with other streams).
  std::condition_variable& wcv_;

  std::atomic<int32_t> bucket_{0};
  std::atomic<uint32_t> fulflag_{0};
  std::mutex empflag_mu_;
  uint32_t empflag_ = 1;  // guarded by empflag_mu_
  std::atomic<int32_t> count_read_{0};
  base::TimePoint boost_timeout_;       // receive task only
  std::atomic<int64_t> guess_bucket_;   // written by the receive task only
  std::atomic<int64_t> last_write_;     // ns since the epoch
  std::atomic<int32_t> guess_needed_{0};
};

}  // namespace quillora::smux
