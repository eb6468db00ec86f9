// The bandwidth limits of one engine instance: one send and one receive
// bucket for all connections together and one of each per device, from
// the configuration and changed with it. LAN connections are exempt unless
// the configuration says otherwise. Every accepted connection is read and
// written through the limiter's reader and writer.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/stop.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/connections/bucket.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::connections {

using protocol::DeviceID;

// Every bucket holds at most this many bytes, and no wait asks for more.
inline constexpr int64_t kLimiterBurstSize = 512 * 1024;
// Limited writes are paid and sent in pieces of at most this size.
inline constexpr size_t kLimiterChunkSize = 8 * 1024;

class waiter {
 public:
  virtual ~waiter() = default;
  virtual double Limit() const = 0;
  virtual base::Status WaitN(int64_t n, const base::StopSignal* cancel) = 0;
};
using waiterPtr = std::shared_ptr<waiter>;

// A bucket as a waiter.
class bucketWaiter final : public waiter {
 public:
  explicit bucketWaiter(std::shared_ptr<tokenBucket> b) : b_(std::move(b)) {}
  double Limit() const override { return b_->Limit(); }
  base::Status WaitN(int64_t n, const base::StopSignal* cancel) override { return b_->WaitN(n, cancel); }

 private:
  std::shared_ptr<tokenBucket> b_;
};

// Waits on each in order (the device's bucket, then the global one),
// stopping at the first failure; its limit is the smallest.
class totalWaiter final : public waiter {
 public:
  explicit totalWaiter(std::vector<waiterPtr> ws) : ws_(std::move(ws)) {}
  double Limit() const override;
  base::Status WaitN(int64_t n, const base::StopSignal* cancel) override;

 private:
  std::vector<waiterPtr> ws_;
};

struct waiterHolder {
  waiterPtr waiter;
  const std::atomic<bool>* limitsLAN = nullptr;
  bool isLAN = false;
  // Closed with the connection: pending waits end then.
  std::shared_ptr<base::StopSignal> closed;

  // A LAN connection while LAN limiting is off, or nothing limited.
  bool unlimited() const;
  // Pays n bytes in waits of at most kLimiterBurstSize; fails only when
  // the connection closed meanwhile.
  base::Status take(int64_t n) const;
};

class limitedReader final : public base::Reader {
 public:
  limitedReader(std::shared_ptr<base::Reader> r, waiterHolder h) : reader_(std::move(r)), h_(std::move(h)) {}
  // Reads, then pays for what was read.
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::shared_ptr<base::Reader> reader_;
  waiterHolder h_;
};

class limitedWriter final : public base::Writer {
 public:
  limitedWriter(std::shared_ptr<base::Writer> w, waiterHolder h) : writer_(std::move(w)), h_(std::move(h)) {}
  // Pays and writes piece by piece; a connection closed during a wait
  // ends the write with what was written and ErrClosed.
  base::Result<size_t> Write(std::string_view data) override;

 private:
  std::shared_ptr<base::Writer> writer_;
  waiterHolder h_;
};

// A connection read and written through the limiter; closing it ends its
// pending waits.
class limitedConn final : public base::ConnWrapper {
 public:
  limitedConn(base::ConnPtr c, std::shared_ptr<limitedReader> r, std::shared_ptr<limitedWriter> w,
              std::shared_ptr<base::StopSignal> closed)
      : base::ConnWrapper(std::move(c)), r_(std::move(r)), w_(std::move(w)), closed_(std::move(closed)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  base::Result<size_t> Write(std::string_view data) override { return w_->Write(data); }
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override;
  base::Status Close() override {
    closed_->Close();
    return conn_->Close();
  }

 private:
  std::shared_ptr<limitedReader> r_;
  std::shared_ptr<limitedWriter> w_;
  std::shared_ptr<base::StopSignal> closed_;
};

class limiter final : public config::Committer {
 public:
  // Subscribes to the configuration and applies its rates at once.
  limiter(const DeviceID& myID, config::WrapperPtr cfg, base::Clock& clock = base::RealClock());
  ~limiter() override;
  limiter(const limiter&) = delete;
  limiter& operator=(const limiter&) = delete;

  struct limiters {
    std::shared_ptr<limitedReader> reader;
    std::shared_ptr<limitedWriter> writer;
    // Closing it ends the pending waits of both.
    std::shared_ptr<base::StopSignal> closed;
  };
  // The rate-limited reader and writer of one connection to remote.
  limiters getLimiters(const DeviceID& remote, base::ConnPtr rw, bool isLAN);
  // The same as one connection whose Close ends the waits.
  base::ConnPtr newLimitedConn(const DeviceID& remote, base::ConnPtr rw, bool isLAN);

  bool CommitConfiguration(const config::Configuration& from, const config::Configuration& to) override;
  std::string String() const override { return "connections.limiter"; }
  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return base::Ok();
  }
  // Stops following the configuration (once; the destructor does it too).
  void Close();

  // For tests: the device's buckets (nullptr when it has none).
  std::pair<std::shared_ptr<tokenBucket>, std::shared_ptr<tokenBucket>> deviceBuckets(const DeviceID& id);
  double writeLimit() const { return write_->Limit(); }
  double readLimit() const { return read_->Limit(); }

 private:
  // True when the device's rates changed.
  bool setLimitsLocked(const config::DeviceConfiguration& dev);
  std::shared_ptr<tokenBucket> bucketLocked(std::map<DeviceID, std::shared_ptr<tokenBucket>>& table,
                                            const DeviceID& id);

  const DeviceID myID_;
  config::WrapperPtr cfg_;
  base::Clock& clock_;
  std::unique_ptr<sync::Mutex> mu_;
  std::shared_ptr<tokenBucket> write_, read_;
  std::atomic<bool> limitsLAN_{false};
  std::map<DeviceID, std::shared_ptr<tokenBucket>> deviceReadLimiters_;   // guarded by mu_
  std::map<DeviceID, std::shared_ptr<tokenBucket>> deviceWriteLimiters_;  // guarded by mu_
  std::atomic<bool> subscribed_{false};
};

// Bytes per second of a configured KiB/s value; unlimited for 0 or less.
double rateFromKbps(int64_t kbps);
// "limit is N KiB/s" or "is unlimited".
std::string rateDescription(int64_t kbps);

}  // namespace talvorine::connections
