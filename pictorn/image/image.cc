/*
 * Turns pixel buffers into JPEG bytes and back through libjpeg-turbo, and rescales RGBA pictures
 * with a separable Lanczos filter in fixed point. A planar picture has its chroma averaged to half
 * size and its planes padded before compression, while an RGBA picture goes straight to the
 * compressor. Scaling picks a size that covers the target, builds one weight table per axis for
 * the kept window, and runs a horizontal and a vertical pass over whole pictures. Bad sizes and
 * codec failures come back as failed Results.
 */
#include "pictorn/image/image.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace pictorn::image {

using quillora::base::Fail;

namespace {

constexpr int kQuality = 75;
// A JPEG header stores each side in 16 bits, so no larger side can be written. Fill holds its
// target to the same limit.
constexpr int kMaxJPEGSide = 65535;

// Scope guard that releases the codec handle on each return path. A null handle from a failed init
// is kept for the caller to test, and the destructor skips it.
struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle x) : h(x) {}
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
};

// The text is copied into a string, so it stays valid after the handle that owns it is destroyed.
std::string tjError(tjhandle h) { return tjGetErrorStr2(h); }

// Takes ownership of a buffer that the library allocated: the bytes are copied out, then released
// with tjFree, the partner of that allocator. The caller must not touch `buf` afterwards.
Result<std::string> takeBuffer(unsigned char* buf, unsigned long size) {
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

// 2 by 2 (or 2 by 1) averages of a full-width chroma plane.
std::string halve(const std::string& plane, int stride, int w, int h, bool vertical, int cw, int ch) {
  std::string out(static_cast<size_t>(cw) * ch, '\0');
  for (int y = 0; y < ch; y++) {
    int y0 = vertical ? 2 * y : y;
    // With an odd height the last row pairs with itself: for h = 17 and y = 8, y0 is 16 and y1 is
    // min(17, 16) = 16.
    int y1 = vertical ? std::min(y0 + 1, h - 1) : y0;
    const auto* r0 = reinterpret_cast<const uint8_t*>(plane.data()) + static_cast<size_t>(y0) * stride;
    const auto* r1 = reinterpret_cast<const uint8_t*>(plane.data()) + static_cast<size_t>(y1) * stride;
    for (int x = 0; x < cw; x++) {
      int x0 = 2 * x, x1 = std::min(x0 + 1, w - 1);
      int s = r0[x0] + r0[x1] + r1[x0] + r1[x1];
      // Adding 2 before dividing by 4 rounds to nearest: samples 10, 11, 11, 11 sum to 43 and give
      // 45 / 4 = 11.
      out[static_cast<size_t>(y) * cw + x] = static_cast<char>((s + 2) / 4);
    }
  }
  return out;
}

// The plane padded to what the encoder reads (whole chroma blocks), with
// the last row and column repeated; the plane itself when it is big enough.
const std::string* padPlane(const std::string& plane, int& stride, int w, int h, int pw, int ph, std::string& store) {
  // The last row needs just pw bytes, not a full stride, hence (ph - 1) * stride + pw. The result
  // points at either `plane` or `store`, so both must outlive it.
  if (stride >= pw && plane.size() >= static_cast<size_t>(ph - 1) * stride + pw) return &plane;
  store.assign(static_cast<size_t>(pw) * ph, '\0');
  for (int y = 0; y < ph; y++) {
    const char* row = plane.data() + static_cast<size_t>(std::min(y, h - 1)) * stride;
    char* out = store.data() + static_cast<size_t>(y) * pw;
    std::memcpy(out, row, static_cast<size_t>(w));
    // Needs w of at least 1, which EncodeJPEG has checked. A luma row 33 wide is padded to 34, so
    // column 32 appears twice.
    std::fill(out + w, out + pw, row[w - 1]);
  }
  // The padded copy is packed, so the caller's stride has to change together with the pointer.
  stride = pw;
  return &store;
}

}  // namespace

