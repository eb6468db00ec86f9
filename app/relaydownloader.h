// Relay-assisted downloads of big files of another device: this device (the
// downloader) reads the file's ranges directly from the device that holds
// it (the uploader) while the uploader puts 4 MiB chunks into the relay
// bucket, sealed under a key the downloader chose, for the downloader to
// fetch. The chunk relay decides which chunk goes which way; this service
// gives it the devices, the files and the bucket: HTTP exchanges carried
// over peer streams, the local files under the user's roots, and the pool
// of temporary chunk files.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/api/app.h"
#include "app/relayfactory.h"
#include "app/relaytexts.h"
#include "chunkrelay/relay/relay.h"
#include "chunkrelay/types/types.h"
#include "lib/base/clock.h"
#include "lib/httpserver/router.h"

namespace quillora::app {

class AppBase;
class R2FilePool;

inline constexpr std::string_view kRelayFromDownloaderPath = "/api/relayDownload/requestFromDownloader/";
inline constexpr std::string_view kRelayFromUploaderPath = "/api/relayDownload/requestFromUploader/";

class r2RelayDownloader final : public chunkrelay::types::DownloadSuper {
 public:
  // The pool's files live in pool_dir.
  r2RelayDownloader(AppBase& app, relayIPGetter& ips, std::shared_ptr<storageAutoDelete> storage,
                    std::string pool_dir, base::Clock& clock);
  ~r2RelayDownloader() override;

  // Starts the workers under ctx.
  void Start(const base::ContextPtr& ctx);
  // Stops every manager's tasks and the workers; twice is harmless.
  base::Status Close();

  // The manager of the other device, made on first use.
  chunkrelay::relay::DownloadManager& getOrCreateManager(const std::string& remote_id);

  // --- DownloadSuper
  base::Result<chunkrelay::types::LocalChunk> ChunkFromLocalFile(const base::ContextPtr& ctx,
                                                                 const chunkrelay::types::DownloadPath& path,
                                                                 int64_t chunk) override;
  base::Result<chunkrelay::types::FileWriterAtPtr> CreateTempFile(const base::ContextPtr& ctx, int64_t size) override;
  base::Result<chunkrelay::types::ReadCloserPtr> DownloadFromStorage(const base::ContextPtr& ctx,
                                                                    const std::string& key) override;
  base::Result<chunkrelay::types::StorageFileInfo> GetFileInfo(const base::ContextPtr& ctx,
                                                               const std::string& remote_id,
                                                               const chunkrelay::types::DownloadPath& path) override;
  std::string LocalClientID() override;
  base::Result<chunkrelay::types::RemoteFilePtr> NewRemoteFile(std::shared_ptr<chunkrelay::types::RangeOpener> opener,
                                                               int64_t size) override;
  base::Result<chunkrelay::types::RemoteRange> OpenRangeRemote(const base::ContextPtr& ctx,
                                                               const std::string& remote_id,
                                                               const chunkrelay::types::DownloadPath& path,
                                                               int64_t start, int64_t length) override;
  base::Status RemoveFromStorage(const base::ContextPtr& ctx, const std::string& key, bool later) override;
  base::Result<chunkrelay::types::DataFromDownloader> RequestToDownloader(
      const base::ContextPtr& ctx, const std::string& remote_id, const chunkrelay::types::DownloadPath& path,
      const chunkrelay::types::DownloaderUnique& u, const chunkrelay::types::DataFromUploader& msg) override;
  base::Result<chunkrelay::types::DataFromUploader> RequestToUploader(
      const base::ContextPtr& ctx, const std::string& remote_id, const chunkrelay::types::DownloadPath& path,
      const chunkrelay::types::DownloaderUnique& u, const chunkrelay::types::DataFromDownloader& msg) override;
  base::Status UploadToStorage(const base::ContextPtr& ctx, const std::string& key,
                               chunkrelay::types::ReadSeekCloserPtr body) override;

  relayIPGetter& ips() { return ips_; }

 private:
  // One HTTP exchange with the device holding or reading the file, with
  // the headers that identify this device to it.
  base::Result<httpserver::Response> send(const r2RelayPath& path, const std::string& remote_id,
                                          httpserver::Request& req);
  base::Result<std::string> localDeviceToken(const r2RelayPath& path);

  AppBase& app_;
  relayIPGetter& ips_;
  std::shared_ptr<storageAutoDelete> storage_;
  std::shared_ptr<R2FilePool> pool_;
  std::shared_ptr<chunkrelay::relay::DownloadRunner> runner_;
  std::mutex mu_;  // guards mgrs_, closed_
  std::map<std::string, std::unique_ptr<chunkrelay::relay::DownloadManager>> mgrs_;
  bool closed_ = false;
};

// The two relay routes, behind the session check; without a relay
// download service (get returns null) both answer "Failed to get relay
// downloader".
void RegisterRelayDownloadRoutes(api::App& app, httpserver::Router& router,
                                 std::function<r2RelayDownloader*()> get);

}  // namespace quillora::app
