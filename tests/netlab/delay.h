// A fixed delay for the packets of a lab namespace, for kernels without a
// delaying queueing discipline: iptables hands the packets to netfilter
// queues, and a task of the lab holds each one for its queue's delay before
// it lets it go on, in the order they came. The task's netlink socket is
// opened inside the namespace; the queues fail open (a packet passes
// undelayed when nobody listens or the queue is full).
//
//   auto d = std::make_unique<Delayer>(host.Thread());
//   d->SetDelay(1, 20ms);   // then: iptables ... -j NFQUEUE --queue-num 1
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "tests/netlab/nsthread.h"

namespace quillora::tests::netlab {

class Delayer {
 public:
  // Opens the socket inside the namespace of `ns`; throws Error when the
  // kernel has no netfilter queues.
  explicit Delayer(NsThread& ns);
  ~Delayer();
  Delayer(const Delayer&) = delete;
  Delayer& operator=(const Delayer&) = delete;

  // Binds queue `queue` (once) and holds its packets for `d` from now on
  // (zero lets them go at once).
  void SetDelay(uint16_t queue, std::chrono::microseconds d);
  // Packets let go so far.
  int64_t Passed() const { return passed_.load(); }

 private:
  void Configure(uint16_t queue, bool bind);
  void Loop();

  int fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends the loop
  std::mutex mu_;
  std::map<uint16_t, std::chrono::microseconds> delays_;  // guarded by mu_
  std::atomic<int64_t> passed_{0};
  // The kernel's answers to configuration messages, by sequence number.
  std::mutex ackMu_;
  std::condition_variable ackCv_;
  std::map<uint32_t, int> acks_;  // errno values; guarded by ackMu_
  std::atomic<uint32_t> seq_{0};
  std::thread loop_;
};

}  // namespace quillora::tests::netlab
