// Reaching into a session from tests and fuzz targets: a session that runs
// no task, whose frames the caller hands over one by one and whose queued
// frames it writes when it likes; and views of the session's state.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "smux/session.h"
#include "smux/stream.h"

namespace quillora::smux {

struct SessionHarness {
  // A session over conn that starts no task. Nothing is read from conn;
  // written frames go to it when Flush (or a stream's writer) writes them.
  static base::Result<std::shared_ptr<Session>> NewIdle(base::ConnPtr conn, const Config& c, bool client,
                                                        base::Clock& clock) {
    if (auto s = VerifyConfig(c); !s) return base::Fail(s.error());
    return std::shared_ptr<Session>(new Session(std::move(conn), c, client, clock));
  }
  // Acts on one received frame as the receive task would.
  static void Handle(Session& s, const Header& h, std::string_view payload) {
    s.data_ready_.store(1);
    if (h.cmd != cmdNOP && h.cmd != cmdACK) s.markActive();
    s.handleFrame(h, payload);
  }
  // Writes what is queued, as the send task would, unless someone writes.
  static void Flush(Session& s) {
    std::unique_lock lk(s.wmu_);
    while (!s.writing_ && !s.wclosed_ && (!s.ctrl_q_.empty() || !s.data_q_.empty())) s.runBatch(lk);
  }
  static void SetNextStreamID(Session& s, uint32_t id) {
    std::lock_guard lk(s.id_mu_);
    s.next_stream_id_ = id;
  }
  // Frames waiting on the control queue.
  static size_t ControlQueued(Session& s) {
    std::lock_guard lk(s.wmu_);
    return s.ctrl_q_.size();
  }
  // The receive budget left.
  static int32_t Budget(Session& s) { return s.bucket_.load(); }
};

}  // namespace quillora::smux
