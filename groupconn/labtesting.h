// A group stream across the network lab, for the lab test and the
// benchmark: a sending host with two uplinks of its own (two namespaces,
// "s0" and "s1", each with one shaped veth link) and a receiving host "r".
// Member 0 runs from s0, member 1 from s1; the sending side dials member 1
// itself (it is the dialing side) and the receiving side installs what
// arrives, as the group listener would.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "groupconn/frame.h"
#include "groupconn/manager.h"
#include "groupconn/receiver.h"
#include "lib/base/conn.h"
#include "tests/netlab/netlab.h"

namespace quillora::groupconn::testing {

// The sender's end of a member connection: notes the sequence number of
// every frame written on it.
class SeqTap final : public base::ConnWrapper {
 public:
  using base::ConnWrapper::ConnWrapper;
  base::Result<size_t> Write(std::string_view d) override {
    auto r = conn_->Write(d);
    if (r) Parse(d);
    return r;
  }
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override {
    auto r = conn_->WriteBuffers(bufs);
    if (r) {
      for (auto b : bufs) Parse(b);
    }
    return r;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return seqs_.size();
  }
  // The sequence numbers written, from the from-th frame on.
  std::vector<uint32_t> Seqs(size_t from = 0) const {
    std::lock_guard lk(mu_);
    return std::vector<uint32_t>(seqs_.begin() + static_cast<std::ptrdiff_t>(std::min(from, seqs_.size())),
                                 seqs_.end());
  }

 private:
  void Parse(std::string_view d) {
    std::lock_guard lk(mu_);
    while (!d.empty()) {
      if (skip_ > 0) {
        size_t n = std::min(skip_, d.size());
        skip_ -= n;
        d.remove_prefix(n);
        continue;
      }
      size_t n = std::min(kFrameHeaderSize - head_.size(), d.size());
      head_.append(d.substr(0, n));
      d.remove_prefix(n);
      if (head_.size() == kFrameHeaderSize) {
        FrameHeader h = ParseFrameHeader(head_.data());
        seqs_.push_back(h.seq);
        skip_ = h.size;
        head_.clear();
      }
    }
  }
  mutable std::mutex mu_;
  std::vector<uint32_t> seqs_;  // guarded by mu_
  std::string head_;            // guarded by mu_
  size_t skip_ = 0;             // guarded by mu_
};

// The lab: s0 and s1 send (their uplinks limited to rate0 and rate1
// kbit/s), r receives on one listener.
class GroupLab {
 public:
  static constexpr int kPort = 7310;
  GroupLab(std::string_view name, int rate0, int rate1)
      : lab_(name), s0_(lab_.AddPublicHost("s0")), s1_(lab_.AddPublicHost("s1")), r_(lab_.AddPublicHost("r")) {
    s0_.Uplink().SetRate(tests::netlab::Dir::kUp, rate0);
    s1_.Uplink().SetRate(tests::netlab::Dir::kUp, rate1);
    auto l = r_.Thread().Run([] { return base::Listen("tcp", "0.0.0.0:" + std::to_string(kPort)); });
    if (!l) throw tests::netlab::Error("listen: " + l.error().Text());
    l_ = *l;
  }
  ~GroupLab() { (void)l_->Close(); }
  tests::netlab::Host& Sender(int i) { return i == 0 ? s0_ : s1_; }
  tests::netlab::Host& Receiver() { return r_; }
  std::string Target() const { return r_.Address() + ":" + std::to_string(kPort); }
  // One TCP connection from sender host i to r: (sending end, receiving end).
  base::Result<std::pair<base::ConnPtr, base::ConnPtr>> Connect(int i) {
    auto c = Sender(i).Thread().Run([&] { return base::Dial("tcp", Target(), std::chrono::seconds(5)); });
    if (!c) return base::Fail(c.error());
    auto a = l_->Accept();
    if (!a) return base::Fail(a.error());
    return std::make_pair(*c, *a);
  }
  // Drops (or lets through again) every packet between s1 and r.
  void Cut(bool cut) {
    const char* op = cut ? "-A" : "-D";
    s1_.Iptables({op, "OUTPUT", "-d", r_.Address(), "-j", "DROP"});
    s1_.Iptables({op, "INPUT", "-s", r_.Address(), "-j", "DROP"});
  }

 private:
  tests::netlab::Lab lab_;
  tests::netlab::Host& s0_;
  tests::netlab::Host& s1_;
  tests::netlab::Host& r_;
  base::ListenerPtr l_;
};

// The sending side's manager: it dials standby members from s1, and the
// receiving side installs them in its receiver with the same generation.
class LabDialer final : public GroupStreamManager {
 public:
  explicit LabDialer(GroupLab& lab) : lab_(lab) {}
  void SetReceiver(GroupReceiverPtr r) {
    std::lock_guard lk(mu_);
    receiver_ = std::move(r);
  }
  bool CheckConnProperty(uint32_t, const GroupConnProperty&) override { return true; }
  void CloseStreamFrom(uint32_t, bool) override {}
  bool IsDialer() override { return true; }
  base::Result<StandbyStream> OpenStandbyStream(uint32_t streamId, uint32_t connId, int, int, bool,
                                                const GroupConnProperty&) override {
    auto pair = lab_.Connect(static_cast<int>(connId));
    if (!pair) return base::Fail(pair.error());
    GroupConnRequest req;
    req.StreamId = streamId;
    req.ConnId = connId;
    req.Unique = ++unique_;
    GroupReceiverPtr r;
    {
      std::lock_guard lk(mu_);
      r = receiver_;
    }
    if (!r) return base::Fail("no receiver");
    if (auto st = r->putConnFromListener(req, pair->second); !st) {
      (void)pair->first->Close();
      (void)pair->second->Close();
      return base::Fail(st.error());
    }
    auto tap = std::make_shared<SeqTap>(pair->first);
    {
      std::lock_guard lk(mu_);
      taps_.push_back(tap);
    }
    dials_.fetch_add(1);
    return StandbyStream{tap, req.Unique, 0};
  }
  // The sending ends of the members dialed, in order.
  std::vector<std::shared_ptr<SeqTap>> Taps() {
    std::lock_guard lk(mu_);
    return taps_;
  }
  int Dials() const { return dials_.load(); }

 private:
  GroupLab& lab_;
  std::atomic<uint32_t> unique_{0};
  std::atomic<int> dials_{0};
  std::mutex mu_;
  GroupReceiverPtr receiver_;                 // guarded by mu_
  std::vector<std::shared_ptr<SeqTap>> taps_;  // guarded by mu_
};

}  // namespace quillora::groupconn::testing
