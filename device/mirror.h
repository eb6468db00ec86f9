// The peer route through which another device of a user asks for the
// listing of one of this device's folders ("/filesync/mirror_path"). The
// application core registers it on its peer-to-peer router; the answer is
// the device service's MirrorPathResponse.
#pragma once

#include "app/api/app.h"
#include "msgrouter/router.h"

namespace quillora::device {

// Registers POST "/filesync/mirror_path" on router (the router of streams
// that arrive over peer links). A request must name the user its link was
// made for ("user not match" otherwise; links of the cloud's own user may
// name anyone). The stream is closed once the request is answered.
void RegisterMirrorPathRoute(msgrouter::MuxRouter& router, app::api::App& app);

// The root a request may reach through the peer routes (transfers,
// hashes, signatures, mirrors): on the client role a caller that is not
// local (a peer link, a relayed stream, the LAN) sees only "dl", the way
// the explorer shows it; the storage role keeps every root.
bool MayReachRoot(app::api::App& app, const base::ContextPtr& ctx, std::string_view root);

}  // namespace quillora::device
