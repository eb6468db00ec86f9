// An in-process datagram network for tests and benchmarks: endpoints are
// PacketConns that reach each other by address text, through a path that
// drops, duplicates, reorders and delays datagrams using a seeded random
// source. No socket is involved.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "lib/base/conn.h"

namespace quillora::kcp {

struct LossyOptions {
  double loss = 0;     // chance a datagram is dropped
  double dup = 0;      // chance it is delivered twice
  double reorder = 0;  // chance it is held back behind the next datagram
  base::Duration delay{};  // one-way delay
  uint64_t seed = 1;
};

class LossyNet : public std::enable_shared_from_this<LossyNet> {
 public:
  static std::shared_ptr<LossyNet> New(LossyOptions o) { return std::shared_ptr<LossyNet>(new LossyNet(o)); }

  class Endpoint;
  std::shared_ptr<Endpoint> Listen(const std::string& address) {
    auto e = std::shared_ptr<Endpoint>(new Endpoint(shared_from_this(), address));
    std::lock_guard lk(mu_);
    endpoints_[address] = e;
    return e;
  }

  class Endpoint final : public base::PacketConn {
   public:
    base::Result<base::Packet> ReadFrom(std::span<char> buf) override {
      std::unique_lock lk(mu_);
      for (;;) {
        if (closed_) return base::Fail(base::ErrClosed());
        auto now = base::RealClock().Now();
        if (base::HasDeadline(rd_) && now >= rd_) return base::Fail(base::ErrTimeout());
        if (!inbox_.empty() && inbox_.front().due <= now) {
          Item it = std::move(inbox_.front());
          inbox_.pop_front();
          size_t n = std::min(buf.size(), it.data.size());
          std::memcpy(buf.data(), it.data.data(), n);
          return base::Packet{n, base::Addr{"udp", it.from}};
        }
        base::TimePoint until = base::TimePoint::max();
        if (!inbox_.empty()) until = inbox_.front().due;
        if (base::HasDeadline(rd_)) until = std::min(until, rd_);
        if (until == base::TimePoint::max()) {
          cv_.wait(lk);
        } else {
          cv_.wait_until(lk, until);
        }
      }
    }
    base::Result<size_t> WriteTo(std::string_view data, const base::Addr& to) override {
      {
        std::lock_guard lk(mu_);
        if (closed_) return base::Fail(base::ErrClosed());
      }
      net_->Deliver(address_, to.address, data);
      return data.size();
    }
    base::Status Close() override {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
      return base::Ok();
    }
    base::Addr LocalAddr() const override { return base::Addr{"udp", address_}; }
    base::Status SetReadDeadline(base::TimePoint t) override {
      std::lock_guard lk(mu_);
      rd_ = t;
      cv_.notify_all();
      return base::Ok();
    }
    base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

    // Puts a datagram into this endpoint's inbox as if `from` had sent it.
    void Inject(std::string_view data, const std::string& from) { Push(std::string(data), from, base::RealClock().Now()); }

   private:
    friend class LossyNet;
    struct Item {
      base::TimePoint due;
      std::string data;
      std::string from;
    };
    Endpoint(std::shared_ptr<LossyNet> net, std::string address) : net_(std::move(net)), address_(std::move(address)) {}

    void Push(std::string data, const std::string& from, base::TimePoint due) {
      std::lock_guard lk(mu_);
      if (closed_) return;
      auto it = inbox_.end();
      while (it != inbox_.begin() && std::prev(it)->due > due) --it;
      inbox_.insert(it, Item{due, std::move(data), from});
      cv_.notify_all();
    }

    std::shared_ptr<LossyNet> net_;
    const std::string address_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> inbox_;  // by due time; guarded by mu_
    std::optional<Item> held_;  // reordered datagram waiting for the next; guarded by net's mu_
    base::TimePoint rd_{};    // guarded by mu_
    bool closed_ = false;     // guarded by mu_
  };

 private:
  explicit LossyNet(LossyOptions o) : o_(o), rng_(o.seed) {}

  void Deliver(const std::string& from, const std::string& to, std::string_view data) {
    std::shared_ptr<Endpoint> dst;
    bool drop, dup, reorder;
    std::optional<Endpoint::Item> released;
    auto due = base::RealClock().Now() + o_.delay;
    {
      std::lock_guard lk(mu_);
      auto it = endpoints_.find(to);
      if (it == endpoints_.end()) return;
      dst = it->second.lock();
      if (!dst) return;
      drop = coin_(rng_) < o_.loss;
      dup = coin_(rng_) < o_.dup;
      reorder = coin_(rng_) < o_.reorder;
      if (drop) return;
      if (reorder && !dst->held_) {
        dst->held_ = Endpoint::Item{due, std::string(data), from};
        return;
      }
      if (dst->held_) {
        released = std::move(dst->held_);
        dst->held_.reset();
      }
    }
    dst->Push(std::string(data), from, due);
    if (dup) dst->Push(std::string(data), from, due);
    if (released) dst->Push(std::move(released->data), released->from, due);
  }

  LossyOptions o_;
  std::mutex mu_;
  std::mt19937_64 rng_;                                         // guarded by mu_
  std::uniform_real_distribution<double> coin_{0.0, 1.0};        // guarded by mu_
  std::map<std::string, std::weak_ptr<Endpoint>> endpoints_;     // guarded by mu_
};

}  // namespace quillora::kcp
