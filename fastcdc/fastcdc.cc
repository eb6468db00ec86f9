#include "fastcdc/fastcdc.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "fastcdc/gear.h"

namespace quillora::fastcdc {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Status;

[[noreturn]] void Panic(const char* text) {
  std::fprintf(stderr, "panic: %s\n", text);
  std::abort();
}

constexpr const char* kAtLeast = "chunks size must be at least";
constexpr const char* kAtMost = "chunks size must be equal or lesser than";

}  // namespace

const Error& ErrInvalidChunksSize() {
  static const Error e("invalid chunks size");
  return e;
}
const Error& ErrInvalidBufferLength() {
  static const Error e("invalid buffer length");
  return e;
}

Option WithChunksSize(uint64_t minSize, uint64_t avgSize, uint64_t maxSize) {
  return [=](config& c) {
    c.minSize = minSize;
    c.avgSize = avgSize;
    c.maxSize = maxSize;
  };
}

Option WithBufferSize(uint64_t bufferSize) {
  return [=](config& c) { c.bufferSize = bufferSize; };
}

base::Result<std::unique_ptr<FastCDC>> NewChunker(base::ContextPtr ctx, const std::vector<Option>& options) {
  config c;
  for (const auto& o : options) o(c);
  if (c.bufferSize == 0) c.bufferSize = 2 * c.maxSize;
  auto bound = [](const char* which, const char* rule, uint64_t v) {
    return Fail(base::Wrap(fmt::format("the {} {} {}", which, rule, v), ErrInvalidChunksSize()));
  };
  if (c.minSize < 64) return bound("minimum", kAtLeast, 64);
  if (c.minSize > 67108864) return bound("minimum", kAtMost, 67108864);
  if (c.avgSize < 256) return bound("average", kAtLeast, 256);
  if (c.avgSize > 268435456) return bound("average", kAtMost, 268435456);
  if (c.maxSize < 1024) return bound("maximum", kAtLeast, 1024);
  if (c.maxSize > 1073741824) return bound("maximum", kAtMost, 1073741824);
  if (c.bufferSize < c.maxSize) {
    return Fail(base::Wrap(fmt::format("the buffer size must be greater or equal than the maximum cutting point ({})", c.maxSize),
                           ErrInvalidBufferLength()));
  }
  if (c.minSize >= c.avgSize) return Fail(base::Wrap("the minimum chunks size must be smaller than the average", ErrInvalidChunksSize()));
  if (c.avgSize >= c.maxSize) return Fail(base::Wrap("the maximum chunks size must be bigger than the average", ErrInvalidChunksSize()));
  if (c.avgSize >= c.maxSize - c.minSize) {
    return Fail(base::Wrap("maximum - minimum chunks size must be bigger than the average chunk size", ErrInvalidChunksSize()));
  }
  if (c.bufferSize % c.maxSize != 0) c.bufferSize += c.maxSize - c.bufferSize % c.maxSize;
  unsigned bits = std::bit_width(c.avgSize) - 1;
  if ((uint64_t{1} << bits) != c.avgSize) return Fail("avgSize should equal to 1<<bits");

  std::unique_ptr<FastCDC> f(new FastCDC());
  f->buffer.resize(std::max(c.bufferSize, 2 * c.maxSize));
  f->minSize = c.minSize;
  f->avgSize = c.avgSize;
  f->maxSize = c.maxSize;
  f->maskS = (uint64_t{1} << (bits + 1)) - 1;
  f->maskL = (uint64_t{1} << (bits - 1)) - 1;
  f->ctx = ctx ? std::move(ctx) : base::Background();
  return f;
}

