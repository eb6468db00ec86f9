/*
 * Presents the files of another of the user's devices as a netfs file system, by sending HTTP
 * requests over streams the app's transport opens to that device. A path is first normalised and
 * checked, then sent as JSON to the file routes, as a multipart upload, or as a ranged GET whose
 * body owns its stream. An open file is either read, through ranges and the optional file cache,
 * or written once: the first write starts an upload thread fed by an in-memory pipe, and closing
 * the file ends the data and joins that thread. Successful changes flush the cached listing of the
 * parent folder. The explorer at the end wraps one such file system as a virtual device.
 */
#include "app/remotefs.h"

#include <fcntl.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include "app/api/errors.h"
#include "app/log.h"
#include "app/netfilecache.h"
#include "easyrsync/compress.h"
#include "easyrsync/file_transfer.h"
#include "easyrsync/peer.h"
#include "fileserve/router.h"
#include "lib/base/jsonrec_read.h"
#include "lib/base/path.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/url.h"
#include "lib/httpserver/wire.h"
#include "sdkbase/errscope/errscope.h"
#include "sdkbase/models/listing.h"
#include "sdkbase/message/reply.h"
#include "utils/blockcipher.h"
#include "utils/idleconn.h"
#include "utils/randstring.h"
#include "utils/realpath.h"
#include "utils/timetext.h"

namespace quillora::app {

using nlohmann::json;

// Answered when a path climbs above its root, names the root itself as an upload's target, or
// names a root the device does not list.
const base::Error& ErrInvalidPath() {
  static const base::Error e("invalid path");
  return e;
}
// Answered when a file is read while its upload has begun, and when a second upload is started on
// the same open file.
const base::Error& ErrInvalidState() {
  static const base::Error e("invalid state");
  return e;
}
// Answered when a reply parses as JSON and reports no error, yet holds no "result" object.
const base::Error& ErrResponseResultEmpty() {
  static const base::Error e("response result empty");
  return e;
}
// Answered when the Content-Range that comes back is not exactly the range that was asked for.
const base::Error& ErrRangeNotSupported() {
  static const base::Error e("range request not support");
  return e;
}
// Answered when an upload's source yields more or fewer bytes than its info announced.
const base::Error& ErrSizeNotMatch() {
  static const base::Error e("size not match");
  return e;
}

// Trailing slashes go first, so "/a/b/" gives "b", a bare "b" gives "b", and "/" gives an empty
// name.
std::string remoteFileInfo::Name() const {
  std::string_view v = p;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  size_t slash = v.rfind('/');
  return std::string(slash == std::string_view::npos ? v : v.substr(slash + 1));
}

namespace remotefs_impl {

// A synchronous in-memory pipe: a write returns once the reader has taken
// all of its bytes or the pipe closed.
class syncPipe {
 public:
  // Lends the caller's bytes to the reader instead of copying them: data_ points into b, and the
  // call blocks until the reader has drained it, so the caller may reuse its buffer as soon as
  // this returns. An empty b returns 0 at once, even on a closed pipe.
  base::Result<size_t> Write(std::string_view b) {
    std::unique_lock<std::mutex> l(mu_);
    const size_t all = b.size();
    while (!b.empty()) {
      if (rclosed_) return base::Fail(base::ErrClosedPipe());
      if (wclosed_) return base::Fail(base::ErrClosedPipe());
      data_ = b;
      cv_.notify_all();
      cv_.wait(l, [&] { return data_.empty() || rclosed_; });
      // If 10 bytes were offered and the reader took 4 before closing, 6 remain in b; the loop
      // then runs again and fails on rclosed_. A full take leaves b empty and ends the loop.
      const size_t taken = b.size() - data_.size();
      b.remove_prefix(taken);
      // The view must not outlive this call, since the bytes belong to the caller.
      data_ = {};
    }
    return all;
  }
  // Blocks until there are bytes or one side has closed. Pending bytes are handed out before the
  // writer's end is reported, so closing the write side loses nothing already offered; closing the
  // read side wins over both.
  base::Result<size_t> Read(std::span<char> buf) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !data_.empty() || wclosed_ || rclosed_; });
    if (rclosed_) return base::Fail(base::ErrClosedPipe());
    // Nothing left and the write side closed: the error given to CloseWrite comes out here,
    // otherwise 0 marks the normal end of the data.
    if (data_.empty()) {
      if (werr_) return base::Fail(*werr_);
      return size_t{0};
    }
    // A write larger than the buffer is spread over several reads: 10 bytes into a 4-byte buffer
    // come as 4, 4 and 2, and the writer is released after the last.
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    cv_.notify_all();
    return n;
  }
  // The first close decides how the data ends; a later one, with or without an error, changes
  // nothing.
  void CloseWrite(std::optional<base::Error> err = std::nullopt) {
    std::lock_guard<std::mutex> l(mu_);
    if (wclosed_) return;
    wclosed_ = true;
    werr_ = std::move(err);
    cv_.notify_all();
  }
  // Wakes both a writer stuck waiting for its bytes to be taken and a reader waiting for data;
  // from then on a read, or a write of at least one byte, fails with ErrClosedPipe.
  void CloseRead() {
    std::lock_guard<std::mutex> l(mu_);
    rclosed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Borrowed from the writer blocked in Write, and empty whenever no write is pending. Guarded by
  // mu_, like the flags below.
  std::string_view data_;
  bool wclosed_ = false;
  bool rclosed_ = false;
  std::optional<base::Error> werr_;
};

// Gives the pipe the form of a base::Reader. It shares ownership, so the pipe lives as long as a
// request body still refers to it.
class pipeReader final : public base::Reader {
 public:
  explicit pipeReader(std::shared_ptr<syncPipe> p) : p_(std::move(p)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return p_->Read(buf); }

 private:
  std::shared_ptr<syncPipe> p_;
};

// The body of an answer: reads through the stream's reader, and closing it
// (or dropping it) closes the stream.
class streamBody final : public netfs::ReadCloser {
 public:
  streamBody(std::shared_ptr<base::Reader> body, base::ConnPtr c, std::shared_ptr<httpserver::MessageReader> reader)
      : body_(std::move(body)), c_(std::move(c)), reader_(std::move(reader)) {}
  ~streamBody() override { (void)Close(); }
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!c_) return base::Fail(base::ErrClosed());
    return body_->Read(buf);
  }
  // Takes the connection out of c_ before closing it, so a second call, or the destructor after an
  // explicit close, finds null and succeeds without touching the stream. Read uses the same null
  // as its sign that the body is closed.
  base::Status Close() override {
    if (!c_) return {};
    base::ConnPtr c = std::move(c_);
    c_ = nullptr;
    return c->Close();
  }

 private:
  std::shared_ptr<base::Reader> body_;
  base::ConnPtr c_;
  // Not used by any method here; it is held so that the message reader which produced body_ lives
  // as long as the body.
  std::shared_ptr<httpserver::MessageReader> reader_;
};

// A reply's failure: a non-empty "error" whatever "success" holds.
std::optional<base::Error> replyError(const json& j, bool sdk) {
  // Anything that is not an object, or whose "error" is absent, empty or not a string, counts as
  // no failure; callers check for the "result" they need themselves.
  if (!j.is_object()) return std::nullopt;
  auto e = j.find("error");
  if (e == j.end() || !e->is_string() || e->get<std::string>().empty()) return std::nullopt;
  const std::string text = e->get<std::string>();
  // The code stays 0 when "success" is missing or not a whole number; scope and detail likewise
  // fall back to empty text.
  int64_t code = 0;
  if (auto s = j.find("success"); s != j.end() && s->is_number_integer()) code = s->get<int64_t>();
  std::string scope;
  if (auto s = j.find("scope"); s != j.end() && s->is_string()) scope = s->get<std::string>();
  std::string detail;
  if (auto s = j.find("detail"); s != j.end() && s->is_string()) detail = s->get<std::string>();
  // With sdk set the detail travels inside the error; without it the detail is dropped and only
  // the text remains. Either way the code and scope are wrapped around it.
  base::Error inner = sdk ? sdkbase::message::NewSDKError(text, detail) : base::Error(text);
  return sdkbase::errscope::NewScopeErr(inner, code, scope);
}

