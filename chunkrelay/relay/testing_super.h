// A host for relay tests: two devices in one process, the sender's files
// and the bucket in memory, messages handed straight to the other side's
// manager, and hooks to make each host call fail or change its answer.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "chunkrelay/relay/relay.h"
#include "lib/netfs/remotefile.h"

namespace quillora::chunkrelay::relay::testing {

// Bytes where every 64 KiB block differs from every other (its number and
// the seed lead it) while the rest repeats, cheap to make in large sizes.
inline std::string Pattern(int64_t size, uint32_t seed = 1) {
  std::string block(65536, '\0');
  // Unsigned arithmetic wraps modulo 2^32, so the same seed gives the same bytes on every run.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : block) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after very short
    // periods.
    c = static_cast<char>(x >> 24);
  }
  std::string s;
  s.reserve(size);
  for (int64_t b = 0; static_cast<int64_t>(s.size()) < size; ++b) {
    std::string head = std::to_string(b) + "/" + std::to_string(seed) + ":";
    size_t take = std::min<size_t>(block.size(), size - s.size());
    // The head replaces the block's first bytes instead of pushing them along, which keeps blocks
    // aligned at 65536. For size 65540 and seed 1, block 0 is "0/1:" plus 65532 template bytes,
    // and block 1 is cut to just "1/1:".
    s.append(head.substr(0, take));
    if (take > head.size()) s.append(block, head.size(), take - head.size());
  }
  return s;
}

// An in-memory stream that can count itself in a shared counter, which lets a test check that
// streams get closed. The counter must outlive the reader.
class StrReader final : public types::ReadSeekCloser {
 public:
  StrReader(std::string data, std::atomic<int>* open = nullptr, std::function<void()> beforeRead = nullptr)
      : r_(std::move(data)), open_(open), beforeRead_(std::move(beforeRead)) {
    if (open_) ++*open_;
  }
  ~StrReader() override { (void)Close(); }
  base::Result<size_t> Read(std::span<char> buf) override {
    // Runs on the reading thread, so a hook that blocks here stalls the stream.
    if (beforeRead_) beforeRead_();
    return r_.Read(buf);
  }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return r_.Seek(off, w); }
  base::Status Close() override {
    // Only the first Close lowers the counter; the destructor's call after it changes nothing.
    if (!closed_ && open_) --*open_;
    closed_ = true;
    return base::Ok();
  }

 private:
  base::StringReader r_;
  std::atomic<int>* open_;
  std::function<void()> beforeRead_;
  bool closed_ = false;
};

class TestPath final : public types::DownloadPath {
 public:
  explicit TestPath(std::string p) : path_(std::move(p)) {}
  const std::map<std::string, std::any>& Extra() const override { return extra_; }
  // Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole path is the name:
  // "a/b.bin" and "b.bin" both give "b.bin".
  std::string Name() const override { return path_.substr(path_.rfind('/') + 1); }
  std::string Path() const override { return path_; }

 private:
  std::string path_;
  std::map<std::string, std::any> extra_;
};

// What both devices share in a test: the sender's files and the bucket.
struct World {
  std::mutex mu;
  std::map<std::string, std::string> files;               // guarded by mu
  std::map<std::string, types::StorageFileInfo> infos;    // guarded by mu
  std::map<std::string, std::string> bucket;              // guarded by mu
  // Keys stay here after RemoveFromStorage, unlike in bucket, so a test can tell an object that
  // was removed from one that was never stored.
  std::set<std::string> everUploaded;                     // guarded by mu
  // Atomic, so tests can poll these without taking mu. The two open counters fall again as files
  // and streams close; the others only grow.
  std::atomic<int> fetched{0}, uploaded{0}, directOpens{0}, openTemp{0}, openDirect{0};
  std::atomic<int> toUploader{0}, toDownloader{0};

  void AddFile(const std::string& path, std::string data, std::string hash = "0123456789abcdef") {
    std::lock_guard g(mu);
    // The size must be taken before data is moved from below. The fixed time means that adding the
    // same size and hash again gives the same file identity.
    infos[path] = {static_cast<int64_t>(data.size()), base::TimePoint(std::chrono::seconds(1690000000)), hash};
    files[path] = std::move(data);
  }
  size_t Objects() {
    std::lock_guard g(mu);
    return bucket.size();
  }
};

