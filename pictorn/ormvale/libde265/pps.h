// What an HEVC stream's picture parameter sets allow a decoder to spread
// over several threads.
#pragma once

#include <string_view>

namespace pictorn::ormvale::libde265 {

// True when a picture parameter set among `units` (NAL units, each after
// its length as 4 bytes big-endian, the form of a decoder configuration's
// header) enables wavefront rows or tiles, the two layouts whose parts can
// be decoded at the same time. Units that cannot be read count as neither.
bool ParallelDecodable(std::string_view units);

}  // namespace pictorn::ormvale::libde265
