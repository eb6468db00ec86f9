// The set-up exchange on a new member connection of a group stream: the
// dialing side writes one request, the listening side answers with one
// response ("OK" or the text of a refusal), each a control message of
// type 2 written and read under a 15-second deadline.
#pragma once

#include <string_view>

#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "groupconn/manager.h"
#include "sdkbase/message/groupconn.qpb.h"
#include "sdkbase/protowire/record.h"

namespace quillora::groupconn {

using sdkbase::message::GroupConnResponse;

inline constexpr base::Duration kSetupTimeout = std::chrono::seconds(15);
inline constexpr std::string_view kSetupOK = "OK";

// Writes m as a control message of type 2 under a write deadline of
// kSetupTimeout from now (real time, like every connection deadline).
base::Status WriteSetupMessage(base::Conn& c, const sdkbase::protowire::Record& m);
// Reads one control message into m (its type is not checked) under a read
// deadline of kSetupTimeout from now.
base::Status ReadSetupMessage(base::Conn& c, sdkbase::protowire::Record& m);

// The error of a refusal the listening side answered: exactly its text,
// and the package's error of that text when there is one ("invalid conn",
// "duplicate conn", "i/o timeout", ...), so that callers can test for it.
base::Error RefusalError(std::string_view text);

// Closes a half of a group stream without telling its manager when it can.
void CloseHalf(const base::ConnPtr& half);
// Closes the receiving half of a stream whose sending half has ended. A
// receiving half that is a member connection by itself is left open: what
// its far end wrote before it closed is still read, and that close (or the
// stream's user) ends it.
void CloseReceivingHalf(const base::ConnPtr& half);

}  // namespace quillora::groupconn
