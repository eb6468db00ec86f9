// Decoder fuzzing of the records of msg.proto.
#include "fuzz/message/roundtrip.h"
#include "sdkbase/message/msg.qpb.h"

namespace m = quillora::sdkbase::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quillora::fuzz::FuzzOne<
      m::Message>(data, size);
}
