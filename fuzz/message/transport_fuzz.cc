// Decoder fuzzing of the records of transport.proto.
#include "fuzz/message/roundtrip.h"
#include "sdkbase/message/transport.qpb.h"

namespace m = quillora::sdkbase::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input that the picked record rejects ends the run quietly with 0. Once it decodes, a mismatch
  // aborts; two encodings are compared, not the encoding with the input, since protobuf allows
  // several encodings of one message.
  return quillora::fuzz::FuzzOne<
      m::EchoResponse, m::PingRequest, m::NetInfo, m::NatConnectedResponse, m::UdpCandicate,
      m::FetchForwarderRequest, m::ForwarderInfo, m::FetchForwarderResponse,
      m::ForwarderRegistRequest, m::ForwarderRegistResponse, m::ForwarderOverTcp,
      m::ForwarderOverForwarder, m::ForwarderOverForwarderResponse, m::ForwarderConnect,
      m::ForwarderConnectResponse, m::ForwarderSignal, m::ForwarderKeepalive,
      m::SwapClientRequest>(data, size);
}
