// The media cache of a user: thumbnails of pictures and videos and the
// first-frame clips of videos, kept in the user's file cache under keys
// made from the source's identity hash. JPEG, PNG, GIF, BMP and TIFF
// pictures are decoded and filled in the process; HEIF pictures go to the
// converter program, videos to an ffmpeg-compatible media tool. Children
// run without a shell, are killed with their process group after 30
// seconds and are always reaped.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/api/cache.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "pictorn/image/image.h"

namespace quillora::httpcache {

namespace api = app::api;

const base::Error& ErrMaxThreadsReach();   // "max threads reach"
const base::Error& ErrHeifNotSupported();  // "heif not supported"
const base::Error& ErrCachePath();         // "error in cache path"

// A request of this size on both sides is a preview: the picture fits
// inside it keeping its aspect ratio and is never enlarged; every other
// size is a thumbnail, filled and cropped.
inline constexpr int kPreviewSide = 2048;

// The media tool and the converter found in dir1 or dir2 (the program's
// root folder and its executable's folder): "quillora-media" in either,
// else "ffmpeg", else "remux" on the search path; `Pictorn` in either,
// else on the search path. Empty when not found.
std::pair<std::string, std::string> FindBinary(std::string_view dir1, std::string_view dir2);
std::string findBinaryPath(std::string_view name, std::string_view dir1, std::string_view dir2, bool search);

// The value of "running_code" handed to the converter: HMAC-SHA1 under the
// running-code key of the Unix time in seconds shifted right by 16, first
// 16 bytes in hex.
std::string genHashInput(base::TimePoint now);
// The 16-byte running-code key (a setting; a default of ours).
void SetRunningCodeKey(std::string_view key);

struct ImageCacheOptions {
  // Most picture conversions at once; 0: the number of logical processors.
  int max_threads = 0;
  base::Clock* clock = nullptr;  // the running code's time; the real clock
};

std::shared_ptr<api::ImageCache> NewImageCache(std::string ffmpeg, std::string heif,
                                               std::shared_ptr<api::Cache> cache, bool image_enable,
                                               bool video_enable, ImageCacheOptions opts = {});

// The first frame of a video as an in-memory JPEG named after the video,
// filled to width by height when both are non-zero.
base::Result<api::HttpFilePtr> VideoFrameToImage(std::string_view tool, std::string_view video, int width,
                                                 int height);

// A picture file decoded in the process (JPEG, PNG, GIF, BMP, TIFF, checked
// against the pixel cap), or, for any other content, converted by the
// converter at width by height; for tests and the benchmark.
base::Result<pictorn::image::RGBA> LoadPicture(std::string_view heif, std::string_view path, int width, int height,
                                               base::Clock& clock);
// The picture sized for a request of width by height: filled and cropped,
// fitted for a preview, unchanged when either side is 0.
base::Result<pictorn::image::RGBA> SizePicture(pictorn::image::RGBA p, int width, int height);

}  // namespace quillora::httpcache
