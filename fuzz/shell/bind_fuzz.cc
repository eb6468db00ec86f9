// Arbitrary bodies into the binding of this computer as storage: a body
// either fails or, for the signed-in user only, gives a pre-configuration
// of that user with a clean absolute folder, which is enciphered and read
// back unchanged.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmd/morvidmac/bind.h"
#include "sdkbase/message/preconfig.h"

namespace mm = quillora::cmd::morvidmac;
namespace msg = quillora::sdkbase::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  bool asked = false;
  auto pc = mm::Bind(body, "u-1", "QSTORE", [&](const mm::BindDeviceRequest& req) -> quillora::base::Result<mm::BoundDevice> {
    // The cloud is asked only for the signed-in user, with a device id.
    if (req.userToken != "u-1" || req.deviceId.empty()) std::abort();
    asked = true;
    return mm::BoundDevice{req.deviceId, req.serialCode};
  });
  if (!pc) return 0;
  if (!asked || pc->Uuid != "u-1") std::abort();
  const std::string& dir = pc->RootDir;
  if (dir.empty() || dir.front() != '/') std::abort();
  if (std::filesystem::path(dir).lexically_normal().string() != dir) std::abort();
  for (const auto& part : std::filesystem::path(dir)) {
    if (part == "..") std::abort();
  }
  auto text = msg::SavePreConfig(&*pc, mm::kDefaultStorageKey);
  if (!text) std::abort();
  auto back = msg::LoadPreConfig(*text, mm::kDefaultStorageKey);
  if (!back || back->DeviceId != pc->DeviceId || back->SerialCode != pc->SerialCode || back->RootDir != pc->RootDir ||
      back->Uuid != pc->Uuid || back->Magic != pc->Magic) {
    std::abort();
  }
  return 0;
}
