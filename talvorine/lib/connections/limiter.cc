/*
 * Slows connections down to the configured rates by making their bytes pay into token buckets. A
 * limited read or write goes through a waiterHolder, which decides whether limits apply, splits
 * the amount into waits of at most one burst and hands them to a totalWaiter, which asks the
 * device's bucket and then the global one. Open connections share these buckets with the limiter,
 * so CommitConfiguration changes their rates by setting new limits in place. The LAN switch is an
 * atomic that holders read through a raw pointer, so the limiter must outlive the connections it
 * made.
 */
#include "talvorine/lib/connections/limiter.h"

#include <algorithm>

#include "talvorine/lib/connections/log.h"

namespace talvorine::connections {

// 100 gives 102400.0, while 0 and -1 both give kUnlimited and so compare equal once converted.
double rateFromKbps(int64_t kbps) {
  // In floating point, so that no configured value can overflow.
  return kbps > 0 ? static_cast<double>(kbps) * 1024.0 : kUnlimited;
}

std::string rateDescription(int64_t kbps) {
  return kbps > 0 ? fmt::format("limit is {} KiB/s", kbps) : std::string("is unlimited");
}

// With no waiters the result stays kUnlimited; with 50 and 10 KiB/s it is 10240.
double totalWaiter::Limit() const {
  double l = kUnlimited;
  for (const auto& w : ws_) l = std::min(l, w->Limit());
  return l;
}

// Each waiter must grant the full n, so the same bytes count against the device and the global
// bucket alike.
base::Status totalWaiter::WaitN(int64_t n, const base::StopSignal* cancel) {
  for (const auto& w : ws_) {
    if (auto s = w->WaitN(n, cancel); !s) return s;
  }
  return base::Ok();
}

// Evaluated anew for each read or write, so a commit that flips the LAN switch reaches open
// connections too.
bool waiterHolder::unlimited() const {
  if (isLAN && !limitsLAN->load()) return true;
  return waiter->Limit() == kUnlimited;
}

base::Status waiterHolder::take(int64_t n) const {
  const base::StopSignal* cancel = closed.get();
  if (n < kLimiterBurstSize) return waiter->WaitN(n, cancel);
  // The strict comparison leaves a remainder of 1 up to a full burst, so the last wait is never
  // for zero: 524289 becomes 524288 and 1, and 1048576 becomes two waits of 524288.
  while (n > kLimiterBurstSize) {
    if (auto s = waiter->WaitN(kLimiterBurstSize, cancel); !s) return s;
    n -= kLimiterBurstSize;
  }
  return waiter->WaitN(n, cancel);
}

base::Result<size_t> limitedReader::Read(std::span<char> buf) {
  auto r = reader_->Read(buf);
  // The size is unknown until the read returns, so payment comes afterwards and holds back the
  // caller's next read. Failed and empty reads pay nothing.
  if (r && *r > 0 && !h_.unlimited()) {
    // The bytes are read already; a wait ended by the close only stops
    // the payment.
    (void)h_.take(static_cast<int64_t>(*r));
  }
  return r;
}

base::Result<size_t> limitedWriter::Write(std::string_view data) {
  if (h_.unlimited()) return writer_->Write(data);
  size_t written = 0;
  while (written < data.size()) {
    // 20000 bytes go out as 8192, 8192 and 3616, each paid for just before it is sent.
    size_t chunk = std::min(kLimiterChunkSize, data.size() - written);
    if (auto s = h_.take(static_cast<int64_t>(chunk)); !s) return base::Fail(s.error());
    auto n = writer_->Write(data.substr(written, chunk));
    if (!n) return base::Fail(n.error());
    written += *n;
  }
  return data.size();
}

base::Result<size_t> limitedConn::WriteBuffers(std::span<const std::string_view> bufs) {
  size_t total = 0;
  for (auto b : bufs) {
    auto n = w_->Write(b);
    if (!n) return n;
    total += *n;
  }
  return total;
}

limiter::limiter(const DeviceID& myID, config::WrapperPtr cfg, base::Clock& clock)
    : myID_(myID),
      cfg_(std::move(cfg)),
      clock_(clock),
      mu_(sync::NewMutex()),
      write_(std::make_shared<tokenBucket>(kUnlimited, kLimiterBurstSize, clock)),
      read_(std::make_shared<tokenBucket>(kUnlimited, kLimiterBurstSize, clock)) {
  (void)cfg_->Subscribe(this);
  subscribed_ = true;
  // The starting point for the first commit: -1 differs from a configured 0, so the overall rates
  // are logged even when they are unlimited. The empty device list makes no device look removed.
  config::Configuration from;
  from.Options.MaxSendKbps = -1;
  from.Options.MaxRecvKbps = -1;
  CommitConfiguration(from, cfg_->RawCopy());
}

limiter::~limiter() { Close(); }

void limiter::Close() {
  if (subscribed_.exchange(false)) cfg_->Unsubscribe(this);
}

std::shared_ptr<tokenBucket> limiter::bucketLocked(std::map<DeviceID, std::shared_ptr<tokenBucket>>& table,
                                                   const DeviceID& id) {
  // Callers hold mu_. A missing entry is inserted empty and filled at once, so a device without
  // configured rates gets an unlimited bucket that a later commit can still tighten.
  auto& b = table[id];
  if (!b) b = std::make_shared<tokenBucket>(kUnlimited, kLimiterBurstSize, clock_);
  return b;
}

bool limiter::setLimitsLocked(const config::DeviceConfiguration& dev) {
  auto readB = bucketLocked(deviceReadLimiters_, dev.DeviceID);
  auto writeB = bucketLocked(deviceWriteLimiters_, dev.DeviceID);
  double recv = rateFromKbps(dev.MaxRecvKbps), send = rateFromKbps(dev.MaxSendKbps);
  // Compares converted rates, so a change from 0 to -1 is no change and logs nothing.
  if (writeB->Limit() == send && readB->Limit() == recv) return false;
  writeB->SetLimit(send);
  readB->SetLimit(recv);
  return true;
}

bool limiter::CommitConfiguration(const config::Configuration& from, const config::Configuration& to) {
  std::lock_guard lk(*mu_);
  std::vector<DeviceID> seen;
  for (const auto& dev : to.Devices) {
    if (dev.DeviceID == myID_) continue;
    seen.push_back(dev.DeviceID);
    if (setLimitsLocked(dev)) {
      Log().Infof("Device {} send rate {}, receive rate {}", dev.DeviceID.String(), rateDescription(dev.MaxSendKbps),
                  rateDescription(dev.MaxRecvKbps));
    }
  }
  for (const auto& dev : from.Devices) {
    if (std::find(seen.begin(), seen.end(), dev.DeviceID) != seen.end()) continue;
    Log().Debugf("deviceID: {} should be removed", dev.DeviceID.String());
    deviceWriteLimiters_.erase(dev.DeviceID);
    deviceReadLimiters_.erase(dev.DeviceID);
  }

  const auto& o = to.Options;
  // Devices are handled before this return, since their rates can change while the overall options
  // stay the same.
  if (from.Options.MaxRecvKbps == o.MaxRecvKbps && from.Options.MaxSendKbps == o.MaxSendKbps &&
      from.Options.LimitBandwidthInLan == o.LimitBandwidthInLan) {
    return true;
  }
  read_->SetLimit(rateFromKbps(o.MaxRecvKbps));
  write_->SetLimit(rateFromKbps(o.MaxSendKbps));
  limitsLAN_.store(o.LimitBandwidthInLan);
  Log().Infof("Overall send rate {}, receive rate {}", rateDescription(o.MaxSendKbps),
              rateDescription(o.MaxRecvKbps));
  // Looks at the overall rates alone; device limits do not bring out the LAN line.
  if (o.MaxSendKbps > 0 || o.MaxRecvKbps > 0) {
    Log().Infoln(o.LimitBandwidthInLan ? "Rate limits apply to LAN connections"
                                       : "Rate limits do not apply to LAN connections");
  }
  return true;
}

limiter::limiters limiter::getLimiters(const DeviceID& remote, base::ConnPtr rw, bool isLAN) {
  std::lock_guard lk(*mu_);
  // One signal serves both directions, so a single close ends a waiting read and a waiting write.
  auto closed = std::make_shared<base::StopSignal>();
  waiterHolder wh{std::make_shared<totalWaiter>(std::vector<waiterPtr>{
                      std::make_shared<bucketWaiter>(bucketLocked(deviceWriteLimiters_, remote)),
                      std::make_shared<bucketWaiter>(write_)}),
                  &limitsLAN_, isLAN, closed};
  waiterHolder rh{std::make_shared<totalWaiter>(std::vector<waiterPtr>{
                      std::make_shared<bucketWaiter>(bucketLocked(deviceReadLimiters_, remote)),
                      std::make_shared<bucketWaiter>(read_)}),
                  &limitsLAN_, isLAN, closed};
  return limiters{std::make_shared<limitedReader>(rw, std::move(rh)), std::make_shared<limitedWriter>(rw, std::move(wh)),
                  closed};
}

base::ConnPtr limiter::newLimitedConn(const DeviceID& remote, base::ConnPtr rw, bool isLAN) {
  // rw is copied here and moved only on the next line, once the reader and writer hold it.
  limiters l = getLimiters(remote, rw, isLAN);
  return std::make_shared<limitedConn>(std::move(rw), l.reader, l.writer, l.closed);
}

std::pair<std::shared_ptr<tokenBucket>, std::shared_ptr<tokenBucket>> limiter::deviceBuckets(const DeviceID& id) {
  std::lock_guard lk(*mu_);
  // Uses find, because operator[] would add an empty entry for an unknown device.
  auto r = deviceReadLimiters_.find(id);
  auto w = deviceWriteLimiters_.find(id);
  return {r == deviceReadLimiters_.end() ? nullptr : r->second, w == deviceWriteLimiters_.end() ? nullptr : w->second};
}

}  // namespace talvorine::connections
