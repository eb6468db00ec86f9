// Decoder fuzzing of the records of zidov.proto.
#include "fuzz/message/roundtrip.h"
#include "sdkbase/message/zidov.qpb.h"

namespace m = quillora::sdkbase::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each type listed must be default-constructible and offer Unmarshal, Marshal,
  // MarshalDeterministic, Size, String and MarshalJson, or RoundTrip does not compile for it.
  return quillora::fuzz::FuzzOne<
      m::ZidovDevice, m::ZidovFolder, m::ZidovClusterSignal, m::ZidovClusterRequest,
      m::MClusterFolder, m::ZidovCluster, m::ZidovClusters>(data, size);
}
