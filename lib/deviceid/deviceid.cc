/*
 * Builds the device identifier: GetDeviceId fetches the unique bytes through GetDeviceUnique and
 * hashes them with GenDeviceId. The machine itself is reached only through the functions in
 * UniqueSources.
 */
#include "lib/deviceid/deviceid.h"

#include <fmt/format.h>

#include "platform/machineid/machineid.h"
#include "platform/machineid/netif.h"

namespace quillora::deviceid {

std::string GenDeviceId(std::string_view seed, std::string_view processor, std::string_view unique) {
  uint32_t h = 2166136261u;
  // The parts form one unseparated stream, so changing their order changes the identifiers.
  for (std::string_view part : {unique, seed, processor}) {
    for (char c : part) {
      // Without the cast, a signed char of 0x80 or more would be sign-extended and flip the upper
      // 24 bits too.
      h ^= static_cast<uint8_t>(c);
      h *= 16777619u;
    }
  }
  return fmt::format("{:08X}", h);
}

const UniqueSources& SystemSources() {
  static const UniqueSources s{
      [] { return platform::machineid::PlatformUUID(); },
      [] { return platform::machineid::InterfaceNames(); },
      [](std::string_view name) { return platform::machineid::HardwareAddr(name); },
  };
  return s;
}

base::Result<std::string> GetHWAddr(std::string_view name, const UniqueSources& src) {
  if (name.empty()) return base::Fail("error input");
  auto raw = src.hardware_addr(name);
  if (!raw) return raw;
  // An interface without an address has size 0 and fails here, so GetDeviceUnique moves on to the
  // next.
  if (raw->size() != 6 && raw->size() != 8 && raw->size() != 20) {
    return base::Fail(fmt::format("address {}: invalid MAC address", name));
  }
  return raw;
}

std::string GetDeviceUnique(bool /*skip_named*/, const UniqueSources& src) {
  if (auto uuid = src.platform_uuid(); uuid && !uuid->empty()) return *uuid;
  for (auto& name : src.interfaces()) {
    if (name == "lo") continue;
    if (auto hw = GetHWAddr(name, src)) return *hw;
  }
  return {};
}

std::string GetDeviceId(std::string_view seed, bool skip_named, const UniqueSources& src) {
  std::string unique = GetDeviceUnique(skip_named, src);
  // Otherwise machines without unique bytes would share one identifier per seed.
  if (unique.empty()) return {};
  return GenDeviceId(seed, kProcessorName, unique);
}

}  // namespace quillora::deviceid
