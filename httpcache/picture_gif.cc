// GIF pictures through giflib: the first frame drawn on the logical screen,
// its transparent colour left transparent.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "httpcache/picture.h"

namespace quillora::httpcache {
namespace {

// The read position in the caller's bytes. It never passes the end of data, so the subtraction in
// readMem cannot wrap.
struct memSource {
  std::string_view data;
  size_t at = 0;
};

int readMem(GifFileType* g, GifByteType* buf, int len) {
  auto* s = static_cast<memSource*>(g->UserData);
  // Near the end this hands over fewer bytes than asked, which giflib reports as a read error; a
  // negative length counts as 0.
  size_t n = std::min(static_cast<size_t>(std::max(len, 0)), s->data.size() - s->at);
  std::memcpy(buf, s->data.data() + s->at, n);
  s->at += n;
  return static_cast<int>(n);
}

// Closes the giflib handle on every way out of decodeGIF, including the many early error returns.
struct gifFile {
  GifFileType* g = nullptr;
  ~gifFile() {
    int err = 0;
    if (g != nullptr) DGifCloseFile(g, &err);
  }
};

base::Error gifError(int code) {
  // giflib returns null for a code it does not know, hence the fallback text.
  const char* t = GifErrorString(code);
  return base::Error(std::string("gif: ") + (t != nullptr ? t : "cannot read"));
}

}  // namespace

base::Result<Picture> decodeGIF(std::string_view data, int64_t max_pixels) {
  memSource src{data};
  int err = 0;
  // Declared after src, so it is destroyed first: giflib keeps a pointer to src for as long as the
  // handle is open.
  gifFile f{DGifOpen(&src, readMem, &err)};
  if (f.g == nullptr) return base::Fail(gifError(err));
  GifFileType* g = f.g;
  int transparent = -1;
  // Walks the records until the first picture, the end mark or an error; each of these returns.
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return base::Fail(gifError(g->Error));
    if (type == TERMINATE_RECORD_TYPE) return base::Fail("gif: no picture");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return base::Fail(gifError(g->Error));
      // ext[0] is the block's length, bit 0 of ext[1] says a transparent colour is set, and ext[4]
      // is its index: bytes 4, 1, 0, 0, 7 make colour 7 transparent. This block comes ahead of the
      // picture it applies to.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 && (ext[1] & 1) != 0) transparent = ext[4];
      // The remaining sub-blocks must be read off before the next record type can be.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return base::Fail(gifError(g->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return base::Fail(gifError(g->Error));
    const GifImageDesc& d = g->Image;
    // The frame's own size is checked as well as the screen's: its lines
    // are decoded whatever part of them the screen shows.
    if (auto s = checkPictureSize(d.Width, d.Height, max_pixels); !s) return base::Fail(s.error());
    int64_t sw = g->SWidth, sh = g->SHeight;
    if (sw < int64_t{d.Left} + d.Width || sh < int64_t{d.Top} + d.Height) {
      // A frame reaching past the screen widens the canvas instead of being clipped: left 10 and
      // width 100 on a screen 80 wide give 110. This keeps the writes in put inside Pix.
      sw = std::max<int64_t>(sw, int64_t{d.Left} + d.Width);
      sh = std::max<int64_t>(sh, int64_t{d.Top} + d.Height);
    }
    // Offsets alone can make the canvas huge: a 1x1 frame at 65000,65000 needs 65001x65001.
    if (auto s = checkPictureSize(sw, sh, max_pixels); !s) return base::Fail(s.error());
    // The frame's own colour table takes precedence over the screen's.
    const ColorMapObject* cmap = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
    if (cmap == nullptr) return base::Fail("gif: no colour table");
    Picture out;
    out.Width = static_cast<int>(sw);
    out.Height = static_cast<int>(sh);
    // All zero means transparent, which is what pixels outside the frame and skipped ones remain.
    out.Pix.assign(static_cast<size_t>(sw) * sh * 4, '\0');
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    auto put = [&](int row) {
      auto* o = reinterpret_cast<uint8_t*>(out.Pix.data()) + (static_cast<size_t>(d.Top + row) * sw + d.Left) * 4;
      for (int x = 0; x < d.Width; x++, o += 4) {
        const int i = line[x];
        // Indexes beyond the colour table are left transparent too, instead of reading past its
        // end.
        if (i == transparent || i >= cmap->ColorCount) continue;
        o[0] = cmap->Colors[i].Red;
        o[1] = cmap->Colors[i].Green;
        o[2] = cmap->Colors[i].Blue;
        o[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced lines arrive in four passes. For a height of 10 the rows are 0, 8, then 4, then
      // 2, 6, then 1, 3, 5, 7, 9.
      static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++) {
        for (int y = start[pass]; y < d.Height; y += step[pass]) {
          if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return base::Fail(gifError(g->Error));
          put(y);
        }
      }
    } else {
      for (int y = 0; y < d.Height; y++) {
        if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return base::Fail(gifError(g->Error));
        put(y);
      }
    }
    return out;
  }
}

}  // namespace quillora::httpcache
