#include "groupconn/rwconn.h"

#include "groupconn/errors.h"
#include "groupconn/manager.h"

namespace quillora::groupconn {

base::Status RWConn::Close() {
  base::Status ew = w_->Close();
  base::Status er;
  if (auto* wm = dynamic_cast<WithoutManagerCloser*>(r_.get())) {
    er = wm->CloseWithoutManager();
    // The sending half's end tells the manager, which closes this half
    // first: already closed is how it should be.
    if (!er && er.error().Is(ErrDie())) er = base::Ok();
  } else {
    er = r_->Close();
  }
  if (closer_) closer_->CloseStreamAfterClosed(streamId_);
  if (!ew) return ew;
  return er;
}

}  // namespace quillora::groupconn