YCbCr YCbCr::New(int w, int h, Subsample s) {
  YCbCr p;
  p.Width = w;
  p.Height = h;
  p.Sub = s;
  p.YStride = w;
  // Odd sizes round up: 33 by 17 in 4:2:0 gets a chroma stride of 17 and 9 rows, 153 bytes a
  // plane. Zeroed chroma is not neutral grey, which is 128, so callers must fill it.
  p.CStride = ChromaWidth(w, s);
  p.Y.assign(static_cast<size_t>(w) * h, '\0');
  size_t cn = static_cast<size_t>(p.CStride) * ChromaHeight(h, s);
  p.Cb.assign(cn, '\0');
  p.Cr.assign(cn, '\0');
  return p;
}

Result<std::string> EncodeJPEG(const YCbCr& p) {
  // Checked before any plane is touched: the averaging and padding below index the last row and
  // column, which an empty picture does not have.
  if (p.Width <= 0 || p.Height <= 0 || p.Width > kMaxJPEGSide || p.Height > kMaxJPEGSide) {
    return Fail(fmt::format("jpeg: cannot encode a picture of {}x{}", p.Width, p.Height));
  }
  const std::string* cb = &p.Cb;
  const std::string* cr = &p.Cr;
  int cstride = p.CStride;
  std::string hb, hr;
  if (p.Sub != Subsample::k420) {
    // The output is always 4:2:0: average the chroma down first.
    int fullW = YCbCr::ChromaWidth(p.Width, p.Sub);
    int cw = (p.Width + 1) / 2, ch = (p.Height + 1) / 2;
    bool horiz = p.Sub == Subsample::k444;
    if (horiz) {
      hb = halve(p.Cb, p.CStride, fullW, p.Height, true, cw, ch);
      hr = halve(p.Cr, p.CStride, fullW, p.Height, true, cw, ch);
    } else {
      // 4:2:2 already has half-width chroma: average rows only.
      hb.assign(static_cast<size_t>(cw) * ch, '\0');
      hr.assign(static_cast<size_t>(cw) * ch, '\0');
      for (int y = 0; y < ch; y++) {
        int y0 = 2 * y, y1 = std::min(y0 + 1, p.Height - 1);
        for (int x = 0; x < cw; x++) {
          auto at = [&](const std::string& s, int yy) {
            // The cast keeps samples of 128 and above positive where char is signed; without it
            // the averages would be wrong.
            return static_cast<uint8_t>(s[static_cast<size_t>(yy) * p.CStride + x]);
          };
          hb[static_cast<size_t>(y) * cw + x] = static_cast<char>((at(p.Cb, y0) + at(p.Cb, y1) + 1) / 2);
          hr[static_cast<size_t>(y) * cw + x] = static_cast<char>((at(p.Cr, y0) + at(p.Cr, y1) + 1) / 2);
        }
      }
    }
    // From here cb and cr point into the locals hb and hr, which live until the function returns.
    cb = &hb;
    cr = &hr;
    cstride = cw;
  }
  // Cb and Cr get separate strides because padPlane may rewrite each one through its reference.
  int ystride = p.YStride, cbStride = cstride, crStride = cstride;
  std::string py, pb, pr;
  int cw = (p.Width + 1) / 2, ch = (p.Height + 1) / 2;
  const std::string* y = padPlane(p.Y, ystride, p.Width, p.Height, tjPlaneWidth(0, p.Width, TJSAMP_420),
                                  tjPlaneHeight(0, p.Height, TJSAMP_420), py);
  cb = padPlane(*cb, cbStride, cw, ch, tjPlaneWidth(1, p.Width, TJSAMP_420), tjPlaneHeight(1, p.Height, TJSAMP_420), pb);
  cr = padPlane(*cr, crStride, cw, ch, tjPlaneWidth(2, p.Width, TJSAMP_420), tjPlaneHeight(2, p.Height, TJSAMP_420), pr);
  TjHandle h(tjInitCompress());
  if (h.h == nullptr) return Fail(std::string("jpeg: cannot create encoder"));
  const unsigned char* planes[3] = {reinterpret_cast<const unsigned char*>(y->data()),
                                    reinterpret_cast<const unsigned char*>(cb->data()),
                                    reinterpret_cast<const unsigned char*>(cr->data())};
  int strides[3] = {ystride, cbStride, crStride};
  // A null pointer asks the library to allocate the output itself and to grow it as needed.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompressFromYUVPlanes(h.h, planes, p.Width, strides, p.Height, TJSAMP_420, &buf, &size, kQuality, 0) != 0) {
    std::string e = tjError(h.h);
    // A failed call may already have allocated output, so it is freed here as well.
    if (buf != nullptr) tjFree(buf);
    return Fail("jpeg: " + e);
  }
  return takeBuffer(buf, size);
}

