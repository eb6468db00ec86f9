/*
 * Exchanges setup messages over a connection under a time limit, turns refusal text back into
 * error values, and closes connection halves.
 */
#include "groupconn/setup.h"

#include "groupconn/errors.h"
#include "sdkbase/message/groupframe.h"

namespace quillora::groupconn {

// Each call starts a fresh kSetupTimeout, and the deadline stays set on the connection after
// returning.
base::Status WriteSetupMessage(base::Conn& c, const sdkbase::protowire::Record& m) {
  (void)c.SetWriteDeadline(base::RealClock().Now() + kSetupTimeout);
  return sdkbase::message::WriteGroupFrame(c, sdkbase::message::kGroupFrameRequest, m);
}

base::Status ReadSetupMessage(base::Conn& c, sdkbase::protowire::Record& m) {
  (void)c.SetReadDeadline(base::RealClock().Now() + kSetupTimeout);
  auto t = sdkbase::message::ReadGroupFrameInto(c, m);
  if (!t) return base::Fail(t.error());
  return base::Ok();
}

// Matching text yields the predefined error itself; other text is wrapped in a new error, so it is
// kept.
base::Error RefusalError(std::string_view text) {
  for (const base::Error* e : {&ErrInvalidConn(), &ErrDuplicateConn(), &ErrTimeout(), &ErrDie(), &ErrBrokenPipe(),
                               &ErrConnDie(), &ErrDialerOptionNotFound()}) {
    if (e->Text() == text) return *e;
  }
  return base::Error(std::string(text));
}

void CloseHalf(const base::ConnPtr& half) {
  if (!half) return;
  if (auto* wm = dynamic_cast<WithoutManagerCloser*>(half.get())) {
    (void)wm->CloseWithoutManager();
  } else {
    (void)half->Close();
  }
}

// Leaves a half open when it lacks WithoutManagerCloser; a null half also does nothing.
void CloseReceivingHalf(const base::ConnPtr& half) {
  if (dynamic_cast<WithoutManagerCloser*>(half.get()) != nullptr) CloseHalf(half);
}

}  // namespace quillora::groupconn
