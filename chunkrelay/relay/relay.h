// The chunk relay of large downloads from another device. The reader reads
// a file's beginning directly from the device that holds it while that
// device (the sender) uploads later 4 MiB chunks into the relay bucket,
// from which the reader fetches them; the direct stream and the relayed
// chunks meet inside each chunk.
//
// One DownloadManager per other device keeps the opened files (rangers)
// and the uploaders serving that device's downloaders; all its bookkeeping
// runs on one worker of a shared DownloadRunner. Each opened file has one
// current file downloader (a loop task, a fetcher task and a message task
// at a time); each uploader has a control loop, an upload loop and a
// message task at a time. Every task is joined by the manager's Close.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "chunkrelay/relay/balance.h"
#include "chunkrelay/relay/circular_queue.h"
#include "chunkrelay/types/types.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"

namespace quillora::chunkrelay::relay {

using types::DataFromDownloader;
using types::DataFromUploader;
using types::DownloaderUnique;
using types::DownloadPathPtr;
using types::DownloadSuper;
using types::StorageFileInfo;

using FuncRequest = std::function<void(const base::ContextPtr&)>;

const base::Error& ErrNotContinuous();  // "data is not continuous"
const base::Error& ErrSizeSmall();      // "size is small"
const base::Error& ErrRelayClosed();    // "closed"

// The workers that run the managers' bookkeeping, one function at a time
// per worker.
class DownloadRunner {
 public:
  explicit DownloadRunner(size_t queues, base::Clock& clock = base::RealClock());
  ~DownloadRunner();
  DownloadRunner(const DownloadRunner&) = delete;
  DownloadRunner& operator=(const DownloadRunner&) = delete;

  // Starts the workers once; they end with ctx or with Close.
  void Start(const base::ContextPtr& ctx);
  // Refuses further work and joins the workers.
  base::Status Close();
  base::ContextPtr RunContext() const { return ctx_; }
  size_t Workers() const { return queues_.size(); }
  base::Clock& clock() const { return clock_; }

  // Hands fn to worker i: no error once a worker took it (it then always
  // runs); else the caller's or the runner's context error.
  base::Status Submit(size_t worker, const base::ContextPtr& caller, FuncRequest fn);

 private:
  base::Clock& clock_;
  std::vector<std::unique_ptr<base::Queue<FuncRequest>>> queues_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::Once started_;
  base::ContextPtr startCtx_;
  uint64_t watch_ = 0;
  base::TaskGroup workers_;
};

// The 32-bit FNV-1 hash of a device identifier.
uint32_t Fnv1(std::string_view s);

class FileRanger;
class FileDownloader;
class ChunkUploader;

class DownloadManager {
 public:
  DownloadManager(std::string remoteClientID, std::shared_ptr<DownloadRunner> runner, DownloadSuper* super);
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  struct Opened {
    types::RemoteFilePtr file;
    StorageFileInfo info;
  };
  // Reader side: opens a remote file for relayed reading. Files under
  // 12 MiB are refused ("size is small"), and so are files whose identity
  // hash is too short for a chunk key; the host serves both directly.
  base::Result<Opened> CreateFileDownloader(const base::ContextPtr& ctx, DownloadPathPtr path,
                                            std::optional<StorageFileInfo> info, int64_t rangeMax);
  // Reader side: a message of the sender's uploader.
  base::Result<DataFromDownloader> RequestFromUploader(const base::ContextPtr& ctx, const DownloaderUnique& u,
                                                       const DataFromUploader& msg);
  // Sender side: the uploader serving a downloader of the other device,
  // created and started on its first message.
  base::Result<std::shared_ptr<ChunkUploader>> CreateChunkUploader(const base::ContextPtr& ctx,
                                                                   const DownloaderUnique& u, DownloadPathPtr path,
                                                                   const DataFromDownloader& msg);
  base::ContextPtr RunContext() const { return runner_->RunContext(); }
  // Stops every uploader and file downloader and joins their tasks.
  base::Status Close();

  const std::string& remoteClientID() const { return remoteClientID_; }
  size_t remoteHashID() const { return remoteHashID_; }
  DownloadSuper& super() const { return *super_; }
  base::Clock& clock() const { return runner_->clock(); }
  uint32_t nextRequestID() { return ++requestID_; }

