// Copying between streams with cancellation and an optional rate limit, and
// reading a body with a size cap.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lib/base/context.h"
#include "lib/base/io.h"

namespace quillora::utils {

// Copies r to w: to the end when n <= 0, else exactly n bytes (fewer is
// ErrEOF). rate > 0 limits the copy to that many bytes per second. A done
// context ends the copy at the next read with the context's error.
base::Result<int64_t> CopyContext(const base::ContextPtr& ctx, base::Writer& w, base::Reader& r, int64_t rate,
                                  int64_t n, base::Clock& clock = base::RealClock());
// Copies r to w to the end through buf (32 KiB when empty).
base::Result<int64_t> CopyBuffer(const base::ContextPtr& ctx, base::Writer& w, base::Reader& r,
                                 std::span<char> buf = {});

inline constexpr size_t kReadAllLimit = 1 << 20;
// Reads r to its end, but no more than 1 MiB; the rest stays unread.
base::Result<std::string> ReadAllLimit(base::Reader& r);

}  // namespace quillora::utils
