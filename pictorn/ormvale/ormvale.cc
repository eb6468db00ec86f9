#include "pictorn/ormvale/ormvale.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace pictorn::ormvale {

using quillora::base::Fail;
using libde265::Decoder;

namespace {

struct LibraryInit {
  LibraryInit() { libde265::Init(); }
} libraryInit;

uint32_t be(std::string_view d, size_t off, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | static_cast<uint8_t>(d[off + i]);
  return v;
}

Result<image::YCbCr> decodeHevcItem(Decoder& dec, heif::File& f, const heif::Item& it) {
  if (it.Info->ItemType != "hvc1") return Fail(fmt::format("Unsupported item type: {}", it.Info->ItemType));
  auto conf = it.HevcConfig();
  if (!conf) return Fail(std::string("No hvcC"));
  auto data = f.GetItemData(it);
  if (!data) return Fail(data.error());
  dec.Reset();
  // A broken header shows as a decoding failure.
  (void)dec.Push(conf->AsHeader());
  return dec.DecodeImage(*data);
}

// Bytes to copy from each row: the wanted width, within both planes.
void copyPlane(const std::string& src, int srcStride, int srcRows, std::string& dst, int dstStride, int dstRows,
               int rowBytes, int rows, int dstX, int dstY) {
  for (int k = 0; k < rows && k < srcRows && dstY + k < dstRows; k++) {
    int n = std::min({rowBytes, srcStride, dstStride - dstX});
    if (n <= 0) return;
    std::memcpy(dst.data() + static_cast<size_t>(dstY + k) * dstStride + dstX,
                src.data() + static_cast<size_t>(k) * srcStride, static_cast<size_t>(n));
  }
}

Result<image::YCbCr> decodeGridWithoutScale(Decoder& dec, heif::File& f, const heif::Item& grid, uint32_t width,
                                            uint32_t height) {
  auto data = f.GetItemData(grid);
  if (!data) return Fail(data.error());
  auto g = newGridBox(*data);
  if (!g) return Fail(g.error());
  const auto* dimg = grid.Reference("dimg");
  if (dimg == nullptr) return Fail(std::string("No dimg"));
  if (dimg->ToItemIDs.size() != static_cast<size_t>(g->rows) * g->columns) {
    return Fail(std::string("Tiles number not matched"));
  }
  image::YCbCr canvas;
  int w = 0, h = 0;
  for (int r = 0; r < g->rows; r++) {
    for (int c = 0; c < g->columns; c++) {
      auto it = f.ItemByID(dimg->ToItemIDs[static_cast<size_t>(r) * g->columns + c]);
      if (!it) return Fail(it.error());
      auto tile = decodeHevcItem(dec, f, *it);
      if (!tile) return Fail(tile.error());
      if (r == 0 && c == 0) {
        w = tile->Width;
        h = tile->Height;
        if (int64_t{w} * g->columns * h * g->rows > kMaxCanvasPixels) {
          return Fail(fmt::format("grid of {}x{} tiles of {}x{} is too large", g->columns, g->rows, w, h));
        }
        canvas = image::YCbCr::New(w * g->columns, h * g->rows, tile->Sub);
      } else if (tile->Width != w || tile->Height != h) {
        return Fail(std::string("Inconsistent tile dimensions"));
      }
      // Tiles are taken to share the first tile's subsampling; the copy
      // stays inside both pictures' planes even when they do not.
      copyPlane(tile->Y, tile->YStride, tile->Height, canvas.Y, canvas.YStride, canvas.Height, w, h, c * w, r * h);
      int cw = image::YCbCr::ChromaWidth(w, canvas.Sub);
      int ch = image::YCbCr::ChromaHeight(h, canvas.Sub);
      int srcRows = static_cast<int>(tile->Cb.size() / std::max(1, tile->CStride));
      int dstRows = image::YCbCr::ChromaHeight(canvas.Height, canvas.Sub);
      copyPlane(tile->Cb, tile->CStride, srcRows, canvas.Cb, canvas.CStride, dstRows, cw, ch, c * cw, r * ch);
      copyPlane(tile->Cr, tile->CStride, srcRows, canvas.Cr, canvas.CStride, dstRows, cw, ch, c * cw, r * ch);
    }
  }
  // The edge tiles reach past the image: cut to the declared size, never
  // beyond the canvas.
  canvas.Width = static_cast<int>(std::min<uint32_t>(width, static_cast<uint32_t>(canvas.Width)));
  canvas.Height = static_cast<int>(std::min<uint32_t>(height, static_cast<uint32_t>(canvas.Height)));
  return canvas;
}

}  // namespace

Result<gridBox> newGridBox(std::string_view d) {
  if (d.size() < 8) return Fail(std::string("invalid data"));
  bool wide = d[1] & 1;
  if (wide && d.size() < 12) return Fail(std::string("invalid data"));
  gridBox g;
  g.rows = static_cast<uint8_t>(d[2]) + 1;
  g.columns = static_cast<uint8_t>(d[3]) + 1;
  int n = wide ? 4 : 2;
  g.width = be(d, 4, n);
  g.height = be(d, 4 + n, n);
  return g;
}

Result<image::YCbCr> DecodeAndScale(heif::ReaderAt& ra, int scale) {
  if (scale != 1) return Fail(fmt::format("unsupported scale {}", scale));
  heif::File f(&ra);
  auto it = f.PrimaryItem();
  if (!it) return Fail(it.error());
  auto ext = it->SpatialExtents();
  if (!ext) return Fail(std::string("No dimension"));
  if (!it->Info) return Fail(std::string("No item info"));
  // Refused before any decoding; the decoded size is checked again below.
  auto tooLarge = [](int64_t w, int64_t h) {
    return Fail(fmt::format("image of {}x{} is too large", w, h));
  };
  if (int64_t{ext->first} * ext->second > kMaxCanvasPixels) return tooLarge(ext->first, ext->second);
  const std::string& type = it->Info->ItemType;
  if (type != "hvc1" && type != "grid") return Fail(std::string("No grid"));
  auto dec = Decoder::NewDecoder({libde265::WithSafeEncoding(true)});
  if (!dec) return Fail(dec.error());
  // The decoder is freed with its owner on every path.
  if (type == "hvc1") {
    auto p = decodeHevcItem(**dec, f, *it);
    if (p && int64_t{p->Width} * p->Height > kMaxCanvasPixels) return tooLarge(p->Width, p->Height);
    return p;
  }
  return decodeGridWithoutScale(**dec, f, *it, ext->first, ext->second);
}

Result<image::YCbCr> Decode(heif::ReaderAt& ra) { return DecodeAndScale(ra, 1); }

Result<Config> DecodeConfig(heif::ReaderAt& ra) {
  heif::File f(&ra);
  auto it = f.PrimaryItem();
  if (!it) return Fail(it.error());
  auto ext = it->SpatialExtents();
  if (!ext) return Fail(std::string("No dimension"));
  return Config{static_cast<int>(ext->first), static_cast<int>(ext->second)};
}

Result<std::string> ExtractExif(heif::ReaderAt& ra) {
  heif::File f(&ra);
  return f.EXIF();
}

Result<std::unique_ptr<heif::ReaderAt>> asReaderAt(heif::bmff::Stream& s) {
  auto all = heif::bmff::ReadAllLimited(s, int64_t{1} << 31);
  if (!all) return Fail(all.error());
  return std::unique_ptr<heif::ReaderAt>(new heif::StringReaderAt(std::move(*all)));
}

}  // namespace pictorn::ormvale