  // Runs fn on this manager's worker.
  base::Status syncFunc(const base::ContextPtr& ctx, FuncRequest fn);
  // Runs fn on the worker and waits for its result.
  template <typename T>
  base::Result<T> onWorker(const base::ContextPtr& ctx, std::function<T(const base::ContextPtr&)> fn);
  void removeUpload(const std::shared_ptr<ChunkUploader>& up);
  void Go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }

  // For tests: opened files and uploaders held now, and tasks still running.
  size_t Rangers();
  size_t Uploaders();
  size_t Tasks() const { return tasks_.Running(); }

 private:
  friend class FileRanger;
  const std::string remoteClientID_;
  std::shared_ptr<DownloadRunner> runner_;
  DownloadSuper* super_;
  size_t remoteHashID_;
  std::atomic<uint32_t> requestID_{0};
  // Changed on the worker; the lock lets Close run when the worker is gone.
  std::mutex mu_;
  uint32_t rangerID_ = 0;    // guarded by mu_
  uint32_t downloaderID_ = 0;  // guarded by mu_
  std::map<uint32_t, std::shared_ptr<FileRanger>> rangers_;       // guarded by mu_
  std::map<uint32_t, std::shared_ptr<ChunkUploader>> uploaders_;  // guarded by mu_
  base::TaskGroup tasks_;
};

// One opened file: hands the host's remote file consecutive ranges and
// keeps the current file downloader.
class FileRanger final : public types::RangeOpener, public std::enable_shared_from_this<FileRanger> {
 public:
  FileRanger(DownloadManager* dm, uint32_t id, int64_t tick, int64_t rangeMax, DownloadPathPtr path,
             StorageFileInfo info)
      : dm_(dm), id_(id), uniqueTick_(tick), rangeMax_(rangeMax), path_(std::move(path)), fileInfo_(std::move(info)) {}

  base::Result<types::ReadCloserPtr> OpenRange(const base::ContextPtr& ctx, int64_t start, int64_t length) override;
  base::Result<types::RemoteRange> OpenRangeRemote(const base::ContextPtr& ctx, int64_t start, int64_t length);
  // Leaves the manager and stops the current file downloader.
  base::Status Close();

  uint32_t id() const { return id_; }
  int64_t tick() const { return uniqueTick_; }
  int64_t rangeMax() const { return rangeMax_; }
  const types::DownloadPath& path() const { return *path_; }
  const StorageFileInfo& fileInfo() const { return fileInfo_; }
  DownloadManager* dm() const { return dm_; }
  // The current file downloader. With renew, a new one at start replaces
  // it, unless `failed` is given and another caller has already replaced
  // that one: the host reads ahead, so two ranges may find the same
  // downloader gone, and the second must not end the first's replacement.
  base::Result<std::shared_ptr<FileDownloader>> getDownloader(const base::ContextPtr& ctx, int64_t start, bool renew,
                                                              const FileDownloader* failed = nullptr);

 private:
  friend class DownloadManager;
  DownloadManager* dm_;
  const uint32_t id_;
  const int64_t uniqueTick_;
  const int64_t rangeMax_;
  const DownloadPathPtr path_;
  const StorageFileInfo fileInfo_;
  // On the manager's worker:
  std::shared_ptr<FileDownloader> currDowner_;
  bool closed_ = false;
};

// The reader's side of one relayed read sequence of a file.
class FileDownloader final : public std::enable_shared_from_this<FileDownloader> {
 public:
  FileDownloader(std::shared_ptr<FileRanger> ranger, uint32_t id, int64_t start);
  ~FileDownloader();

  // Starts the loop and the fetcher once, under a context of ctx.
  void start(const base::ContextPtr& ctx);
  void Cancel();
  base::Result<types::ReadCloserPtr> OpenRange(const base::ContextPtr& ctx, int64_t start, int64_t length);
  base::Result<DataFromDownloader> responseRemote(const base::ContextPtr& ctx, const DataFromUploader& msg);
  // Runs fn on the loop.
  base::Status syncFunc(const base::ContextPtr& ctx, FuncRequest fn);
  uint32_t id() const { return id_; }
  // [direct, relay] speed, both above 0 (loop only).
  std::array<int64_t, 2> getSpeeds();
  const std::string& sealKey() const { return sealKey_; }

