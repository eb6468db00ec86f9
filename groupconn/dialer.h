// The dialing end of group streams. A group stream is two group
// connections, one per direction: the sender direction carries bytes from
// the dialer to the listener, the receiver direction back. The dialer sets
// up the main member of each direction at once (its half is a GroupSender
// or GroupReceiver, or the member connection itself when the direction has
// one member), joins the two halves into one RWConn, and later dials the
// standby members its halves ask for.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "groupconn/manager.h"
#include "groupconn/rand.h"
#include "groupconn/rwconn.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"

namespace quillora::groupconn {

// What the sending half of one direction is made with.
struct GroupSenderOptions {
  uint32_t StreamId = 0;  // not used
  int ConnectionSize = 0;
  int64_t WriteBucket = 0;
  int FastResentCount = 0;
  int FastResentTimeout = 0;  // milliseconds
  std::vector<GroupConnProperty> ConnProperties;  // one per member
};

// What the receiving half of one direction is made with.
struct GroupReceiverOptions {
  uint32_t StreamId = 0;  // not used
  int ConnectionSize = 0;
  int SeqFeatureMax = 0;
  int SeqMustRecv = 0;
  std::vector<GroupConnProperty> ConnProperties;  // one per member
};

// One option set: both halves of both directions. The listener's blocks
// travel in the main members' requests.
struct GroupDialerOption {
  GroupSenderOptions senderDialerOps;        // the dialer's sending half
  GroupReceiverOptions senderListenerOps;    // the listener's receiving half
  GroupReceiverOptions receiverDialerOps;    // the dialer's receiving half
  GroupSenderOptions receiverListenerOps;    // the listener's sending half
};

// A member connection the transport opened and the kind of link under it.
struct MemberStream {
  base::ConnPtr conn;
  int peerType = 0;
};

// Opens new member connections (the transport): picks the link from the
// property and the peer type of the half's main member, and has written
// its own request for the group route on the connection.
class streamDialer {
 public:
  virtual ~streamDialer() = default;
  virtual base::Result<MemberStream> OpenStream(uint32_t connId, int peerType, const GroupConnRequest& req,
                                               const GroupConnProperty& property) = 0;
};

class GroupConnDialer;
using GroupConnDialerPtr = std::shared_ptr<GroupConnDialer>;

// A dialer whose stream ids start at a random value (ran, else a generator
// seeded with the creation time in seconds) so that the first lies in 1 to
// 10000; halves run on clock.
GroupConnDialerPtr NewGroupDialer(std::shared_ptr<streamDialer> innerDialer, base::Clock& clock = base::RealClock(),
                                  std::shared_ptr<Rand> ran = nullptr);

class GroupConnDialer final : public GroupStreamManager,
                              public RWConnCloser,
                              public std::enable_shared_from_this<GroupConnDialer> {
 public:
  ~GroupConnDialer() override;

  // Stores the option set of key: sending options (this direction,
  // the other) and receiving options (likewise).
  void SetupDialerOption(int key, const std::array<GroupSenderOptions, 2>& senderOptions,
                         const std::array<GroupReceiverOptions, 2>& receiverOptions);
  // Whether the option set of key makes a group stream: one of its
  // directions has more than one member.
  bool UseGroupConn(int key);

  // A group stream over new member connections.
  base::Result<base::ConnPtr> OpenStream(int key);
  // A group stream whose sender-direction main member is initialConn (the
  // transport's request already written on it), carried by a link of
  // mainPeerType. The call owns initialConn: every failure closes it.
  // "die" once closed, "dialer option not found" for an unknown key,
  // "broken pipe" when a direction could not be set up.
  base::Result<base::ConnPtr> OpenWithInitialConn(int key, int mainPeerType, base::ConnPtr initialConn);

  // --- GroupStreamManager
  bool CheckConnProperty(uint32_t connId, const GroupConnProperty& property) override;
  void CloseStreamFrom(uint32_t streamId, bool fromSender) override;
  bool IsDialer() override { return true; }
  // Dials one standby member of a half; a refusal fails with the
  // listener's text word for word; "die" once closed.
  base::Result<StandbyStream> OpenStandbyStream(uint32_t streamId, uint32_t connId, int connSize, int peerType,
                                                bool sender, const GroupConnProperty& property) override;

  // --- RWConnCloser: the two-way stream was closed; forget it.
  void CloseStreamAfterClosed(uint32_t streamId) override;

  // Closes every stream's two halves; later opens give "die".
  base::Status Close();

  // Streams recorded now (for tests and diagnostics).
  size_t StreamCount();

 private:
  friend GroupConnDialerPtr NewGroupDialer(std::shared_ptr<streamDialer>, base::Clock&, std::shared_ptr<Rand>);
  GroupConnDialer(std::shared_ptr<streamDialer> inner, base::Clock& clock, uint32_t firstId);

  struct groupStream {
    base::ConnPtr sender, receiver;
  };
  struct setupResult {
    base::ConnPtr conn;
    uint32_t unique = 0;
    int peerType = 0;
  };
  // Sets up one member: opens it unless given, sends req, reads the answer.
  base::Result<setupResult> requestRemote(uint32_t connId, int peerType, GroupConnRequest req,
                                          const GroupConnProperty& prop, base::ConnPtr given);
  base::Result<base::ConnPtr> senderConnect(uint32_t streamId, const GroupDialerOption& opt, int mainPeerType,
                                            base::ConnPtr initial);
  base::Result<base::ConnPtr> receiverConnect(uint32_t streamId, const GroupDialerOption& opt);
  bool putStream(uint32_t streamId, base::ConnPtr sender, base::ConnPtr receiver);

  const std::shared_ptr<streamDialer> inner_;
  base::Clock& clock_;
  std::atomic<uint32_t> streamId_;
  std::atomic<uint32_t> unique_{0};
  const bool connPropOk_ = true;

  std::mutex mu_;  // guards streams_, closed_ and options_
  std::map<uint32_t, groupStream> streams_;
  bool closed_ = false;
  std::map<int, GroupDialerOption> options_;
};

}  // namespace quillora::groupconn
