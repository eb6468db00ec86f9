// The settings of the cloud drives as the storage layer reads them: each
// drive's record is registered under a number only while its remote is
// being opened, and the layer's configuration getter answers from it. Also
// the drive constructors and the checks run before a drive is stored.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "clouddrive/clouddrive.h"
#include "url_virtual/address.h"

namespace quillora::clouddrive {

using S3Record = url_virtual::DeviceVirtualAddS3;
using WebdavRecord = url_virtual::DeviceVirtualAddWebdav;
using Record = std::variant<S3Record, WebdavRecord>;

class CloudDriveConfig {
 public:
  // The process-wide registry.
  static CloudDriveConfig& Shared();
  // Stores the record under the next number (never reused) and returns it.
  int64_t Cache(Record r);
  void Remove(int64_t n);
  std::optional<Record> Get(int64_t n);

 private:
  std::mutex mu_;  // guards records_, next_
  std::map<int64_t, Record> records_;
  int64_t next_ = 0;
};

// The layer's configuration getter: remote "s3-<n>" or "webdav-<n>".
std::optional<std::string> configFileGet(std::string_view remote, std::string_view key);

// The connection name a drive of another device dials through.
std::string WebdavConnectionName(const WebdavRecord& r);

// A drive over the record's remote; the layer's open error when the remote
// cannot be opened (no drive without a layer handle is made).
base::Result<std::shared_ptr<CloudNetFileSystem>> NewS3FileSystem(std::string top, std::string rootPath,
                                                                   const S3Record& rec,
                                                                   const sdkbase::message::UserDevice& dev,
                                                                   api::App* app);
base::Result<std::shared_ptr<CloudNetFileSystem>> NewWebdavFileSystem(std::string top, std::string rootPath,
                                                                      const WebdavRecord& rec,
                                                                      const sdkbase::message::UserDevice& dev,
                                                                      api::App* app);

// How long a verification's listing may take.
inline constexpr base::Duration kVerifyTimeout = std::chrono::seconds(15);

// None when the server's top can be listed with these settings.
base::Status VerifyS3(const base::ContextPtr& ctx, const S3Record& rec);
// A record of another device without Host gets the URL's host and port.
base::Status VerifyWebdav(const base::ContextPtr& ctx, WebdavRecord& rec);

}  // namespace quillora::clouddrive
