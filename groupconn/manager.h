// What the two halves of a group stream need of the listener or dialer
// that made them, and the member rule that every half and its maker share.
#pragma once

#include <cstdint>

#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "sdkbase/message/groupconn.qpb.h"

namespace quillora::groupconn {

using sdkbase::message::GroupConnProperty;
using sdkbase::message::GroupConnRequest;

// A half has 1 to 16 member connections (the sender's scheduling assumes at
// most 16); every half and its maker refuse other sizes with "invalid conn".
inline constexpr int kMaxConnectionSize = 16;
inline constexpr bool ValidConnectionSize(int64_t n) { return n >= 1 && n <= kMaxConnectionSize; }

// A standby member connection that the dialer opened.
struct StandbyStream {
  base::ConnPtr conn;
  uint32_t unique = 0;  // its generation number
  int peerType = 0;     // the kind of link that carries it
};

class GroupStreamManager {
 public:
  virtual ~GroupStreamManager() = default;
  // Whether a member of this property may be opened now.
  virtual bool CheckConnProperty(uint32_t connId, const GroupConnProperty& property) = 0;
  // The half of stream streamId has ended (fromSender: the sending half);
  // the manager forgets the stream and closes its other half. Called once
  // per half, never with the half's own locks held.
  virtual void CloseStreamFrom(uint32_t streamId, bool fromSender) = 0;
  // Whether this side dials (and re-dials) standby members.
  virtual bool IsDialer() = 0;
  // Dials one standby member of a half (sender: a sending half).
  virtual base::Result<StandbyStream> OpenStandbyStream(uint32_t streamId, uint32_t connId, int connSize,
                                                        int peerType, bool sender,
                                                        const GroupConnProperty& property) = 0;
};

// A half that can be closed without telling its manager (used by the
// manager itself and by the two-way stream when it closes both halves).
class WithoutManagerCloser {
 public:
  virtual ~WithoutManagerCloser() = default;
  virtual base::Status CloseWithoutManager() = 0;
};

}  // namespace quillora::groupconn
