// The gear table of the chunker's rolling hash. Both ends of a transfer must
// cut with the same table, so it is fixed: the first and last four words
// are the well-known ones, the 248 between them come from GenerateGearTable
// (SplitMix64 from the seed kGearSeed, the high 32 bits of each output).
// Boundaries therefore match only peers of our own kind.
#pragma once

#include <array>
#include <cstdint>

namespace quillora::fastcdc {

inline constexpr uint64_t kGearSeed = 0x51554C4C4F524121ull;

extern const std::array<uint64_t, 256> gearTable;

// Recomputes the table from its definition (the test compares it with the
// constant).
std::array<uint64_t, 256> GenerateGearTable();

}  // namespace quillora::fastcdc