// JPEG has no alpha channel, so the fourth byte of each pixel is ignored and transparent pixels
// keep their stored colour.
Result<std::string> EncodeJPEG(const RGBA& p) {
  if (p.Width <= 0 || p.Height <= 0 || p.Width > kMaxJPEGSide || p.Height > kMaxJPEGSide) {
    return Fail(fmt::format("jpeg: cannot encode a picture of {}x{}", p.Width, p.Height));
  }
  TjHandle h(tjInitCompress());
  if (h.h == nullptr) return Fail(std::string("jpeg: cannot create encoder"));
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h.h, reinterpret_cast<const unsigned char*>(p.Pix.data()), p.Width, p.Width * 4, p.Height,
                  TJPF_RGBA, &buf, &size, TJSAMP_420, kQuality, 0) != 0) {
    std::string e = tjError(h.h);
    if (buf != nullptr) tjFree(buf);
    return Fail("jpeg: " + e);
  }
  return takeBuffer(buf, size);
}

// Reads the header first, so that the size is known and checked before the pixel buffer is
// allocated.
Result<RGBA> DecodeJPEG(std::string_view data) {
  TjHandle h(tjInitDecompress());
  if (h.h == nullptr) return Fail(std::string("jpeg: cannot create decoder"));
  int w = 0, ht = 0, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(data.data());
  if (tjDecompressHeader3(h.h, src, data.size(), &w, &ht, &sub, &cs) != 0) {
    return Fail("jpeg: " + tjError(h.h));
  }
  // The product is taken in 64 bits, since two int sides could overflow. 32768 by 32768 is exactly
  // 1 << 30 and passes; at 4 bytes a pixel that is a buffer of 4 GiB.
  if (w <= 0 || ht <= 0 || int64_t{w} * ht > (int64_t{1} << 30)) {
    return Fail(fmt::format("jpeg: unsupported picture size {}x{}", w, ht));
  }
  RGBA out;
  out.Width = w;
  out.Height = ht;
  // The decoder writes every pixel: no need to clear the buffer first.
  bool fatal = false;
  out.Pix.resize_and_overwrite(static_cast<size_t>(w) * ht * 4, [&](char* p, size_t n) {
    // A nonzero result may be just a warning, for instance on data cut short; the picture is then
    // kept. Only a fatal error discards it.
    fatal = tjDecompress2(h.h, src, data.size(), reinterpret_cast<unsigned char*>(p), w, w * 4, ht, TJPF_RGBA, 0) != 0 &&
            tjGetErrorCode(h.h) == TJERR_FATAL;
    return n;
  });
  if (fatal) return Fail("jpeg: " + tjError(h.h));
  return out;
}

