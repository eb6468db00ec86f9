// The proxy listener's side of a captured flow: the idle limit that cuts a
// flow silent both ways.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/base/clock.h"
#include "lib/base/conn.h"

namespace quillora::fproxy {

// Wraps the captured connection: a read waits up to `idle` at a time and
// gives up only when nothing was read or written on the connection for
// `idle` (traffic either way keeps both directions alive). Writes pass
// through and only mark activity: a write is never retried, so that a
// write cut short by a deadline cannot send its bytes twice.
class timeoutConn final : public base::ConnWrapper {
 public:
  timeoutConn(base::ConnPtr c, base::Duration idle, base::Clock& clock = base::RealClock());
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override;

  // Marks activity now.
  void update();
  // Marks now and answers whether `idle` or more passed since the previous
  // mark.
  bool checkTimeout();

 private:
  uint32_t Elapsed() const;
  std::atomic<uint32_t> tick_{0};
  const base::TimePoint baseTick_;
  const base::Duration idle_;
  base::Clock& clock_;
};

}  // namespace quillora::fproxy
