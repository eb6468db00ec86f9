// Device IDs for the REST tests: every byte the same.
#pragma once

#include <array>
#include <cstdint>

#include "talvorine/lib/protocol/deviceid.h"

namespace talvorine::api::testids {

inline protocol::DeviceID Dev(uint8_t b) {
  std::array<uint8_t, protocol::DeviceID::kLen> raw{};
  raw.fill(b);
  return protocol::DeviceID(raw);
}

}  // namespace talvorine::api::testids
