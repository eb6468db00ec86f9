// The two-way group stream handed to the application: it reads from the
// receiving half of one direction and writes to the sending half of the
// other, each of which may be a group half or a plain member connection.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/conn.h"

namespace quillora::groupconn {

// Told when a two-way stream whose halves have no manager of their own
// has been closed.
class RWConnCloser {
 public:
  virtual ~RWConnCloser() = default;
  virtual void CloseStreamAfterClosed(uint32_t streamId) = 0;
};

class RWConn final : public base::Conn {
 public:
  RWConn(base::ConnPtr r, base::ConnPtr w, uint32_t streamId = 0, std::shared_ptr<RWConnCloser> closer = nullptr)
      : r_(std::move(r)), w_(std::move(w)), streamId_(streamId), closer_(std::move(closer)) {}

  base::Result<size_t> Read(std::span<char> p) override { return r_->Read(p); }
  base::Result<size_t> Write(std::string_view data) override { return w_->Write(data); }
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override {
    return w_->WriteBuffers(bufs);
  }
  // Closes the sending half, then the receiving half (without telling its
  // manager again when it can), then tells the closer. Answers the sending
  // half's error, else the receiving half's; a receiving half that the
  // sending half's end had closed already is no error.
  base::Status Close() override;
  base::Status CloseRead() { return r_->Close(); }
  base::Status CloseWrite() override { return w_->Close(); }
  base::Addr LocalAddr() const override { return w_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return r_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return r_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return w_->SetWriteDeadline(t); }
  base::Status SetDeadline(base::TimePoint t) override {
    (void)r_->SetDeadline(t);
    return w_->SetDeadline(t);
  }

  const base::ConnPtr& ReadHalf() const { return r_; }
  const base::ConnPtr& WriteHalf() const { return w_; }
  uint32_t StreamId() const { return streamId_; }

 private:
  const base::ConnPtr r_, w_;
  const uint32_t streamId_;
  const std::shared_ptr<RWConnCloser> closer_;
};

}  // namespace quillora::groupconn