// A zero-filled buffer of exactly one chunk. A second explicit Close is an error, so a double
// close shows up, and the destructor lowers the counter only for a file left open.
class TempFile final : public types::FileWriterAt {
 public:
  explicit TempFile(std::atomic<int>& open) : open_(open), data_(types::kChunkSize, '\0') { ++open_; }
  ~TempFile() override {
    if (!closed_) --open_;
  }
  base::Status Close() override {
    if (closed_) return base::Fail("closed twice");
    closed_ = true;
    --open_;
    return base::Ok();
  }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    // Reading at or past the end yields 0 bytes, and a read across the end is shortened to what is
    // there.
    if (off >= static_cast<int64_t>(data_.size())) return 0;
    size_t n = std::min(buf.size(), data_.size() - off);
    std::memcpy(buf.data(), data_.data() + off, n);
    return n;
  }
  base::Result<size_t> WriteAt(std::string_view d, int64_t off) override {
    // A write that would run over the end is refused whole, not cut short; one that ends exactly
    // at the chunk size passes.
    if (off + d.size() > data_.size()) return base::Fail("beyond the chunk");
    std::memcpy(data_.data() + off, d.data(), d.size());
    return d.size();
  }

 private:
  std::atomic<int>& open_;
  std::string data_;
  bool closed_ = false;
};

class remoteFile final : public types::RemoteFile {
 public:
  remoteFile(std::shared_ptr<types::RangeOpener> o, int64_t size) : f_(std::move(o), size) {}
  base::Result<size_t> Read(std::span<char> buf) override { return f_.Read(buf); }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override { return f_.ReadAt(buf, off); }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return f_.Seek(off, w); }
  base::Status Close() override { return f_.Close(); }

 private:
  netfs::RemoteFile f_;
};

// One device's host calls, served from the shared World. Messages run the peer's manager on the
// calling thread, so a request returns with the other side's answer. Hooks are called without
// holding the World's lock, so they may use it, but they are read without any lock and should be
// set before traffic starts. Where both locks are needed together, the World's mu is taken first
// and rmu second.
class Super final : public DownloadSuper {
 public:
  Super(World& w, std::string id) : w_(w), id_(std::move(id)) {}
  // The other device's manager of this device.
  DownloadManager* peer = nullptr;

  // Hooks: return an error to fail the call.
  std::function<base::Status(const std::string& key)> onDownload;
  // Called after the message was counted and recorded, so a message it fails still appears in
  // ToUploader().
  std::function<base::Status(const DataFromDownloader&)> onToUploader;
  std::function<base::Status(const DataFromUploader&)> onToDownloader;
  std::function<base::Status(int64_t chunk)> onChunkFromLocal;
  std::function<base::Status(int64_t chunk)> onCreateTemp;
  // Called before any of the body is read; an error here leaves the body unread and the bucket
  // unchanged.
  std::function<base::Status(const base::ContextPtr&, const std::string& key)> onUpload;
  // Runs once a put's whole body arrived, before it is stored: an error
  // fails the put unstored (the hook may store the object itself, later).
  std::function<base::Status(const base::ContextPtr&, const std::string& key, const std::string& object)> onWhole;
  // Runs before every read of a direct stream of the range starting at start.
  std::function<void(int64_t start)> onDirectRead;
  // NewRemoteFile hands back a file that reads nothing and keeps the opener
  // here, for tests that drive the ranger themselves.
  bool captureOpener = false;
  std::shared_ptr<types::RangeOpener> opener;
  std::vector<std::string> uploadOrder;  // guarded by rmu
  // Directly opened ranges, [start, length).
  std::mutex rmu;
  // Recorded before the file is looked up, so refused ranges are listed too.
  std::vector<std::pair<int64_t, int64_t>> ranges;  // guarded by rmu
  std::vector<DataFromDownloader> sentToUploader;   // guarded by rmu
  std::vector<DataFromUploader> sentToDownloader;   // guarded by rmu
  // Lists every removal asked for, including keys that were not in the bucket.
  std::vector<std::string> removed;                 // guarded by rmu

