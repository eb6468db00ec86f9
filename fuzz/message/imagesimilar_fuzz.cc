// Decoder fuzzing of the records of imagesimilar.proto.
#include "fuzz/message/roundtrip.h"
#include "sdkbase/message/imagesimilar.qpb.h"

namespace m = quillora::sdkbase::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quillora::fuzz::FuzzOne<
      m::ImageSimilarInfo, m::ImageGroupInfo, m::ImageSimilarRepo>(data, size);
}
