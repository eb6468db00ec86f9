/*
 * Connects file transfers to the peer links at both ends. The dialing end opens a stream through
 * the application's transport and returns it only once the request header is written. The
 * answering end passes an incoming stream to ServerConn, with a user only if the link's context
 * and the header's FromUser agree.
 */
#include "easyrsync/peer.h"

#include "app/api/app.h"
#include "app/api/errors.h"
#include "app/api/transport.h"
#include "conn/pack.h"
#include "easyrsync/server.h"
#include "easyrsync/wire.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/request.h"

namespace quillora::easyrsync {

namespace api = app::api;

base::Result<TransferStream> rsyncTransport::OpenStream(const base::ContextPtr& ctx, const std::string& userToken,
                                                        const std::string& deviceId, DeviceType deviceType,
                                                        TransportControl control, bool big) {
  api::Transport* t = app_.GetTransport();
  // Stands as the result when the application has no transport, so that case takes the common
  // failure path below.
  base::Result<api::PeerStream> ps = base::Fail(ErrNetwork());
  if (t != nullptr) {
    if (big) {
      ps = t->OpenGroupStream(ctx, userToken, deviceId, deviceType, api::kGroupDialerSends, control);
      // Until group streams are made, a big transfer takes a normal stream.
      if (!ps && ps.error().Is(api::ErrNotSupported())) {
        // Only "not supported" leads here; other group stream errors go back to the caller.
        ps = t->OpenStream2(ctx, userToken, deviceId, deviceType, kRsyncAccess, control);
      }
    } else {
      ps = t->OpenStream2(ctx, userToken, deviceId, deviceType, kRsyncAccess, control);
    }
  }
  if (!ps) {
    Log().Warnln("rsyncTransport openstream failed, err=", ps.error().Text(), "deviceId=", deviceId,
                 "deviceType=", static_cast<int>(deviceType));
    return base::Fail(ps.error());
  }
  base::ConnPtr s = ps->conn;
  (void)s->SetWriteDeadline(DeadlineIn(10));
  auto m = sdkbase::message::PrepareMessage(std::string(kRsyncVersion), std::string(kRsyncRequestPath), "POST",
                                            userToken);
  if (auto w = conn::PackConnMessage(*s, m); !w) {
    (void)s->Close();
    Log().Warnln("rsyncTransport pack message failed, err=", w.error().Text());
    return base::Fail(w.error());
  }
  (void)s->SetWriteDeadline({});
  return TransferStream{s, ps->peer_type};
}

base::Status ServeRsyncRequest(const base::ContextPtr& ctx, const sdkbase::message::Message& m,
                               base::ConnPtr stream, RsyncTaskManager* manager, const UserRootsFunc& roots) {
  const std::string* linkUser = api::LinkUser(ctx);
  // The empty check matters on its own: an empty link user would otherwise equal an empty
  // FromUser.
  if (linkUser == nullptr || m.FromUser.empty() || *linkUser != m.FromUser) {
    return ServerConn(ctx, std::move(stream), manager, nullptr);
  }
  // An unset roots function gives a user without roots; calling it would throw.
  RsyncUser user{m.FromUser, roots ? roots(m.FromUser) : std::vector<std::string>{}};
  // The user lives in this frame, so the pointer is valid only until ServerConn returns.
  return ServerConn(ctx, std::move(stream), manager, &user);
}

}  // namespace quillora::easyrsync
