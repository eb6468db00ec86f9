// Peer links: one established connection to a target device that carries
// many streams. A transport client keeps at most one link per slot and opens
// every stream through this interface. Five kinds:
//   TcpInnerReqDialer      LAN link this device dialled: one new TCP
//                          connection per stream, else a session stream;
//   TcpInnerReverseDialer  LAN link the target dialled: one connection per
//                          stream that the target dials back, else a
//                          session stream;
//   TcpReqDialer           a multiplexed TCP link (public IPv4 or IPv6
//                          either way, or reverse LAN without the keys);
//   P2PSimpleDialer        a multiplexed session over KCP on a UDP socket;
//   TcpReqSwapDialerOld    a relay link: streams of a swap listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/api/transport.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/stop.h"
#include "lib/swapsmux/swap.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/records.h"
#include "smux/session.h"
#include "transport/connbus.h"
#include "transport/keys.h"

namespace quillora::transport {

namespace api = app::api;
namespace msg = sdkbase::message;

// The first bytes of each direction that stay enciphered on a LAN stream
// for a big transfer ("encOffset").
inline constexpr uint64_t kEncOffsetWindow = 16777216;
inline constexpr std::string_view kEncOffsetText = "16777216";
// Dial time-out of the per-stream connections of LAN links.
inline constexpr base::Duration kPerStreamDialTimeout = std::chrono::seconds(5);

class PeerDialer {
 public:
  virtual ~PeerDialer() = default;
  virtual base::Status Close() = 0;
  // Closed when the link dies.
  virtual const base::StopSignal& GetDieCh() = 0;
  virtual msg::TransportPeerInfo Info() = 0;
  virtual bool IsClosed() = 0;
  virtual base::Result<base::ConnPtr> OpenStream(api::TransportControl control) = 0;
  virtual int PeerType() const = 0;
  virtual base::TimePoint ShakeTime() const = 0;
};
using PeerDialerPtr = std::shared_ptr<PeerDialer>;

// A multiplexed link: the session, the connection under it (enciphered).
class TcpReqDialer : public PeerDialer {
 public:
  TcpReqDialer(std::shared_ptr<smux::Session> session, base::ConnPtr c, int peer_type, base::TimePoint shake_time)
      : session_(std::move(session)), c_(std::move(c)), peer_type_(peer_type), shake_time_(shake_time) {}

  // The session, then c; c's result.
  base::Status Close() override;
  const base::StopSignal& GetDieCh() override { return session_->GetDieCh(); }
  msg::TransportPeerInfo Info() override;
  bool IsClosed() override { return session_->IsClosed(); }
  // A session stream; a failure closes the link.
  base::Result<base::ConnPtr> OpenStream(api::TransportControl control) override;
  int PeerType() const override { return peer_type_; }
  base::TimePoint ShakeTime() const override { return shake_time_; }

  const std::shared_ptr<smux::Session>& Session() const { return session_; }
  const base::ConnPtr& Conn() const { return c_; }

 protected:
  std::shared_ptr<smux::Session> session_;
  base::ConnPtr c_;
  const int peer_type_;
  const base::TimePoint shake_time_;
};

// A LAN link this device dialled. Each stream is a new TCP connection to
// the target's shared port ("/transport/nat_directly"), enciphered with the
// transfer key; a big transfer to a target above "1.3.2" leaves the cipher
// after the first 16 MiB of each direction. When that fails, a session
// stream.
class TcpInnerReqDialer final : public TcpReqDialer {
 public:
  // msg: the "/transport/nat_directly" template (version, path, action,
  // fromUser); remote_addr: the target's address as connected.
  TcpInnerReqDialer(std::shared_ptr<smux::Session> session, base::ConnPtr c, LinkKeys keys, msg::Message msg,
                    bool remote_support_ctl, std::string remote_addr, base::TimePoint shake_time)
      : TcpReqDialer(std::move(session), std::move(c), api::kPeerInnerTcp, shake_time),
        keys_(std::move(keys)),
        msg_(std::move(msg)),
        remote_support_ctl_(remote_support_ctl),
        remote_addr_(std::move(remote_addr)) {}

  base::Result<base::ConnPtr> OpenStream(api::TransportControl control) override;
  bool RemoteSupportCtl() const { return remote_support_ctl_; }
  const std::string& RemoteAddr() const { return remote_addr_; }

 private:
  base::Result<base::ConnPtr> OpenRaw(api::TransportControl control);

