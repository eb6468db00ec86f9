// Relay links: relays are servers of the cloud that pair two registrations
// (an encrypted header under the relay's key with the same registration
// record, one with regist true and one with false) and then pass bytes both
// ways unchanged. The requester registers first and asks the peer through
// the cloud to register the same record; both then speak the Salsa20
// cipher of the user's transfer key (each direction with its own prefix,
// so the relay reads nothing) and run a multiplexed session through it,
// whose streams are swap streams: they move onto a direct link as soon as
// one is made.
//
// The peer also serves an older per-stream mode (one relay connection per
// stream, asked for with "/transport/forwardInForward" by peers whose
// registration carries no unique number); this build never asks for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/swapsmux/swap.h"
#include "sdkbase/message/transport.qpb.h"
#include "smux/session.h"
#include "transport/keys.h"
#include "transport/paths.h"

namespace quillora::transport {

namespace msg = sdkbase::message;

// Errors of the relay links and the swap.
const base::Error& ErrForwarderParam();        // "forwarder param invalid"
const base::Error& ErrListenerNotFound();      // "listener not found": per-stream request, unknown session
const base::Error& ErrListenerNotFind();       // "listener not find": swap, unknown or closed listener
const base::Error& ErrSwapInForward();         // "cannot swap client in forward stream"
const base::Error& ErrErrorKey();              // "error key": a swap key of an unexpected shape
const base::Error& ErrClientNotFoundInSwap();  // "client not found in swap conn"
const base::Error& ErrClientNotFoundDirect();  // "client not found in open direct"
const base::Error& ErrSwapUser();              // "swap user not allowed"
const base::Error& ErrDie();                   // "die"

// Time limits of relay link making.
inline constexpr base::Duration kRelayDialTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kRelayAnswerTimeout = std::chrono::seconds(30);

// The multiplexer profile of relay sessions: keep-alive every 6 s, dead
// after 36 s, 32 KiB frames, a 2 MiB session and 512 KiB per-stream
// receive budget, boost 6 s, no idle time-out.
smux::Config RelayLinkConfig();

// The context value that marks a stream served from a relay session or
// relayed by the cloud: such a stream cannot carry a swap.
inline constexpr std::string_view kStreamForwarderKey = "STREAMFORWARDER";
base::ContextPtr WithStreamForwarder(const base::ContextPtr& ctx);
bool IsStreamForwarder(const base::ContextPtr& ctx);

// The relay session's swap key ("smuxswap" and five fields): the requester
// computes it as (its user, peer, own id, ...), the peer as (the request's
// user, own id, the registering device, ...), the same text on both ends.
std::string SmuxForwardKey(std::string_view user_token, std::string_view answering_device,
                           std::string_view registering_device, int32_t fwd_index, uint32_t name_unique);
// The per-stream listener's key ("tcpswap", three fields, the index when
// not 0).
std::string TcpForwardKey(std::string_view user_token, std::string_view answering_device,
                          std::string_view registering_device, int32_t fwd_index);

// A swap key's transport client: two fields give (false, field 1, field 2);
// three to six give (true, field 2, field 3); any other count is "error key".
struct SwapClientKey {
  bool prefixed = false;
  std::string user_token;
  std::string device_id;
};
base::Result<SwapClientKey> SwapKeyToClientKey(std::string_view key);

// The registration Message sent to a relay with the record.
msg::Message RelayRegistMessage(std::string_view user_token);

// The relay paths (bits 0x80 and 0x100): relay 1 and, beside it in a task of
// its own, relay 2; each box (either may be null) is closed when its slot's
// attempts end.
void P2PByForwarder(TransportClient& c, const base::ContextPtr& ctx, const HandshakerPtr& h,
                    base::TimePoint shake_time, const PathResultPtr& relay1, const PathResultPtr& relay2);

// The relays known for this pair: the client's list, else the cloud's
// answer (cached with the time of the fetch); on error the (empty) cache.
std::vector<msg::ForwarderInfo> FetchForwarders(TransportClient& c, const HandshakerPtr& h);

// One registration at relay f as slot fwd_index (0 or 1); success offers a
// relay link on out.
base::Status P2PTryForwarder(TransportClient& c, const base::ContextPtr& ctx, base::TimePoint shake_time,
                             const msg::ForwarderInfo& f, int32_t fwd_index, const PathResultPtr& out);

// The answering side's confirmation on a relay connection (raw, enciphered
// as sc): its "OK" within write_timeout, then the requester's answer within
// 30 s, which must be "OK" (else its text is the error). Clears the
// deadlines after.
base::Status AnswerRelay(const base::ConnPtr& raw, const base::ConnPtr& sc, base::Duration write_timeout);

// Tells the peer, through the cloud, to register req at relay f.
base::Status RequestForwardTo(TransportClient& c, const msg::ForwarderInfo& f, const msg::ForwarderRegistRequest& req);

class Transport;

// The swap processor of the swap listeners made here: the transport's swap
// operations, while the transport lives.
std::shared_ptr<swapsmux::SwapConnProcessor> NewSwapProcessor(std::weak_ptr<Transport> t);

// The per-stream mode's session: its streams are whole relay connections,
// each registered on request of the older peer.
class TcpForwarderListener final : public swapsmux::SwapSession,
                                   public std::enable_shared_from_this<TcpForwarderListener> {
 public:
  // server_addr: the relay as the first relay connection reached it; the
  // keys are checked by the caller.
  TcpForwarderListener(std::string user_token, std::string server_addr, LinkKey server_key, LinkKey trans_key,
                       base::Addr addr)
      : user_token_(std::move(user_token)),
        server_addr_(std::move(server_addr)),
        server_key_(std::move(server_key)),
        trans_key_(std::move(trans_key)),
        addr_(std::move(addr)) {}

  // The next relay connection, or end of file once stopped.
  base::Result<swapsmux::SwapStreamPtr> AcceptSwapStream() override;
  // "not supported": streams of this mode are asked for by the peer only.
  base::Result<swapsmux::SwapStreamPtr> OpenSwapStream() override;
  // Once; "already die" the second time.
  base::Status Close() override;
  base::StopSignal& GetDieCh() override { return die_; }
  bool IsClosed() override { return die_.Closed(); }
  base::Addr Addr() const { return addr_; }

  // Registers req (as the answering side) at the relay, confirms it, and
  // hands the enciphered connection over as stream stream_id.
  base::Status RequestForwarder(const msg::ForwarderOverForwarder& req, Transport& t);

 private:
  const std::string user_token_;
  const std::string server_addr_;
  const LinkKey server_key_;
  const LinkKey trans_key_;
  const base::Addr addr_;
  base::StopSignal die_;
  base::Queue<swapsmux::SwapStreamPtr> conns_{0};
};

}  // namespace quillora::transport
