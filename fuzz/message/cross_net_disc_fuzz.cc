// Decoder fuzzing of the records of cross_net_disc.proto.
#include "fuzz/message/roundtrip.h"
#include "sdkbase/message/cross_net_disc.qpb.h"

namespace m = quillora::sdkbase::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte modulo 9 picks the record by its place in this list: 0x0A gives 1, so the
  // remaining bytes are decoded as DiscDevicePeerRequest.
  return quillora::fuzz::FuzzOne<
      m::DiscDevice, m::DiscDevicePeerRequest, m::DiscDevicePeerResponse,
      m::DiscDeviceSearchRequest, m::DiscDeviceSearchResponse, m::DiscNotifySearchRequest,
      m::DiscNotifyProxyRequest, m::DiscPublish, m::DiscPubReq>(data, size);
}
