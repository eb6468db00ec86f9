/*
 * Runs one side of the chunk relay as a process: it serves a folder over HTTP, answers the relay's
 * messages and, when asked, reads a file from its peer and prints the result. Run builds a Node,
 * hands it to a DownloadManager as its callbacks, and starts the server once both know each other.
 * The manager calls Node to open direct ranges, exchange messages and move chunks through the
 * bucket; the HTTP handlers pass the peer's messages back into the manager. Pacer ties the two
 * paths together, since direct reads may wait on the count of chunks that came through the bucket.
 */
#include "tests/relaynode/node.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "chunkrelay/r2/r2.h"
#include "chunkrelay/relay/relay.h"
#include "device/explorer.h"
#include "lib/base/conn.h"
#include "lib/base/origin.h"
#include "lib/fs/beneath.h"
#include "lib/httpclient/client.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/url.h"
#include "lib/netfs/remotefile.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "tests/testdevice/testdevice.h"

namespace quillora::tests::relaynode {
namespace {

namespace types = chunkrelay::types;
namespace relay = chunkrelay::relay;
using json = nlohmann::json;

constexpr char kFromHeader[] = "X-Relay-From";
// Bounds the chunk files open at once; a request beyond it fails at once instead of waiting for
// one to be closed.
constexpr size_t kChunkFiles = 32;

std::string Hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The identity of a file version: its size, time and inode.
std::string FileHash(const struct stat& st) {
  // Built from metadata alone, so it costs no read of the file, and a change of size, time or
  // inode gives a new value. The contents themselves are not looked at.
  std::string in = std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ino);
  unsigned char out[32];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, EVP_sha256(), nullptr);
  // The first 8 of the 32 digest bytes are kept, which gives 16 hex digits.
  return Hex(out, 8);
}

// Keeps the modification time to the nanosecond, unlike infoFrom, which gets whole seconds from a
// header.
types::StorageFileInfo InfoOf(const struct stat& st) {
  auto t = base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return {static_cast<int64_t>(st.st_size), t, FileHash(st)};
}

class NodePath final : public types::DownloadPath {
 public:
  explicit NodePath(std::string p) : path_(std::move(p)) {}
  const std::map<std::string, std::any>& Extra() const override { return extra_; }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  // "a/film.bin" gives "film.bin".
  std::string Name() const override { return path_.substr(path_.rfind('/') + 1); }
  std::string Path() const override { return path_; }

 private:
  std::string path_;
  std::map<std::string, std::any> extra_;
};

// Direct reads of the whole process share one pace when a rate is set, and
// may be held until a first chunk came through the bucket. They also wait
// while a fetch waits at the test's gate, so that the reads cannot pass its
// chunk before the test changed the bucket.
class Pacer {
 public:
  // The hold is counted from construction, not from the first read. A hold of 0 ends at once, so
  // Hold then waits for gated fetches alone. Both counters are kept by reference and must outlive
  // the pacer.
  Pacer(int64_t rate, std::chrono::seconds hold, const std::atomic<int>& fetched, const std::atomic<int>& gated)
      : rate_(rate),
        holding_(hold.count() > 0),
        holdEnd_(std::chrono::steady_clock::now() + hold),
        fetched_(fetched),
        gated_(gated) {}
  // Waits while a hold lasts: until a chunk came whole through the bucket,
  // or the hold's time is over (the relay's exchange may not have begun
  // before the reads stopped; it starts anew once they move); and while a
  // fetch is gated (each gate's wait is bounded).
  void Hold() {
    // The two reasons to wait are independent: the end of the hold does not release reads while a
    // fetch is still gated. The counters are polled every 5 ms, so whoever changes them has nobody
    // to notify.
    while ((fetched_.load() == 0 && std::chrono::steady_clock::now() < holdEnd_) || gated_.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Without the test of holding_, a run that asked for no hold would report one that ran out.
    if (holding_ && fetched_.load() == 0) ranOut_ = true;
  }
  // Whether direct reads went on because the hold's time was over, with no
  // chunk through the bucket yet.
  bool HoldRanOut() const { return ranOut_.load(); }
  void Take(size_t n) {
    // A rate of 0 or less means no limit.
    if (rate_ <= 0) return;
    std::chrono::steady_clock::time_point at;
    {
      // Each caller reserves its slot under the lock and sleeps after releasing it, so readers
      // queue by time slot and not on the mutex.
      std::lock_guard g(mu_);
      auto now = std::chrono::steady_clock::now();
      // Idle time earns no credit: after a pause the schedule starts again from now, so there is
      // no burst to catch up.
      if (next_ < now) next_ = now;
      at = next_;
      // The caller waits for the slot before its own bytes, and the next one pays for them. At
      // 1000000 bytes a second, a read of 262144 bytes moves the schedule on by about 262 ms.
      next_ += std::chrono::nanoseconds(static_cast<int64_t>(n) * 1000000000 / rate_);
    }
    std::this_thread::sleep_until(at);
  }

 private:
  const int64_t rate_;
  const bool holding_;
  const std::chrono::steady_clock::time_point holdEnd_;
  std::atomic<bool> ranOut_{false};
  const std::atomic<int>& fetched_;
  const std::atomic<int>& gated_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};  // guarded by mu_
};

