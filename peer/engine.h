// The hole-punching engine. Given a UDP socket, a function that swaps
// candidate lists with the peer and one that holds a barrier with it, it
// gathers this side's candidates, probes every peer candidate with STUN
// binding requests and, on the initiator, chooses the best address that
// answered and tells the peer with USE-CANDIDATE. Both sides end with the
// socket seen as a connection to the chosen address.
//
// The checks carry no MESSAGE-INTEGRITY (peers speak them so): the link the
// caller builds on the result proves the peer with its enciphered echo.
// A run is single-threaded and runs in the caller's task; nobody else may
// read the socket meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/conn.h"
#include "peer/candidate.h"
#include "peer/config.h"
#include "peer/conn.h"

namespace quillora::peer {

// Sends the local list (JSON) to the peer and answers the peer's; an empty
// answer means the swap failed.
using ExchangeFunc = std::function<std::string(std::string_view local_json)>;
// One half of the barrier with the peer: reads the peer's token (read true)
// or writes this side's.
using SyncFunc = std::function<base::Status(bool read)>;

// Runs one engine on socket. The STUN server is cfg.StunServer through
// FixAddr.
base::Result<std::shared_ptr<Conn>> ConnectSockOpt(base::PacketConnPtr socket, ExchangeFunc exchange, SyncFunc sync,
                                                   bool initiator, int ttl, const Config& cfg);

// Sets the IPv4 time-to-live of a socket made by base::ListenPacket.
base::Status setTTL(base::PacketConn& socket, int ttl);

// The check state of one peer candidate.
struct attempt : candidate {
  std::string tid;  // of the latest probe
  // When the next probe is due; the zero time means at once.
  base::TimePoint timeout{};
  bool success = false;  // the latest probe was answered from this address
  bool chosen = false;   // the initiator chose this attempt
  UDPAddr localaddr;     // this side's address as the peer reported it
};

// The state of one run; the steps are public so that tests can drive them.
struct attemptEngine {
  SyncFunc syncPeer;
  ExchangeFunc exchangeCandidates;
  base::PacketConnPtr socket;
  bool initiator = false;
  int firstTtl = 0;
  std::vector<attempt> attempts;
  // When the initiator chooses; the zero time means not pending.
  base::TimePoint decideAt{};
  std::shared_ptr<Conn> link;
  Config config;
  std::string stunServer;

  // init, then probing and reading until a link is made, an error ends the
  // run, or PeerDeadline passes after the barrier.
  base::Result<std::shared_ptr<Conn>> run();
  // Gathers, swaps lists, builds the attempts, sends the first probes, holds
  // the barrier and sets decideAt.
  base::Status init();
  // One probe to every attempt with the socket's time-to-live at firstTtl.
  void tryFirstTime();
  // Probes every attempt that is due; answers the earliest due time (the
  // zero time with no attempts).
  base::Result<base::TimePoint> xmit();
  // Reads and handles one datagram; a read time-out ends it quietly.
  base::Status read();
  // The initiator's choice: the answered attempt of greatest priority above 0.
  base::Status decide();

 private:
  void Choose(const attempt& a);
  void Log(const std::string& line) const;
};

}  // namespace quillora::peer
