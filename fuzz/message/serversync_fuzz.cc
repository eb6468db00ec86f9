// Decoder fuzzing of the records of serversync.proto.
#include "fuzz/message/roundtrip.h"
#include "sdkbase/message/serversync.qpb.h"

namespace m = quillora::sdkbase::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quillora::fuzz::FuzzOne<
      m::ServerDevice, m::ServerDeviceEvent, m::ServerSyncHeader, m::ServerSyncEventRequest>(data, size);
}