  // The state the loop owns, for tests that run functions on the loop.
  struct State {
    ChunkerBalance chunks;
    int64_t minChunkID, maxChunkID;
    int64_t normalSpeed = 0, downloadSpeed = 0, uploadSpeed = 0;
    CircularQueue uploadedChunks{32};
    int64_t uploadedMax = 0;
    int64_t lastFetchedChunk = 0;
    bool requesting = false;
    bool firstReq = true;
    base::TimePoint dataFetchTime{};
  };
  // Runs fn with the loop's state on the loop and waits for it.
  base::Status Inspect(const base::ContextPtr& ctx, std::function<void(State&)> fn);
  // For tests: requests waiting for the loop.
  size_t Waiting() const { return mailbox_.Size(); }

 private:
  struct FetchAnswer {
    base::ContextPtr ctx;
    base::CancelFunc cancel;
    ChunkerPtr chunk;
    std::string chunkKey;
    AppenderPtr appender;  // the fetch's hold, let go when the answer goes at the latest
    bool finished = false, wait = false;
    ~FetchAnswer() {
      if (appender) (void)appender->Close();
    }
  };
  using FetchAnswerPtr = std::shared_ptr<FetchAnswer>;
  struct FetchRequest {
    int64_t lastChunkID = -1;
    int64_t downloadSpeed = 0;
    base::Queue<FetchAnswerPtr> reply{1};
  };
  struct RangeAnswer {
    std::vector<types::ReadCloserPtr> readers;
    std::optional<base::Error> err;
  };
  struct RangeRequest {
    int64_t start, length;
    std::shared_ptr<base::Queue<std::shared_ptr<RangeAnswer>>> reply;
  };
  struct UploaderMessage {
    DataFromUploader msg;
    std::shared_ptr<base::Queue<DataFromDownloader>> reply;  // none for an answer to our message
  };
  struct Speed {
    int64_t v;
  };
  using Item = std::variant<FuncRequest, UploaderMessage, std::shared_ptr<FetchRequest>, RangeRequest, Speed>;

  void loop();
  void closeLoop();
  base::Status handleFetch(FetchRequest& req);
  std::shared_ptr<RangeAnswer> buildReaders(int64_t start, int64_t length);
  base::Result<types::ReadCloserPtr> directReader(int64_t offset, int64_t length);
  base::Result<types::ReadCloserPtr> headTailReader(const ChunkerPtr& c, int64_t a, int64_t b);
  void raiseMaxChunk(int64_t f);
  void cancelChunksBefore(int64_t n);
  void CancelChunk(const ChunkerPtr& c);
  void handleUploader(UploaderMessage& m);
  // A reported chunk the queue did not take; true when it is queued now.
  bool takeLateReport(int64_t v);
  void sendMessage();
  DataFromDownloader buildMessage(uint32_t id, int64_t pendingFrom, int64_t readDone);
  void wakeFetcher() { hasUploadedChunks_.TrySend(1); }
  base::Result<std::string> chunkKey(int64_t chunk) const;

  // The fetcher task.
  void fetchLoop();
  base::Status processAnswer(FetchRequest& req, const FetchAnswer& ans, std::span<char> buf);
  struct Fetched {
    int64_t speed = 0;
    base::Status status;
  };
  Fetched downloadChunk(const FetchAnswer& ans, std::span<char> buf);

  const std::shared_ptr<FileRanger> ranger_;
  DownloadManager* const dm_;
  const uint32_t id_;
  const std::string sealKey_;
  std::string fileKey_;
  base::Once started_;
  base::ContextPtr ctx_;  // set once by start
  base::CancelFunc cancel_;
  base::Queue<Item> mailbox_{8};
  base::Queue<int> hasUploadedChunks_{1};
  // Loop only:
  State st_;
  FetchAnswerPtr fetching_;
};

// The sender's side: uploads the chunks one downloader of the other device
// wants through the bucket.
class ChunkUploader final : public std::enable_shared_from_this<ChunkUploader> {
 public:
  ChunkUploader(DownloadManager* dm, DownloaderUnique u, DownloadPathPtr path, const DataFromDownloader& first,
                int64_t uploadSpeed, std::string fileKey);
  ~ChunkUploader();

  base::Status start(const base::ContextPtr& ctx);
  base::Result<DataFromUploader> ResponseRemote(const base::ContextPtr& ctx, const DataFromDownloader& msg);
  void stopAndRemove();
  const DownloaderUnique& unique() const { return unique_; }
  const base::StopSignal& dieCh() const { return dieCh_; }
  // Closed once both loops have ended.
  const base::StopSignal& ended() const { return ended_; }
  // Why the control loop ended ("" while running).
  std::string endReason();
  void closeDie() { dieCh_.Close(); }

