// Helpers of the NAT client's tests: a STUN answer builder and a scripted
// packet connection whose silent waits move a manual clock to the deadline.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "stun/packet.h"

namespace quillora::stun::testing {

// The value of an address attribute; XORed with the id when it is given.
inline std::string AddrValue(const Host& h, const std::string* xor_id = nullptr) {
  auto ip = nat::IP::Parse(h.ip);
  std::string v;
  bool v4 = ip && ip->To4();
  v.push_back(0);
  v.push_back(v4 ? 1 : 2);
  uint16_t port = h.port;
  if (xor_id) port ^= static_cast<uint16_t>((uint8_t((*xor_id)[0]) << 8) | uint8_t((*xor_id)[1]));
  v.push_back(static_cast<char>(port >> 8));
  v.push_back(static_cast<char>(port));
  std::string bytes;
  if (v4) {
    auto b = *ip->To4();
    bytes.assign(b.begin(), b.end());
  } else if (ip) {
    auto b = ip->To16();
    bytes.assign(b.begin(), b.end());
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    v.push_back(static_cast<char>(xor_id ? bytes[i] ^ (*xor_id)[i] : bytes[i]));
  }
  return v;
}

// A binding response to the id: the mapped address as XOR-MAPPED-ADDRESS
// (or MAPPED-ADDRESS), CHANGED-ADDRESS and OTHER-ADDRESS when given.
struct Answer {
  std::optional<Host> mapped;
  std::optional<Host> changed;
  std::optional<Host> other;
  bool plain_mapped = false;

  std::string For(const std::string& id) const {
    Packet p;
    p.types = 0x0101;
    p.transID = id;
    if (mapped) {
      if (plain_mapped) {
        p.AddAttribute(kAttrMappedAddress, AddrValue(*mapped));
      } else {
        p.AddAttribute(kAttrXorMappedAddress, AddrValue(*mapped, &id));
      }
    }
    if (changed) p.AddAttribute(kAttrChangedAddress, AddrValue(*changed));
    if (other) p.AddAttribute(kAttrOtherAddress, AddrValue(*other));
    return p.Bytes();
  }
};

inline Host H(const std::string& text) {
  auto h = ParseHost(text);
  EXPECT_TRUE(h) << text;
  return h ? *h : Host{};
}

// One request the client sent.
struct Sent {
  std::string bytes;
  std::string to;
  base::TimePoint at;
  bool change_ip = false, change_port = false;
};

// A datagram for the client to read.
struct Datagram {
  std::string bytes;
  std::string from;
};

// Answers each request: the datagrams that arrive before the next wait.
using Responder = std::function<std::vector<Datagram>(const Sent& s, const std::string& id)>;

class ScriptConn final : public base::PacketConn {
 public:
  ScriptConn(base::ManualClock& clock, Responder r, std::string local = "0.0.0.0:40000")
      : clock_(clock), responder_(std::move(r)), local_(std::move(local)) {}

  base::Result<base::Packet> ReadFrom(std::span<char> buf) override {
    std::lock_guard lk(mu_);
    if (read_error_) return base::Fail(*read_error_);
    if (queue_.empty()) {
      // Nothing more arrives: the wait runs out.
      if (!base::HasDeadline(deadline_)) return base::Fail("test: read without a deadline");
      if (deadline_ > clock_.Now()) clock_.Advance(deadline_ - clock_.Now());
      return base::Fail(base::Error("i/o timeout", base::ErrTimeout()));
    }
    Datagram d = std::move(queue_.front());
    queue_.pop_front();
    size_t n = std::min(buf.size(), d.bytes.size());
    std::copy_n(d.bytes.data(), n, buf.data());
    return base::Packet{n, base::Addr{"udp", d.from}};
  }

  base::Result<size_t> WriteTo(std::string_view data, const base::Addr& to) override {
    std::lock_guard lk(mu_);
    if (write_error_) return base::Fail(*write_error_);
    Sent s{std::string(data), to.address, clock_.Now()};
    if (auto p = ParsePacket(data); p) {
      if (const Attribute* a = p->Find(kAttrChangeRequest); a && a->value.size() == 4) {
        s.change_ip = (a->value[3] & kChangeIPFlag) != 0;
        s.change_port = (a->value[3] & kChangePortFlag) != 0;
      }
      for (auto& d : responder_(s, p->transID)) queue_.push_back(std::move(d));
    }
    sent_.push_back(s);
    return short_write_ ? data.size() - 1 : data.size();
  }

  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return base::Addr{"udp", local_}; }
  base::Status SetReadDeadline(base::TimePoint t) override {
    std::lock_guard lk(mu_);
    deadline_ = t;
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

  std::vector<Sent> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::optional<base::Error> read_error_, write_error_;
  bool short_write_ = false;

 private:
  std::mutex mu_;
  base::ManualClock& clock_;
  Responder responder_;
  std::string local_;
  base::TimePoint deadline_{};
  std::deque<Datagram> queue_;
  std::vector<Sent> sent_;
};

}  // namespace quillora::stun::testing
