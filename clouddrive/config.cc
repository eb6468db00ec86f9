/*
 * Lends a drive's login record to the object-store layer while the layer opens a remote. The
 * record goes into a process-wide registry under a fresh number, and the layer is opened on a
 * remote named by kind and number. The layer gets its settings back key by key through
 * configFileGet, which finds the record from that name, so this getter must be installed in the
 * layer first. The record is dropped once the open returns. Building a drive and verifying a login
 * both take this path.
 */
#include "clouddrive/config.h"

#include <fmt/format.h>

#include <charconv>

#include "lib/httpclient/client.h"
#include "lib/logger/logger.h"

namespace quillora::clouddrive {

// The object is never deleted, so no destructor runs at exit while a task still holds the
// reference.
CloudDriveConfig& CloudDriveConfig::Shared() {
  static CloudDriveConfig* c = new CloudDriveConfig;  // read by any task until the process ends
  return *c;
}

// Numbers only go up and are not reused after Remove, so an old remote name cannot reach a later
// record.
int64_t CloudDriveConfig::Cache(Record r) {
  std::lock_guard lk(mu_);
  int64_t n = next_++;
  records_.emplace(n, std::move(r));
  return n;
}

void CloudDriveConfig::Remove(int64_t n) {
  std::lock_guard lk(mu_);
  records_.erase(n);
}

// Returns a copy made under the lock, which stays valid if another task removes the record
// meanwhile.
std::optional<Record> CloudDriveConfig::Get(int64_t n) {
  std::lock_guard lk(mu_);
  auto it = records_.find(n);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::string WebdavConnectionName(const WebdavRecord& r) {
  return fmt::format("VIRTUAL_WEBDAV_{}.{}", r.RelativeDeviceID, r.UserToken);
}

// Answers one setting of a remote such as "s3-7": kind "s3", record 7. A name without a dash, or
// with two as in "s3-1-2", has no answer. No value leaves the layer to its default, whereas an
// empty string counts as an answer.
std::optional<std::string> configFileGet(std::string_view remote, std::string_view key) {
  size_t dash = remote.find('-');
  if (dash == std::string_view::npos || remote.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  std::string_view kind = remote.substr(0, dash), num = remote.substr(dash + 1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // The end pointer is compared too, because from_chars accepts a leading number: "7x" parses as 7
  // but stops before the x.
  if (ec != std::errc() || p != num.data() + num.size()) n = 0;  // not a number: record 0
  auto rec = CloudDriveConfig::Shared().Get(n);
  if (!rec) return std::nullopt;
  auto nonEmpty = [](const std::string& v) -> std::optional<std::string> {
    if (v.empty()) return std::nullopt;
    return v;
  };
  if (kind == "s3") {
    // Both kinds share one number sequence, so the number may belong to a WebDAV record; get_if
    // then yields null and nothing is answered.
    const auto* s = std::get_if<S3Record>(&*rec);
    if (!s) return std::nullopt;
    if (key == "type") return "s3";
    if (key == "access_key_id") return s->AccessKey;
    if (key == "secret_access_key") return s->Password;
    if (key == "provider") return s->Provider;
    if (key == "endpoint") return nonEmpty(s->Endpoint);
    if (key == "region") return nonEmpty(s->Region);
    if (key == "acl") return nonEmpty(s->ACL);
    if (key == "bucket_acl") return nonEmpty(s->BucketACL);
    return std::nullopt;
  }
  if (kind == "webdav") {
    const auto* w = std::get_if<WebdavRecord>(&*rec);
    if (!w) return std::nullopt;
    if (key == "type") return "webdav";
    if (key == "url") return w->URL;
    if (key == "user") return nonEmpty(w->Username);
    // The layer takes the password as it is.
    if (key == "pass") return nonEmpty(w->Password);
    if (key == "dial") {
      // An empty device id means this device connects directly, so no dialer name is given.
      if (w->RelativeDeviceID.empty()) return std::nullopt;
      return WebdavConnectionName(*w);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Opens the layer on the record's remote while the record is registered.
base::Result<objstore::FsPtr> openLayer(const base::ContextPtr& ctx, Record rec, std::string_view kind) {
  int64_t n = CloudDriveConfig::Shared().Cache(std::move(rec));
  auto fs = objstore::NewFs(ctx, fmt::format("{}-{}://", kind, n));
  // Runs whether or not the open succeeded, so a failed open leaves no login in the registry.
  CloudDriveConfig::Shared().Remove(n);
  return fs;
}

template <typename R>
base::Result<std::shared_ptr<CloudNetFileSystem>> newDrive(std::string top, std::string rootPath, const R& rec,
                                                           const sdkbase::message::UserDevice& dev, api::App* app,
                                                           Kind kind) {
  std::string_view name = kind == Kind::kS3 ? "s3" : "webdav";
  auto layer = openLayer(base::Background(), rec, name);
  if (!layer) {
    logger::Default().Warnln(fmt::format("create {} failed, err=", name), layer.error().Text());
    return base::Fail(layer.error());
  }
  CloudNetFileSystem::Options o;
  o.top = std::move(top);
  o.rootPath = std::move(rootPath);
  o.relativeDeviceId = rec.RelativeDeviceID;
  o.userToken = rec.UserToken;
  o.kind = kind;
  o.userDev = dev;
  o.app = app;
  return CloudNetFileSystem::New(std::move(o), *layer);
}

base::Status verify(const base::ContextPtr& ctx, Record rec, std::string_view kind) {
  // One deadline covers both the open and the listing; a null context falls back to the background
  // one.
  auto [c, cancel] = base::WithTimeout(ctx ? ctx : base::Background(), kVerifyTimeout);
  auto layer = openLayer(c, std::move(rec), kind);
  if (!layer) {
    cancel();
    return base::Fail(layer.error());
  }
  // Opening alone is not enough to pass: the root must also be listable. The entries themselves
  // are discarded.
  auto l = (*layer)->List(c, "");
  cancel();
  if (!l) return base::Fail(l.error());
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<CloudNetFileSystem>> NewS3FileSystem(std::string top, std::string rootPath,
                                                                   const S3Record& rec,
                                                                   const sdkbase::message::UserDevice& dev,
                                                                   api::App* app) {
  return newDrive(std::move(top), std::move(rootPath), rec, dev, app, Kind::kS3);
}

base::Result<std::shared_ptr<CloudNetFileSystem>> NewWebdavFileSystem(std::string top, std::string rootPath,
                                                                      const WebdavRecord& rec,
                                                                      const sdkbase::message::UserDevice& dev,
                                                                      api::App* app) {
  return newDrive(std::move(top), std::move(rootPath), rec, dev, app, Kind::kWebdav);
}

base::Status VerifyS3(const base::ContextPtr& ctx, const S3Record& rec) { return verify(ctx, rec, "s3"); }

base::Status VerifyWebdav(const base::ContextPtr& ctx, WebdavRecord& rec) {
  if (!rec.RelativeDeviceID.empty() && rec.Host.empty()) {
    auto u = httpclient::ParseURL(rec.URL);
    if (!u) return base::Fail(u.error());
    std::string port = !u->port.empty() ? u->port : (u->scheme == "https" ? "443" : "80");
    rec.Host = u->host + ":" + port;
  }
  return verify(ctx, rec, "webdav");
}

}  // namespace quillora::clouddrive