namespace {

// The gear words shifted left by 1 to 8 bits, for GearScan's blocks.
struct ShiftedGear {
  uint64_t t[8][256];
  ShiftedGear() {
    for (int j = 0; j < 8; j++) {
      for (int b = 0; b < 256; b++) t[j][b] = gearTable[b] << (j + 1);
    }
  }
};
const ShiftedGear& Shifted() {
  static const ShiftedGear s;
  return s;
}

// Continues the rolling hash fp over p[i, end) and returns the position just
// after the first byte whose hash has no bit of mask set, or 0 (with fp and
// i moved to end) when none has.
//
// One byte at a time the hash is fp' = (fp >> 1) + gear[b]: a shift and an
// addition on the chain from byte to byte. Unrolled, the hash after k bytes
// is (fp + sum of gear[b_j] << (j + 1) for j < k) >> k exactly (each step
// adds an even number before halving, so no rounding is lost), and its test
// is the same test of the unshifted sum against mask << k. A block of eight
// bytes thus costs one table load and one addition per byte, with the
// shifted words read from tables, and one shift at its end; every position
// is still tested, so the cuts are those of the simple loop. fp stays below
// 2^33 and the sums below 2^42.
inline size_t GearScan(const unsigned char* p, size_t& i, size_t end, uint64_t& fp, uint64_t mask) {
  const auto& t = Shifted().t;
  uint64_t h = fp;
  size_t k = i;
  for (; k + 8 <= end; k += 8) {
    uint64_t a = h;
#define QUILLORA_GEAR_STEP(j)   \
  a += t[j][p[k + (j)]];        \
  if ((a & (mask << ((j) + 1))) == 0) return k + (j) + 1;
    QUILLORA_GEAR_STEP(0)
    QUILLORA_GEAR_STEP(1)
    QUILLORA_GEAR_STEP(2)
    QUILLORA_GEAR_STEP(3)
    QUILLORA_GEAR_STEP(4)
    QUILLORA_GEAR_STEP(5)
    QUILLORA_GEAR_STEP(6)
    QUILLORA_GEAR_STEP(7)
#undef QUILLORA_GEAR_STEP
    h = a >> 8;
  }
  const uint64_t* g = gearTable.data();
  for (; k < end; k++) {
    h = (h >> 1) + g[p[k]];
    if ((h & mask) == 0) return k + 1;
  }
  fp = h;
  i = k;
  return 0;
}

}  // namespace

size_t FastCDC::breakpoint(std::string_view data) const {
  const size_t n = data.size();
  if (n <= minSize) return 0;
  const size_t limit = std::min<size_t>(n, maxSize);
  const uint64_t half = (minSize + 1) / 2;
  const size_t center = avgSize - std::min<uint64_t>(avgSize, minSize + half);
  const size_t end1 = std::min(limit, center);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  uint64_t fp = 0;
  size_t i = minSize;
  if (i < end1) {
    if (size_t cut = GearScan(p, i, end1, fp, maskS); cut != 0) return cut;
  }
  if (i < limit) {
    if (size_t cut = GearScan(p, i, limit, fp, maskL); cut != 0) return cut;
  }
  return i == maxSize ? i : 0;
}

Status FastCDC::split(base::Reader& r, const ChunkHandler& h) {
  if (firstCall) Panic("split must not be call multiple time in regular mode, use stream mode instead");
  firstCall = true;
  const size_t size = buffer.size();
  while (!ctx->Done().Closed()) {
    size_t got = 0;
    bool ended = false;
    while (static_cast<size_t>(offset) + got < size) {
      auto n = r.Read(std::span<char>(buffer.data() + offset + got, size - offset - got));
      if (!n) {
        if (n.error().Is(base::ErrEOF())) {
          ended = true;
          break;
        }
        return Fail(n.error());
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      got += *n;
    }
    size_t d, stop;
    if (ended) {
      if (got == 0) return Ok();
      d = offset + got;
      stop = d;
    } else {
      d = size;
      stop = d - maxSize;
    }
    size_t p = 0;
    while (p < stop) {
      size_t e = breakpoint(std::string_view(buffer.data() + p, d - p));
      if (e == 0) break;
      if (auto s = h(realOffset, static_cast<int64_t>(e), std::string_view(buffer.data() + p, e)); !s) return s;
      realOffset += static_cast<int64_t>(e);
      p += e;
    }
    std::memmove(buffer.data(), buffer.data() + p, d - p);
    offset = static_cast<int64_t>(d - p);
  }
  return Fail(ctx->Err().value_or(base::ErrCanceled()));
}

Status FastCDC::Finalize(const ChunkHandler& h) {
  if (!firstCall) Panic("finalize most succeed a split, call split first");
  Status result = Ok();
  if (ctx->Done().Closed()) {
    result = Fail(ctx->Err().value_or(base::ErrCanceled()));
  } else if (offset >= 1) {
    result = h(realOffset, offset, std::string_view(buffer.data(), static_cast<size_t>(offset)));
  }
  realOffset = 0;
  offset = 0;
  firstCall = false;
  return result;
}

}  // namespace quillora::fastcdc
