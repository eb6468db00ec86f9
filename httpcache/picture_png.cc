// PNG pictures through libpng's simplified reader.
#include <png.h>

#include "httpcache/picture.h"

namespace quillora::httpcache {

base::Result<Picture> decodePNG(std::string_view data, int64_t max_pixels) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, data.data(), data.size()) == 0) {
    std::string e = std::string("png: ") + img.message;
    png_image_free(&img);
    return base::Fail(e);
  }
  // Only the header has been read so far. Checking now keeps a claim of 60000 by 60000 pixels from
  // asking for 14.4 GB in the resize below.
  if (auto s = checkPictureSize(img.width, img.height, max_pixels); !s) {
    png_image_free(&img);
    return base::Fail(s.error());
  }
  img.format = PNG_FORMAT_RGBA;
  Picture out;
  out.Width = static_cast<int>(img.width);
  out.Height = static_cast<int>(img.height);
  // The size follows from img.format, so that is set first: RGBA takes 4 bytes a pixel, and 64 by
  // 48 gives 12288.
  out.Pix.resize(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, out.Pix.data(), 0, nullptr) == 0) {
    std::string e = std::string("png: ") + img.message;
    png_image_free(&img);
    return base::Fail(e);
  }
  png_image_free(&img);
  return out;
}

}  // namespace quillora::httpcache
