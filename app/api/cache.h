// The caches of an instance as the services see them: the file cache
// (`Cache`) with its entries written through `WritableFile`, the media cache
// (`ImageCache`) and the HTTP cache (`HttpCache`) through which answers
// fetched from elsewhere reach the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/fwd.h"
#include "lib/base/error.h"
#include "lib/base/http.h"
#include "lib/base/io.h"

namespace quillora::app::api {

using FileInfoPtr = std::shared_ptr<const fs::FileInfo>;

// An open file as the HTTP file server serves it: read, seek, status and,
// for a directory, its entries.
class HttpFile : public base::ReadSeeker {
 public:
  virtual base::Status Close() = 0;
  // Up to count entries (all when count <= 0).
  virtual base::Result<std::vector<FileInfoPtr>> Readdir(int count) = 0;
  virtual base::Result<FileInfoPtr> Stat() = 0;
};
using HttpFilePtr = std::unique_ptr<HttpFile>;

// A cache entry being written: the bytes go to a temporary file that Close
// moves onto the entry and Discard removes, so readers never see half an
// entry.
class WritableFile : public HttpFile, public base::Writer {
 public:
  base::Status Close() override = 0;
  virtual void Discard() = 0;
};
using WritableFilePtr = std::unique_ptr<WritableFile>;

// A file cache keyed by relative slash paths.
class Cache {
 public:
  virtual ~Cache() = default;
  // Registers a level: keys under prefix live in folder and do not expire.
  virtual void AddCache(std::string_view prefix, std::string_view folder) = 0;
  virtual std::string CacheDir() = 0;
  // The total size in bytes; on a failing walk the partial sum and the error.
  virtual base::Status CacheSize(int64_t& size) = 0;
  // Whether anything was removed.
  virtual bool Clear() = 0;
  virtual void Delete(std::string_view key) = 0;
  virtual base::Result<HttpFilePtr> Get(std::string_view key) = 0;
  // The path of the existing entry.
  virtual base::Result<std::string> GetForPath(std::string_view key) = 0;
  // Whether an old month was removed.
  virtual bool Refresh() = 0;
  virtual void RemoveCache(std::string_view prefix) = 0;
  // The entry's file, its temporary file included, is made readable and
  // writable by its owner only (0600): entries may hold sessions and keys.
  virtual base::Result<WritableFilePtr> Set(std::string_view key) = 0;
  // Where the caller is to write the entry itself.
  virtual std::string SetForPath(std::string_view key) = 0;
};

// A source of the media cache, opened by the caller (who reached it from
// the user's root): the cache reads it only through fd, in any open mode
// (O_PATH too), and hands its converters that same file, never its name.
// path names it for its kind (the extension) and for messages.
struct MediaFile {
  int fd = -1;  // borrowed for the call
  std::string_view path;
};

// Thumbnails and first-frame clips of a user's pictures and videos.
class ImageCache {
 public:
  virtual ~ImageCache() = default;
  // A JPEG of the picture or video src fitted into width by height;
  // feature names the source as the explorer does.
  virtual base::Result<HttpFilePtr> GetImage(const MediaFile& src, std::string_view feature, int width,
                                             int height) = 0;
  // The first-frame clip of a video.
  virtual base::Result<HttpFilePtr> GetVideoFrame(const MediaFile& src, std::string_view feature,
                                                  std::string_view kind) = 0;
};

// Sends a request where it is meant to go and answers the reply.
using RequestOpener = std::function<base::Result<httpserver::Response>(httpserver::Request& r)>;

// Cache policies of HttpCache::Do.
inline constexpr int kCacheNone = 0;         // fetch and relay
inline constexpr int kCacheOnError = 1;      // store every answer, serve it as JSON on failure
inline constexpr int kCacheFileHead = 2;     // cached file, revalidated with HEAD and its hash
inline constexpr int kCacheFileGet = 3;      // cached file, revalidated with GET and its length
inline constexpr int kCacheFileGetJson = 4;  // as 3, the stored copy served as JSON

// Decides for an answer fetched from elsewhere whether to fetch, whether to
// store it and what the client gets.
class HttpCache {
 public:
  virtual ~HttpCache() = default;
  // "Not support cache policy" for an unknown policy.
  virtual base::Status Do(int policy, std::string_view key, const RequestOpener& opener, base::ResponseWriter& w,
                          httpserver::Request& r) = 0;
  // The local path of key's entry; empty when this cache stores nothing.
  virtual std::string SetForPath(std::string_view key) = 0;
};

}  // namespace quillora::app::api
