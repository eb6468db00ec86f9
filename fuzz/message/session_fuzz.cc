// Decoder fuzzing of the records of session.proto.
#include "fuzz/message/roundtrip.h"
#include "sdkbase/message/session.qpb.h"

namespace m = quillora::sdkbase::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The 256 values of the first byte do not divide evenly over 27 records: indexes 0 to 12,
  // DeviceRoot through UserSessionCreateRequest, are each reached by ten values, the rest by nine.
  // Beyond 256 entries, the later ones could not be picked.
  return quillora::fuzz::FuzzOne<
      m::DeviceRoot, m::DeviceUser, m::DeviceRepoRoot, m::VersionAbsPath, m::DeviceRepo,
      m::ProductChannel, m::DeviceFeature, m::DeviceRegistRequest, m::DeviceRegistResponse,
      m::DeviceUserUpdate, m::DeviceUpdateRequest, m::DeviceUpdateResponse,
      m::UserSessionCreateRequest, m::UserSessionCreateResponse, m::NetDeviceConnectRequest,
      m::NetDeviceConnectResponse, m::TargetDeviceData, m::UserRecentAction,
      m::CheckExternalAddr, m::DeviceDiscovered, m::SendSmsCode, m::UserMessageNotify,
      m::BisyncHostEncoder, m::RequestDeviceUser, m::PreConfig, m::UrlParser, m::UrlParserResp>(data, size);
}
