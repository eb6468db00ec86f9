/*
 * Fills the process-wide protowire registry with the schema files, in a fixed order and once per
 * process. Code that creates records by type name through the registry needs this call first.
 */
#include "sdkbase/message/schema.h"

#include <mutex>

#include "sdkbase/message/cross_net_disc.qpb.h"
#include "sdkbase/message/fi.qpb.h"
#include "sdkbase/message/groupconn.qpb.h"
#include "sdkbase/message/imagesimilar.qpb.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/photosync.qpb.h"
#include "sdkbase/message/serversync.qpb.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/message/task.qpb.h"
#include "sdkbase/message/transport.qpb.h"
#include "sdkbase/message/zidov.qpb.h"
#include "sdkbase/protowire/registry.h"

namespace quillora::sdkbase::message {

void RegisterSchema() {
  static std::once_flag once;
  // Callers that arrive during the first run wait until it has finished, so each returns with the
  // whole schema registered.
  std::call_once(once, [] {
    auto& r = protowire::Registry::Global();
    // Files that others import come first.
    RegisterMsgProto(r);
    // The order of these calls is also the order of the registry's name list, so a new file
    // belongs after the files it imports.
    RegisterSessionProto(r);
    RegisterServersyncProto(r);
    RegisterCrossNetDiscProto(r);
    RegisterTransportProto(r);
    RegisterGroupconnProto(r);
    RegisterFiProto(r);
    RegisterZidovProto(r);
    RegisterPhotosyncProto(r);
    RegisterImagesimilarProto(r);
    RegisterTaskProto(r);
  });
}

}  // namespace quillora::sdkbase::message