// Turns the parser's exception into a failed result, so callers handle a malformed reply like any
// other error.
base::Result<json> decodeReply(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const std::exception& e) {
    return base::Fail(std::string("invalid character in reply: ") + e.what());
  }
}

// Lets a field arrive as text or as a number: "size": 12 and "size": "12" both give "12". A
// missing field or one of another type gives an empty string, so callers cannot tell those two
// apart.
std::string textField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

// Empty text means 0, which lets an absent field pass. Otherwise the whole text must be one
// decimal number that fits 64 bits: "-5" is taken, while "12a", " 12" and an overflowing value all
// fail with the same message.
base::Result<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return int64_t{0};
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return base::Fail("strconv.ParseInt: parsing \"" + std::string(s) + "\": invalid syntax");
  }
  return v;
}

// An entry's "mode": a whole number that fits 32 bits (0 when absent);
// anything else fails the answer rather than being cast out of range.
base::Result<uint32_t> entryMode(const json& e) {
  uint32_t mode = 0;
  if (auto m = e.find("mode"); m != e.end()) {
    if (auto s = base::ReadJsonValue(*m, mode, "mode"); !s) return base::Fail(s.error());
  }
  return mode;
}

// An entry of a device reply as an entry of this file system.
base::Result<std::shared_ptr<remoteFileInfo>> toInfo(const json& e, std::string p) {
  if (!e.is_object()) return base::Fail("invalid entry");
  auto info = std::make_shared<remoteFileInfo>();
  // The entry keeps the path as this file system names it, not the device's own form, so it can be
  // passed straight back to the methods here.
  info->p = std::move(p);
  info->link = textField(e, "link");
  if (auto r = e.find("readonly"); r != e.end() && r->is_boolean()) info->readonly = r->get<bool>();
  auto mode = entryMode(e);
  if (!mode) return base::Fail(mode.error());
  info->mode = *mode;
  // The device's roots say "dir" without the mode's directory bit.
  if (textField(e, "fileType") == "dir") info->mode |= netfs::kModeDir;
  // Accepts the size as text or number; an absent one becomes 0, while one that does not parse
  // fails the whole entry.
  auto size = parseInt(textField(e, "size"));
  if (!size) return base::Fail(size.error());
  info->size = *size;
  // The device's roots come without a time: an absent time is the zero
  // time, while a time that does not parse fails the answer.
  const std::string tick = textField(e, "modifiedTick");
  if (!tick.empty()) {
    auto t = utils::StringToTime(tick);
    if (!t) return base::Fail(t.error());
    info->modTime = *t;
  }
  return info;
}

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", and "a" gives ".". The result is
// used as the key of the folder whose cached listing must be flushed.
std::string parentPath(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

int64_t randomStreamNum() {
  // One generator per thread, so parallel uploads draw numbers without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Never 0, which marks "no upload yet".
  return 1 + static_cast<int64_t>(rng() % (easyrsync::kMaxStreamNum - 1));
}

// A listing stops after this many pages whatever the device says.
constexpr int kMaxListPages = 10000;

// Built once on first use and shared by every remote file system; it is const because all of them
// hold the same object.
netfs::NetFileFeaturePtr sharedFeature() {
  static const netfs::NetFileFeaturePtr f = [] {
    auto r = std::make_shared<netfs::NetFileFeature>();
    r->IsLocal = false;
    r->IsReadonly = false;
    r->IsCloudStorage = false;
    r->RenameSupported = true;
    r->Hashes = {netfs::kHashMD5, netfs::kHashSHA1, netfs::kHashSHA256};
    return r;
  }();
  return f;
}

}  // namespace remotefs_impl
using namespace remotefs_impl;

// --- the open file

// How a file's contents are reached: ranged reads from the device or
// through the file cache. Shared by the file, its reader and the cache.
class remoteRangeSource final : public netfs::RangeOpener, public FileRangeOpener {
 public:
  remoteRangeSource(std::shared_ptr<RemoteNetFileSystem> fs, std::shared_ptr<remoteFileInfo> fi)
      : fs_(std::move(fs)), fi_(std::move(fi)) {}

  // Refuses once an upload has begun, since the device's contents may be changing underneath.
  // Files of at least kCacheChunkSize go through the file cache when there is one; smaller ones
  // are fetched directly.
  base::Result<netfs::ReadCloserPtr> OpenRange(const base::ContextPtr& ctx, int64_t offset, int64_t length) override {
    if (writing.load()) return base::Fail(ErrInvalidState());
    auto cache = fs_->FileCache();
    if (cache && fi_->Size() >= kCacheChunkSize) {
      return cache->OpenRange(ctx, self_.lock(), fi_->p, offset, length);
    }
    return fs_->openRangeFile(ctx, fi_->p, offset, length, fi_->Size());
  }
  // Goes to the device without looking at the cache or the writing flag. It must stay separate
  // from OpenRange, which would send a large file's request back into the cache.
  base::Result<netfs::ReadCloserPtr> OpenRangeRemote(const base::ContextPtr& ctx, int64_t offset,
                                                     int64_t length) override {
    return fs_->openRangeFile(ctx, fi_->p, offset, length, fi_->Size());
  }
  // Asks the device for the hash, size and time of a range, which arrive as text and are converted
  // here.
  base::Result<RangeInfo> GetRangeInfo(const base::ContextPtr& ctx, int64_t offset, int64_t length) override {
    auto r = fs_->rangeInfo(ctx, fi_->p, offset, length);
    if (!r) return base::Fail(r.error());
    RangeInfo out;
    auto size = parseInt(r->fileSize);
    // A size that is missing, unreadable or really 0 ends up as 0, and all three are answered as
    // not supported. An unreadable time, in contrast, just leaves modTime at its default.
    out.size = size ? *size : 0;
    if (out.size == 0) return base::Fail(api::ErrNotSupported());
    auto t = utils::StringToTime(r->modifiedTick);
    if (t) out.modTime = *t;
    out.digest = r->hashValue;
    return out;
  }

  // Atomic because the upload thread sets it while other threads may be opening ranges. It is not
  // cleared again: once an upload begins, this source serves no more reads through OpenRange.
  std::atomic<bool> writing{false};
  // Lets OpenRange hand the cache a shared pointer to this object. It is weak because a strong one
  // would make the object own itself and never be freed. Whoever creates the source must set it.
  std::weak_ptr<remoteRangeSource> self_;

 private:
  std::shared_ptr<RemoteNetFileSystem> fs_;
  std::shared_ptr<remoteFileInfo> fi_;
};

