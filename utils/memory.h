// The machine's total memory in bytes, as the network facts, the device
// features and the sync engine set-up report it; -1 means unknown.
#pragma once

#include <cstdint>

namespace quillora::utils {

extern int64_t SysMemoryTotal;

}  // namespace quillora::utils
