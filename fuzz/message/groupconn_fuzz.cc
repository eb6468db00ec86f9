// Decoder fuzzing of the records of groupconn.proto.
#include "fuzz/message/roundtrip.h"
#include "sdkbase/message/groupconn.qpb.h"

namespace m = quillora::sdkbase::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input returns before a record is picked; a single byte picks one of the six and
  // decodes it from zero bytes.
  return quillora::fuzz::FuzzOne<
      m::GroupConnAckMessage, m::GroupConnRequest, m::GroupConnProperty,
      m::GroupConnSenderOption, m::GroupConnReceiverOption, m::GroupConnResponse>(data, size);
}
