// What the chunk relay of large downloads shares with its host: the chunk
// geometry, the identities of a file and of one downloader of it, the two
// messages the devices exchange, the object key of a chunk, and the
// interfaces the host implements for the relay.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/io.h"
#include "lib/netfs/remotefile.h"

namespace quillora::chunkrelay::types {

inline constexpr int64_t kChunkSize = 4194304;
inline constexpr int kChunkShift = 22;
inline constexpr int64_t kBlockSize = 65536;
// Files below this size are not relayed.
inline constexpr int64_t kMinRelaySize = 12582912;
// Hash1 characters a chunk key takes.
inline constexpr size_t kHashPrefix = 6;

inline int64_t ChunkOf(int64_t offset) { return offset / kChunkSize; }
inline int64_t ChunkStart(int64_t chunk) { return chunk << kChunkShift; }

struct StorageFileInfo {
  int64_t TotalSize = 0;
  base::TimePoint ModTime{};
  std::string Hash1;
  bool operator==(const StorageFileInfo&) const = default;
};

struct DownloaderUnique {
  uint32_t RangerID = 0;
  uint32_t DownloaderID = 0;
  int64_t RangerTick = 0;
  bool operator==(const DownloaderUnique&) const = default;
};

struct DataFromDownloader {
  uint32_t RequestID = 0;
  std::vector<int64_t> PendingChunks;
  int64_t ReadDone = 0;
  int64_t DoneFrom = 0;
  bool NewCreated = false;
  bool Finished = false;
  std::string ErrStr;
  // The downloader's sealing key (hex), carried by every message so that an
  // uploader made afresh can seal the chunks it uploads.
  std::string SealKey;
  StorageFileInfo FileInfo;
  bool operator==(const DataFromDownloader&) const = default;
};

struct DataFromUploader {
  uint32_t RequestID = 0;
  std::vector<int64_t> Dones;
  int64_t UploadSpeed = 0;
  int64_t PendingFrom = 0;
  std::string RelayIP;
  std::string ErrStr;
  StorageFileInfo FileInfo;
  bool operator==(const DataFromUploader&) const = default;
};

std::string ToJson(const StorageFileInfo& v);
std::string ToJson(const DownloaderUnique& v);
std::string ToJson(const DataFromDownloader& v);
std::string ToJson(const DataFromUploader& v);
base::Result<StorageFileInfo> StorageFileInfoFromJson(std::string_view text);
base::Result<DownloaderUnique> DownloaderUniqueFromJson(std::string_view text);
base::Result<DataFromDownloader> DataFromDownloaderFromJson(std::string_view text);
base::Result<DataFromUploader> DataFromUploaderFromJson(std::string_view text);

// A name as it goes into a chunk key: every byte outside [A-Za-z0-9._-]
// as %XX, and a name of dots alone wholly encoded, so the key is one text
// on both sides and never leaves its day and file prefix.
std::string EscapeKeyName(std::string_view name);

// The object key of one chunk: "<day>/<name>/<hash6>/<chunk>_<downloader>_<tick>".
// Fails when hash1 has fewer than 6 characters.
base::Result<std::string> ChunkKey(const DownloaderUnique& u, int64_t chunk, std::string_view name,
                                   std::string_view hash1);

// A reader its taker must close; the ranged reading of the network file
// systems' remote files speaks the same.
using ReadCloser = netfs::ReadCloser;
using ReadCloserPtr = netfs::ReadCloserPtr;
// Reads consecutive ranges of a remote file.
using RangeOpener = netfs::RangeOpener;

// A reader that can also seek, and must be closed.
class ReadSeekCloser : public ReadCloser, public base::Seeker {};
using ReadSeekCloserPtr = std::unique_ptr<ReadSeekCloser>;

// The host's reference to a remote file.
class DownloadPath {
 public:
  virtual ~DownloadPath() = default;
  virtual const std::map<std::string, std::any>& Extra() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string Path() const = 0;
};
using DownloadPathPtr = std::shared_ptr<const DownloadPath>;

// A temporary chunk file able to hold one chunk.
class FileWriterAt {
 public:
  virtual ~FileWriterAt() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  virtual base::Result<size_t> WriteAt(std::string_view data, int64_t offset) = 0;
};
using FileWriterAtPtr = std::unique_ptr<FileWriterAt>;

// The seekable file the host makes over a RangeOpener.
class RemoteFile : public base::Reader, public base::ReaderAt, public base::Seeker {
 public:
  virtual base::Status Close() = 0;
};
using RemoteFilePtr = std::unique_ptr<RemoteFile>;

struct LocalChunk {
  StorageFileInfo info;
  // 4 MiB in the reversed block layout.
  ReadSeekCloserPtr reader;
};

struct RemoteRange {
  StorageFileInfo info;
  ReadCloserPtr reader;
};

// Everything the relay needs of its host.
class DownloadSuper {
 public:
  virtual ~DownloadSuper() = default;
  virtual base::Result<LocalChunk> ChunkFromLocalFile(const base::ContextPtr& ctx, const DownloadPath& path,
                                                      int64_t chunk) = 0;
  virtual base::Result<FileWriterAtPtr> CreateTempFile(const base::ContextPtr& ctx, int64_t chunk) = 0;
  virtual base::Result<ReadCloserPtr> DownloadFromStorage(const base::ContextPtr& ctx, const std::string& key) = 0;
  virtual base::Result<StorageFileInfo> GetFileInfo(const base::ContextPtr& ctx, const std::string& remoteClientID,
                                                    const DownloadPath& path) = 0;
  virtual std::string LocalClientID() = 0;
  // The opener outlives the file (the relay closes it after the file).
  virtual base::Result<RemoteFilePtr> NewRemoteFile(std::shared_ptr<RangeOpener> opener, int64_t size) = 0;
  virtual base::Result<RemoteRange> OpenRangeRemote(const base::ContextPtr& ctx, const std::string& remoteClientID,
                                                    const DownloadPath& path, int64_t start, int64_t length) = 0;
  virtual int64_t ProbeDownloadSpeed() { return 0; }
  virtual int64_t ProbeUploadSpeed() { return 0; }
  virtual base::Status RemoveFromStorage(const base::ContextPtr& ctx, const std::string& key, bool later) = 0;
  virtual base::Result<DataFromDownloader> RequestToDownloader(const base::ContextPtr& ctx,
                                                               const std::string& remoteClientID,
                                                               const DownloadPath& path, const DownloaderUnique& u,
                                                               const DataFromUploader& msg) = 0;
  virtual base::Result<DataFromUploader> RequestToUploader(const base::ContextPtr& ctx,
                                                           const std::string& remoteClientID,
                                                           const DownloadPath& path, const DownloaderUnique& u,
                                                           const DataFromDownloader& msg) = 0;
  // body is seekable.
  virtual base::Status UploadToStorage(const base::ContextPtr& ctx, const std::string& key, ReadSeekCloserPtr body) = 0;
};

}  // namespace quillora::chunkrelay::types
