// CRC-32C (Castagnoli), the checksum of the Snappy framing format: the
// processor's CRC instructions where it has them, else a table.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillora::snappyframe {

// The CRC-32C of data, continuing from crc (0 to start).
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);
// The same by table only (the fallback; tests compare both).
uint32_t Crc32cTable(std::string_view data, uint32_t crc = 0);
// True when Crc32c uses processor instructions.
bool Crc32cHardware();

// The framing format's masked form of a checksum.
inline uint32_t MaskCrc(uint32_t c) { return ((c >> 15) | (c << 17)) + 0xA282EAD8u; }

}  // namespace quillora::snappyframe
