// Decoding of the primary image of a HEIF file, single-coded or a grid of
// tiles, into one YCbCr picture; access to the file's EXIF block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "pictorn/image/image.h"
#include "pictorn/ormvale/heif/bmff/box.h"
#include "pictorn/ormvale/heif/heif.h"
#include "pictorn/ormvale/libde265/libde265.h"

namespace pictorn::ormvale {

using quillora::base::Result;

// Largest picture decoded (a grid's canvas, a single image, a declared
// size): beyond any real photograph, and it keeps a hostile file from
// asking for unbounded memory.
inline constexpr int64_t kMaxCanvasPixels = int64_t{1} << 27;

// The ImageGrid description of a grid item.
struct gridBox {
  int columns = 0, rows = 0;
  uint32_t width = 0, height = 0;
};
Result<gridBox> newGridBox(std::string_view data);

// How many threads decode one picture: the tiles of a grid decoded at
// once, or the decoder's own threads for a single image whose stream has
// wavefront rows or tiles. 0 means one per processor; never more than the
// processors. Set once at program start.
inline constexpr int kDefaultWorkers = 0;
void SetWorkers(int n);
// The setting resolved against the processors this process may run on.
int Workers();

// The primary image as a YCbCr picture, 8 bits a sample whatever the
// coded depth. Only scale 1 is supported. Decodes on Workers() threads.
Result<image::YCbCr> DecodeAndScale(heif::ReaderAt& ra, int scale);
// The same on exactly `workers` threads (1: one tile after the other on the
// calling thread). The picture is the same for any number.
Result<image::YCbCr> DecodeAndScale(heif::ReaderAt& ra, int scale, int workers);
Result<image::YCbCr> Decode(heif::ReaderAt& ra);

struct Config {
  int Width = 0, Height = 0;  // of the primary item's first "ispe"
};
Result<Config> DecodeConfig(heif::ReaderAt& ra);

// The EXIF block of the file (without the Exif item's offset field).
Result<std::string> ExtractExif(heif::ReaderAt& ra);

// Random access over a stream, reading it whole into memory.
Result<std::unique_ptr<heif::ReaderAt>> asReaderAt(heif::bmff::Stream& s);

}  // namespace pictorn::ormvale
