// A connection that records what the model sends on it: index messages,
// cluster configurations and its close. Index messages can be made to wait
// (a peer that stops reading) until the connection closes or their context
// ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/stop.h"
#include "talvorine/lib/protocol/connection.h"

namespace talvorine::model::testing {

namespace base = quillora::base;

struct sentIndex {
  bool full = false;  // Index, else IndexUpdate
  std::string folder;
  std::vector<protocol::FileInfo> files;
};

class recordingConn final : public protocol::Connection {
 public:
  explicit recordingConn(protocol::DeviceID id) : id_(id) {}

  std::string Crypto() const override { return "TLS1.3-TLS_AES_128_GCM_SHA256"; }
  base::TimePoint EstablishedAt() const override { return {}; }
  int Priority() const override { return 10; }
  base::Addr RemoteAddr() const override { return {}; }
  std::string String() const override { return "recordingConn"; }
  std::string Transport() const override { return "tcp"; }
  std::string Type() const override { return "tcp-client"; }

  void Close(const base::Error& reason) override {
    {
      std::lock_guard g(mu_);
      if (!closeReason_) closeReason_ = reason.Text();
      cv_.notify_all();
    }
    closed_->Close();
  }
  bool Closed() const override { return closed_->Closed(); }
  void ClusterConfig(protocol::ClusterConfig config) override {
    std::lock_guard g(mu_);
    configs_.push_back(std::move(config));
    cv_.notify_all();
  }
  void DownloadProgress(const base::ContextPtr&, const std::string& folder,
                        std::vector<protocol::FileDownloadProgressUpdate> updates) override {
    std::lock_guard g(mu_);
    progress_.push_back({folder, std::move(updates)});
    cv_.notify_all();
  }
  // The download progress messages sent so far, taken.
  std::vector<std::pair<std::string, std::vector<protocol::FileDownloadProgressUpdate>>> takeProgress() {
    std::lock_guard g(mu_);
    return std::exchange(progress_, {});
  }
  protocol::DeviceID ID() const override { return id_; }
  base::Status Index(const base::ContextPtr& ctx, const std::string& folder,
                     std::vector<protocol::FileInfo> files) override {
    return record(ctx, true, folder, std::move(files));
  }
  base::Status IndexUpdate(const base::ContextPtr& ctx, const std::string& folder,
                           std::vector<protocol::FileInfo> files) override {
    return record(ctx, false, folder, std::move(files));
  }
  base::Result<std::string> Request(const base::ContextPtr&, const std::string&, const std::string&, int64_t,
                                    int64_t, int64_t, const std::string&, uint32_t, bool) override {
    return base::Fail("not served");
  }
  void SetFolderPasswords(const std::map<std::string, std::string>&) override {}
  void Start() override {}
  protocol::Statistics Statistics() const override { return {}; }

  // Index messages wait (after being recorded) until the connection closes
  // or their context ends.
  void stall(bool on) {
    std::lock_guard g(mu_);
    stall_ = on;
    cv_.notify_all();
  }
  std::vector<sentIndex> sent() const {
    std::lock_guard g(mu_);
    return sent_;
  }
  size_t configs() const {
    std::lock_guard g(mu_);
    return configs_.size();
  }
  std::optional<std::string> closeReason() const {
    std::lock_guard g(mu_);
    return closeReason_;
  }
  // Waits at most ten seconds for pred over the messages sent so far.
  template <typename Pred>
  bool waitSent(Pred pred) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return pred(sent_); });
  }
  bool waitClosed() const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return closeReason_.has_value(); });
  }
  // Records handed over in all messages so far, by sequence order.
  std::vector<int64_t> sequences() const {
    std::vector<int64_t> r;
    for (const auto& m : sent())
      for (const auto& f : m.files) r.push_back(f.Sequence);
    return r;
  }
  std::shared_ptr<base::StopSignal> closedSignal() { return closed_; }

 private:
  base::Status record(const base::ContextPtr& ctx, bool full, const std::string& folder,
                      std::vector<protocol::FileInfo> files) {
    if (closed_->Closed()) return std::unexpected(protocol::ErrConnectionClosed());
    uint64_t w = ctx->Done().OnClose([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    sent_.push_back({full, folder, std::move(files)});
    cv_.notify_all();
    cv_.wait(lk, [&] { return !stall_ || closeReason_.has_value() || ctx->Done().Closed(); });
    bool stalledOut = stall_;
    lk.unlock();
    ctx->Done().RemoveOnClose(w);
    if (stalledOut && ctx->Done().Closed()) return std::unexpected(*ctx->Err());
    if (stalledOut) return std::unexpected(protocol::ErrConnectionClosed());
    return base::Ok();
  }

  protocol::DeviceID id_;
  std::shared_ptr<base::StopSignal> closed_ = std::make_shared<base::StopSignal>();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stall_ = false;                                // guarded by mu_
  std::vector<sentIndex> sent_;                       // guarded by mu_
  std::vector<protocol::ClusterConfig> configs_;      // guarded by mu_
  std::optional<std::string> closeReason_;            // guarded by mu_
  std::vector<std::pair<std::string, std::vector<protocol::FileDownloadProgressUpdate>>> progress_;  // mu_
};

}  // namespace talvorine::model::testing