// One open remote file, with two exclusive uses. Reads go through f_, which fetches ranges from
// src_. Writes go either through ReadFrom, on the caller's thread, or through Write, which feeds
// an upload thread. Whichever starts first claims streamNum_, and since that is not reset, an open
// file carries at most one upload.
class remoteFile final : public netfs::WebDavFile {
 public:
  remoteFile(std::shared_ptr<RemoteNetFileSystem> fs, std::shared_ptr<remoteFileInfo> fi)
      : fs_(std::move(fs)), fi_(std::move(fi)), mu_(sync::NewMutex()) {
    src_ = std::make_shared<remoteRangeSource>(fs_, fi_);
    // Set in a second step because the shared pointer must exist before a weak one can refer to
    // it.
    src_->self_ = src_;
    // Folders and symlinks get no reader, which is why Read and Seek test f_ before anything else.
    if (!fi_->IsDir() && !fi_->IsSymlink()) f_ = std::make_unique<netfs::RemoteFile>(src_, fi_->Size());
  }
  ~remoteFile() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (!f_) return base::Fail(api::ErrNotSupported());
    if (isWriting()) return base::Fail(ErrInvalidState());
    return f_->Read(buf);
  }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    if (!f_) return base::Fail(api::ErrNotSupported());
    if (isWriting()) return base::Fail(ErrInvalidState());
    return f_->Seek(offset, whence);
  }
  // Fetches the full listing and then cuts it to n entries; n of 0 or less returns them all.
  base::Result<netfs::NetFileInfos> Readdir(int n) override {
    if (!fi_->IsDir()) return base::Fail(api::ErrNotSupported());
    auto l = fs_->ListNetFile(base::Background(), fi_->p);
    if (!l) return base::Fail(l.error());
    if (n > 0 && l->size() > static_cast<size_t>(n)) l->resize(static_cast<size_t>(n));
    return l;
  }
  base::Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr& ctx) override {
    if (!fi_->IsDir()) return base::Fail(api::ErrNotSupported());
    return fs_->ListNetFile(ctx, fi_->p);
  }
  // Hands out the file's own info, not a copy, so the size set after an upload shows through infos
  // obtained earlier.
  base::Result<netfs::NetFileInfoPtr> Stat() override { return netfs::NetFileInfoPtr(fi_); }
  base::Result<netfs::NetFileInfoPtr> StatCtx(const base::ContextPtr&) override { return netfs::NetFileInfoPtr(fi_); }

  base::Result<std::string> ETag(const base::ContextPtr& ctx) {
    auto h = headInfo(ctx);
    if (!h) return base::Fail(h.error());
    return h->first;
  }
  base::Result<std::string> ContentType(const base::ContextPtr& ctx) {
    auto h = headInfo(ctx);
    if (!h) return base::Fail(h.error());
    return h->second;
  }

  // Uploads everything r yields as the file's new contents.
  base::Result<int64_t> ReadFrom(base::Reader& r) {
    int64_t num = 0;
    {
      // Checking and claiming the number under one lock keeps a simultaneous Write and ReadFrom
      // from both starting an upload.
      std::lock_guard<sync::Mutex> l(*mu_);
      if (streamNum_ != 0) return base::Fail(ErrInvalidState());
      streamNum_ = num = randomStreamNum();
    }
    return readFrom(r, num);
  }

  // The first call starts the upload and later ones feed the same pipe. Success means the upload
  // took the bytes, not that the device has stored them, so an error may surface only at a later
  // Write or at Close.
  base::Result<size_t> Write(std::string_view b) override {
    std::shared_ptr<syncPipe> p;
    {
      std::lock_guard<sync::Mutex> l(*mu_);
      // Tested before streamNum_, which is already nonzero for the second and later writes; a
      // nonzero number without a pipe means ReadFrom has the upload.
      if (pipe_) {
        p = pipe_;
      } else {
        if (streamNum_ != 0) return base::Fail(ErrInvalidState());
        const int64_t num = streamNum_ = randomStreamNum();
        p = pipe_ = std::make_shared<syncPipe>();
        // The thread uses this object directly, which holds because Close joins it and the
        // destructor calls Close. The pipe is captured by shared pointer, independent of the
        // member.
        upload_ = std::thread([this, p, num] {
          pipeReader r(p);
          auto got = readFrom(r, num);
          {
            std::lock_guard<sync::Mutex> l(*mu_);
            if (!got) uploadErr_ = got.error();
          }
          // Nothing more is read: a later Write fails instead of waiting.
          // The error is in place before the pipe closes, so the writer
          // that wakes finds it.
          p->CloseRead();
        });
      }
    }
    // Must run without mu_: it blocks until the upload thread reads, and that thread takes mu_
    // itself on its way to the first read.
    auto n = p->Write(b);
    if (!n) {
      // The upload ended under the writer: its own error says why, where
      // the pipe only knows that nobody reads any more.
      std::lock_guard<sync::Mutex> l(*mu_);
      if (uploadErr_) return base::Fail(*uploadErr_);
    }
    return n;
  }

  // After Write: ends the data, waits for the upload and answers its error.
  base::Status Close() override {
    std::shared_ptr<syncPipe> p;
    base::CancelFunc cancel;
    std::thread upload;
    {
      std::lock_guard<sync::Mutex> l(*mu_);
      // A second close, including the destructor's, succeeds without repeating the error, so only
      // the first close reports how the upload ended.
      if (closed_) return {};
      closed_ = true;
      p = pipe_;
      cancel = cancel_;
      // The thread is moved out so that it can be joined after the lock is released; joining under
      // mu_ would deadlock with the upload thread, which takes the same lock.
      upload = std::move(upload_);
    }
    // Has to come before the join: until the write side closes, the upload thread keeps waiting
    // for more data.
    if (p) p->CloseWrite();
    if (upload.joinable()) upload.join();
    // After the join, so it cannot cut a Write-driven upload short; by then it only releases the
    // context.
    if (cancel) cancel();
    std::optional<base::Error> err;
    bool truncate = false;
    {
      std::lock_guard<sync::Mutex> l(*mu_);
      err = uploadErr_;
      // A nonzero stream number means an upload was started and decides the contents itself, so
      // the pending truncation is dropped.
      truncate = truncate_ && streamNum_ == 0;
    }
    if (truncate) {
      // A fresh info is passed because fi_ may still carry the old size, and UploadNetFile fails
      // with ErrSizeNotMatch when the announced size differs from the bytes read.
      auto empty = std::make_shared<remoteFileInfo>();
      empty->p = fi_->p;
      base::StringReader none("");
      if (auto s = fs_->UploadNetFile(base::Background(), fi_->p, true, nullptr, empty, none); !s) {
        err = s.error();
      } else {
        fi_->size = 0;
      }
    }
    base::Status st;
    if (f_) st = f_->Close();
    // The upload's or truncation's error matters more to the caller than one from closing the
    // reading side.
    if (err) return base::Fail(*err);
    return st;
  }

  // Empty until an upload has got as far as creating its context. Calling the returned function
  // cancels that upload.
  base::CancelFunc CancelFunc() {
    std::lock_guard<sync::Mutex> l(*mu_);
    return cancel_;
  }

  // Opened with truncation over an existing file: reads find it empty, and
  // a close without any upload empties it on the device. Emptying it at
  // once would cost the upload that usually follows its old contents as a
  // base, and would leave the file empty should that upload fail.
  void TruncateOnClose() {
    std::lock_guard<sync::Mutex> l(*mu_);
    truncate_ = true;
    // The replacement reader has size 0, so reads see an empty file while the device still holds
    // the old contents.
    if (f_) f_ = std::make_unique<netfs::RemoteFile>(src_, 0);
  }

 private:
  // cancel_ doubles as the flag: readFrom sets it when an upload begins and it is not emptied
  // afterwards, so reads stay refused for the rest of this file's life.
  bool isWriting() {
    std::lock_guard<sync::Mutex> l(*mu_);
    return static_cast<bool>(cancel_);
  }

  // Asks the device once and keeps the answer if both values are non-empty; otherwise each call
  // asks again. The lock is released during the request, so two callers may both ask, and the
  // later answer is kept.
  base::Result<std::pair<std::string, std::string>> headInfo(const base::ContextPtr& ctx) {
    {
      std::lock_guard<sync::Mutex> l(*mu_);
      if (!etag_.empty() && !contentType_.empty()) return std::make_pair(etag_, contentType_);
    }
    auto h = fs_->etagFile(ctx, fi_->p);
    if (!h) return base::Fail(h.error());
    std::lock_guard<sync::Mutex> l(*mu_);
    etag_ = h->first;
    contentType_ = h->second;
    return *h;
  }

  // The common end of Write and ReadFrom: works out the absolute path on the device, marks the
  // file as being written, and sends the source through the uploader while copying it into the
  // file cache.
  base::Result<int64_t> readFrom(base::Reader& source, int64_t streamNum) {
    // Called for its check of ".." segments; the upload itself uses the device's absolute path
    // worked out below.
    auto remote = fs_->remotePath(fi_->p);
    if (!remote) return base::Fail(remote.error());
    const std::string norm = fs_->normalize(fi_->p);
    size_t slash = norm.find('/');
    if (slash == std::string::npos) return base::Fail(ErrInvalidPath());
    const auto& roots = fs_->Device().RootPaths;
    auto root = roots.find(norm.substr(0, slash));
    if (root == roots.end() || root->second.AbsPath.empty()) return base::Fail(ErrInvalidPath());
    // The first segment is looked up among the device's roots and replaced by that root's absolute
    // path. With root "Home" at "/home/u", "Home/docs/a.txt" becomes "/home/u/docs/a.txt". A path
    // without a slash names only a root and was refused above.
    const std::string dest = base::CleanPath(root->second.AbsPath + "/" + norm.substr(slash + 1));

    // Based on the background context, so the upload is not tied to the request that opened the
    // file; only cancel_ stops it.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    {
      std::lock_guard<sync::Mutex> l(*mu_);
      cancel_ = cancel;
    }
    src_->writing.store(true);
    std::unique_ptr<FileCacheOverride> copy;
    if (auto cache = fs_->FileCache()) {
      // The cached copy is optional: without a cache, or when the override cannot be opened, copy
      // stays null and the upload runs without it.
      auto w = cache->Override(fi_->p, fi_->Size());
      if (w) copy = std::move(*w);
    }
    class teeReader final : public base::Reader {
     public:
      teeReader(base::Reader& r, base::Writer* w) : r_(r), w_(w) {}
      base::Result<size_t> Read(std::span<char> buf) override {
        auto got = r_.Read(buf);
        // Passes on exactly the bytes read and ignores the outcome, so a failing cache write
        // cannot fail the upload.
        if (got && *got > 0 && w_) (void)w_->Write(std::string_view(buf.data(), *got));
        return got;
      }

     private:
      base::Reader& r_;
      base::Writer* w_;
    } tee(source, copy.get());

    std::string contentType;
    // Only a file with contents is asked for its type. For an empty one, or when the request
    // fails, the type stays empty and compression is decided from the destination's name.
    if (fi_->Size() > 0) {
      if (auto h = headInfo(ctx)) contentType = h->second;
    }
    const bool compress = !easyrsync::IsCompressFileType(dest, contentType);
    // The file system is passed as the stream factory too, so the uploader opens its streams to
    // the device through OpenStream and OpenStream2.
    auto n = fs_->uploadStream(ctx, *fs_, tee, streamNum, compress, dest);
    if (n && *n > 0) fi_->size = *n;
    // Done whatever the result, since a failed upload may still have changed the folder.
    if (auto dc = fs_->DirCache()) dc->Flush(base::Background(), parentPath(fi_->p), false);
    if (copy) (void)copy->Close();
    return n;
  }

  std::shared_ptr<RemoteNetFileSystem> fs_;
  std::shared_ptr<remoteFileInfo> fi_;
  std::shared_ptr<remoteRangeSource> src_;
  std::unique_ptr<netfs::RemoteFile> f_;
  std::unique_ptr<sync::Mutex> mu_;
  // Guarded by mu_.
  std::string etag_;
  std::string contentType_;
  // 0 until an upload is claimed, then between 1 and kMaxStreamNum - 1.
  int64_t streamNum_ = 0;
  std::shared_ptr<syncPipe> pipe_;
  base::CancelFunc cancel_;
  std::thread upload_;
  // Set only by the thread that Write starts; ReadFrom returns its error directly to its caller.
  std::optional<base::Error> uploadErr_;
  bool closed_ = false;
  bool truncate_ = false;
};

