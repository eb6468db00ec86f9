// The path table: what a race starts for each bit of a path mask. Bits
// 0x1-0x20 are the six TCP paths, 0x40 the UDP path, 0x80 and 0x100 the two
// relays (one task for both). Each path offers at most one link of its peer
// type, stamped with the handshake's time, on its result box and closes the
// box when it ends; a box closed empty tells the race the path failed.
// Tests put scripted paths in a table of their own.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "sdkbase/message/transport.qpb.h"
#include "transport/dialer.h"
#include "transport/wait.h"

namespace quillora::transport {

class TransportClient;
class Handshaker;
using HandshakerPtr = std::shared_ptr<Handshaker>;

// The result queue of one path (capacity 1, closed by the path).
using PathResult = Box<PeerDialerPtr>;
using PathResultPtr = std::shared_ptr<PathResult>;

// One direct path (bits 0x1 to 0x40): client, the client's context, the
// handshake record, the peer type (slot) to make, the record's time, the
// result box.
using DirectPathFunc = std::function<void(TransportClient&, const base::ContextPtr&, const HandshakerPtr&, int,
                                          base::TimePoint, const PathResultPtr&)>;
// The relays: the boxes of relay 1 and relay 2, either of them null.
using RelayPathFunc = std::function<void(TransportClient&, const base::ContextPtr&, const HandshakerPtr&,
                                         base::TimePoint, const PathResultPtr&, const PathResultPtr&)>;

struct PathTable {
  std::array<DirectPathFunc, 7> direct;  // by bit number 0..6
  RelayPathFunc relays;
};

// The paths this build makes: the six TCP paths, the UDP path and the
// relays.
PathTable DefaultPathTable();

// The TCP paths (the peer type says LAN, IPv4 or IPv6): this device dials
// the target's address, or asks the target through the cloud to dial this
// device's own address back.
void LocalToRemoteTcp(TransportClient& c, const base::ContextPtr& ctx, const HandshakerPtr& h, int peer_type,
                      base::TimePoint shake_time, const PathResultPtr& out);
void RemoteToLocalTcp(TransportClient& c, const base::ContextPtr& ctx, const HandshakerPtr& h, int peer_type,
                      base::TimePoint shake_time, const PathResultPtr& out);

// One "/transport/echo" naming target_device on a new stream of sess, with
// 10-second deadlines each way: the answer, or the I/O error.
base::Result<msg::EchoResponse> SessionEcho(smux::Session& sess, const std::string& version,
                                            const std::string& user_token, const std::string& target_device);

}  // namespace quillora::transport