// A ranged answer of the other process read as it arrives; a body shorter
// than asked is an error, never a short file.
class RangeBody final : public types::ReadCloser {
 public:
  // left_ starts at the length that was asked for, and the end of the body is judged by that count
  // and not by the connection.
  RangeBody(std::unique_ptr<httpclient::StreamedResponse> r, int64_t length, Pacer& pace)
      : r_(std::move(r)), left_(length), pace_(pace) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!r_) return base::Fail("read after close");
    if (left_ == 0) return 0;
    // Holding before the read leaves the data in the connection, so nothing of the range reaches
    // the relay while direct reads are to stand still.
    pace_.Hold();
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(left_);
    // Small pieces keep the pace even, because Take charges for a whole read at once, and they let
    // a new hold or gate take effect soon.
    if (buf.size() > 256 * 1024) buf = buf.first(256 * 1024);
    auto n = r_->Body().Read(buf);
    if (!n) return base::Fail(n.error());
    // left_ is above 0 here, so an end of the body means missing bytes and must not pass for the
    // end of the range.
    if (*n == 0) return base::Fail("range ended early");
    left_ -= static_cast<int64_t>(*n);
    pace_.Take(*n);
    return n;
  }
  base::Status Close() override {
    // Dropping the response ends the transfer even when part of the range is unread. A second
    // Close does nothing, and a later Read fails.
    r_.reset();
    return base::Ok();
  }

 private:
  std::unique_ptr<httpclient::StreamedResponse> r_;
  int64_t left_;
  Pacer& pace_;
};

// A chunk file: an unnamed file in the chunk folder, from a pool of 32.
class ChunkPool {
 public:
  explicit ChunkPool(std::string dir) : dir_(std::move(dir)) {}
  // Counts the slot before opening the file, so that callers running together cannot pass the
  // limit. A caller that gets a descriptor owns both it and the slot, and must close the one and
  // Give back the other.
  base::Result<int> Take() {
    {
      std::lock_guard g(mu_);
      if (used_ >= kChunkFiles) return base::Fail("no chunk file free");
      ++used_;
    }
    // O_TMPFILE makes a file without a name, so the kernel frees it when the descriptor closes,
    // even if the process is killed.
    int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // The file gets its full length now, so a read of a part not yet written gives zeros and not
    // the end of the file.
    if (fd < 0 || ::ftruncate(fd, types::kChunkSize) != 0) {
      // errno is saved first, because close may change it before the message is built.
      int e = errno;
      if (fd >= 0) ::close(fd);
      Give();
      return base::Fail(std::string("chunk file: ") + std::strerror(e));
    }
    return fd;
  }
  void Give() {
    std::lock_guard g(mu_);
    --used_;
  }

 private:
  const std::string dir_;
  std::mutex mu_;
  size_t used_ = 0;  // guarded by mu_
};

// Owns one descriptor and one slot of the pool, and gives both back on Close or, at the latest, on
// destruction. The pool must outlive it.
class ChunkFile final : public types::FileWriterAt {
 public:
  ChunkFile(int fd, ChunkPool& pool) : fd_(fd), pool_(pool) {}
  ~ChunkFile() override { (void)Close(); }
  base::Status Close() override {
    // The destructor closes again after an explicit Close; this test keeps the slot from being
    // given back twice.
    if (fd_ < 0) return base::Ok();
    int r = ::close(fd_);
    // The descriptor is forgotten even when close reports an error, since Linux has released the
    // number by then and another thread may already have it.
    fd_ = -1;
    pool_.Give();
    if (r != 0) return base::Fail(std::string("close chunk file: ") + std::strerror(errno));
    return base::Ok();
  }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    // May return fewer bytes than asked, and 0 at the end of the file.
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
    if (n < 0) return base::Fail(std::string("read chunk file: ") + std::strerror(errno));
    return static_cast<size_t>(n);
  }
  base::Result<size_t> WriteAt(std::string_view d, int64_t off) override {
    // A write that would grow the file past one chunk is refused as a whole, before any byte is
    // written.
    if (off < 0 || off + static_cast<int64_t>(d.size()) > types::kChunkSize) return base::Fail("beyond the chunk");
    size_t done = 0;
    // pwrite may take only part of the data, so the loop goes on from where it stopped; the offset
    // in the file moves along with done.
    while (done < d.size()) {
      ssize_t n = ::pwrite(fd_, d.data() + done, d.size() - done, off + static_cast<int64_t>(done));
      if (n < 0) return base::Fail(std::string("write chunk file: ") + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    return d.size();
  }

 private:
  int fd_;
  ChunkPool& pool_;
};

// One chunk in the reversed block layout, in memory.
class MemChunk final : public types::ReadSeekCloser {
 public:
  explicit MemChunk(std::string data) : r_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return r_.Seek(off, w); }
  base::Status Close() override { return base::Ok(); }

 private:
  base::StringReader r_;
};

// An object of the bucket being read; counts the objects read past a
// whole chunk's bytes (the fetcher stops at the chunk's end, not at the
// object's).
class ObjectBody final : public types::ReadCloser {
 public:
  // whole is the Node's fetchedWhole, the counter that Pacer::Hold watches, so a count here can
  // set the direct reads going.
  ObjectBody(chunkrelay::r2::ReadCloserPtr r, std::atomic<int>& whole) : r_(std::move(r)), whole_(whole) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = r_->Read(buf);
    if (n) read_ += static_cast<int64_t>(*n);
    // The count goes up during the read that reaches a full chunk, not on Close. counted_ keeps
    // later reads of the same object from adding to it again.
    if (n && read_ >= types::kChunkSize && !counted_) {
      counted_ = true;
      ++whole_;
    }
    return n;
  }
  base::Status Close() override { return r_->Close(); }

 private:
  chunkrelay::r2::ReadCloserPtr r_;
  std::atomic<int>& whole_;
  int64_t read_ = 0;
  bool counted_ = false;
};

