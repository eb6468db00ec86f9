// Decoder fuzzing of the records of photosync.proto.
#include "fuzz/message/roundtrip.h"
#include "sdkbase/message/photosync.qpb.h"

namespace m = quillora::sdkbase::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quillora::fuzz::FuzzOne<
      m::UserPhotoSync, m::DevicePhotoSync, m::NetEventFileChanged>(data, size);
}