  const LinkKeys keys_;
  const msg::Message msg_;
  const bool remote_support_ctl_;
  const std::string remote_addr_;
};

// A LAN link the target dialled. Each stream asks the target, on a session
// stream, to dial this device's shared port back ("/transport/nat_reverse")
// and waits for that connection at the rendezvous; when that fails, a
// session stream.
class TcpInnerReverseDialer final : public TcpReqDialer {
 public:
  // remote_addr: this device's own LAN address, which the target dials.
  TcpInnerReverseDialer(std::shared_ptr<smux::Session> session, base::ConnPtr c, LinkKeys keys,
                        std::string remote_addr, msg::Message msg, std::shared_ptr<ConnBus> bus,
                        base::TimePoint shake_time)
      : TcpReqDialer(std::move(session), std::move(c), api::kPeerInnerTcp, shake_time),
        keys_(std::move(keys)),
        remote_addr_(std::move(remote_addr)),
        msg_(std::move(msg)),
        bus_(std::move(bus)) {}

  // Once only: the session, then c; later calls do nothing.
  base::Status Close() override;
  base::Result<base::ConnPtr> OpenStream(api::TransportControl control) override;
  const std::string& RemoteAddr() const { return remote_addr_; }

 private:
  base::Result<base::ConnPtr> OpenRaw();

  const LinkKeys keys_;
  const std::string remote_addr_;
  const msg::Message msg_;
  const std::shared_ptr<ConnBus> bus_;
  std::once_flag close_once_;
  base::Status close_result_;
};

// A UDP link: a multiplexed session over the cipher over KCP over a socket.
class P2PSimpleDialer final : public PeerDialer {
 public:
  P2PSimpleDialer(std::shared_ptr<smux::Session> session, base::PacketConnPtr sock, base::ConnPtr c,
                  std::string local_addr, std::string remote_addr, base::TimePoint shake_time)
      : session_(std::move(session)),
        sock_(std::move(sock)),
        c_(std::move(c)),
        local_addr_(std::move(local_addr)),
        remote_addr_(std::move(remote_addr)),
        shake_time_(shake_time) {}

  // The session, c and the socket, each when present; no error.
  base::Status Close() override;
  const base::StopSignal& GetDieCh() override { return session_->GetDieCh(); }
  msg::TransportPeerInfo Info() override;
  bool IsClosed() override { return session_->IsClosed(); }
  base::Result<base::ConnPtr> OpenStream(api::TransportControl control) override;
  int PeerType() const override { return api::kPeerUdp; }
  base::TimePoint ShakeTime() const override { return shake_time_; }

 private:
  std::shared_ptr<smux::Session> session_;
  base::PacketConnPtr sock_;
  base::ConnPtr c_;
  const std::string local_addr_, remote_addr_;
  const base::TimePoint shake_time_;
};

// What moving streams off a relay needs of a relay link.
class SwapListenerGetter {
 public:
  virtual ~SwapListenerGetter() = default;
  virtual bool IsClosed() = 0;
  virtual int32_t GetFwdIndex() const = 0;
  virtual uint32_t GetNameUnique() const = 0;
  virtual const std::shared_ptr<swapsmux::SwapListener>& GetSwapListener() const = 0;
};

// A relay link: the streams of a swap listener over the relay connection.
class TcpReqSwapDialerOld final : public PeerDialer, public SwapListenerGetter {
 public:
  // fwd_index 0 (relay 1, peer type 4) or 1 (relay 2, peer type 5).
  TcpReqSwapDialerOld(std::shared_ptr<swapsmux::SwapListener> listener, base::ConnPtr c, int32_t fwd_index,
                      uint32_t name_unique, base::TimePoint shake_time)
      : listener_(std::move(listener)),
        c_(std::move(c)),
        shake_time_(shake_time),
        fwd_index_(fwd_index),
        name_unique_(name_unique) {}

  base::Status Close() override { return listener_->Close(); }
  const base::StopSignal& GetDieCh() override { return listener_->GetDieCh(); }
  msg::TransportPeerInfo Info() override;
  bool IsClosed() override { return listener_->IsClosed(); }
  base::Result<base::ConnPtr> OpenStream(api::TransportControl control) override;
  int PeerType() const override { return fwd_index_ == 0 ? api::kPeerForwarder0 : api::kPeerForwarder1; }
  base::TimePoint ShakeTime() const override { return shake_time_; }

  int32_t GetFwdIndex() const override { return fwd_index_; }
  uint32_t GetNameUnique() const override { return name_unique_; }
  const std::shared_ptr<swapsmux::SwapListener>& GetSwapListener() const override { return listener_; }

 private:
  std::shared_ptr<swapsmux::SwapListener> listener_;
  base::ConnPtr c_;
  const base::TimePoint shake_time_;
  const int32_t fwd_index_;
  const uint32_t name_unique_;
};

}  // namespace quillora::transport