// Lets the manager use netfs::RemoteFile through the relay's own interface; the calls pass
// straight through.
class RemoteFile final : public types::RemoteFile {
 public:
  RemoteFile(std::shared_ptr<types::RangeOpener> o, int64_t size) : f_(std::move(o), size) {}
  base::Result<size_t> Read(std::span<char> buf) override { return f_.Read(buf); }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override { return f_.ReadAt(buf, off); }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return f_.Seek(off, w); }
  base::Status Close() override { return f_.Close(); }

 private:
  netfs::RemoteFile f_;
};

// The manager's view of the world outside it: local chunks, chunk files, the bucket and the other
// process. The manager calls it while HTTP handlers run on it too, so what changes at run time is
// atomic or guarded by mu_, apart from mgr and selfURL, which Run sets before the server starts.
class Node final : public types::DownloadSuper {
 public:
  Node(const Options& o, std::unique_ptr<chunkrelay::r2::R2StorageV1> bucket)
      : o_(o), root_(o.dir), pool_(o.chunkDir), pace_(o.directRate, std::chrono::seconds(o.holdDirect), fetchedWhole, gated_), bucket_(std::move(bucket)), peer_(o.peer) {}

  ~Node() {
    // The handler came from the explorer and the explorer was built on the device, so they are let
    // go in the reverse of the order in which StartFiles made them.
    files_ = nullptr;
    explorer_.reset();
    if (device_) (void)device_->Close();
  }

  // Makes the device and the file router its folder is read through.
  base::Status StartFiles() {
    auto d = tests::testdevice::TestDevice::New(
        tests::testdevice::Options{.device_id = kDeviceID, .device_type = app::api::DeviceType::DeviceTypeUser});
    if (!d) return base::Fail(d.error());
    device_ = std::move(*d);
    device_->SetPathResolver(&resolver_);
    sdkbase::message::DeviceRoot root;
    root.Name = kRoot;
    // The root is made absolute and free of "." and ".." parts, so a relative --dir works too.
    root.AbsPath = std::filesystem::absolute(o_.dir).lexically_normal().string();
    root.DisplayName = kRoot;
    explorer_ = device::newDeviceExplorer("relay-user", {{kRoot, root}}, false, *device_);
    if (!explorer_) return base::Fail("no explorer");
    files_ = explorer_->FileRouter();
    return base::Ok();
  }

  // fetchedWhole counts objects read to a full chunk, while opened counts attempts, failed ones
  // included. dropped also decides which kind of loss comes next.
  std::atomic<int> fetchedWhole{0}, opened{0}, uploaded{0}, dropped{0};
  bool HoldRanOut() const { return pace_.HoldRanOut(); }
  // Not owned. Run sets it before the server starts, because the message handlers use it without a
  // check.
  relay::DownloadManager* mgr = nullptr;
  std::string selfURL;

  // A sender learns the other process from its calls and follows the one
  // that called last: a test may run readers one after another against one
  // sender, and the messages of a reader's downloaders must reach that
  // reader, not one that has ended. A peer given at the start stays.
  void SetPeer(const std::string& p) {
    std::lock_guard g(mu_);
    // Tests the option and not peer_, so a learned peer can be replaced by a later one while a
    // given peer cannot.
    if (o_.peer.empty()) peer_ = p;
  }
  std::string Peer() {
    std::lock_guard g(mu_);
    return peer_;
  }

