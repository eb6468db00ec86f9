/*
 * Wraps a libde265 context in a Decoder that takes length-prefixed NAL units and returns a picture
 * in 8-bit planes of its own. Push cuts the input into units and hands them to the context;
 * DecodeImage pushes what it is given, flushes, decodes until a picture appears, checks its
 * geometry and copies it out through plane8. hasImage_ tells Reset that DecodeImage got a picture
 * that is to be released. Parameter sets go in before the picture data, and Reset comes between
 * two pictures.
 */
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

Option WithWorkerThreads(int n) {
  return [n](Decoder& d) { d.workerThreads = n; };
}

namespace {

int bytesPerSample(int bits) { return bits > 8 ? 2 : 1; }

// `rows` rows of a plane as 8-bit samples. 8-bit rows are copied whole
// with their stride; wider samples (two bytes each, in the machine's
// order) are scaled down into rows of `w` bytes.
std::string plane8(const uint8_t* src, int stride, int w, int rows, int bits, int& outStride) {
  if (bits == 8) {
    outStride = stride;
    return std::string(reinterpret_cast<const char*>(src), static_cast<size_t>(rows) * stride);
  }
  outStride = w;
  std::string out;
  // The buffer is not zero-filled first, so the lambda must write the full n bytes; w samples in
  // each of the rows do that.
  out.resize_and_overwrite(static_cast<size_t>(w) * rows, [&](char* o, size_t n) {
    for (int r = 0; r < rows; r++) {
      const uint8_t* row = src + static_cast<size_t>(r) * stride;
      char* dst = o + static_cast<size_t>(r) * w;
      for (int x = 0; x < w; x++) {
        uint16_t v;
        // The row pointer need not be aligned for a uint16_t, so the sample is copied rather than
        // read through a cast.
        std::memcpy(&v, row + 2 * x, 2);
        dst[x] = static_cast<char>(SampleTo8(v, bits));
      }
    }
    return n;
  });
  return out;
}

}  // namespace

Result<std::unique_ptr<Decoder>> Decoder::NewDecoder(const std::vector<Option>& opts) {
  std::unique_ptr<Decoder> d(new Decoder());
  d->ctx_ = de265_new_decoder();
  if (d->ctx_ == nullptr) return Fail(std::string("Unable to create decoder"));
  for (const auto& o : opts) o(*d);
  if (d->workerThreads > 1 && de265_start_worker_threads(d->ctx_, d->workerThreads) != DE265_OK) {
    // Threads the system refuses: decode on the calling thread instead,
    // with a context that never had any.
    de265_free_decoder(d->ctx_);
    d->ctx_ = de265_new_decoder();
    // A null here leaves ctx_ null, so the destructor does not free the old context again.
    if (d->ctx_ == nullptr) return Fail(std::string("Unable to create decoder"));
    d->workerThreads = 0;
  }
  return d;
}

Status Decoder::Push(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < 4) return Fail(std::string("Invalid NAL data"));
    auto* b = reinterpret_cast<const uint8_t*>(data.data() + off);
    uint32_t n = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    off += 4;
    // Compared with what is left after the length field, so no sum can wrap. Units ahead of a bad
    // one have already gone to the context.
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
  // Marks the end of the input; without it the decoder could wait for more data instead of
  // finishing the picture.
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
  // Set ahead of the checks below, so a picture they refuse is still released by Reset.
  hasImage_ = true;

  int width = de265_get_image_width(img, 0);
  int height = de265_get_image_height(img, 0);
  int ystride = 0, cstride = 0;
  const uint8_t* y = de265_get_image_plane(img, 0, &ystride);
  const uint8_t* cb = de265_get_image_plane(img, 1, &cstride);
  int cheight = de265_get_image_height(img, 1);
  const uint8_t* cr = de265_get_image_plane(img, 2, &cstride);
  // The product is taken in 64 bits so that it cannot overflow: 32768 rows of 32768 bytes make
  // 2^30 and are refused.
  if (int64_t{height} * ystride >= (int64_t{1} << 30)) return Fail(std::string("image too big"));
  int ybits = de265_get_bits_per_pixel(img, 0);
  if (ybits < 8 || ybits > 16) return Fail(fmt::format("unsupported bit depth {}", ybits));
  // plane8 reads full rows of samples, so a 10-bit plane 512 wide needs a stride of at least 1024
  // bytes.
  if (y == nullptr || width <= 0 || height <= 0 || ystride < width * bytesPerSample(ybits)) {
    return Fail(std::string("decoder gave no luma plane"));
  }

  image::YCbCr p;
  p.Width = width;
  p.Height = height;
  p.Y = plane8(y, ystride, width, height, ybits, p.YStride);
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
  int cbBits = de265_get_bits_per_pixel(img, 1), crBits = de265_get_bits_per_pixel(img, 2);
  for (int b : {cbBits, crBits}) {
    if (b < 8 || b > 16) return Fail(fmt::format("unsupported bit depth {}", b));
  }
  // The rest of the program trusts the model's chroma geometry: one
  // stride for both chroma planes.
  int cw = image::YCbCr::ChromaWidth(width, p.Sub);
  // Both plane8 calls below write CStride, so they must give the same value: the shared cstride at
  // 8 bits, cw above. Unequal depths could leave Cb described by the stride of Cr.
  if (cbBits != crBits || cstride < cw * bytesPerSample(cbBits) ||
      cheight < image::YCbCr::ChromaHeight(height, p.Sub) || int64_t{cheight} * cstride >= (int64_t{1} << 30)) {
    return Fail(std::string("inconsistent chroma planes"));
  }
  p.Cb = plane8(cb, cstride, cw, cheight, cbBits, p.CStride);
  p.Cr = plane8(cr, cstride, cw, cheight, crBits, p.CStride);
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
  // Reset needs a live context, so it runs before the free; the null pointer set afterwards makes
  // a second Free, such as the destructor's, return early.
  Reset();
  de265_free_decoder(ctx_);
  ctx_ = nullptr;
}

}  // namespace pictorn::ormvale::libde265