  base::Result<types::LocalChunk> ChunkFromLocalFile(const base::ContextPtr&, const types::DownloadPath& path,
                                                     int64_t chunk) override {
    if (onChunkFromLocal) {
      if (auto st = onChunkFromLocal(chunk); !st) return base::Fail(st.error());
    }
    std::lock_guard g(w_.mu);
    auto it = w_.files.find(path.Path());
    if (it == w_.files.end()) return base::Fail(base::ErrNotExist());
    const std::string& f = it->second;
    // Only whole chunks are served: a chunk whose end lies past the file's end gives EOF, even if
    // some of its bytes exist.
    if (types::ChunkStart(chunk + 1) > static_cast<int64_t>(f.size())) return base::Fail(base::ErrEOF());
    std::string rev;
    // Blocks go last to first, but the bytes inside each keep their order. That is the layout
    // sealedBody expects when it looks up a plain block.
    for (int64_t b = types::kChunkSize / types::kBlockSize - 1; b >= 0; --b) {
      rev.append(f, types::ChunkStart(chunk) + b * types::kBlockSize, types::kBlockSize);
    }
    types::StorageFileInfo info = w_.infos[path.Path()];
    // The size comes from the actual bytes, not from infos. If a test changes files alone, the
    // uploader sees a size other than the one it was started with and fails the chunk.
    info.TotalSize = static_cast<int64_t>(f.size());
    return types::LocalChunk{info, std::make_unique<StrReader>(std::move(rev))};
  }
  base::Result<types::FileWriterAtPtr> CreateTempFile(const base::ContextPtr&, int64_t chunk) override {
    if (onCreateTemp) {
      if (auto st = onCreateTemp(chunk); !st) return base::Fail(st.error());
    }
    return std::make_unique<TempFile>(w_.openTemp);
  }
  base::Result<types::ReadCloserPtr> DownloadFromStorage(const base::ContextPtr&, const std::string& key) override {
    if (onDownload) {
      if (auto st = onDownload(key); !st) return base::Fail(st.error());
    }
    std::lock_guard g(w_.mu);
    auto it = w_.bucket.find(key);
    if (it == w_.bucket.end()) return base::Fail(base::ErrNotExist());
    // Counts only fetches that found their object, not failed or missing ones.
    ++w_.fetched;
    // The reader gets its own copy, so removing the object later does not disturb a download under
    // way.
    return std::make_unique<StrReader>(it->second);
  }
  base::Result<types::StorageFileInfo> GetFileInfo(const base::ContextPtr&, const std::string&,
                                                   const types::DownloadPath& path) override {
    std::lock_guard g(w_.mu);
    auto it = w_.infos.find(path.Path());
    if (it == w_.infos.end()) return base::Fail(base::ErrNotExist());
    // Answers from infos alone, so a test can report an identity that differs from the stored
    // bytes.
    return it->second;
  }
  std::string LocalClientID() override { return id_; }
  base::Result<types::RemoteFilePtr> NewRemoteFile(std::shared_ptr<types::RangeOpener> o, int64_t size) override {
    if (captureOpener) {
      std::lock_guard g(rmu);
      opener = o;
      return std::make_unique<remoteFile>(nullptr, 0);
    }
    return std::make_unique<remoteFile>(std::move(o), size);
  }
  base::Result<types::RemoteRange> OpenRangeRemote(const base::ContextPtr&, const std::string&,
                                                   const types::DownloadPath& path, int64_t start,
                                                   int64_t length) override {
    {
      // rmu is released before the World's mu is taken. UploadToStorage takes mu first and then
      // rmu, so holding rmu across the next lock could deadlock.
      std::lock_guard g(rmu);
      ranges.emplace_back(start, length);
    }
    std::lock_guard g(w_.mu);
    auto it = w_.files.find(path.Path());
    if (it == w_.files.end()) return base::Fail(base::ErrNotExist());
    // The range must fit whole; one that runs past the end is refused rather than shortened.
    if (start + length > static_cast<int64_t>(it->second.size())) return base::Fail("range not satisfiable");
    ++w_.directOpens;
    std::function<void()> gate;
    // The gate is attached only if the hook is set when the range is opened. It captures this, so
    // the Super must outlive the stream.
    if (onDirectRead) gate = [this, start] { onDirectRead(start); };
    return types::RemoteRange{w_.infos[path.Path()], std::make_unique<StrReader>(it->second.substr(start, length),
                                                                                 &w_.openDirect, std::move(gate))};
  }
  base::Status RemoveFromStorage(const base::ContextPtr&, const std::string& key, bool) override {
    {
      // The same scoping as in OpenRangeRemote: rmu must not be held while mu is taken.
      std::lock_guard g(rmu);
      removed.push_back(key);
    }
    std::lock_guard g(w_.mu);
    // Erasing an absent key does nothing and still returns Ok, so removing twice is not an error.
    w_.bucket.erase(key);
    return base::Ok();
  }
  base::Result<DataFromDownloader> RequestToDownloader(const base::ContextPtr& ctx, const std::string&,
                                                       const types::DownloadPath&, const DownloaderUnique& u,
                                                       const DataFromUploader& msg) override {
    ++w_.toDownloader;
    {
      std::lock_guard g(rmu);
      sentToDownloader.push_back(msg);
    }
    if (onToDownloader) {
      // An error here is a failed call, which the uploader tries up to three times, pausing
      // between attempts.
      if (auto st = onToDownloader(msg); !st) return base::Fail(st.error());
    }
    if (!peer) {
      DataFromDownloader quiet;  // a reader that says nothing new
      quiet.RequestID = msg.RequestID;
      quiet.FileInfo = msg.FileInfo;
      return quiet;
    }
    auto r = peer->RequestFromUploader(ctx, u, msg);
    if (!r) {
      // The reader's route answers a failure in the message itself.
      DataFromDownloader e;
      // This counts as a delivered message: the call succeeds with ErrStr set, so the uploader
      // does not retry and its control loop ends with this text.
      e.ErrStr = r.error().Text();
      e.RequestID = msg.RequestID;
      e.FileInfo = msg.FileInfo;
      return e;
    }
    return r;
  }
  base::Result<DataFromUploader> RequestToUploader(const base::ContextPtr& ctx, const std::string&,
                                                   const types::DownloadPath& path, const DownloaderUnique& u,
                                                   const DataFromDownloader& msg) override {
    ++w_.toUploader;
    {
      std::lock_guard g(rmu);
      sentToUploader.push_back(msg);
    }
    if (onToUploader) {
      if (auto st = onToUploader(msg); !st) return base::Fail(st.error());
    }
    if (!peer) {
      DataFromUploader quiet;  // a sender that has nothing to report
      quiet.RequestID = msg.RequestID;
      quiet.FileInfo = msg.FileInfo;
      return quiet;
    }
    // Every message goes through CreateChunkUploader with the same unique id before it is
    // answered. Unlike in the other direction, a failure comes back as the call's own error, not
    // inside a message.
    auto up = peer->CreateChunkUploader(ctx, u, std::make_shared<TestPath>(path.Path()), msg);
    if (!up) return base::Fail(up.error());
    return (*up)->ResponseRemote(ctx, msg);
  }
  base::Status UploadToStorage(const base::ContextPtr& ctx, const std::string& key,
                               types::ReadSeekCloserPtr body) override {
    if (onUpload) {
      if (auto st = onUpload(ctx, key); !st) return st;
    }
    std::string all;
    char buf[65536];
    // The body is drained until a read returns 0. A put cut on the way surfaces as a read error,
    // and nothing is stored.
    for (;;) {
      auto n = body->Read(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      all.append(buf, *n);
    }
    auto st = body->Close();
    if (!st) return st;
    // By now the uploader has handed over its last byte, so the end of the upload no longer cuts
    // this put. A hook can hold or fail it here to act out a lost answer.
    if (onWhole) {
      if (auto w = onWhole(ctx, key, all); !w) return w;
    }
    std::lock_guard g(w_.mu);
    // The object is stored before the counter rises, so a test that waits on uploaded finds it in
    // the bucket unless it was removed since.
    w_.bucket[key] = std::move(all);
    w_.everUploaded.insert(key);
    ++w_.uploaded;
    {
      std::lock_guard r(rmu);
      uploadOrder.push_back(key);
    }
    return base::Ok();
  }

  // This and the getters below return copies made under the lock, so a test can inspect them while
  // messages still flow.
  std::vector<DataFromDownloader> ToUploader() {
    std::lock_guard g(rmu);
    return sentToUploader;
  }
  std::vector<DataFromUploader> ToDownloader() {
    std::lock_guard g(rmu);
    return sentToDownloader;
  }
  std::vector<std::string> Uploads() {
    std::lock_guard g(rmu);
    return uploadOrder;
  }
  std::vector<std::string> Removed() {
    std::lock_guard g(rmu);
    return removed;
  }

 private:
  // Held by reference and shared with the other device's Super; the World must outlive both.
  World& w_;
  std::string id_;
};

// Waits (in real time, bounded) until pred holds.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Uses the steady clock, so the limit holds even when the relay under test runs on a clock of
  // its own.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and makes a limit of zero test pred once.
  return pred();
}

}  // namespace quillora::chunkrelay::relay::testing
