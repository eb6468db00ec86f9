// What an application instance wires to carry transfers over its peer
// links: rsyncTransport, the RsyncTransport that opens transfer streams
// through the peer transport and writes the request header on them, and
// ServeRsyncRequest, the handler of the "/rsync/request" route.
//
// A stream is served only in the name of the user whose transfer key made
// the link it came over: a header naming anyone else gets "user not
// allowed", whatever its destination.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/api/fwd.h"
#include "easyrsync/job.h"
#include "easyrsync/relay.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"

namespace quillora::app::api {
class App;
}

namespace quillora::easyrsync {

// The request header path of transfer streams.
inline constexpr std::string_view kRsyncRequestPath = "/rsync/request";
// Normal transfer streams may take every path (access type 511).
inline constexpr uint32_t kRsyncAccess = 511;

class rsyncTransport final : public RsyncTransport {
 public:
  // relay may be null (its set-up failed): transfers then go without.
  rsyncTransport(app::api::App& app, RelayFactoryPtr relay) : app_(app), relay_(std::move(relay)) {}
  RelayFactoryPtr GetRelayFactory() override { return relay_; }
  // A group stream for big transfers (a normal stream while group streams
  // answer "not supported"), else a normal stream with access type 511;
  // then the request header within 10 seconds. The stream carries no
  // deadline when it is returned.
  base::Result<TransferStream> OpenStream(const base::ContextPtr& ctx, const std::string& userToken,
                                          const std::string& deviceId, DeviceType deviceType,
                                          TransportControl control, bool big) override;

 private:
  app::api::App& app_;
  RelayFactoryPtr relay_;
};

// The roots of a user of this device (absolute paths); empty for a user
// without roots.
using UserRootsFunc = std::function<std::vector<std::string>(const std::string& userToken)>;

// Serves one "/rsync/request" stream with ServerConn: for the header's
// FromUser and that user's roots when that user's transfer key made the
// link (the context names it), else without a user.
base::Status ServeRsyncRequest(const base::ContextPtr& ctx, const sdkbase::message::Message& m,
                               base::ConnPtr stream, RsyncTaskManager* manager, const UserRootsFunc& roots);

}  // namespace quillora::easyrsync
