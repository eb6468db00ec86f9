// Helpers of the transport's tests: keys, test devices with transports,
// bounded waits, links that stand for real ones and scripted paths.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testdevice/testdevice.h"
#include "transport/client.h"
#include "transport/transport.h"

namespace quillora::transport {

using namespace std::chrono_literals;
using tests::testdevice::TestDevice;

// Every wait of these tests fails after this long (real time).
inline constexpr base::Duration kBound = 10s;

inline const std::string kServerKey = "0123456789abcdef0123456789ABCDEF" "nonce-8b" "seed-sixteen-16b";
inline const std::string kTransKey = "transfer-key-32-bytes-for-salsa!" "n-once-8" "seed-of-user-one";
inline const std::string kUser = "user-one";

// Polls cond until it holds or the bound passes.
inline bool Eventually(const std::function<bool()>& cond, base::Duration bound = kBound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The error text of a result, "" on success.
template <typename T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

inline std::unique_ptr<TestDevice> NewDevice(std::string id, std::string listen = "127.0.0.1:0") {
  tests::testdevice::Options o;
  o.device_id = std::move(id);
  o.listen = std::move(listen);
  auto d = TestDevice::New(o);
  EXPECT_TRUE(d.has_value()) << d.error().Text();
  if (!d) return nullptr;
  (*d)->SetServerKey(kServerKey);
  (*d)->SetUserKey(kUser, kTransKey);
  return std::move(*d);
}

// A link that stands for a real one: streams are in-process pairs.
class FakeLink final : public PeerDialer {
 public:
  FakeLink(int peer_type, base::TimePoint shake_time, std::string local = "127.0.0.1:40000",
           std::string remote = "")
      : peer_type_(peer_type),
        shake_time_(shake_time),
        local_(std::move(local)),
        remote_(remote.empty() ? "10.0.0." + std::to_string(peer_type) + ":8896" : std::move(remote)) {}

  base::Status Close() override {
    die_.Close();
    return base::Ok();
  }
  const base::StopSignal& GetDieCh() override { return die_; }
  msg::TransportPeerInfo Info() override { return {local_, remote_, !die_.Closed(), peer_type_}; }
  bool IsClosed() override { return die_.Closed(); }
  base::Result<base::ConnPtr> OpenStream(api::TransportControl) override {
    if (die_.Closed()) return base::Fail(base::ErrClosed());
    ++opens;
    auto [mine, theirs] = base::ConnPair();
    std::lock_guard lk(mu_);
    far_.push_back(theirs);
    return mine;
  }
  int PeerType() const override { return peer_type_; }
  base::TimePoint ShakeTime() const override { return shake_time_; }

  std::atomic<int> opens{0};

 private:
  const int peer_type_;
  const base::TimePoint shake_time_;
  const std::string local_, remote_;
  base::StopSignal die_;
  std::mutex mu_;
  std::vector<base::ConnPtr> far_;  // the other ends, kept open
};

// Paths that do what a test tells them: offer a link at once, fail at
// once, or wait for a command. Bits 0-6 are the direct paths, 7 and 8 the
// relays.
class ScriptedPaths {
 public:
  enum Mode { kFail, kSucceed, kHold };

  ScriptedPaths() {
    for (auto& m : mode) m = kFail;
  }
  ~ScriptedPaths() { Release(); }

  PathTable Table() {
    PathTable t;
    for (int bit = 0; bit < 7; ++bit) {
      t.direct[bit] = [this, bit](TransportClient& c, const base::ContextPtr& ctx, const HandshakerPtr&,
                                  int peer_type, base::TimePoint shake_time, const PathResultPtr& out) {
        Run(c, ctx, bit, peer_type, shake_time, out);
      };
    }
    t.relays = [this](TransportClient& c, const base::ContextPtr& ctx, const HandshakerPtr&,
                      base::TimePoint shake_time, const PathResultPtr& r1, const PathResultPtr& r2) {
      std::vector<std::thread> both;
      if (r1) both.emplace_back([&] { Run(c, ctx, 7, api::kPeerForwarder0, shake_time, r1); });
      if (r2) both.emplace_back([&] { Run(c, ctx, 8, api::kPeerForwarder1, shake_time, r2); });
      for (auto& th : both) th.join();
    };
    return t;
  }

  // Lets a held path go: it offers a link (ok) or fails.
  void Command(int bit, bool ok) {
    std::lock_guard lk(mu_);
    commands_[bit].push_back(ok);
    cv_.notify_all();
  }
  // Ends every held path (as failures), now and from now on.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The bits started so far (bit n as 1 << n).
  uint32_t Started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  int Starts(int bit) {
    std::lock_guard lk(mu_);
    return starts_[bit];
  }
  bool WaitStarted(uint32_t bits, int count = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] {
      for (int b = 0; b < 9; ++b) {
        if ((bits & (1u << b)) && starts_[b] < count) return false;
      }
      return true;
    });
  }
  std::vector<std::shared_ptr<FakeLink>> Links() {
    std::lock_guard lk(mu_);
    return links_;
  }

  std::array<std::atomic<Mode>, 9> mode;

 private:
  void Run(TransportClient& c, const base::ContextPtr& ctx, int bit, int peer_type, base::TimePoint shake_time,
           const PathResultPtr& out) {
    bool ok = false;
    // A held path ends with its client too.
    uint64_t watch = ctx->Done().OnClose([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lk(mu_);
      started_ |= 1u << bit;
      ++starts_[bit];
      cv_.notify_all();
      Mode m = mode[bit];
      if (m == kHold) {
        cv_.wait(lk, [&] { return released_ || !commands_[bit].empty() || ctx->Done().Closed(); });
        if (!commands_[bit].empty()) {
          ok = commands_[bit].front();
          commands_[bit].erase(commands_[bit].begin());
        }
      } else {
        ok = m == kSucceed;
      }
    }
    ctx->Done().RemoveOnClose(watch);
    if (ok) {
      auto link = std::make_shared<FakeLink>(peer_type, shake_time);
      {
        std::lock_guard lk(mu_);
        links_.push_back(link);
      }
      c.OfferLink(out, link);
    }
    out->Close();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t started_ = 0;
  std::array<int, 9> starts_{};
  std::array<std::vector<bool>, 9> commands_;
  std::vector<std::shared_ptr<FakeLink>> links_;
  bool released_ = false;
};

}  // namespace quillora::transport
