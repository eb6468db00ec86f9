// The cross-network discovery client: asks the cloud's discovery server
// which devices this computer may reach, then asks each of them over UDP,
// on each of its local addresses, for its announcement. Answers are kept
// for 60 seconds with the time they arrived; one that came straight from
// the device's own address is a direct reply.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"
#include "sdkbase/message/cross_net_disc.qpb.h"
#include "sdkbase/message/msg.qpb.h"

namespace quillora::cross_net_disc::endpoint {

inline constexpr std::string_view kVersion = "1.7.5";
inline constexpr uint16_t kMagic = 0x8897;
inline constexpr uint16_t kKindRequest = 2;
inline constexpr uint16_t kKindReply = 3;
inline constexpr size_t kDatagramSize = 1300;
inline constexpr size_t kHeaderSize = 4;

// What the client needs of its application instance.
class CrossNetSuper {
 public:
  virtual ~CrossNetSuper() = default;
  virtual std::string DeviceId() = 0;
  virtual base::Status DiscRequestPeer(const sdkbase::message::Message& m, const sdkbase::protowire::Record& body,
                                       sdkbase::protowire::Record* reply) = 0;
  virtual std::vector<std::string> GetLocalIPs() = 0;
  virtual int GetTcpPort() = 0;
};

struct CrossDevice {
  sdkbase::message::DiscPublish Publish;
  bool IsReply = false;
  base::TimePoint GotTime{};
};

// The magic, the kind (both little-endian) and the body.
std::string EncodeDatagram(uint16_t kind, const sdkbase::protowire::Record& body);
// The kind and announcement of a received datagram; false for one that is
// too short, carries another magic or does not decode.
bool ParseDatagram(std::string_view data, uint16_t& kind, sdkbase::message::DiscPublish& out);

struct ClientOptions {
  base::Clock* clock = nullptr;  // none: real time
  base::Duration tcp_check = std::chrono::seconds(2);
};

class CrossNetClient {
 public:
  // super must outlive the client.
  explicit CrossNetClient(CrossNetSuper& super, ClientOptions opts = {});
  // Waits for the TCP checks still running.
  ~CrossNetClient();
  CrossNetClient(const CrossNetClient&) = delete;
  CrossNetClient& operator=(const CrossNetClient&) = delete;

  // Asks the discovery server (with the trace of this computer's path,
  // taken at most once a minute) and sends three rounds of announcement
  // requests from `socket`, whose port is announced.
  base::Status NotifyDevices(base::PacketConn& socket);
  // Reads answers until the socket fails (its owner closes it). `start` is
  // the caller's scan start: an answer already had after it is a repeat.
  void UdpRecv(base::PacketConn& socket, base::TimePoint start);
  // The answers of the last 60 seconds; older ones are dropped.
  std::vector<CrossDevice> GetDevices();
  // Newly collected devices are offered here, never waited on.
  base::Queue<CrossDevice>& GetDevCh() { return gotDevCh_; }
  // Waits for the TCP checks running now (tests).
  void WaitChecks() { checks_.Wait(); }

 private:
  base::Status udpRecvOnce(base::PacketConn& socket, base::TimePoint start);
  void sendRequests(base::PacketConn& socket, const std::vector<sdkbase::message::DiscDevice>& devices);

  CrossNetSuper& super_;
  ClientOptions o_;
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<std::string> traces_;                 // guarded by mu_
  base::TimePoint traceTime_{};                     // guarded by mu_
  std::map<std::string, CrossDevice> gotDevices_;  // guarded by mu_
  base::Queue<CrossDevice> gotDevCh_{8};
  base::TaskGroup checks_;
};

}  // namespace quillora::cross_net_disc::endpoint