// --- the file system

RemoteNetFileSystem::RemoteNetFileSystem(api::App& app, std::string sessionId, std::string userUUID, std::string uid,
                                         sdkbase::message::UserDevice userDev, std::string rootPath)
    : app_(app), sessionId_(std::move(sessionId)), userUUID_(std::move(userUUID)), uid_(std::move(uid)),
      rootPath_(std::move(rootPath)), userDev_(std::move(userDev)) {}

// Either pointer may be null, and the methods test for that. They are plain members without a
// lock, so set them before the file system is shared between threads.
void RemoteNetFileSystem::SetCache(std::shared_ptr<NetDirCache> dirCache, std::shared_ptr<NetFileCache> fileCache) {
  dirCache_ = std::move(dirCache);
  fileCache_ = std::move(fileCache);
}

// Gives the path relative to rootPath_, without slashes at either end: with rootPath_ "r1",
// "/r1/Home/a/" becomes "Home/a". The prefix is cut by its length and not compared, so callers
// must pass paths that already begin with it. A shorter path gives an empty string.
std::string RemoteNetFileSystem::normalize(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  path.remove_prefix(std::min(path.size(), rootPath_.size()));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// For device "d1", "Home/a/../b" gives "/d1/Home/b". "Home/.." fails because the depth falls to 0,
// and "../Home" fails at its first segment, as the walk goes left to right and a later name cannot
// make up for it. An empty path skips the loop and gives "/d1".
base::Result<std::string> RemoteNetFileSystem::remotePath(std::string_view path) const {
  const std::string n = normalize(path);
  // A ".." may go back inside the path's root, never above it: the remote
  // form names neither another device nor a root's parent.
  int depth = 0;
  size_t start = 0;
  while (start <= n.size() && !n.empty()) {
    size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    std::string_view e = std::string_view(n).substr(start, end - start);
    if (e == "..") {
      if (--depth < 1) return base::Fail(ErrInvalidPath());
    } else if (!e.empty() && e != ".") {
      // Only real names add depth; empty segments from doubled slashes and "." must not, or they
      // would buy room for an extra "..".
      ++depth;
    }
    start = end + 1;
  }
  // Cleaning resolves the ".." segments, so it has to come after the depth check, which could no
  // longer see them.
  return base::CleanPath("/" + userDev_.DeviceId + "/" + n);
}

std::string RemoteNetFileSystem::parentOf(std::string_view path) const { return parentPath(path); }

void RemoteNetFileSystem::flushDir(const std::string& dir, bool deep) {
  if (dirCache_) dirCache_->Flush(base::Background(), dir, deep);
}

// Call this for each request anew, since the token mixes fresh random letters with the current
// time tick, the device's hash and the user's ids.
void RemoteNetFileSystem::setRequestHeaders(httpserver::Request& req) {
  req.header.Set("REQUESTDEVICE", app_.DeviceId());
  // A fresh device token for every request.
  thread_local std::mt19937 rng{std::random_device{}()};
  // The remainder is 0 to 7, so the text is 8 to 15 characters long.
  const std::string letters = utils::RandStringRunes(8 + static_cast<int>(rng() % 8));
  req.header.Set("DEVICETOKEN",
                 utils::HashSession(letters, utils::RefTimeTick(), userDev_.DeviceHash, userUUID_, uid_));
}

base::Result<RemoteResponse> RemoteNetFileSystem::openRequest(const base::ContextPtr& ctx,
                                                              httpserver::Request& req) {
  // The hook sees the request complete with its headers, and runs even if there turns out to be no
  // transport.
  if (requestHook_) requestHook_(req);
  api::Transport* tr = app_.GetTransport();
  if (!tr) return base::Fail(api::ErrNotSupported());
  auto s = tr->OpenStream(ctx ? ctx : base::Background(), userUUID_, userDev_.DeviceId,
                          static_cast<api::DeviceType>(userDev_.DeviceType), kRemoteAccess);
  if (!s) return base::Fail(s.error());
  base::ConnPtr stream = *s;
  // The one stream is wrapped twice, here for writing the request and below for reading the
  // answer, each with its own idle limit. The stream's deadline is cleared after each step so that
  // it does not strike later.
  base::ConnPtr wc = utils::NewIdleConn(kRemoteIdleSeconds, 0, stream);
  if (auto st = httpserver::WriteRequest(*wc, req); !st) {
    (void)stream->Close();
    return base::Fail(st.error());
  }
  (void)stream->SetWriteDeadline(base::TimePoint{});
  base::ConnPtr rc = utils::NewIdleConn(0, kRemoteIdleSeconds, stream);
  auto reader = std::make_shared<httpserver::MessageReader>(rc, httpserver::Limits{}, 4096);
  // The method is needed because the answer to a HEAD has no body, whatever length its headers
  // announce.
  auto resp = reader->ReadResponse(req.method);
  if (!resp) {
    (void)stream->Close();
    return base::Fail(resp.error());
  }
  (void)stream->SetReadDeadline(base::TimePoint{});
  RemoteResponse out;
  out.status = resp->status;
  out.header = std::move(resp->header);
  // From here the body owns the stream and closes it when closed or dropped; the failure paths
  // above had to close it by hand.
  out.body = std::make_unique<streamBody>(resp->body, stream, reader);
  return out;
}

// Builds a request with an empty body; callers that send one replace both the body and
// content_length. The path is escaped here, but the query is used as given, so it must arrive
// ready for a URL.
httpserver::Request NewDeviceRequest(std::string method, const std::string& path, const std::string& query) {
  httpserver::Request req;
  req.method = std::move(method);
  req.path = path;
  req.raw_path = httpserver::EscapePath(path);
  req.raw_query = query;
  req.target = req.raw_path + (query.empty() ? "" : "?" + query);
  req.host = std::string(kRemoteBaseUrl.substr(std::string_view("http://").size()));
  req.content_length = 0;
  req.body = httpserver::BodyFromString("");
  return req;
}

namespace remotefs_impl {

// The error of a status other than 200.
base::Error statusError(int status, netfs::ReadCloser& body) {
  // At most 1024 bytes of the body become the error's text. The loop is needed because one read
  // may return only part of them.
  std::string text(1024, '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = body.Read(std::span<char>(text.data() + got, text.size() - got));
    if (!n || *n == 0) {
      // A body that breaks off is discarded whole, so the caller gets the status, as in "request
      // error:404", instead of half a message.
      if (!n) got = 0;
      break;
    }
    got += *n;
  }
  text.resize(got);
  if (text.empty()) return base::Error("request error:" + std::to_string(status));
  return base::Error(text);
}

}  // namespace remotefs_impl

// Both pointers are optional: a null body sends an empty one, and a null reply leaves the answer's
// contents unread. Any status but 200 is a failure, with the answer's body as its text.
base::Status RemoteNetFileSystem::requestObject(std::string_view route, const std::string* body,
                                                std::string* reply) {
  httpserver::Request req = NewDeviceRequest("POST", std::string(route), "deviceId=" + userDev_.DeviceId);
  if (body) {
    req.content_length = static_cast<int64_t>(body->size());
    req.body = httpserver::BodyFromString(*body);
  }
  setRequestHeaders(req);
  auto resp = openRequest(base::Background(), req);
  if (!resp) return base::Fail(resp.error());
  base::Status out;
  if (resp->status == 200) {
    if (reply) {
      // Caps the reply at 64 << 20 bytes, 64 MiB, so the device cannot make this side buffer
      // without limit.
      auto all = base::ReadAll(*resp->body, 64 << 20);
      if (!all) out = base::Fail(all.error());
      else *reply = std::move(*all);
    }
  } else {
    out = base::Fail(statusError(resp->status, *resp->body));
  }
  (void)resp->body->Close();
  return out;
}

namespace remotefs_impl {

// A JSON exchange and its reply's failure of the operation's form.
base::Result<json> exchange(RemoteNetFileSystem& fs, std::string_view route, const json& body, bool sdk) {
  // Failures are caught in order: the request or its status, then malformed JSON, then an "error"
  // inside a well-formed reply. A returned value has passed all three, but may still lack its
  // "result".
  const std::string text = body.dump();
  std::string reply;
  if (auto s = fs.requestObject(route, &text, &reply); !s) return base::Fail(s.error());
  auto j = decodeReply(reply);
  if (!j) return base::Fail(j.error());
  if (auto e = replyError(*j, sdk)) return base::Fail(*e);
  return j;
}

}  // namespace remotefs_impl

base::Result<netfs::NetFileInfoPtr> RemoteNetFileSystem::StatFileNoneCache(const base::ContextPtr&,
                                                                           const std::string& path) {
  auto r = remotePath(path);
  if (!r) return base::Fail(r.error());
  // Not sent through exchange, because the raw error text in the reply is needed below to
  // recognise a missing file.
  const std::string text = json{{"paths", {*r}}}.dump();
  std::string reply;
  if (auto s = requestObject("/api/file/basic/stat/", &text, &reply); !s) return base::Fail(s.error());
  auto j = decodeReply(reply);
  if (!j) return base::Fail(j.error());
  if (auto e = replyError(*j, false)) {
    // The device reports a missing file only as text, so it is searched for the local error's
    // wording and turned into ErrNotExist. OpenWebDavFile depends on this to tell "create it" from
    // a real failure.
    if ((*j)["error"].get<std::string>().find(base::ErrNotExist().Text()) != std::string::npos) {
      return base::Fail(base::ErrNotExist());
    }
    return base::Fail(*e);
  }
  auto res = j->find("result");
  if (res == j->end() || !res->is_object()) return base::Fail(ErrResponseResultEmpty());
  auto entries = res->find("entries");
  // No entry for the path: the device does not know it.
  if (entries == res->end() || !entries->is_array() || entries->empty()) return base::Fail(base::ErrNotExist());
  auto info = toInfo((*entries)[0], path);
  if (!info) return base::Fail(info.error());
  // Passes the size and time just learnt to the file cache. The outcome is ignored, so a cache
  // problem does not fail the stat.
  if (fileCache_) (void)fileCache_->ReloadPath(path, (*info)->Size(), (*info)->modTime);
  return netfs::NetFileInfoPtr(*info);
}

base::Result<netfs::NetFileInfoPtr> RemoteNetFileSystem::StatNetFile(const base::ContextPtr& ctx,
                                                                     const std::string& path) {
  // Listings leave resume files out, so the directory cache never knows a
  // ".syn" file (such as the WebDAV handler's upload under a temporary
  // name): the device is asked.
  if (dirCache_ && !path.ends_with(".syn")) return dirCache_->Stat(ctx, path);
  return StatFileNoneCache(ctx, path);
}

base::Result<netfs::NetFileInfos> RemoteNetFileSystem::ListFileNoneCache(const base::ContextPtr&,
                                                                        const std::string& path) {
  auto r = remotePath(path);
  if (!r) return base::Fail(r.error());
  netfs::NetFileInfos out;
  // A large folder comes in pages: every page is asked for, so that no entry
  // past the first page looks missing.
  std::string next;
  for (int page = 0; page < kMaxListPages; ++page) {
    json req{{"path", *r}};
    // The first request carries no position; later ones repeat the token from the previous page.
    if (!next.empty()) req["position"] = next;
    auto j = exchange(*this, "/api/file/basic/list/", req, false);
    if (!j) return base::Fail(j.error());
    auto res = j->find("result");
    if (res == j->end() || !res->is_object()) return base::Fail(ErrResponseResultEmpty());
    auto entries = res->find("entries");
    // A page without an entries array ends the listing with what has been gathered, rather than
    // failing it.
    if (entries == res->end() || !entries->is_array()) break;
    for (const json& e : *entries) {
      if (!e.is_object()) return base::Fail("invalid entry");
      const std::string name = textField(e, "name");
      auto mode = entryMode(e);
      if (!mode) return base::Fail(mode.error());
      // Either sign makes an entry a folder, and the test comes before the ".syn" filter so that a
      // folder with such a name stays visible.
      const bool dir = (*mode & netfs::kModeDir) != 0 || textField(e, "fileType") == "dir";
      // Resume files of unfinished transfers are not shown.
      if (!dir && name.ends_with(".syn")) continue;
      auto info = toInfo(e, netfs::JoinPath(path, name));
      if (!info) return base::Fail(info.error());
      if (fileCache_) (void)fileCache_->ReloadPath((*info)->p, (*info)->Size(), (*info)->modTime);
      out.push_back(*info);
    }
    std::string following = textField(*res, "next");
    // Besides a missing token, an empty page or the same token twice in a row ends the loop, since
    // asking again would bring no progress.
    if (following.empty() || following == next || entries->empty()) break;
    next = std::move(following);
  }
  return out;
}

base::Result<netfs::NetFileInfos> RemoteNetFileSystem::ListNetFile(const base::ContextPtr& ctx,
                                                                  const std::string& path) {
  if (dirCache_) return dirCache_->List(ctx, path);
  return ListFileNoneCache(ctx, path);
}

base::Result<std::string> RemoteNetFileSystem::HashNetFile(const base::ContextPtr&, const std::string& path,
                                                           const netfs::HashType& t) {
  auto r = remotePath(path);
  if (!r) return base::Fail(r.error());
  auto j = exchange(*this, "/api/file/basic/hash/", json{{"hashType", t.String()}, {"path", *r}}, false);
  if (!j) return base::Fail(j.error());
  auto res = j->find("result");
  if (res == j->end() || !res->is_object()) return base::Fail(ErrResponseResultEmpty());
  // A result without "hashValue" gives an empty string and no error.
  return textField(*res, "hashValue");
}

base::Result<RangeHashResult> RemoteNetFileSystem::rangeInfo(const base::ContextPtr&, const std::string& path,
                                                             int64_t offset, int64_t length) {
  auto r = remotePath(path);
  if (!r) return base::Fail(r.error());
  // Uses the route of HashNetFile with a range added; offset and length are sent as decimal text.
  // The three answers stay text here, and GetRangeInfo converts them.
  auto j = exchange(*this, "/api/file/basic/hash/",
                    json{{"hashType", "sha256"},
                         {"path", *r},
                         {"offset", std::to_string(offset)},
                         {"length", std::to_string(length)}},
                    false);
  if (!j) return base::Fail(j.error());
  auto res = j->find("result");
  if (res == j->end() || !res->is_object()) return base::Fail(ErrResponseResultEmpty());
  return RangeHashResult{textField(*res, "fileSize"), textField(*res, "hashValue"), textField(*res, "modifiedTick")};
}

base::Status RemoteNetFileSystem::RemoveNetFile(const base::ContextPtr&, const std::string& path) {
  auto r = remotePath(path);
  if (!r) return base::Fail(r.error());
  auto j = exchange(*this, "/api/file/basic/remove/", json{{"paths", {*r}}}, true);
  if (!j) return base::Fail(j.error());
  // Flushed deep, as a removed folder takes everything below it along; creating or uploading an
  // entry changes only the parent's own listing.
  flushDir(parentOf(path), true);
  return {};
}

base::Status RemoteNetFileSystem::MakeNetDir(const base::ContextPtr&, const std::string& path, netfs::FileMode mode,
                                             base::TimePoint) {
  auto r = remotePath(path);
  if (!r) return base::Fail(r.error());
  auto j = exchange(*this, "/api/file/basic/createFolder/", json{{"force", true}, {"mode", mode}, {"path", *r}}, true);
  if (!j) return base::Fail(j.error());
  flushDir(parentOf(path), false);
  return {};
}

base::Status RemoteNetFileSystem::Rename(const base::ContextPtr& ctx, const std::string& oldPath,
                                         const std::string& newPath) {
  // Has to be asked before the move, when the old path still exists: its answer decides below
  // whether the file cache is involved.
  auto st = StatNetFile(ctx, oldPath);
  if (!st) return base::Fail(st.error());
  auto from = remotePath(oldPath);
  if (!from) return base::Fail(from.error());
  // Only the check matters here; the new path itself is sent split into folder and name.
  auto to = remotePath(newPath);
  if (!to) return base::Fail(to.error());
  const std::string n = normalize(newPath);
  size_t slash = n.rfind('/');
  // For device "d1" and the new path "Home/a/b.txt", destination is "/d1/Home/a" and name is
  // "b.txt". Without a slash the destination is the device itself.
  const std::string destination =
      base::CleanPath("/" + userDev_.DeviceId + "/" + (slash == std::string::npos ? "" : n.substr(0, slash)));
  const std::string name = slash == std::string::npos ? n : n.substr(slash + 1);
  auto j = exchange(*this, "/api/file/basic/move/",
                    json{{"destination", destination}, {"paths", {*from}}, {"singleFileName", name}}, true);
  if (!j) return base::Fail(j.error());
  // Only a file's cached contents are carried over to the new name. The result is ignored because
  // the move on the device has already happened.
  if (!(*st)->IsDir() && fileCache_) (void)fileCache_->Rename(oldPath, newPath);
  if (dirCache_) {
    const std::string a = parentOf(oldPath), b = parentOf(newPath);
    flushDir(a, false);
    // Compared by cache key, so that a rename within one folder flushes its listing only once.
    if (DirCacheKey(a) != DirCacheKey(b)) flushDir(b, false);
  }
  return {};
}

// Streams a multipart form while it is being produced: one thread reads r and writes the form into
// the pipe, while this one sends the request whose body reads from it. Nothing is held in memory
// beyond one buffer, and the two must run together because each pipe write waits for its reader.
base::Status RemoteNetFileSystem::UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool force,
                                                netfs::NetFileSystem*, const netfs::NetFileInfoPtr& srcInfo,
                                                base::Reader& r) {
  if (auto rp = remotePath(path); !rp) return base::Fail(rp.error());
  const std::string n = normalize(path);
  size_t slash = n.rfind('/');
  const std::string destination =
      base::CleanPath("/" + userDev_.DeviceId + "/" + (slash == std::string::npos ? "" : n.substr(0, slash)));
  const std::string fileName = slash == std::string::npos ? n : n.substr(slash + 1);
  // Random, so that the separator is very unlikely to occur inside the uploaded data.
  const std::string boundary = "quillora" + utils::RandStringRunes(24);
  // -1 stands for an unknown size and turns off the length check at the end.
  const int64_t expect = srcInfo ? srcInfo->Size() : -1;
  const base::TimePoint created = srcInfo ? srcInfo->ModTime() : base::TimePoint{};

  auto p = std::make_shared<syncPipe>();
  // Written by the producer thread without a lock, so it may be read only after that thread is
  // joined, as finish does.
  std::optional<base::Error> producerErr;
  // The producer's own failures (the source's, a wrong length) end the
  // form without its closing boundary; a write that fails means the request
  // side stopped reading, which reports its own error.
  std::thread producer([&, p] {
    auto fail = [&](base::Error e) {
      producerErr = e;
      p->CloseWrite(e);
    };
    auto field = [&](std::string_view name, std::string_view value) {
      return p->Write("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
                      "\"\r\n\r\n" + std::string(value) + "\r\n");
    };
    if (!field("destination", destination)) return;
    if (!field("force", force ? "true" : "false")) return;
    // A zero time means none is known, and the field is left out.
    if (created != base::TimePoint{} && !field("createdTime", utils::TimeToString(created))) return;
    std::string escaped;
    for (char c : fileName) {
      // A quote or backslash would end or distort the quoted file name in the header, so a"b is
      // sent as a\"b.
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    if (!p->Write("--" + boundary + "\r\nContent-Disposition: form-data; name=\"file_0\"; filename=\"" + escaped +
                  "\"\r\nContent-Type: application/octet-stream\r\n\r\n")) {
      return;
    }
    std::vector<char> buf(256 << 10);
    int64_t copied = 0;
    for (;;) {
      auto got = r.Read(std::span<char>(buf.data(), buf.size()));
      if (!got) return fail(got.error());
      if (*got == 0) break;
      if (!p->Write(std::string_view(buf.data(), *got))) return;
      copied += static_cast<int64_t>(*got);
    }
    // Checked before the closing boundary is written, so on a mismatch the device receives a form
    // that is visibly incomplete.
    if (expect != -1 && copied != expect) return fail(ErrSizeNotMatch());
    if (!p->Write("\r\n--" + boundary + "--\r\n")) return;
    p->CloseWrite();
  });

  httpserver::Request req = NewDeviceRequest("POST", "/api/file/basic/upload/", "deviceId=" + userDev_.DeviceId);
  // -1 marks a length not known in advance, since the form is produced while it is sent.
  req.content_length = -1;
  req.body = std::make_shared<pipeReader>(p);
  req.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  setRequestHeaders(req);
  auto resp = openRequest(ctx, req);
  // Whatever happened, the producer must not wait for a reader any more.
  auto finish = [&]() -> std::optional<base::Error> {
    p->CloseRead();
    // The thread refers to this function's locals, so each way out after its start has to pass
    // through finish. CloseRead comes first because the producer may be blocked in a write.
    if (producer.joinable()) producer.join();
    return producerErr;
  };
  if (!resp) {
    // When the request fails because the source did, the source's error is the cause and is
    // reported in place of the request's.
    if (auto e = finish()) return base::Fail(*e);
    return base::Fail(resp.error());
  }
  base::Status out;
  if (resp->status == 200) {
    auto all = base::ReadAll(*resp->body, 1 << 20);
    if (!all) {
      out = base::Fail(all.error());
    } else if (auto j = decodeReply(*all); !j) {
      out = base::Fail(j.error());
    } else if (auto e = replyError(*j, true)) {
      out = base::Fail(*e);
    }
  } else {
    out = base::Fail(statusError(resp->status, *resp->body));
  }
  (void)resp->body->Close();
  auto perr = finish();
  // Once there is an answer, its error comes first; the producer's counts only if the device
  // reported success. The cached listing is flushed only when both went well.
  if (!out) return out;
  if (perr) return base::Fail(*perr);
  flushDir(parentOf(path), false);
  return {};
}

base::Result<netfs::ReadCloserPtr> RemoteNetFileSystem::openRangeFile(const base::ContextPtr& ctx,
                                                                      const std::string& path, int64_t offset,
                                                                      int64_t length, int64_t size) {
  auto r = remotePath(path);
  if (!r) return base::Fail(r.error());
  // The end is inclusive and cut to the file: offset 100, length 50 and size 120 give 100 + 20 - 1
  // = 119, hence "bytes=100-119". The offset must lie below size and length above 0, or the end
  // would fall before the start.
  const int64_t end = offset + std::min(length, size - offset) - 1;
  httpserver::Request req = NewDeviceRequest("GET", "/fileserve" + *r, "");
  const std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(end);
  req.header.Set("Range", range);
  setRequestHeaders(req);
  auto resp = openRequest(ctx, req);
  if (!resp) return base::Fail(resp.error());
  std::string got;
  // Spaces and letter case are removed before comparing, so "bytes 100-119/120" becomes
  // "bytes100-119/120".
  for (char c : resp->header.Get("Content-Range")) {
    if (c == ' ') continue;
    got += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // This one comparison stands in for a status check: an error, an answer with the whole file, or
  // a file whose size has changed since the stat does not match and is refused, so no wrong bytes
  // are taken for the range.
  if (got != "bytes" + std::to_string(offset) + "-" + std::to_string(end) + "/" + std::to_string(size)) {
    (void)resp->body->Close();
    return base::Fail(ErrRangeNotSupported());
  }
  return std::move(resp->body);
}

base::Result<std::pair<std::string, std::string>> RemoteNetFileSystem::etagFile(const base::ContextPtr& ctx,
                                                                                 const std::string& path) {
  auto r = remotePath(path);
  if (!r) return base::Fail(r.error());
  // HEAD brings the tag and type without transferring the contents.
  httpserver::Request req = NewDeviceRequest("HEAD", "/fileserve" + *r, "");
  setRequestHeaders(req);
  auto resp = openRequest(ctx, req);
  if (!resp) return base::Fail(resp.error());
  auto out = std::make_pair(resp->header.Get("Etag"), resp->header.Get("Content-Type"));
  (void)resp->body->Close();
  return out;
}

netfs::NetFileFeaturePtr RemoteNetFileSystem::NetFileFeature() { return sharedFeature(); }

// Compares lengths only: with rootPath_ "r1", "/r1" has no parent while "/r1/Home" has one.
bool RemoteNetFileSystem::HasParent(const std::string& path) {
  std::string_view p = path;
  if (p.starts_with('/')) p.remove_prefix(1);
  return p.size() > rootPath_.size();
}

// The result is relative to rootPath_ and has no leading slash: with rootPath_ "r1", the parts
// "r1", "Home" and "a" give "Home/a".
base::Result<std::string> RemoteNetFileSystem::ToAbs(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& e : parts) {
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return normalize(joined);
}

base::Result<base::ConnPtr> RemoteNetFileSystem::OpenStream(const base::ContextPtr& ctx) {
  auto s = OpenStream2(ctx, api::kTransportNormal, false);
  if (!s) return base::Fail(s.error());
  return s->stream;
}

base::Result<easyrsync::TransferStream> RemoteNetFileSystem::OpenStream2(const base::ContextPtr& ctx,
                                                                         easyrsync::TransportControl control,
                                                                         bool big) {
  easyrsync::rsyncTransport t(app_, nullptr);
  return t.OpenStream(ctx, userUUID_, userDev_.DeviceId, static_cast<easyrsync::DeviceType>(userDev_.DeviceType),
                      control, big);
}

base::Result<int64_t> RemoteNetFileSystem::uploadStream(const base::ContextPtr& ctx, easyrsync::StreamFactory& f,
                                                        base::Reader& r, int64_t streamNum, bool compress,
                                                        const std::string& dest) {
  // An uploader_ that has been set takes the place of the usual transfer and receives the same
  // arguments.
  if (uploader_) return uploader_(ctx, f, r, streamNum, compress, dest);
  return easyrsync::CdcStreamConn(ctx, f, r, streamNum, compress, dest);
}

// Stats the path first, so a missing file fails here and an opened one starts with a known size
// and kind.
base::Result<std::unique_ptr<remoteFile>> RemoteNetFileSystem::openFile(const base::ContextPtr& ctx,
                                                                        const std::string& path) {
  auto st = StatNetFile(ctx ? ctx : base::Background(), path);
  if (!st) {
    Log().Debugln("remote net file p=", path, "err=", st.error().Text());
    return base::Fail(st.error());
  }
  // The stat may come from the directory cache as another info type; its values are then copied,
  // because remoteFile needs a remoteFileInfo whose size it can update.
  auto info = std::dynamic_pointer_cast<remoteFileInfo>(*st);
  if (!info) {
    info = std::make_shared<remoteFileInfo>();
    info->p = path;
    info->mode = (*st)->Mode();
    info->size = (*st)->Size();
    info->modTime = (*st)->ModTime();
    info->link = (*st)->Link();
  }
  // The file shares ownership of the file system, so this object must itself be held by a shared
  // pointer.
  return std::make_unique<remoteFile>(shared_from_this(), std::move(info));
}

base::Result<netfs::NetFilePtr> RemoteNetFileSystem::OpenNetFile(const base::ContextPtr& ctx,
                                                                 const std::string& path) {
  auto f = openFile(ctx, path);
  if (!f) return base::Fail(f.error());
  return netfs::NetFilePtr(std::move(*f));
}

base::Result<netfs::NetFilePtr> RemoteNetFileSystem::Open(const std::string& name) {
  return OpenNetFile(base::Background(), name);
}

base::Result<netfs::WebDavFilePtr> RemoteNetFileSystem::OpenWebDavFile(const base::ContextPtr& ctx,
                                                                       const std::string& path, int flags,
                                                                       netfs::FileMode) {
  const int kCreate = O_RDWR | O_CREAT | O_TRUNC;
  // The WebDAV handler writes a body under a fresh name (write, create,
  // exclusive), writes through an existing file (write, truncate) and makes
  // a copy's destination (write, create, truncate). The device knows only
  // read, read and write, and create-when-missing; an exclusive create
  // becomes a stat first, so an existing file is never written over. Other
  // combinations stay refused.
  int f0 = flags & ~(O_NOFOLLOW | O_CLOEXEC);
  // Remembered now because flags is rewritten below, and the O_RDWR that replaces a truncating
  // open no longer shows it.
  const bool truncate = (f0 & O_TRUNC) != 0;
  if (f0 == (O_WRONLY | O_CREAT | O_EXCL) || f0 == (O_RDWR | O_CREAT | O_EXCL)) {
    auto st = StatNetFile(ctx ? ctx : base::Background(), path);
    if (st) return base::Fail(base::ErrExist());
    // Only a definite "does not exist" lets the create go on; after any other failure it is
    // unknown whether a file is there.
    if (!st.error().Is(base::ErrNotExist())) return base::Fail(st.error());
    flags = kCreate;
  } else if (f0 == (O_WRONLY | O_CREAT | O_TRUNC)) {
    flags = kCreate;
  } else if (f0 == (O_WRONLY | O_TRUNC) || f0 == (O_RDWR | O_TRUNC)) {
    // Without O_CREAT a missing file stays an error: openFile fails and the create step below does
    // not apply.
    flags = O_RDWR;
  } else {
    flags = f0;
  }
  if (flags != O_RDONLY && flags != O_RDWR && flags != kCreate) return base::Fail(api::ErrNotSupported());
  auto f = openFile(ctx, path);
  // Creates the missing file by uploading an empty one, with force sent as false. The upload
  // flushes the parent's cached listing, so the second openFile can see the new file.
  if (flags == kCreate && !f && f.error().Is(base::ErrNotExist())) {
    auto info = std::make_shared<remoteFileInfo>();
    info->p = path;
    info->size = 0;
    base::StringReader empty("");
    if (auto s = UploadNetFile(ctx, path, false, nullptr, info, empty); !s) return base::Fail(s.error());
    f = openFile(ctx, path);
  } else if (f && truncate && !(*f)->Stat().value()->IsDir() && !(*f)->Stat().value()->IsSymlink()) {
    // An existing file opened to be truncated ends empty even when nothing
    // is written (an empty body put over it, an empty file copied onto it).
    (*f)->TruncateOnClose();
  }
  if (!f) return base::Fail(f.error());
  return netfs::WebDavFilePtr(std::move(*f));
}

// --- the explorer

class remoteExplorerRouter final : public api::FileExplorer {
 public:
  remoteExplorerRouter(api::App& app, std::shared_ptr<RemoteNetFileSystem> fs) : app_(app), rfs_(std::move(fs)) {}

  base::Result<api::FileJobKeys> Copy(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                      std::string_view destination, std::string_view newName, bool direct) override {
    // Copy and Move differ only in the word given to Rsync; the transfer itself is the app's work,
    // run for this file system's user.
    return app_.Rsync(ctx, paths, destination, newName, "copy", rfs_->UserUUID(), direct);
  }
  base::Result<api::FileJobKeys> Move(const base::ContextPtr& ctx, const std::vector<std::string>& paths,
                                      std::string_view destination, std::string_view newName, bool direct) override {
    return app_.Rsync(ctx, paths, destination, newName, "move", rfs_->UserUUID(), direct);
  }

  // Nothing else has an explorer behind it.
  std::shared_ptr<actionlvdb::UserActionDB> ActionDB() override { return nullptr; }
  base::Status AddRecent(const base::ContextPtr&, std::string_view, std::string_view) override { return no(); }
  base::Status AddStar(const base::ContextPtr&, std::string_view) override { return no(); }
  base::Status ChangeModTime(const base::ContextPtr&, std::string_view, base::TimePoint) override { return no(); }
  base::Result<bool> CheckModTime(const base::ContextPtr&, std::string_view, base::TimePoint, int64_t) override {
    return no();
  }
  base::Status Chmod(const base::ContextPtr&, const std::vector<std::string>&, uint32_t, bool) override {
    return no();
  }
  base::Status Compress(const base::ContextPtr&, const std::vector<std::string>&, std::string_view,
                        std::string_view) override {
    return no();
  }
  base::Status CreateSymlink(const base::ContextPtr&, std::string_view, std::string_view) override { return no(); }
  base::Status Decompress(const base::ContextPtr&, std::string_view, std::string_view, std::string_view) override {
    return no();
  }
  base::Status Delete(const base::ContextPtr&, const std::vector<std::string>&, bool) override { return no(); }
  base::Result<api::CachedImage> GetCacheImage(std::string_view, int, int) override { return no(); }
  base::Result<std::string> Hash(const base::ContextPtr&, std::string_view, std::string_view) override {
    return no();
  }
  base::Result<api::ListPage> ListDir(const base::ContextPtr&, const sdkbase::models::FileBasicListRequest&) override {
    return no();
  }
  base::Status Mkdir(const base::ContextPtr&, std::string_view, uint32_t) override { return no(); }
  base::Result<api::HttpFilePtr> Open(std::string_view) override { return no(); }
  base::Result<std::unique_ptr<api::ReadCloser>> OpenFile(const base::ContextPtr&, std::string_view, int64_t,
                                                          int64_t) override {
    return no();
  }
  // Has no result through which to refuse, so the call is simply dropped.
  void RecentClick(const base::ContextPtr&, std::string_view, std::string_view) override {}
  base::Status RemoveStar(const base::ContextPtr&, std::string_view) override { return no(); }
  api::RootMap RootPaths() override { return rfs_->Device().RootPaths; }
  base::Result<api::FileEntries> Stat(const base::ContextPtr&, const std::vector<std::string>&) override {
    return no();
  }
  base::Status UploadFile(const base::ContextPtr&, std::string_view, std::string_view, bool, base::Reader&) override {
    return no();
  }

 private:
  // An unexpected value converts to a Status as well as to a Result of any type, so one helper
  // serves all the refusals above.
  static std::unexpected<base::Error> no() { return base::Fail(api::ErrNotSupported()); }
  api::App& app_;
  std::shared_ptr<RemoteNetFileSystem> rfs_;
};

namespace remotefs_impl {

// Ties the file system, its explorer and an HTTP router over that explorer into one virtual
// device. All three are created together and live as long as this object.
class RemoteExplorer final : public api::UserVirtualDevice {
 public:
  RemoteExplorer(api::App& app, std::shared_ptr<RemoteNetFileSystem> fs)
      : fs_(std::move(fs)), rexp_(std::make_shared<remoteExplorerRouter>(app, fs_)) {
    router_ = fileserve::NewFileRouter(false, rexp_);
  }
  // Nothing to release: streams belong to the answers and files that opened them, and those hold
  // their own share of the file system.
  base::Status Close() override { return {}; }
  // The prefix keeps the virtual device apart from the real one: for device "d1" this is
  // "VIRTUAL_REMOTE_d1", while RelativeDeviceId gives "d1".
  std::string DeviceId() override { return "VIRTUAL_REMOTE_" + fs_->Device().DeviceId; }
  // A borrowed pointer, valid only while this object lives.
  api::FileExplorer* FileExplorer() override { return rexp_.get(); }
  api::HttpHandler FileRouter() override { return router_; }
  std::shared_ptr<netfs::NetFileSystem> NetFileSystem() override { return fs_; }
  std::string RelativeDeviceId() override { return fs_->Device().DeviceId; }
  // The first element names a root and the rest is joined below it: "Home", "a", "b.txt" resolves
  // "a/b.txt" against the absolute path of "Home". No elements or an unknown root give an empty
  // string, not an error.
  std::string ToAbs(const std::vector<std::string>& elems) override {
    if (elems.empty()) return "";
    const auto& roots = fs_->Device().RootPaths;
    auto it = roots.find(elems[0]);
    if (it == roots.end()) return "";
    std::string rest;
    for (size_t i = 1; i < elems.size(); ++i) {
      if (i > 1) rest += '/';
      rest += elems[i];
    }
    return utils::RealPathNormalize(it->second.AbsPath, rest);
  }
  sdkbase::message::UserDevice UserDevice() override {
    // A copy, so that the virtual id does not replace the real one that requests to the device
    // need.
    sdkbase::message::UserDevice d = fs_->Device();
    d.DeviceId = DeviceId();
    return d;
  }
  std::string VirtualName() override { return fs_->Device().DeviceName; }

 private:
  std::shared_ptr<RemoteNetFileSystem> fs_;
  std::shared_ptr<remoteExplorerRouter> rexp_;
  api::HttpHandler router_;
};

}  // namespace remotefs_impl

api::UserVirtualDevicePtr CreateRemoteExplorer(api::App& app, std::string_view sessionId, std::string_view userUUID,
                                               std::string_view uid, const sdkbase::message::UserDevice& device) {
  // Created without caches, so stats, listings and ranges go to the device unless SetCache is
  // called on it.
  auto fs = std::make_shared<RemoteNetFileSystem>(app, std::string(sessionId), std::string(userUUID),
                                                  std::string(uid), device);
  return std::make_shared<RemoteExplorer>(app, std::move(fs));
}

}  // namespace quillora::app