 private:
  struct NextAnswer {
    base::ContextPtr ctx;
    base::CancelFunc cancel;
    int64_t nextChunk = -1;
    bool done = false;
  };
  struct NextRequest {
    int64_t doneChunk = -1;
    int64_t uploadSpeed = 0;
    std::shared_ptr<base::Queue<NextAnswer>> reply;
  };
  struct ReaderMessage {
    DataFromDownloader msg;
    std::shared_ptr<base::Queue<DataFromUploader>> reply;  // none for an answer to our message
  };
  struct TimerFired {};
  using Item = std::variant<NextRequest, ReaderMessage, TimerFired>;

  void controlLoop();
  base::Status handleNext(NextRequest& r);
  base::Status handleReader(ReaderMessage& m);
  void sendToReader(DataFromUploader msg);
  void uploadLoop();
  struct UploadState {
    int64_t chunk = -1;
    int64_t uploadSpeed = 0;
  };
  base::Status uploadChunk(const base::ContextPtr& ctx, int64_t n, UploadState& state);
  base::Result<int64_t> uploadAttempt(const base::ContextPtr& ctx, int64_t n);
  void loopEnded();
  void setReason(const std::string& why);
  void noteReported(const std::vector<int64_t>& dones);
  // Removes the objects of these chunks, at once or on a task of their own.
  void removeNow(const std::vector<int64_t>& chunks);
  void removeObjects(std::vector<int64_t> chunks);

  DownloadManager* const dm_;
  const DownloaderUnique unique_;
  const DownloadPathPtr path_;
  const StorageFileInfo fileInfo_;
  const std::string fileKey_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> started_{false};
  base::Queue<Item> mailbox_{8};
  base::Queue<int> hasNextChunk_{1};
  base::StopSignal dieCh_;
  base::StopSignal ended_;
  std::atomic<int> loopsLeft_{2};
  std::atomic<uint64_t> timerGen_{0};
  std::atomic<uint64_t> firedGen_{0};
  std::mutex reasonMu_;
  std::string reason_;  // guarded by reasonMu_
  bool cleanEnd_ = false;  // guarded by reasonMu_: the reader finished
  // Chunks stored in the bucket and not yet acknowledged by the reader, and
  // those of them named to the reader; what the reader can no longer fetch
  // is removed once its reads passed it unnamed, or when the uploader ends.
  // A naming may be lost on the way: a chunk counts as known to the reader
  // once a message naming it was answered, or once the reader reports having
  // seen a chunk of ours at or past it (knownUpTo_; reports of earlier
  // uploaders of the same downloader reach up to knownBase_ and prove
  // nothing, and neither does it for a chunk acknowledged while not known,
  // kept in unheard_, since later reports leave it out). Acknowledged chunks
  // not known to the reader wait in unsure_ until the reads are past the
  // reader's window, or the uploader ends.
  const int64_t knownBase_;
  std::mutex upMu_;
  std::set<int64_t> unacked_;    // guarded by upMu_
  std::set<int64_t> reported_;   // guarded by upMu_
  std::set<int64_t> confirmed_;  // guarded by upMu_
  std::set<int64_t> unsure_;     // guarded by upMu_
  std::set<int64_t> unheard_;    // guarded by upMu_
  int64_t knownUpTo_ = -1;       // guarded by upMu_
  bool knownLocked(int64_t n) const;
  // Control loop only:
  CircularQueue dones_{32};
  CircularQueue pendings_{32};
  int64_t pendingMax_ = 0;
  int64_t uploadSpeed_;
  bool remoteDone_ = false;
  bool requesting_ = false;
  std::optional<NextAnswer> lastResp_;
  std::unique_ptr<base::Timer> timer_;
};

template <typename T>
base::Result<T> DownloadManager::onWorker(const base::ContextPtr& ctx, std::function<T(const base::ContextPtr&)> fn) {
  auto out = std::make_shared<base::Queue<T>>(1);
  auto st = syncFunc(ctx, [out, fn = std::move(fn)](const base::ContextPtr& c) { out->TrySend(fn(c)); });
  if (!st) return base::Fail(st.error());
  auto v = out->Receive();  // a function taken by the worker always runs
  if (!v) return base::Fail(ErrRelayClosed());
  return std::move(*v);
}

}  // namespace quillora::chunkrelay::relay
