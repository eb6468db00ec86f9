/*
 * Turns the bytes of a picture into opaque RGBA: the leading bytes choose a decoder, the decoder
 * gets the pixel cap as an argument, and a successful result is blended onto white before it is
 * returned. The cap is one process-wide atomic, so it may be changed while other threads decode.
 * The JPEG decoder, built on TurboJPEG, and the size check also live here.
 */
#include "httpcache/picture.h"

#include <turbojpeg.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace quillora::httpcache {
namespace {

std::atomic<int64_t> maxPixels{int64_t{1} << 27};

// Transparent pixels become white: a JPEG thumbnail has no alpha, and the
// colour under a transparent pixel is often black or noise.
void flattenOnWhite(Picture& p) {
  auto* px = reinterpret_cast<uint8_t*>(p.Pix.data());
  const size_t n = p.Pix.size() / 4;
  for (size_t i = 0; i < n; i++) {
    uint8_t* q = px + i * 4;
    const unsigned a = q[3];
    if (a == 255) continue;
    // Weighted mean of colour and white, with 127 added to round to nearest: black at alpha 128
    // gives (0 + 32385 + 127) / 255 = 127.
    for (int c = 0; c < 3; c++) q[c] = static_cast<uint8_t>((q[c] * a + 255 * (255 - a) + 127) / 255);
    q[3] = 255;
  }
}

}  // namespace

int64_t MaxPicturePixels() { return maxPixels.load(); }
void SetMaxPicturePixels(int64_t n) { maxPixels.store(n); }

base::Status checkPictureSize(int64_t w, int64_t h, int64_t max_pixels) {
  if (w <= 0 || h <= 0) return base::Fail(fmt::format("picture size {}x{} is empty", w, h));
  // Divides instead of multiplying, so huge sides cannot overflow; h is positive by now. With a
  // cap of 2^27 and h = 20000 the quotient is 6710, so a width of 6711 is refused.
  if (w > max_pixels / h) return base::Fail(fmt::format("picture {}x{} exceeds the pixel limit {}", w, h, max_pixels));
  return base::Ok();
}

PictureFormat SniffPicture(std::string_view d) {
  if (d.starts_with("\xFF\xD8\xFF")) return PictureFormat::kJPEG;
  if (d.starts_with("\x89PNG\r\n\x1A\n")) return PictureFormat::kPNG;
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return PictureFormat::kGIF;
  if (d.starts_with("BM") && d.size() >= 18) return PictureFormat::kBMP;
  // The lengths are explicit because both marks contain a NUL, where a plain C string would end.
  if (d.starts_with(std::string_view("II*\0", 4)) || d.starts_with(std::string_view("MM\0*", 4))) {
    return PictureFormat::kTIFF;
  }
  return PictureFormat::kUnknown;
}

base::Result<Picture> DecodePicture(std::string_view data) {
  // Loaded once, so one decode keeps one cap even if the setting changes meanwhile.
  const int64_t cap = MaxPicturePixels();
  base::Result<Picture> p = base::Fail("unsupported picture format");
  switch (SniffPicture(data)) {
    case PictureFormat::kJPEG: p = decodeJPEG(data, cap); break;
    case PictureFormat::kPNG: p = decodePNG(data, cap); break;
    case PictureFormat::kGIF: p = decodeGIF(data, cap); break;
    case PictureFormat::kBMP: p = decodeBMP(data, cap); break;
    case PictureFormat::kTIFF: p = decodeTIFF(data, cap); break;
    case PictureFormat::kUnknown: break;
  }
  if (p) flattenOnWhite(*p);
  return p;
}

base::Result<Picture> decodeJPEG(std::string_view data, int64_t max_pixels) {
  struct handle {
    tjhandle h = tjInitDecompress();
    ~handle() {
      if (h != nullptr) tjDestroy(h);
    }
  } h;
  if (h.h == nullptr) return base::Fail("jpeg: cannot create decoder");
  int w = 0, ht = 0, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(data.data());
  if (tjDecompressHeader3(h.h, src, data.size(), &w, &ht, &sub, &cs) != 0) {
    return base::Fail(std::string("jpeg: ") + tjGetErrorStr2(h.h));
  }
  if (auto s = checkPictureSize(w, ht, max_pixels); !s) return base::Fail(s.error());
  Picture out;
  out.Width = w;
  out.Height = ht;
  bool fatal = false;
  // Skips zeroing a buffer that the decoder fills anyway. The callback can only return a length,
  // so failure leaves through the flag, and the memset keeps the bytes defined in that case.
  out.Pix.resize_and_overwrite(static_cast<size_t>(w) * ht * 4, [&](char* p, size_t n) {
    // A warning (a damaged or short stream) still fills every pixel.
    fatal = tjDecompress2(h.h, src, data.size(), reinterpret_cast<unsigned char*>(p), w, w * 4, ht, TJPF_RGBA, 0) != 0 &&
            tjGetErrorCode(h.h) == TJERR_FATAL;
    if (fatal) std::memset(p, 0, n);
    return n;
  });
  if (fatal) return base::Fail(std::string("jpeg: ") + tjGetErrorStr2(h.h));
  return out;
}

}  // namespace quillora::httpcache
