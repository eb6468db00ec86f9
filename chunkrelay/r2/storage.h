// The relay bucket as the relay sees it: objects put, fetched, checked and
// removed by key, and the address of the provider's network that every
// connection of a client is pinned to.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::chunkrelay::r2 {

// A reader its taker must close.
class ReadCloser : public base::Reader {
 public:
  virtual base::Status Close() = 0;
};
using ReadCloserPtr = std::unique_ptr<ReadCloser>;

class Storage {
 public:
  virtual ~Storage() = default;
  // Pins the endpoint to ip unless an address with a lower or equal latency
  // is pinned already.
  virtual void ChangeEndpointIP(const std::string& ip, base::Duration latency) = 0;
  // The object's bytes; a missing object is base::ErrNotExist().
  virtual base::Result<ReadCloserPtr> DownloadFile(const base::ContextPtr& ctx, const std::string& key) = 0;
  virtual std::string EndpointHost() = 0;
  // The pinned address ("" when none) and when it was pinned.
  virtual std::pair<std::string, base::TimePoint> EndpointIP() = 0;
  // False without error when the object is missing.
  virtual base::Result<bool> IsExists(const std::string& key) = 0;
  virtual base::Status RemoveFile(const std::string& key) = 0;
  // body must also be a base::Seeker ("file is not seekable" otherwise);
  // it is read from its current position to its end.
  virtual base::Status UploadFile(const base::ContextPtr& ctx, const std::string& key, base::Reader& body) = 0;
};
using StoragePtr = std::shared_ptr<Storage>;

// The text of an upload body that cannot seek.
inline constexpr std::string_view kNotSeekable = "file is not seekable";

}  // namespace quillora::chunkrelay::r2
