// TIFF pictures through libtiff's RGBA reader, read from memory, with the
// library's messages kept for the error text instead of printed.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "httpcache/picture.h"

namespace quillora::httpcache {
namespace {

// Read position over borrowed bytes. libtiff gets a pointer to it as its handle, so both must
// outlive the open TIFF.
struct memFile {
  std::string_view data;
  toff_t at = 0;
};

tmsize_t readMem(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<memFile*>(h);
  // A seek may have gone past the end. Such a read gives 0 bytes, and the subtraction below cannot
  // wrap.
  if (n < 0 || m->at >= m->data.size()) return 0;
  const size_t k = std::min(static_cast<size_t>(n), m->data.size() - static_cast<size_t>(m->at));
  std::memcpy(buf, m->data.data() + m->at, k);
  m->at += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t writeNone(thandle_t, void*, tmsize_t) { return 0; }
toff_t seekMem(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<memFile*>(h);
  // toff_t is unsigned, so a step back arrives as a huge number and the sum wraps to the right
  // place: from 100, an offset of -20 gives 80.
  toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->data.size() : 0;
  m->at = base + off;
  return m->at;
}
int closeNone(thandle_t) { return 0; }
toff_t sizeMem(thandle_t h) { return static_cast<memFile*>(h)->data.size(); }
int mapNone(thandle_t, void**, toff_t*) { return 0; }
void unmapNone(thandle_t, void*, toff_t) {}

int keepError(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* text = static_cast<std::string*>(user);
  // Only the first message is kept. Returning 1 tells libtiff that the message is dealt with, so
  // its global handler does not print it.
  if (text->empty()) {
    char buf[256];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    *text = buf;
  }
  return 1;
}
int dropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

base::Result<Picture> decodeTIFF(std::string_view data, int64_t max_pixels) {
  std::string msg;
  memFile m{data};
  TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(o, keepError, &msg);
  TIFFOpenOptionsSetWarningHandlerExtR(o, dropWarning, nullptr);
  // The library's own buffers (strips, tiles) stay within what a picture
  // under the cap can need.
  TIFFOpenOptionsSetMaxSingleMemAlloc(o, std::max<int64_t>(int64_t{64} << 20, max_pixels * 4));
  // The "m" turns memory mapping off, in keeping with mapNone, so the bytes come through readMem.
  TIFF* t = TIFFClientOpenExt("picture", "rm", &m, readMem, writeNone, seekMem, closeNone, sizeMem, mapNone,
                              unmapNone, o);
  TIFFOpenOptionsFree(o);
  auto fail = [&](std::string_view what) { return base::Fail("tiff: " + (msg.empty() ? std::string(what) : msg)); };
  if (t == nullptr) return fail("cannot read");
  // Closes t on every return below. It is declared after msg and m, so it runs while both still
  // exist for the callbacks that point at them.
  struct closer {
    TIFF* t;
    ~closer() { TIFFClose(t); }
  } c{t};
  uint32_t w = 0, h = 0;
  if (TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) != 1 || TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h) != 1) {
    return fail("no picture size");
  }
  if (auto s = checkPictureSize(w, h, max_pixels); !s) return base::Fail(s.error());
  char emsg[1024] = "";
  // The reason for a refusal comes back in emsg, not through keepError.
  if (TIFFRGBAImageOK(t, emsg) != 1) return base::Fail(std::string("tiff: ") + emsg);
  Picture out;
  out.Width = static_cast<int>(w);
  out.Height = static_cast<int>(h);
  out.Pix.resize(static_cast<size_t>(w) * h * 4);
  auto* raster = reinterpret_cast<uint32_t*>(out.Pix.data());
  if (TIFFReadRGBAImageOriented(t, w, h, raster, ORIENTATION_TOPLEFT, 0) != 1) return fail("cannot read pixels");
  // Packed A,B,G,R from the top bit down: bytes R, G, B, A on every machine.
  auto* px = reinterpret_cast<uint8_t*>(out.Pix.data());
  // Each pixel is copied whole into v before its bytes are overwritten, so the conversion works in
  // place. On a little-endian machine it leaves the bytes as they were.
  for (size_t i = 0, n = static_cast<size_t>(w) * h; i < n; i++) {
    uint32_t v;
    std::memcpy(&v, px + i * 4, 4);
    px[i * 4] = static_cast<uint8_t>(TIFFGetR(v));
    px[i * 4 + 1] = static_cast<uint8_t>(TIFFGetG(v));
    px[i * 4 + 2] = static_cast<uint8_t>(TIFFGetB(v));
    px[i * 4 + 3] = static_cast<uint8_t>(TIFFGetA(v));
  }
  return out;
}

}  // namespace quillora::httpcache