  // The served folder's file: opened beneath the root, and its state.
  base::Result<std::pair<fs::UniqueFd, struct stat>> OpenLocal(const std::string& rel) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path.
    auto fd = root_.Open(rel, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!fd) return base::Fail(fd.error());
    struct stat st {};
    // The state is taken from the open descriptor, so it belongs to the very file that will be
    // read, even if the name is given to another file meanwhile.
    if (::fstat(fd->Get(), &st) != 0) return base::Fail(std::string("stat: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return base::Fail("not a file");
    return std::make_pair(std::move(*fd), st);
  }

  base::Result<types::LocalChunk> ChunkFromLocalFile(const base::ContextPtr&, const types::DownloadPath& path,
                                                     int64_t chunk) override {
    auto f = OpenLocal(path.Path());
    if (!f) return base::Fail(f.error());
    auto& [fd, st] = *f;
    // A chunk is served only when it lies wholly within the file. The shorter tail of a file gives
    // the end-of-file error, as does a chunk past the end.
    if (types::ChunkStart(chunk + 1) > st.st_size) return base::Fail(base::ErrEOF());
    std::string plain(types::kChunkSize, '\0');
    size_t done = 0;
    while (done < plain.size()) {
      ssize_t n = ::pread(fd.Get(), plain.data() + done, plain.size() - done, types::ChunkStart(chunk) + done);
      if (n < 0) return base::Fail(std::string("read: ") + std::strerror(errno));
      // The size was checked above, so this happens when the file shrank after its stat.
      if (n == 0) return base::Fail(base::ErrEOF());
      done += static_cast<size_t>(n);
    }
    std::string rev;
    rev.reserve(plain.size());
    // Only the order of the blocks is turned round; the bytes within a block keep theirs. With
    // four blocks, 0 1 2 3 becomes 3 2 1 0.
    for (int64_t b = types::kChunkSize / types::kBlockSize - 1; b >= 0; --b) {
      rev.append(plain, b * types::kBlockSize, types::kBlockSize);
    }
    return types::LocalChunk{InfoOf(st), std::make_unique<MemChunk>(std::move(rev))};
  }

  base::Result<types::FileWriterAtPtr> CreateTempFile(const base::ContextPtr&, int64_t) override {
    auto fd = pool_.Take();
    if (!fd) return base::Fail(fd.error());
    // From here the ChunkFile owns the descriptor and its slot, and its Close returns both.
    return std::make_unique<ChunkFile>(*fd, pool_);
  }

  base::Result<types::ReadCloserPtr> DownloadFromStorage(const base::ContextPtr& ctx, const std::string& key) override {
    if (!bucket_) return base::Fail("no bucket");
    // The gate comes before the request and before the count, so a test can change the bucket
    // while the fetch has not yet reached it.
    waitGate(ctx, key);
    ++opened;
    auto r = bucket_->DownloadFile(ctx, key);
    if (!r) return base::Fail(r.error());
    // The wrapper sees the bytes as the manager reads them, so fetchedWhole rises with the real
    // transfer and not when the object is opened.
    return std::make_unique<ObjectBody>(std::move(*r), fetchedWhole);
  }

  base::Result<types::StorageFileInfo> GetFileInfo(const base::ContextPtr&, const std::string&,
                                                   const types::DownloadPath& path) override {
    httpclient::Request req{"HEAD", fileURL(path.Path()), {}, {}};
    // Names this process to the other side, whose serveFile takes it as the peer for messages
    // going back.
    req.headers.Set(kFromHeader, selfURL);
    auto r = client_.Do(req);
    if (!r) return base::Fail(r.error());
    // A missing file gets an error of its own, so that callers can tell it from other failures.
    if (r->status == 404) return base::Fail(base::ErrNotExist());
    if (r->status != 200) return base::Fail("stat: status " + std::to_string(r->status));
    return infoFrom(r->headers, r->headers.Get("Content-Length"));
  }

  std::string LocalClientID() override { return o_.id; }

  base::Result<types::RemoteFilePtr> NewRemoteFile(std::shared_ptr<types::RangeOpener> o, int64_t size) override {
    return std::make_unique<RemoteFile>(std::move(o), size);
  }

  base::Result<types::RemoteRange> OpenRangeRemote(const base::ContextPtr& ctx, const std::string&,
                                                   const types::DownloadPath& path, int64_t start,
                                                   int64_t length) override {
    httpclient::Request req{"GET", fileURL(path.Path()) + "?noetag=true", {}, {}};
    req.headers.Set(kFromHeader, selfURL);
    // Both ends of an HTTP range are inclusive, hence the -1: start 100 and length 50 ask for
    // bytes=100-149.
    req.headers.Set("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1));
    (void)ctx;
    auto r = client_.Open(req);
    if (!r) return base::Fail(r.error());
    // A 200 would carry the file from its first byte, and RangeBody would pass that off as the
    // data at start.
    if ((*r)->status != 206) return base::Fail("range: status " + std::to_string((*r)->status));
    // "bytes a-b/total"
    const std::string cr = (*r)->headers.Get("Content-Range");
    const size_t slash = cr.rfind('/');
    // The size of the whole file stands after the slash, while Content-Length would be that of the
    // range. "bytes 100-149/5000" gives "5000"; an unknown total, written as "*", makes infoFrom
    // fail.
    auto info = infoFrom((*r)->headers, slash == std::string::npos ? "" : cr.substr(slash + 1));
    if (!info) return base::Fail(info.error());
    return types::RemoteRange{*info, std::make_unique<RangeBody>(std::move(*r), length, pace_)};
  }

  base::Status RemoveFromStorage(const base::ContextPtr&, const std::string& key, bool) override {
    if (!bucket_) return base::Fail("no bucket");
    return bucket_->RemoveFile(key);
  }

  base::Result<types::DataFromDownloader> RequestToDownloader(const base::ContextPtr&, const std::string&,
                                                              const types::DownloadPath&,
                                                              const types::DownloaderUnique& u,
                                                              const types::DataFromUploader& msg) override {
    const Loss loss = lose();
    // Lost before it is sent, so the other side knows nothing of the message.
    if (loss == Loss::kMessage) return base::Fail("message lost");
    // The parts are parsed back from their JSON text so that they nest as objects in the body and
    // not as quoted strings.
    json body = {{"unique", json::parse(types::ToJson(u))}, {"msg", json::parse(types::ToJson(msg))}};
    auto r = post("/relay/to-downloader", body.dump());
    if (!r) return base::Fail(r.error());
    // The other side has already acted on the message, yet the caller sees a failure just as when
    // the message itself was lost. A repeat therefore reaches a peer that has seen it before.
    if (loss == Loss::kAnswer) return base::Fail("answer lost");
    return types::DataFromDownloaderFromJson(*r);
  }

  base::Result<types::DataFromUploader> RequestToUploader(const base::ContextPtr&, const std::string&,
                                                          const types::DownloadPath& path,
                                                          const types::DownloaderUnique& u,
                                                          const types::DataFromDownloader& msg) override {
    const Loss loss = lose();
    if (loss == Loss::kMessage) return base::Fail("message lost");
    // The path travels along in this direction because the other side may have to create the
    // uploader from this message alone.
    json body = {{"path", path.Path()},
                 {"unique", json::parse(types::ToJson(u))},
                 {"msg", json::parse(types::ToJson(msg))}};
    auto r = post("/relay/to-uploader", body.dump());
    if (!r) return base::Fail(r.error());
    if (loss == Loss::kAnswer) return base::Fail("answer lost");
    return types::DataFromUploaderFromJson(*r);
  }

  base::Status UploadToStorage(const base::ContextPtr& ctx, const std::string& key,
                               types::ReadSeekCloserPtr body) override {
    if (!bucket_) return base::Fail("no bucket");
    auto st = bucket_->UploadFile(ctx, key, *body);
    // The body is closed whether or not the upload worked. The upload's error is reported first,
    // and uploaded rises only when both steps succeeded.
    auto cl = body->Close();
    if (!st) return st;
    if (!cl) return cl;
    ++uploaded;
    return base::Ok();
  }

  // The routes of this process.
  void Routes(httpserver::Router& r) {
    // HEAD serves the peer's GetFileInfo and GET its OpenRangeRemote; both end in serveFile.
    r.HEAD("/fileserve/*filepath", [this](httpserver::ResponseWriter& w, httpserver::Request& q,
                                          const httpserver::Params&) { serveFile(w, q); });
    r.GET("/fileserve/*filepath", [this](httpserver::ResponseWriter& w, httpserver::Request& q,
                                         const httpserver::Params&) { serveFile(w, q); });
    r.POST("/relay/to-uploader", [this](httpserver::ResponseWriter& w, httpserver::Request& q,
                                        const httpserver::Params&) { toUploader(w, q); });
    r.POST("/relay/to-downloader", [this](httpserver::ResponseWriter& w, httpserver::Request& q,
                                          const httpserver::Params&) { toDownloader(w, q); });
  }

 private:
  // Holds a fetch until the test lets it through (see Options::fetchGate).
  void waitGate(const base::ContextPtr& ctx, std::string key) {
    if (o_.fetchGate.empty()) return;
    // Raised before the GATE line is printed, so direct reads already begin to hold when the test
    // learns of the fetch.
    ++gated_;
    // Lowers the count on each way out of the wait: opened gate, ended context or time over. A
    // count left raised would hold the direct reads for good.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{gated_};
    // Joined into one string first, so that lines of fetches running together do not mix, and
    // flushed because the test waits for it.
    std::cout << ("GATE " + key + "\n") << std::flush;
    // A key may contain slashes, which a file name cannot. The key "a/b" is printed as it is but
    // let through by a file named "a_b".
    std::replace(key.begin(), key.end(), '/', '_');
    const std::filesystem::path gate(o_.fetchGate);
    // After 60 seconds the fetch goes on as if the gate had been opened.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && !ctx->Err()) {
      std::error_code ec;
      // A file named "all" lets through every key, now and later.
      if (std::filesystem::exists(gate / key, ec) || std::filesystem::exists(gate / "all", ec)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Every n-th message is lost: in turn the message itself, and the answer
  // of one the other side took.
  enum class Loss { kNone, kMessage, kAnswer };
  // With dropEvery at 3, the third message is lost, the answer to the sixth, the ninth message,
  // and so on. Both directions share the one counter.
  Loss lose() {
    if (o_.dropEvery <= 0) return Loss::kNone;
    if (++sent_ % o_.dropEvery != 0) return Loss::kNone;
    return ++dropped % 2 == 1 ? Loss::kMessage : Loss::kAnswer;
  }
  // The other device's file under its shared root.
  std::string fileURL(const std::string& path) {
    return Peer() + "/fileserve/" + kDeviceID + "/" + kRoot + "/" + httpserver::EscapePath(path);
  }

  // The file's size (given), time (Last-Modified, whole seconds) and
  // identity tag from the file router's answer.
  static base::Result<types::StorageFileInfo> infoFrom(const base::Headers& h, const std::string& size) {
    types::StorageFileInfo info;
    try {
      size_t used = 0;
      info.TotalSize = std::stoll(size, &used);
      // stoll stops at the first character that is no digit, so "12ab" would pass as 12. Comparing
      // the length used rejects it, and the catch below turns it into the same error as no number
      // at all.
      if (used != size.size() || info.TotalSize < 0) throw std::invalid_argument(size);
    } catch (const std::exception&) {
      return base::Fail("file answer without a size");
    }
    struct tm tm {};
    const std::string mod = h.Get("Last-Modified");
    const char* end = ::strptime(mod.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The whole text must fit the format; anything after "GMT" is refused too.
    if (end == nullptr || *end != '\0') return base::Fail("file answer without a time");
    // The header's time is GMT, so timegm is needed; mktime would shift it by the local time zone.
    info.ModTime = base::TimePoint(std::chrono::seconds(::timegm(&tm)));
    info.Hash1 = h.Get("ETag");
    // Takes the quotes off, so "abc" in quotes becomes abc. A weak tag begins with W and stays as
    // it came.
    if (info.Hash1.size() >= 2 && info.Hash1.front() == '"') info.Hash1 = info.Hash1.substr(1, info.Hash1.size() - 2);
    return info;
  }

  base::Result<std::string> post(const std::string& route, std::string body) {
    // One copy serves the whole call, so a peer learned meanwhile affects the next message and not
    // this one.
    std::string peer = Peer();
    if (peer.empty()) return base::Fail("no peer yet");
    httpclient::Request req{"POST", peer + route, {}, std::move(body)};
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set(kFromHeader, selfURL);
    req.timeout = std::chrono::seconds(60);
    auto r = client_.Do(req);
    if (!r) return base::Fail(r.error());
    // The other side's fail() puts the reason in the body, so that text becomes the error; the
    // bare status is the fallback.
    if (r->status != 200) return base::Fail(r->body.empty() ? "status " + std::to_string(r->status) : r->body);
    return std::move(r->body);
  }

  // Stops at the end, at a read error, or once more than 1 MiB has come in. A JSON object cut
  // short does not parse, so the handlers answer such a body with 400.
  static std::string readBody(httpserver::Request& q) {
    std::string s;
    char buf[16384];
    for (;;) {
      auto n = q.Body().Read(buf);
      if (!n || *n == 0) break;
      s.append(buf, *n);
      if (s.size() > (1 << 20)) break;
    }
    return s;
  }
  static void fail(httpserver::ResponseWriter& w, int status, const std::string& text) {
    // The header has to be set before WriteHeader sends it.
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(status);
    (void)w.Write(text);
  }

  // A file request of the other device, answered by the file router over
  // this node's explorer as a caller over a peer link.
  void serveFile(httpserver::ResponseWriter& w, httpserver::Request& q) {
    if (auto from = q.header.Get(kFromHeader); !from.empty()) SetPeer(from);
    // Marks the request as coming over a peer link, on top of the server's own context when there
    // is one.
    q.ctx = base::WithOrigin(q.ctx ? q.ctx : base::Background(), {base::OriginKind::kPeer, q.remote_addr, {}});
    files_(w, q);
  }


  void toUploader(httpserver::ResponseWriter& w, httpserver::Request& q) {
    // The peer is learned before the manager acts, because the uploader created below may send
    // messages to it.
    if (auto from = q.header.Get(kFromHeader); !from.empty()) SetPeer(from);
    // Parsing without exceptions gives a discarded value for bad text, which the next test turns
    // into a 400.
    json j = json::parse(readBody(q), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("path") || !j["path"].is_string() ||
        !j.contains("unique") || !j.contains("msg")) {
      fail(w, 400, "bad message");
      return;
    }
    auto u = types::DownloaderUniqueFromJson(j["unique"].dump());
    auto msg = types::DataFromDownloaderFromJson(j["msg"].dump());
    if (!u || !msg) {
      fail(w, 400, "bad message");
      return;
    }
    // The same message goes to both calls: here it finds or makes the uploader's setting, and
    // ResponseRemote then produces the answer to it.
    auto up = mgr->CreateChunkUploader(q.ctx, *u, std::make_shared<NodePath>(j["path"].get<std::string>()), *msg);
    if (!up) {
      fail(w, 500, up.error().Text());
      return;
    }
    auto r = (*up)->ResponseRemote(q.ctx, *msg);
    if (!r) {
      fail(w, 500, r.error().Text());
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(types::ToJson(*r));
  }

  // Leaves the peer as it is, unlike toUploader: this message comes from the side that this
  // process called first.
  void toDownloader(httpserver::ResponseWriter& w, httpserver::Request& q) {
    json j = json::parse(readBody(q), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("unique") || !j.contains("msg")) {
      fail(w, 400, "bad message");
      return;
    }
    auto u = types::DownloaderUniqueFromJson(j["unique"].dump());
    auto msg = types::DataFromUploaderFromJson(j["msg"].dump());
    if (!u || !msg) {
      fail(w, 400, "bad message");
      return;
    }
    auto r = mgr->RequestFromUploader(q.ctx, *u, *msg);
    types::DataFromDownloader out;
    // Both outcomes are sent with status 200, so post() on the other side returns the message and
    // does not fail on the status.
    if (r) {
      out = std::move(*r);
    } else {
      // A failure travels in the message itself.
      out.ErrStr = r.error().Text();
      // The request id and file info are copied from the message, so the other side can tell which
      // request failed.
      out.RequestID = msg->RequestID;
      out.FileInfo = msg->FileInfo;
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(types::ToJson(out));
  }

  // A reference, so the options must outlive the node.
  const Options& o_;
  // The folder as the other device reads it: a file router over an
  // explorer of a test device whose shared root is the folder.
  tests::testdevice::PathResolverDouble resolver_;
  std::unique_ptr<tests::testdevice::TestDevice> device_;
  std::shared_ptr<device::DeviceExplorer> explorer_;
  app::api::HttpHandler files_;
  fs::RootDir root_;
  ChunkPool pool_;
  std::atomic<int> gated_{0};  // fetches waiting at the gate
  Pacer pace_;
  std::unique_ptr<chunkrelay::r2::R2StorageV1> bucket_;
  // Proxy settings from the environment must not come between the two processes, so the client
  // goes without one.
  httpclient::Client client_{[] {
    httpclient::Options c;
    c.no_proxy = true;
    c.connect_timeout = std::chrono::seconds(20);
    return c;
  }()};
  std::mutex mu_;
  std::string peer_;  // guarded by mu_
  std::atomic<int> sent_{0};
};

class Sha256 {
 public:
  Sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c_); }
  void Update(std::string_view d) { EVP_DigestUpdate(c_, d.data(), d.size()); }
  // Finishes the digest, so it can be called once, and Update must not follow it.
  std::string Hex() {
    unsigned char out[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(c_, out, &len);
    // The qualified name reaches the free function, which the method of the same name hides here.
    return relaynode::Hex(out, len);
  }

 private:
  EVP_MD_CTX* c_;
};

bool WaitFile(const std::string& path) {
  // 6000 rounds of 50 ms make about five minutes, after which the caller is told that the file did
  // not come.
  for (int i = 0; i < 6000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Fills the whole buffer or fails, since a single Read may return less. An empty buffer succeeds
// without reading.
base::Status ReadFull(types::RemoteFile& f, std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = f.Read(buf.subspan(done));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail("file ended early");
    done += *n;
  }
  return base::Ok();
}

// Reads the file as the options say and prints what it read.
int ReadWork(const Options& o, Node& node, relay::DownloadManager& mgr) {
  auto path = std::make_shared<NodePath>(o.read);
  auto opened = mgr.CreateFileDownloader(base::Background(), path, std::nullopt, 0);
  if (!opened) {
    std::cout << "OPEN FAILED " << opened.error().Text() << std::endl;
    return 1;
  }
  int64_t size = opened->info.TotalSize;
  std::cout << "OPENED " << size << std::endl;
  // The pause lies between opening and the first read, so a test can change things while the file
  // is open. The clock starts after it.
  if (!o.goFile.empty() && !WaitFile(o.goFile)) {
    std::cout << "NO GO" << std::endl;
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto& f = *opened->file;
  Sha256 sha;
  int64_t total = 0;
  std::vector<char> buf(1 << 20);
  if (o.mode == "seeks") {
    // Eight pieces read out of order, every one after a seek.
    std::string whole(size, '\0');
    // Rounded up so that eight pieces cover the file. With 20 bytes a piece is 3: piece 6 covers
    // 18 to 20, and piece 7 is clipped to nothing.
    int64_t piece = (size + 7) / 8;
    for (int i : {5, 1, 7, 0, 3, 6, 2, 4}) {
      int64_t a = std::min(size, i * piece), b = std::min(size, a + piece);
      if (auto s = f.Seek(a, base::Whence::kStart); !s) {
        std::cout << "SEEK FAILED " << s.error().Text() << std::endl;
        return 1;
      }
      if (auto st = ReadFull(f, std::span<char>(whole.data() + a, b - a)); !st) {
        std::cout << "READ FAILED " << st.error().Text() << std::endl;
        return 1;
      }
    }
    // The pieces were put at their places in the buffer, so the digest is that of the file in its
    // normal order despite the order of reading.
    sha.Update(whole);
    total = size;
  } else {
    // In the "bytes" mode a limit above the file's size is cut down to it; another mode reads the
    // whole file.
    int64_t want = o.mode == "bytes" ? std::min(o.readBytes, size) : size;
    while (total < want) {
      size_t n = std::min<int64_t>(buf.size(), want - total);
      if (auto st = ReadFull(f, std::span<char>(buf.data(), n)); !st) {
        std::cout << "READ FAILED at " << total << ": " << st.error().Text() << std::endl;
        return 1;
      }
      sha.Update(std::string_view(buf.data(), n));
      total += static_cast<int64_t>(n);
    }
  }
  // Closed before the clock is read, so the printed time includes the close.
  if (auto st = f.Close(); !st) {
    std::cout << "CLOSE FAILED " << st.error().Text() << std::endl;
    return 1;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // RelayLab finds sha256, fetched and ms in this text by name, so these keys must stay as they
  // are.
  std::cout << "RESULT sha256=" << sha.Hex() << " bytes=" << total << " ms=" << ms << " fetched=" << node.fetchedWhole.load() << " asked=" << node.opened.load()
            << " rangers=" << mgr.Rangers() << " dropped=" << node.dropped.load()
            << " holdranout=" << (node.HoldRanOut() ? 1 : 0) << std::endl;
  return 0;
}

int OpenCloseWork(const Options& o, relay::DownloadManager& mgr) {
  auto path = std::make_shared<NodePath>(o.read);
  for (int i = 0; i < o.openClose; ++i) {
    auto opened = mgr.CreateFileDownloader(base::Background(), path, std::nullopt, 0);
    if (!opened) {
      std::cout << "OPEN FAILED " << opened.error().Text() << std::endl;
      return 1;
    }
    // Rounds 0, 100, 200 and so on read up to 16 bytes from offset 5; the others open and close
    // without a read.
    if (i % 100 == 0) {
      char b[16];
      if (auto n = opened->file->ReadAt(b, 5); !n) {
        std::cout << "READ FAILED " << n.error().Text() << std::endl;
        return 1;
      }
    }
    if (auto st = opened->file->Close(); !st) {
      std::cout << "CLOSE FAILED " << st.error().Text() << std::endl;
      return 1;
    }
  }
  // Printed after the last close, so the number shows what the manager still holds when no file is
  // open.
  std::cout << "OPENCLOSE " << o.openClose << " rangers=" << mgr.Rangers() << std::endl;
  return 0;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& o, std::string& err) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    // An option needs both the dashes and an equals sign; there are no bare flags.
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) {
      err = a;
      return false;
    }
    // Splits at the first equals sign, so a value may contain more of them. In "--s3-port=9000"
    // the sign is at 9, which leaves the key "s3-port" and the value "9000".
    std::string k = a.substr(2, eq - 2), v = a.substr(eq + 1);
    try {
      if (k == "id") o.id = v;
      else if (k == "listen") o.listen = v;
      else if (k == "dir") o.dir = v;
      else if (k == "chunk-dir") o.chunkDir = v;
      else if (k == "peer") o.peer = v;
      else if (k == "s3-port") o.s3Port = std::stoi(v);
      else if (k == "s3-ca") o.s3Ca = v;
      else if (k == "s3-domain") o.s3Domain = v;
      else if (k == "s3-ip") o.s3Ip = v;
      else if (k == "s3-account") o.s3Account = v;
      else if (k == "s3-key-id") o.s3KeyId = v;
      else if (k == "s3-secret") o.s3Secret = v;
      else if (k == "fetch-gate") o.fetchGate = v;
      else if (k == "drop-every") o.dropEvery = std::stoi(v);
      else if (k == "direct-rate") o.directRate = std::stoll(v);
      else if (k == "hold-direct") o.holdDirect = std::stoi(v);
      else if (k == "read") o.read = v;
      else if (k == "mode") o.mode = v;
      else if (k == "read-bytes") o.readBytes = std::stoll(v);
      else if (k == "go-file") o.goFile = v;
      else if (k == "open-close") o.openClose = std::stoi(v);
      else {
        err = a;
        return false;
      }
    } catch (const std::exception&) {
      // stoi and stoll throw on text that is no number and on one out of range; both are reported
      // as the argument itself.
      err = a;
      return false;
    }
  }
  if (o.dir.empty() || o.chunkDir.empty()) {
    err = "--dir and --chunk-dir are needed";
    return false;
  }
  return true;
}

int Run(const Options& o) {
  // Blocked before other threads start, because threads inherit the mask. A thread without it
  // could take the signal, and its default action would end the process before the orderly stop
  // below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_ptr<chunkrelay::r2::R2StorageV1> bucket;
  // Without a port there is no bucket, and the node's storage calls fail with "no bucket" while
  // direct reads still work.
  if (o.s3Port > 0) {
    chunkrelay::r2::Options ro;
    ro.endpointDomain = o.s3Domain.empty() ? std::string(chunkrelay::r2::kDefaultEndpointDomain) : o.s3Domain;
    ro.port = o.s3Port;
    ro.roots = tlsconn::CertPool::New();
    std::ifstream in(o.s3Ca);
    std::stringstream pem;
    pem << in.rdbuf();
    if (auto st = ro.roots->AppendPEM(pem.str()); !st) {
      std::cerr << "bucket roots: " << st.error().Text() << std::endl;
      return 2;
    }
    auto orDefault = [](const std::string& v, std::string_view d) { return v.empty() ? std::string(d) : v; };
    auto s = chunkrelay::r2::NewR2StorageV1(std::string(chunkrelay::r2::kDefaultBucketName),
                                            orDefault(o.s3Account, chunkrelay::r2::kDefaultAccountId),
                                            orDefault(o.s3KeyId, chunkrelay::r2::kDefaultAccessKeyId),
                                            orDefault(o.s3Secret, chunkrelay::r2::kDefaultAccessKeySecret), ro);
    if (!s) {
      std::cerr << "bucket: " << s.error().Text() << std::endl;
      return 2;
    }
    (*s)->ChangeEndpointIP(o.s3Ip, std::chrono::milliseconds(1));
    bucket = std::move(*s);
  }

  // Declared before the manager and the server, so it is destroyed after them; both keep using it
  // through a pointer or the routes.
  Node node(o, std::move(bucket));
  if (auto st = node.StartFiles(); !st) {
    std::cerr << "files: " << st.error().Text() << std::endl;
    return 2;
  }
  auto runner = std::make_shared<relay::DownloadRunner>(3);
  runner->Start(base::Background());
  relay::DownloadManager mgr("peer", runner, &node);
  // The node and the manager need each other, so this link is made by hand, before a handler can
  // run.
  node.mgr = &mgr;

  httpserver::Router router;
  node.Routes(router);
  httpserver::Server server(router.AsHandler());
  auto l = base::Listen("tcp", o.listen);
  if (!l) {
    std::cerr << "listen: " << l.error().Text() << std::endl;
    return 2;
  }
  // Set before the server starts, since calls to the peer carry it and read it without a lock. The
  // address is asked of the listener and not taken from the option.
  node.selfURL = "http://" + (*l)->ListenAddr().address;
  server.Start(*l);
  // RelayLab waits for this line before it starts the reader, so it comes after the server's
  // start.
  std::cout << "LISTEN " << node.selfURL << std::endl;

  int rc = 0;
  // With no file to read the process just serves until it is told to stop, and rc stays 0.
  if (!o.read.empty() && o.openClose > 0) {
    rc = OpenCloseWork(o, mgr);
  } else if (!o.read.empty()) {
    rc = ReadWork(o, node, mgr);
  }
  // Printed on failure too, so a waiting test need not run into its time limit; rc tells the
  // outcome.
  std::cout << "WORK DONE " << rc << std::endl;

  int sig = 0;
  // The process goes on serving after its own work, as the peer may still need it. After the
  // signal the manager closes first, then the server, and the runner last.
  sigwait(&set, &sig);
  (void)mgr.Close();
  (void)server.Close();
  (void)runner->Close();
  // Read after the closes, so uploads that finished while stopping are counted.
  std::cout << "STOPPED uploaded=" << node.uploaded.load() << std::endl;
  return rc;
}

}  // namespace quillora::tests::relaynode
