// Group streams over peer links: the option rows of a client's group
// dialer, the opener of further member connections (a stream to the target
// over the link a member's property allows, carrying the request for the
// group route), and the rule that decides whether a stream becomes a group
// stream. The listening side (one group listener per user of the link and
// requesting device) lives in the transport (groupConnRequestIn).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/transport.h"
#include "groupconn/dialer.h"
#include "groupconn/listener.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/transport.qpb.h"

namespace quillora::transport {

namespace api = app::api;
namespace msg = sdkbase::message;

class TransportClient;

// The route of member connections.
inline constexpr std::string_view kGroupConnPath = "/transport/groupconn/req";
// Both devices need this much memory for a group stream.
inline constexpr int64_t kGroupMinMemory = 1048576000;
// How long writing the request of a member may take.
inline constexpr base::Duration kGroupHeaderTimeout = std::chrono::seconds(10);

// "invalid request deviceId": a member request that names no device.
const base::Error& ErrInvalidRequestDeviceId();

// The outcome of the rule, logged as "group disable code=".
enum GroupDecision : int {
  kGroupOpen = 0,            // a group stream
  kGroupOpenFailed = 1,      // the first stream could not be opened
  kGroupNoHandshake = 2,     // no handshake record yet
  kGroupBadVersion = 3,      // the target's version does not parse
  kGroupOldVersion = 4,      // the target's version is below "1.3.2"
  kGroupLowMemory = 5,       // either device has less than kGroupMinMemory
  kGroupNoDirection = 6,     // direction 2: a plain stream was asked for
  kGroupDirectLink = 7,      // the stream runs over a direct link
  kGroupNoOptionRow = 8,     // no row for the direction, or a row of single members
};

// The decision for a stream that was opened over peerType (codes 2 to 7;
// the option row is checked by the caller). local and remote are the
// handshake's two NetInfo records, null when there is no handshake yet.
GroupDecision DecideGroup(int peerType, const msg::NetInfo* local, const msg::NetInfo* remote,
                          api::GroupConnDirection direction);

// The row's four option records, as SetupDialerOption takes them.
struct GroupOptionRow {
  std::array<groupconn::GroupSenderOptions, 2> senders;
  std::array<groupconn::GroupReceiverOptions, 2> receivers;
};
GroupOptionRow setupGroupOption(int c1, int c2, int64_t bucket, const std::vector<int32_t>& t1,
                                const std::vector<int32_t>& t2);

// The path mask of a member connection: its property's connection type,
// whether it is member 0, and the peer type of the main connection.
api::AccessType GroupMemberMask(int32_t connType, uint32_t connId, int mainPeerType);

// Opens the further member connections of a client's group streams.
class groupStreamDialer final : public groupconn::streamDialer {
 public:
  explicit groupStreamDialer(std::weak_ptr<TransportClient> client) : client_(std::move(client)) {}
  base::Result<groupconn::MemberStream> OpenStream(uint32_t connId, int peerType,
                                                   const groupconn::GroupConnRequest& req,
                                                   const groupconn::GroupConnProperty& property) override;

 private:
  const std::weak_ptr<TransportClient> client_;
};

// The inner listener of a group listener: there is none.
class dummyListener final : public groupconn::streamListener {
 public:
  base::Addr Addr() override { return base::Addr{"pipe", "pipe"}; }
  base::Status Close() override { return base::Ok(); }
};

// Writes the transport's request for the group route on stream (10-second
// write deadline, cleared after); a failure closes the stream.
base::Status WriteGroupRequestHeader(base::Conn& stream, const std::string& version, const std::string& userToken,
                                     const std::string& deviceId);

}  // namespace quillora::transport
