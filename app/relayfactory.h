// The relay of large whole-file copies through the relay bucket: the
// factory hands the transfer engine its offers, senders and receivers;
// every object it writes is sealed under a fresh key that travels only
// inside the offer, over the peer link, and is named with a random part, so
// that whoever else holds the bucket's keys can neither read nor plant a
// chunk. Uploaded objects are removed after about an hour at the latest.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/relaysettings.h"
#include "chunkrelay/r2/storage.h"
#include "easyrsync/relay.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"

namespace quillora::chunkrelay::r2 {
class R2StorageV1;
}

namespace quillora::app {

inline constexpr int64_t kRelayChunk = 0x400000;
// Uploaded objects are removed once older than this, checked at each tick.
inline constexpr base::Duration kRelayObjectLife = std::chrono::hours(1);

// The bucket storage that removes what it uploaded: at once when asked
// (RemoveLater), else at the first hourly tick more than an hour after the
// upload. The clean-up task runs from Start until Stop.
class storageAutoDelete final : public chunkrelay::r2::Storage {
 public:
  storageAutoDelete(std::shared_ptr<chunkrelay::r2::Storage> inner, base::Clock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  ~storageAutoDelete() override { Stop(); }

  void ChangeEndpointIP(const std::string& ip, base::Duration latency) override {
    inner_->ChangeEndpointIP(ip, latency);
  }
  base::Result<chunkrelay::r2::ReadCloserPtr> DownloadFile(const base::ContextPtr& ctx,
                                                           const std::string& key) override {
    return inner_->DownloadFile(ctx, key);
  }
  std::string EndpointHost() override { return inner_->EndpointHost(); }
  std::pair<std::string, base::TimePoint> EndpointIP() override { return inner_->EndpointIP(); }
  base::Result<bool> IsExists(const std::string& key) override { return inner_->IsExists(key); }
  base::Status RemoveFile(const std::string& key) override { return inner_->RemoveFile(key); }
  base::Status UploadFile(const base::ContextPtr& ctx, const std::string& key, base::Reader& body) override;

  // Hands key to the clean-up task for removal now.
  void RemoveLater(const std::string& key);
  void Start(const base::ContextPtr& ctx);
  void Stop();
  // Keys waiting for their hour (tests).
  size_t Pending();

 private:
  struct afterHour {
    std::string key;
    base::TimePoint uploaded;
  };
  struct now {
    std::string key;
  };
  using item = std::variant<afterHour, now>;
  void run(const base::ContextPtr& ctx);

  std::shared_ptr<chunkrelay::r2::Storage> inner_;
  base::Clock& clock_;
  base::Queue<item> mailbox_{32};
  std::atomic<size_t> pending_{0};
  std::mutex mu_;  // guards started_
  bool started_ = false;
  base::TaskGroup tasks_;
};

// What the relay of downloads needs of the factory: the edge addresses
// chosen here and offered by the other side.
class relayIPGetter {
 public:
  virtual ~relayIPGetter() = default;
  virtual void AddNewIP(const std::string& ip) = 0;
  virtual std::string GetOneIP() = 0;
};

class r2RelayFactory final : public easyrsync::RelayFactory, public relayIPGetter {
 public:
  // Fails when the bucket client cannot be set up; settings must be
  // complete (the caller builds no factory otherwise).
  // cleanup_clock: the clock of the hourly clean-up alone (none: clock).
  static base::Result<std::shared_ptr<r2RelayFactory>> New(std::string device_id, const RelayBucketSettings& s,
                                                           std::string cache_dir, base::Clock& clock,
                                                           base::Clock* cleanup_clock = nullptr);
  ~r2RelayFactory() override;

  void AddNewIP(const std::string& ip) override;
  bool CanUseRelay() override { return true; }
  // Stops the clean-up task and the probes; twice is harmless.
  base::Status Close() override;
  base::Result<std::unique_ptr<easyrsync::RelayReceiver>> CreateReceiver(fs::File& syn,
                                                                         const easyrsync::RsyncRelayReq& offer,
                                                                         int64_t size) override;
  base::Result<easyrsync::RsyncRelayReq> CreateRelayReq() override;
  base::Result<std::unique_ptr<easyrsync::RelaySender>> CreateSender(fs::FilePtr file,
                                                                     const easyrsync::RsyncRelayReq& offer,
                                                                     int64_t size) override;
  std::string GetOneIP() override;
  uint32_t NextRelayID() override { return relayID_.fetch_add(1) + 1; }

  // Starts the clean-up task under ctx.
  void Start(const base::ContextPtr& ctx) { storage_->Start(ctx); }
  // Starts an edge-address probe unless one runs (a network change).
  void check();
  // How an offered edge address is measured (tests); none: TCP to its
  // port 443.
  using MeasureDial = std::function<base::Result<base::ConnPtr>(const std::string& address, base::Duration timeout)>;
  void SetMeasureDial(MeasureDial d) {
    std::lock_guard g(mu_);
    measureDial_ = std::move(d);
  }
  // How a probe finds the edge addresses (tests; set, it probes also with
  // probe_edges off); none: a speed test over the built-in ranges, its
  // fresh result kept in the cache folder.
  using Probe = std::function<base::Result<std::vector<std::string>>()>;
  void SetProbe(Probe p) {
    std::lock_guard g(mu_);
    probe_ = std::move(p);
  }
  storageAutoDelete& Storage() { return *storage_; }
  std::shared_ptr<storageAutoDelete> StoragePtr() { return storage_; }

 private:
  r2RelayFactory(std::string device_id, RelayBucketSettings s, std::string cache_dir, base::Clock& clock,
                 std::shared_ptr<chunkrelay::r2::R2StorageV1> bucket, base::Clock& cleanup_clock);

  const std::string deviceID_;
  const RelayBucketSettings settings_;
  const std::string cacheDir_;
  base::Clock& clock_;
  std::atomic<uint32_t> relayID_;
  std::shared_ptr<chunkrelay::r2::R2StorageV1> bucket_;
  std::shared_ptr<storageAutoDelete> storage_;
  std::mutex mu_;  // guards checking_, haveTest_, usingIP_, closed_, measureDial_, probe_
  bool checking_ = false;
  bool haveTest_ = false;
  bool closed_ = false;
  std::string usingIP_;
  MeasureDial measureDial_;  // guarded by mu_
  Probe probe_;              // guarded by mu_
  base::TaskGroup tasks_;  // probes and measurements of offered addresses
};

// The bucket prefix and the sealing key an offer carries in its path
// prefix ("<day>/<device>/<relay id>-<32 hex>#<64 hex key>"); an offer of
// any other form is refused, so nothing unsealed is ever read or written.
base::Result<std::pair<std::string, std::string>> splitRelayOffer(const std::string& pathPrefix);

}  // namespace quillora::app
