// Pictures decoded in the process for the media cache: JPEG, PNG, GIF,
// BMP and TIFF behind one entry that tells them apart by their first bytes.
// Every decoder reads the picture's size first and refuses one above the
// pixel cap before it allocates anything for the pixels, so a small file
// that claims a huge picture costs nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/error.h"
#include "pictorn/image/image.h"

namespace quillora::httpcache {

using Picture = pictorn::image::RGBA;

enum class PictureFormat { kUnknown, kJPEG, kPNG, kGIF, kBMP, kTIFF };

// The format the first bytes announce.
PictureFormat SniffPicture(std::string_view head);

// Most pixels a decoded picture may have (a setting; 2^27 by default, the
// largest picture the fill makes).
int64_t MaxPicturePixels();
void SetMaxPicturePixels(int64_t n);

// Decodes the first picture of data (the first frame of a GIF) into RGBA.
// A format it does not know: "unsupported picture format"; a picture above
// the cap: "picture WxH exceeds the pixel limit N".
base::Result<Picture> DecodePicture(std::string_view data);

// One decoder each; they assume the format already sniffed.
base::Result<Picture> decodeJPEG(std::string_view data, int64_t max_pixels);
base::Result<Picture> decodePNG(std::string_view data, int64_t max_pixels);
base::Result<Picture> decodeGIF(std::string_view data, int64_t max_pixels);
base::Result<Picture> decodeBMP(std::string_view data, int64_t max_pixels);
base::Result<Picture> decodeTIFF(std::string_view data, int64_t max_pixels);

// The shared size check: positive sides whose product is at most max.
base::Status checkPictureSize(int64_t w, int64_t h, int64_t max_pixels);

}  // namespace quillora::httpcache