namespace {

double sinc(double x) {
  // The limit at zero is 1; the division below would give 0 / 0.
  if (x == 0) return 1;
  x *= M_PI;
  return std::sin(x) / x;
}

// The kernel is 1 at 0 and practically 0 at the other whole numbers, with negative lobes between
// them that sharpen edges.
double lanczos3(double x) {
  if (x <= -3 || x >= 3) return 0;
  return sinc(x) * sinc(x / 3);
}

// With 14 bits, a full-white sum is 16384 * 255 = 4177920, which leaves int32 ample room for the
// extra swing of the negative lobes.
constexpr int kWeightBits = 14;

// Taps of each output sample along one axis: the first source index and the
// fixed-point weights (summing to 1 << kWeightBits).
struct Taps {
  // Row i of `w` begins at i * maxTaps and just its first count[i] entries are used. Equal row
  // lengths let the passes find a row without an offset table.
  std::vector<int> start, count;
  std::vector<int32_t> w;
  int maxTaps = 0;
};

// Output samples [off, off + n) of a source of `srcN` samples scaled to `dstN`.
Taps makeTaps(int srcN, int dstN, int off, int n) {
  Taps t;
  double scale = static_cast<double>(srcN) / dstN;
  // Shrinking stretches the kernel by the scale, so source pixels between output samples still
  // count and do not alias. Enlarging keeps it at 3 source samples. For 400 to 133 the scale is
  // 3.008, the support 9.02 and maxTaps 10 * 2 + 1 = 21.
  double fscale = std::max(scale, 1.0);
  double support = 3 * fscale;
  t.maxTaps = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.start.resize(n);
  t.count.resize(n);
  t.w.assign(static_cast<size_t>(n) * t.maxTaps, 0);
  std::vector<double> tmp(t.maxTaps);
  for (int i = 0; i < n; i++) {
    // Pixel centres lie at half positions. Continuing that example with off = 16, sample 0 has
    // centre 16.5 * 3.008 = 49.62, so lo is 40 and hi is 59. Near a border the range is clipped,
    // and dividing by `sum` makes up for the lost taps.
    double centre = (off + i + 0.5) * scale;
    int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    int hi = std::min(srcN - 1, static_cast<int>(std::ceil(centre + support)));
    // Keeps the taps inside their row of the table. What is cut lies beyond the support: at scale
    // 1 and centre 5.5, source 9 is dropped, and its distance of 4 has weight 0 anyway.
    if (hi - lo + 1 > t.maxTaps) hi = lo + t.maxTaps - 1;
    double sum = 0;
    int k = 0;
    for (int j = lo; j <= hi; j++, k++) {
      tmp[k] = lanczos3((j + 0.5 - centre) / fscale);
      sum += tmp[k];
    }
    if (sum == 0) {  // cannot happen with support 3, kept for safety
      tmp[0] = 1;
      sum = 1;
      k = 1;
      hi = lo;
    }
    int32_t* row = &t.w[static_cast<size_t>(i) * t.maxTaps];
    int32_t total = 0;
    int biggest = 0;
    for (int j = 0; j < k; j++) {
      row[j] = static_cast<int32_t>(std::lround(tmp[j] / sum * (1 << kWeightBits)));
      total += row[j];
      if (row[j] > row[biggest]) biggest = j;
    }
    // Rounding can leave the total slightly off 16384. The difference goes to the largest weight,
    // where it matters least in proportion.
    row[biggest] += (1 << kWeightBits) - total;  // exact unity gain
    t.start[i] = lo;
    t.count[i] = k;
  }
  return t;
}

inline uint8_t clampPix(int64_t acc) {
  // Half a unit is added before the shift to round to nearest. The clamp is needed because
  // negative weights can push a sum below 0 or above 255.
  int64_t v = (acc + (1 << (kWeightBits - 1))) >> kWeightBits;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

// Horizontal pass: every row of src, output columns by `t`.
RGBA resampleX(const RGBA& src, const Taps& t, int outW) {
  RGBA out;
  out.Width = outW;
  out.Height = src.Height;
  out.Pix.resize(static_cast<size_t>(outW) * src.Height * 4);
  for (int y = 0; y < src.Height; y++) {
    const auto* in = reinterpret_cast<const uint8_t*>(src.Pix.data()) + static_cast<size_t>(y) * src.Width * 4;
    auto* o = reinterpret_cast<uint8_t*>(out.Pix.data()) + static_cast<size_t>(y) * outW * 4;
    for (int x = 0; x < outW; x++) {
      // `t` must come from makeTaps with src.Width as its source size and outW as its sample
      // count; otherwise these indexes leave the table or the row.
      const int32_t* w = &t.w[static_cast<size_t>(x) * t.maxTaps];
      const uint8_t* p = in + static_cast<size_t>(t.start[x]) * 4;
      int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      for (int k = 0; k < t.count[x]; k++, p += 4) {
        a0 += w[k] * p[0];
        a1 += w[k] * p[1];
        a2 += w[k] * p[2];
        a3 += w[k] * p[3];
      }
      o[4 * x] = clampPix(a0);
      o[4 * x + 1] = clampPix(a1);
      o[4 * x + 2] = clampPix(a2);
      o[4 * x + 3] = clampPix(a3);
    }
  }
  return out;
}

// Vertical pass: output rows by `t`, every column of src.
RGBA resampleY(const RGBA& src, const Taps& t, int outH) {
  RGBA out;
  out.Width = src.Width;
  out.Height = outH;
  size_t rowBytes = static_cast<size_t>(src.Width) * 4;
  out.Pix.resize(rowBytes * outH);
  // Sums a whole row at a time, so memory is read in row order instead of down each column. Every
  // byte of a row shares one weight, so channels need no separate handling.
  std::vector<int32_t> acc(rowBytes);
  const auto* base = reinterpret_cast<const uint8_t*>(src.Pix.data());
  for (int y = 0; y < outH; y++) {
    std::fill(acc.begin(), acc.end(), 0);
    const int32_t* w = &t.w[static_cast<size_t>(y) * t.maxTaps];
    for (int k = 0; k < t.count[y]; k++) {
      const uint8_t* in = base + static_cast<size_t>(t.start[y] + k) * rowBytes;
      int32_t wk = w[k];
      for (size_t i = 0; i < rowBytes; i++) acc[i] += wk * in[i];
    }
    auto* o = reinterpret_cast<uint8_t*>(out.Pix.data()) + static_cast<size_t>(y) * rowBytes;
    for (size_t i = 0; i < rowBytes; i++) o[i] = clampPix(acc[i]);
  }
  return out;
}

}  // namespace

Result<RGBA> Fill(const RGBA& src, int64_t w, int64_t h) {
  // An empty source or target is not an error: the caller gets a successful, empty picture.
  if (w < 0 || h < 0 || src.Width <= 0 || src.Height <= 0) return RGBA{};
  if (w == 0 || h == 0) return RGBA{};
  // The side tests come first, so w * h cannot overflow when it is evaluated. 60000 by 60000
  // passes them but fails on its pixel count.
  if (w > kMaxJPEGSide || h > kMaxJPEGSide || w * h > kMaxFillPixels) {
    return Fail(fmt::format("fill size {}x{} too large", w, h));
  }
  int64_t sw = src.Width, sh = src.Height;
  int64_t scaledW, scaledH;
  // Compares the aspect ratios by cross-multiplying, without rounding. 400 by 300 into 100 by 100
  // gives 40000 against 30000, so the height is fitted and the width becomes 133.
  if (sw * h < w * sh) {  // narrower than the target: fit the width
    scaledW = w;
    scaledH = std::max<int64_t>(1, std::llround(static_cast<double>(sh) * w / sw));
  } else {
    scaledH = h;
    scaledW = std::max<int64_t>(1, std::llround(static_cast<double>(sw) * h / sh));
  }
  // The exact scaled size is at least the whole-number target, so rounding cannot take it below
  // and the offsets are not negative. An odd surplus loses its extra pixel on the right or bottom.
  int x0 = static_cast<int>((scaledW - w) / 2), y0 = static_cast<int>((scaledH - h) / 2);
  Taps tx = makeTaps(src.Width, static_cast<int>(scaledW), x0, static_cast<int>(w));
  Taps ty = makeTaps(src.Height, static_cast<int>(scaledH), y0, static_cast<int>(h));
  // Run the pass that shrinks the intermediate most first.
  if (sh * w <= h * sw) return resampleY(resampleX(src, tx, static_cast<int>(w)), ty, static_cast<int>(h));
  // Reached when sw by h is the smaller intermediate: 300 by 400 into 100 by 100 holds 30000
  // pixels this way instead of 40000.
  return resampleX(resampleY(src, ty, static_cast<int>(h)), tx, static_cast<int>(w));
}

}  // namespace pictorn::image
