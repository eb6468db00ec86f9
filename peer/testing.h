// For tests: a small STUN service that answers binding requests over the
// obfuscated STUN connection, as the cloud's does, or misbehaves on request;
// and interface addresses of the test's choosing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "conn/stun_conn.h"
#include "lib/base/conn.h"
#include "peer/stun/stun.h"
#include "router/router.h"

namespace quillora::peer::testing {

class StunResponder {
 public:
  enum class Mode {
    kAnswer,         // binding success with the source address
    kWrongTid,       // binding success for another transaction
    kError,          // an error response
    kGarbage,        // bytes that are no STUN message
    kPlain,          // a correct answer, but not obfuscated
  };

  // Serves on sock (made in whatever namespace the test needs) until the
  // responder goes. With `mapped` every answer carries that address instead
  // of the source.
  StunResponder(base::PacketConnPtr sock, Mode mode = Mode::kAnswer, std::optional<stun::UDPAddr> mapped = {})
      : plain_(std::move(sock)), sock_(conn::NewAESStunConn(plain_)), mode_(mode), mapped_(std::move(mapped)) {
    task_ = std::thread([this] { Serve(); });
  }
  ~StunResponder() {
    plain_->Close();
    task_.join();
  }
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  std::string Address() const { return plain_->LocalAddr().address; }

 private:
  void Serve() {
    char buf[1500];
    while (true) {
      auto pkt = sock_->ReadFrom(buf);
      if (!pkt) return;
      auto p = stun::ParsePacket(std::string_view(buf, pkt->size), std::nullopt);
      if (!p || p->Class != stun::Class::kRequest) continue;
      auto from = stun::ParseUDPAddr(pkt->from.address);
      if (!from) continue;
      stun::UDPAddr addr = mapped_.value_or(*from);
      std::string tid(p->TidView());
      if (mode_ == Mode::kWrongTid) tid[0] = static_cast<char>(tid[0] ^ 1);
      std::string reply;
      if (mode_ == Mode::kError) {
        stun::header h;
        h.TypeCode = 0x0111;
        std::copy(tid.begin(), tid.end(), h.Tid.begin());
        reply = *stun::buildPacket(std::string("\x00\x09\x00\x04\x00\x00\x04\x00", 8), std::nullopt, false, h);
      } else if (mode_ == Mode::kGarbage) {
        reply = "not a STUN message at all";
      } else {
        reply = *stun::BindResponse(tid, addr, std::nullopt, false);
      }
      if (mode_ == Mode::kPlain) {
        (void)plain_->WriteTo(reply, pkt->from);
      } else {
        (void)sock_->WriteTo(reply, pkt->from);
      }
    }
  }

  base::PacketConnPtr plain_;
  base::PacketConnPtr sock_;
  Mode mode_;
  std::optional<stun::UDPAddr> mapped_;
  std::thread task_;
};

// Makes the route table empty and the interface addresses `ips` for the
// gathering, until router::SetSourcesForTest({}).
inline void UseInterfaces(std::vector<std::string> ips) {
  router::Sources s;
  s.routes = [] { return base::Result<std::vector<sysrouter::SysRouter>>(std::vector<sysrouter::SysRouter>{}); };
  s.interface_addrs = [ips] {
    std::vector<router::InterfaceAddr> out;
    for (const auto& ip : ips) out.push_back({*nat::IP::Parse(ip), true});
    return base::Result<std::vector<router::InterfaceAddr>>(out);
  };
  router::SetSourcesForTest(s);
}

}  // namespace quillora::peer::testing
