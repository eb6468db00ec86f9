// Picture models of the converter (planar YCbCr, interleaved RGBA), JPEG
// encoding and decoding, and the Lanczos fill.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace pictorn::image {

using quillora::base::Result;
using quillora::base::Status;

enum class Subsample { k444, k422, k420 };

// Three byte planes; the picture covers 0,0 to Width,Height.
struct YCbCr {
  std::string Y, Cb, Cr;
  int YStride = 0, CStride = 0;
  Subsample Sub = Subsample::k420;
  int Width = 0, Height = 0;

  // A new zeroed picture with the model's strides and chroma rows.
  static YCbCr New(int w, int h, Subsample s);
  static int ChromaWidth(int w, Subsample s) { return s == Subsample::k444 ? w : (w + 1) / 2; }
  static int ChromaHeight(int h, Subsample s) { return s == Subsample::k420 ? (h + 1) / 2 : h; }
};

// Straight (not premultiplied) alpha, 4 bytes a pixel, rows of 4*Width.
struct RGBA {
  int Width = 0, Height = 0;
  std::string Pix;
};

// Baseline JPEG, quality 75, chroma subsampled 2 by 2.
Result<std::string> EncodeJPEG(const YCbCr& p);
Result<std::string> EncodeJPEG(const RGBA& p);
// Decodes a JPEG into RGBA.
Result<RGBA> DecodeJPEG(std::string_view data);

// Largest picture Fill makes.
inline constexpr int64_t kMaxFillPixels = int64_t{1} << 27;

// Scales `src`, keeping its aspect ratio, to cover w by h with Lanczos
// filtering of support 3 and cuts out the centred w by h region. A negative
// size gives an empty picture.
Result<RGBA> Fill(const RGBA& src, int64_t w, int64_t h);

}  // namespace pictorn::image
