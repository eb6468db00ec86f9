#include "pictorn/ormvale/libde265/libde265.h"

#include <fmt/format.h>
#include <libde265/de265.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace pictorn::ormvale::libde265 {

using quillora::base::Fail;
using quillora::base::Ok;

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { de265_init(); });
}

Option WithSafeEncoding(bool on) {
  return [on](Decoder& d) { d.safeEncode = on; };
}

Result<std::unique_ptr<Decoder>> Decoder::NewDecoder(const std::vector<Option>& opts) {
  std::unique_ptr<Decoder> d(new Decoder());
  d->ctx_ = de265_new_decoder();
  if (d->ctx_ == nullptr) return Fail(std::string("Unable to create decoder"));
  for (const auto& o : opts) o(*d);
  return d;
}

Status Decoder::Push(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < 4) return Fail(std::string("Invalid NAL data"));
    auto* b = reinterpret_cast<const uint8_t*>(data.data() + off);
    uint32_t n = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    off += 4;
    if (n > data.size() - off) return Fail(fmt::format("Invalid NAL size: {}", n));
    de265_push_NAL(ctx_, data.data() + off, static_cast<int>(n), 0, nullptr);
    off += n;
  }
  return Ok();
}

Result<image::YCbCr> Decoder::DecodeImage(std::string_view data) {
  if (!data.empty()) {
    auto s = Push(data);
    if (!s) return Fail(s.error());
  }
  if (de265_flush_data(ctx_) != DE265_OK) return Fail(std::string("flush_data error"));
  const de265_image* img = nullptr;
  int more = 1;
  while (more != 0) {
    if (de265_decode(ctx_, &more) != DE265_OK) return Fail(std::string("decode error"));
    // Warnings go to standard error: standard output may carry the JPEG.
    for (de265_error w = de265_get_warning(ctx_); w != DE265_OK; w = de265_get_warning(ctx_)) {
      std::fprintf(stderr, "warning: %s\n", de265_get_error_text(w));
    }
    img = de265_get_next_picture(ctx_);
    if (img != nullptr) break;
  }
  if (img == nullptr) return Fail(std::string("No picture"));
  hasImage_ = true;

  int width = de265_get_image_width(img, 0);
  int height = de265_get_image_height(img, 0);
  int ystride = 0, cstride = 0;
  const uint8_t* y = de265_get_image_plane(img, 0, &ystride);
  const uint8_t* cb = de265_get_image_plane(img, 1, &cstride);
  int cheight = de265_get_image_height(img, 1);
  const uint8_t* cr = de265_get_image_plane(img, 2, &cstride);
  if (int64_t{height} * ystride >= (int64_t{1} << 30)) return Fail(std::string("image too big"));
  // Samples wider than a byte would be read as pairs of bytes.
  int bits = de265_get_bits_per_pixel(img, 0);
  if (bits != 8) return Fail(fmt::format("unsupported bit depth {}", bits));
  if (y == nullptr || width <= 0 || height <= 0 || ystride < width) {
    return Fail(std::string("decoder gave no luma plane"));
  }

  image::YCbCr p;
  p.Width = width;
  p.Height = height;
  p.YStride = ystride;
  p.Y.assign(reinterpret_cast<const char*>(y), static_cast<size_t>(height) * ystride);
  de265_chroma cf = de265_get_chroma_format(img);
  if (cf == de265_chroma_mono || cb == nullptr || cr == nullptr) {
    // No chroma planes: neutral ones at full resolution.
    p.Sub = image::Subsample::k444;
    p.CStride = width;
    p.Cb.assign(static_cast<size_t>(height) * width, static_cast<char>(128));
    p.Cr = p.Cb;
    return p;
  }
  p.Sub = cf == de265_chroma_420   ? image::Subsample::k420
          : cf == de265_chroma_422 ? image::Subsample::k422
                                   : image::Subsample::k444;
  p.CStride = cstride;
  // The rest of the program trusts the model's chroma geometry.
  if (cstride < image::YCbCr::ChromaWidth(width, p.Sub) || cheight < image::YCbCr::ChromaHeight(height, p.Sub) ||
      int64_t{cheight} * cstride >= (int64_t{1} << 30)) {
    return Fail(std::string("inconsistent chroma planes"));
  }
  size_t cn = static_cast<size_t>(cheight) * cstride;
  p.Cb.assign(reinterpret_cast<const char*>(cb), cn);
  p.Cr.assign(reinterpret_cast<const char*>(cr), cn);
  return p;
}

void Decoder::Reset() {
  if (ctx_ == nullptr) return;
  if (hasImage_) {
    de265_release_next_picture(ctx_);
    hasImage_ = false;
  }
  de265_reset(ctx_);
}

void Decoder::Free() {
  if (ctx_ == nullptr) return;
  Reset();
  de265_free_decoder(ctx_);
  ctx_ = nullptr;
}

}  // namespace pictorn::ormvale::libde265
