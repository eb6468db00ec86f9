/*
 * Serves large files of another device by fetching them in chunks, with a storage bucket between
 * the two devices. r2RelayDownloader supplies the download managers with what they call for:
 * chunks of local files, temporary files, bucket transfers and requests to the other device. There
 * is one manager for each remote device id, and the managers share one runner, which Start sets
 * going. A download begins in downloadBigFile, which opens the file through a manager and streams
 * it to the caller. The two POST routes receive what RequestToUploader and RequestToDownloader
 * send from the other side, so the message formats of both must change together.
 */
#include "app/relaydownloader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "app/appbase.h"
#include "app/filedownload.h"
#include "app/forward.h"
#include "app/log.h"
#include "app/r2filepool.h"
#include "app/relayfactory.h"
#include "app/remotefs.h"
#include "app/wrappers.h"
#include "chunkrelay/range_transfer/range_transfer.h"
#include "chunkrelay/reverse_range/reverse_range.h"
#include "easyrsync/paths.h"
#include "fileserve/content.h"
#include "httpcache/httpcache.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/beneath.h"
#include "lib/fs/path.h"
#include "lib/httpserver/url.h"
#include "lib/httpserver/wire.h"
#include "lib/netfs/remotefile.h"
#include "sdkbase/message/reply.h"

namespace quillora::app {

namespace crtypes = chunkrelay::types;
namespace crelay = chunkrelay::relay;
using json = nlohmann::json;

namespace {

constexpr size_t kRelayWorkers = 3;
// This caps the idle files, not those in use: 32 files of 4 MiB leave at most 128 MiB waiting on
// disk.
constexpr size_t kPoolFiles = 32;
constexpr size_t kObjectNameBytes = 16;
// Relay message bodies are small; anything bigger is refused.
constexpr size_t kMaxRelayBody = 1 << 20;

const base::Error& errNoExtra() {
  static const base::Error e("no extra params provided");
  return e;
}

// Each byte gives two hex digits, high half first, so byte 0x0a becomes "0a" and 16 bytes make a
// name of 32 characters. The bytes are taken as unsigned because a negative value would index
// outside kDigits.
std::string newObjectName() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string r = chunkrelay::range_transfer::NewRelayKey().substr(0, kObjectNameBytes);
  std::string out;
  for (unsigned char c : r) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Null when the path is of another type; callers turn that into errNoExtra instead of using it.
const r2RelayPath* asRelayPath(const crtypes::DownloadPath& p) { return dynamic_cast<const r2RelayPath*>(&p); }

httpserver::Request newRelayRequest(std::string method, const std::string& path, const std::string& query,
                                    const base::ContextPtr& ctx) {
  auto req = NewDeviceRequest(std::move(method), path, query);
  req.ctx = ctx ? ctx : base::Background();
  return req;
}

// Closes an answer's body (and the peer stream it came on).
void closeBody(httpserver::Response& r) {
  // Only a StreamBody has a stream to close. For another kind of body, or none, the cast gives
  // null and nothing is done.
  if (auto* b = dynamic_cast<httpcache::StreamBody*>(r.body.get())) (void)b->Close();
}

// A body that closes its answer's stream.
class responseBody final : public crtypes::ReadCloser {
 public:
  explicit responseBody(httpserver::Response r) : r_(std::move(r)) {}
  // Dropping the body unread still ends the stream. closed_ lets an explicit Close come first
  // without closing twice.
  ~responseBody() override { (void)Close(); }
  base::Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return base::Fail(base::ErrClosed());
    return r_.body->Read(buf);
  }
  base::Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    closeBody(r_);
    return base::Ok();
  }

 private:
  httpserver::Response r_;
  bool closed_ = false;
};

// The whole value must be one non-negative number: "4194304" passes, while "", "12a", "-1" and a
// number too large for 64 bits all fail. Stopping at the first bad character would take "12a" for
// 12.
base::Result<int64_t> parseLength(const base::Headers& h) {
  const std::string v = h.Get("Content-Length");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) {
    return base::Fail(base::Error("failed to parse Content-Length header: invalid syntax"));
  }
  return n;
}

// strptime reads up to the zone, which must then be exactly GMT or UTC, and timegm takes the
// fields as UTC whatever the local zone is. "Thu, 01 Jan 1970 00:01:00 GMT" gives 60 seconds after
// the epoch.
base::Result<base::TimePoint> parseModified(const base::Headers& h) {
  const std::string v = h.Get("Last-Modified");
  struct tm tm {};
  const char* end = ::strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S ", &tm);
  if (end == nullptr || (std::string_view(end) != "GMT" && std::string_view(end) != "UTC")) {
    return base::Fail(base::Error("failed to parse Last-Modified header: " + v));
  }
  return base::TimePoint(std::chrono::seconds(::timegm(&tm)));
}

// An object of the bucket being read.
class objectBody final : public crtypes::ReadCloser {
 public:
  // Owns the bucket's reader and passes calls straight on, only to give it the type the download
  // managers expect.
  explicit objectBody(chunkrelay::r2::ReadCloserPtr r) : r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  base::Status Close() override { return r_->Close(); }

 private:
  chunkrelay::r2::ReadCloserPtr r_;
};

// The reversed chunk of a file as the relay reads it.
class localChunkReader final : public crtypes::ReadSeekCloser {
 public:
  explicit localChunkReader(std::unique_ptr<chunkrelay::reverse_range::ReverseRanger> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return r_->Seek(off, w); }
  base::Status Close() override { return r_->Close(); }

 private:
  std::unique_ptr<chunkrelay::reverse_range::ReverseRanger> r_;
};

// Lets netfs::RemoteFile stand in as the managers' RemoteFile. The size is given once, at
// construction, and the opener is shared because reads may need it for as long as the file lives.
class relayRemoteFile final : public crtypes::RemoteFile {
 public:
  relayRemoteFile(std::shared_ptr<crtypes::RangeOpener> o, int64_t size) : f_(std::move(o), size) {}
  base::Result<size_t> Read(std::span<char> buf) override { return f_.Read(buf); }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override { return f_.ReadAt(buf, off); }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return f_.Seek(off, w); }
  base::Status Close() override { return f_.Close(); }

 private:
  netfs::RemoteFile f_;
};

// The remote file as the file server reads content.
class remoteContent final : public base::ReadSeeker {
 public:
  // Borrows the file: it must outlive this object, and closing it stays with downloadBigFile.
  explicit remoteContent(crtypes::RemoteFile& f) : f_(f) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = f_.Read(buf);
    // The answer is already under way: the reason it ends short shows only here.
    if (!n && !n.error().Is(base::ErrEOF())) Log().Debugln("relay download read err=", n.error().Text());
    return n;
  }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return f_.Seek(off, w); }

 private:
  crtypes::RemoteFile& f_;
};

base::Result<std::string> readBody(httpserver::Request& r) {
  return base::ReadAll(r.Body(), kMaxRelayBody);
}

}  // namespace

// --- the service

r2RelayDownloader::r2RelayDownloader(AppBase& app, relayIPGetter& ips, std::shared_ptr<storageAutoDelete> storage,
                                     std::string pool_dir, base::Clock& clock)
    : app_(app),
      ips_(ips),
      storage_(std::move(storage)),
      pool_(R2FilePool::New(kPoolFiles, std::move(pool_dir), clock)),
      runner_(std::make_shared<crelay::DownloadRunner>(kRelayWorkers, clock)) {}

r2RelayDownloader::~r2RelayDownloader() { (void)Close(); }

void r2RelayDownloader::Start(const base::ContextPtr& ctx) { runner_->Start(ctx); }

// The flag makes a second call, such as the destructor's, return at once. The managers are closed
// before the runner and the pool they work with.
base::Status r2RelayDownloader::Close() {
  std::vector<crelay::DownloadManager*> mgrs;
  {
    std::lock_guard g(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    // Only the pointers are gathered under the lock. Closing the managers while holding mu_ would
    // block each getOrCreateManager call until they had all finished.
    for (auto& [id, m] : mgrs_) mgrs.push_back(m.get());
  }
  for (auto* m : mgrs) (void)m->Close();
  (void)runner_->Close();
  (void)pool_->Close();
  return base::Ok();
}

// The lookup inserts an empty entry for a new id, which is filled before the lock goes, so two
// callers with the same id get the same manager. The returned reference is used without the lock;
// it points at the manager itself, not at the map entry, so later insertions do not move it.
crelay::DownloadManager& r2RelayDownloader::getOrCreateManager(const std::string& remote_id) {
  std::lock_guard g(mu_);
  auto& m = mgrs_[remote_id];
  if (!m) m = std::make_unique<crelay::DownloadManager>(remote_id, runner_, this);
  return *m;
}

std::string r2RelayDownloader::LocalClientID() { return app_.DeviceId(); }

// Finds the file through the explorer of the path's user token, so only roots which that user can
// see are served. The path is split into device, root and rest, the rest is opened beneath the
// root, and the open file is wrapped in a reader for the chunk. The info returned beside it
// describes the whole file, not the chunk.
base::Result<crtypes::LocalChunk> r2RelayDownloader::ChunkFromLocalFile(const base::ContextPtr&,
                                                                      const crtypes::DownloadPath& path, int64_t chunk) {
  const r2RelayPath* p = asRelayPath(path);
  if (!p) return base::Fail(errNoExtra());
  api::DeviceService* ds = app_.GetDeviceService();
  if (!ds) return base::Fail(api::ErrNotSupported());
  auto ex = ds->GetExplorer(p->UserToken);
  // Two different outcomes: the lookup itself can fail, or it can succeed without an explorer,
  // which counts as not supported.
  if (!ex) return base::Fail(ex.error());
  if (!*ex) return base::Fail(api::ErrNotSupported());
  auto split = api::SplitDeviceRoot(fs::CleanPath(p->RemotePath));
  if (!split) return base::Fail(split.error());
  // The path names its device, and only this device's files can be read from disk here.
  if (split->device_id != app_.DeviceId()) return base::Fail("Invalid device ID");
  auto roots = (*ex)->RootPaths();
  auto it = roots.find(split->root);
  // A path that stops at the device, an unknown root and a root without a folder on disk all end
  // here, before an empty path could be opened as a root.
  if (split->root == "/" || it == roots.end() || it->second.AbsPath.empty()) return base::Fail("root not found");
  // Opened from the root, links followed only while they stay inside it.
  fs::RootDir root(it->second.AbsPath);
  auto fd = root.Open(split->rest, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    if (fd.error().Is(fs::ErrOutsideRoot())) return base::Fail(easyrsync::ErrPathNotAllowed());
    return base::Fail(fd.error());
  }
  struct stat st {};
  // Asked of the open descriptor, not of the path, so the type, size and time belong to the very
  // file that will be read, even if the name is replaced meanwhile.
  if (::fstat(fd->Get(), &st) != 0) return base::Fail(base::ErrnoError("stat", errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("not a file");
  if (chunk < 0) return base::Fail("invalid chunk");
  const int64_t start = crtypes::ChunkStart(chunk);
  // Only whole chunks go through the bucket.
  if (start + crtypes::kChunkSize > static_cast<int64_t>(st.st_size)) return base::Fail(base::ErrEOF());
  crtypes::LocalChunk out;
  out.info.TotalSize = st.st_size;
  out.info.ModTime =
      base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // Ownership of the descriptor moves to the file object here, and from there to the reader, whose
  // Close ends it.
  auto file = fs::FileFromFd(fd->Release(), p->RemotePath);
  out.reader = std::make_unique<localChunkReader>(
      std::make_unique<chunkrelay::reverse_range::ReverseRanger>(std::move(file), start));
  return out;
}

// Neither argument is used, since pool files come in one size. Closing the returned file gives it
// back to the pool.
base::Result<crtypes::FileWriterAtPtr> r2RelayDownloader::CreateTempFile(const base::ContextPtr&, int64_t) {
  auto f = pool_->NewFile();
  if (!f) return base::Fail(f.error());
  return crtypes::FileWriterAtPtr(std::move(*f));
}

base::Result<crtypes::ReadCloserPtr> r2RelayDownloader::DownloadFromStorage(const base::ContextPtr& ctx,
                                                                         const std::string& key) {
  auto r = storage_->DownloadFile(ctx, key);
  if (!r) return base::Fail(r.error());
  return crtypes::ReadCloserPtr(std::make_unique<objectBody>(std::move(*r)));
}

// With later set, the key is only handed over and Ok says nothing about the removal; otherwise the
// caller gets the result of the removal itself.
base::Status r2RelayDownloader::RemoveFromStorage(const base::ContextPtr&, const std::string& key, bool later) {
  if (later) {
    storage_->RemoveLater(key);
    return base::Ok();
  }
  return storage_->RemoveFile(key);
}

// The body is owned here and is closed whether or not the upload worked. An upload error wins over
// a close error, which is reported only when the upload succeeded.
base::Status r2RelayDownloader::UploadToStorage(const base::ContextPtr& ctx, const std::string& key,
                                                crtypes::ReadSeekCloserPtr body) {
  auto st = storage_->UploadFile(ctx, key, *body);
  auto cl = body->Close();
  if (!st) return st;
  return cl;
}

base::Result<crtypes::RemoteFilePtr> r2RelayDownloader::NewRemoteFile(std::shared_ptr<crtypes::RangeOpener> opener,
                                                                    int64_t size) {
  return crtypes::RemoteFilePtr(std::make_unique<relayRemoteFile>(std::move(opener), size));
}

// Makes the token the other device will show when it calls this one, so it is made for this
// device's own id. send makes the opposite kind, for the remote id.
base::Result<std::string> r2RelayDownloader::localDeviceToken(const r2RelayPath& p) {
  if (p.SessionID.empty()) return base::Fail("sessionID not found");
  return genDeviceToken(app_, p.SessionID, app_.DeviceId());
}

// The one way out to the other device, used by the info, range and message calls. A token that
// came with the path wins, as on the uploader's side, where the session was taken out of the path.
// Otherwise a token for the remote device is made from the session, and having neither is an
// error.
base::Result<httpserver::Response> r2RelayDownloader::send(const r2RelayPath& p, const std::string& remote_id,
                                                           httpserver::Request& req) {
  req.header.Set(std::string(kRequestDeviceHeader), app_.DeviceId());
  if (!p.FromDeviceToken.empty()) {
    req.header.Set(std::string(kDeviceTokenHeader), p.FromDeviceToken);
  } else if (p.SessionID.empty()) {
    return base::Fail("sessionID and fromDeviceToken are both empty");
  } else {
    auto token = genDeviceToken(app_, p.SessionID, remote_id);
    if (!token) return base::Fail(token.error());
    // The session itself must not travel to the other device, so headers that could carry it go
    // before the token is set.
    req.header.Del("SESSIONID");
    req.header.Del("Cookie");
    req.header.Set(std::string(kDeviceTokenHeader), *token);
  }
  auto opener = app_.openerToOtherDevice(2, p.UserToken, remote_id, static_cast<api::DeviceType>(p.DeviceType),
                                         static_cast<api::AccessType>(p.AccessType));
  return opener(req);
}

base::Result<crtypes::StorageFileInfo> r2RelayDownloader::GetFileInfo(const base::ContextPtr& ctx,
                                                                    const std::string& remote_id,
                                                                    const crtypes::DownloadPath& path) {
  const r2RelayPath* p = asRelayPath(path);
  if (!p) return base::Fail(errNoExtra());
  Log().Debugln("requesting url=", "/fileserve" + p->RemotePath);
  auto req = newRelayRequest("HEAD", "/fileserve" + p->RemotePath, "", ctx);
  auto resp = send(*p, remote_id, req);
  if (!resp) return base::Fail(base::Error("failed to execute HEAD request", resp.error()));
  // Closes the answer on each of the returns below, so a new early return needs no cleanup of its
  // own.
  struct closer {
    httpserver::Response& r;
    ~closer() { closeBody(r); }
  } close{*resp};
  if (resp->status != 200) {
    // The error text goes to the log only, read with a limit of 4096; the caller learns just the
    // status, and a failed read logs an empty text.
    auto head = base::ReadAll(*resp->body, 4096);
    Log().Debugln("get resp=", head ? *head : std::string());
    return base::Fail(base::Error("unexpected status code: " + std::to_string(resp->status)));
  }
  auto mod = parseModified(resp->header);
  if (!mod) return base::Fail(mod.error());
  auto size = parseLength(resp->header);
  if (!size) return base::Fail(size.error());
  std::string tag = resp->header.Get("ETag");
  // Only a plain quoted tag is unwrapped: "abc" in quotes becomes abc, while a weak tag, which
  // starts with W/, stays as it came. A tag of two quotes alone becomes empty and is refused
  // below.
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  if (tag.empty()) return base::Fail("ETag header not found");
  return crtypes::StorageFileInfo{*size, *mod, tag};
}

base::Result<crtypes::RemoteRange> r2RelayDownloader::OpenRangeRemote(const base::ContextPtr& ctx,
                                                                    const std::string& remote_id,
                                                                    const crtypes::DownloadPath& path, int64_t start,
                                                                    int64_t length) {
  const r2RelayPath* p = asRelayPath(path);
  if (!p) return base::Fail(errNoExtra());
  // A length of zero would ask for a range that ends before it starts.
  if (length <= 0) return base::Fail("invalid range");
  auto req = newRelayRequest("GET", "/fileserve" + p->RemotePath, "noetag=true", ctx);
  // The end of an HTTP range is inclusive, hence the minus one: start 100 and length 50 ask for
  // bytes=100-149.
  req.header.Set("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1));
  auto resp = send(*p, remote_id, req);
  if (!resp) return base::Fail(base::Error("failed to execute range request", resp.error()));
  // Only a partial answer will do. A 200 would carry the file from its first byte, which is the
  // wrong data for a range that starts later.
  if (resp->status != 206) {
    closeBody(*resp);
    return base::Fail(base::Error("unexpected status code: " + std::to_string(resp->status)));
  }
  auto mod = parseModified(resp->header);
  auto size = parseLength(resp->header);
  if (!mod || !size) {
    closeBody(*resp);
    return base::Fail(!mod ? mod.error() : size.error());
  }
  // A part other than the one asked for is never taken for it.
  if (*size != length) {
    closeBody(*resp);
    return base::Fail(base::Error("unexpected range length: " + std::to_string(*size)));
  }
  // The size here is that of the part, not of the file, and the tag is left empty because the
  // query asked for none. The body takes over the response, so the stream stays open until the
  // reader closes or drops it.
  return crtypes::RemoteRange{{*size, *mod, {}}, std::make_unique<responseBody>(std::move(*resp))};
}

namespace {

// One JSON exchange on a relay route; the answer's body decoded by parse.
template <typename T>
base::Result<T> roundTrip(const std::function<base::Result<httpserver::Response>(httpserver::Request&)>& send,
                          const base::ContextPtr& ctx, std::string_view route, const std::string& query,
                          const json& body, const std::function<base::Result<T>(std::string_view)>& parse) {
  // The text is built once, so the length announced and the body sent cannot differ. Anything but
  // a 200 is an error, and failures to read or to parse the answer both come back as a failure to
  // decode it.
  const std::string text = body.dump();
  auto req = newRelayRequest("POST", std::string(route), query, ctx);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  req.content_length = static_cast<int64_t>(text.size());
  req.body = httpserver::BodyFromString(text);
  auto resp = send(req);
  if (!resp) return base::Fail(base::Error("request failed", resp.error()));
  // The answer is read in full and parsed before this closes it, so nothing returned depends on
  // the stream.
  struct closer {
    httpserver::Response& r;
    ~closer() { closeBody(r); }
  } close{*resp};
  if (resp->status != 200) return base::Fail(base::Error("unexpected status code: " + std::to_string(resp->status)));
  auto all = base::ReadAll(*resp->body, kMaxRelayBody);
  if (!all) return base::Fail(base::Error("failed to decode response", all.error()));
  auto v = parse(*all);
  if (!v) return base::Fail(base::Error("failed to decode response", v.error()));
  return v;
}

// With exceptions turned off, a text that does not parse gives a discarded value instead of
// throwing.
json jsonOf(const std::string& text) { return json::parse(text, nullptr, false); }

}  // namespace

base::Result<crtypes::DataFromUploader> r2RelayDownloader::RequestToUploader(const base::ContextPtr& ctx,
                                                                           const std::string& remote_id,
                                                                           const crtypes::DownloadPath& path,
                                                                           const crtypes::DownloaderUnique& u,
                                                                           const crtypes::DataFromDownloader& data) {
  Log().Debugln("requestToUploader localClientID=", app_.DeviceId(), "remote=", remote_id);
  const r2RelayPath* p = asRelayPath(path);
  if (!p) return base::Fail(errNoExtra());
  // The uploader calls back with a token this device accepts, never with
  // the session.
  r2RelayPath copy = *p;
  copy.SessionID.clear();
  // Made from the original path, because the copy has lost its session by now and localDeviceToken
  // would fail on it.
  auto token = localDeviceToken(*p);
  if (!token) return base::Fail(token.error());
  copy.FromDeviceToken = *token;
  json body = {{"fromClientID", app_.DeviceId()}};
  // Relay addresses are exchanged only when the download is new: ours goes out here if there is
  // one, and the uploader's is taken from its answer below.
  if (data.NewCreated) {
    if (auto ip = ips_.GetOneIP(); !ip.empty()) body["relayIP"] = ip;
  }
  body["path"] = json::parse(relayPathJson(copy));
  body["unique"] = jsonOf(crtypes::ToJson(u));
  body["data"] = jsonOf(crtypes::ToJson(data));
  auto got = roundTrip<crtypes::DataFromUploader>(
      [&](httpserver::Request& req) { return send(*p, remote_id, req); }, ctx, kRelayFromDownloaderPath,
      "deviceId=" + httpserver::QueryEscape(remote_id), body,
      [](std::string_view t) { return crtypes::DataFromUploaderFromJson(t); });
  if (!got) return got;
  if (data.NewCreated && !got->RelayIP.empty()) ips_.AddNewIP(got->RelayIP);
  return got;
}

// The reverse call, from uploader to downloader. The path is the one the downloader sent, so its
// FromDeviceToken is what send shows, and no session is needed. It goes back in the body
// unchanged.
base::Result<crtypes::DataFromDownloader> r2RelayDownloader::RequestToDownloader(
    const base::ContextPtr& ctx, const std::string& remote_id, const crtypes::DownloadPath& path,
    const crtypes::DownloaderUnique& u, const crtypes::DataFromUploader& data) {
  const r2RelayPath* p = asRelayPath(path);
  if (!p) return base::Fail(errNoExtra());
  json body = {{"fromClientID", app_.DeviceId()},
               {"path", json::parse(relayPathJson(*p))},
               {"unique", jsonOf(crtypes::ToJson(u))},
               {"data", jsonOf(crtypes::ToJson(data))}};
  auto got = roundTrip<crtypes::DataFromDownloader>(
      [&](httpserver::Request& req) { return send(*p, remote_id, req); }, ctx, kRelayFromUploaderPath,
      "deviceId=" + httpserver::QueryEscape(remote_id), body,
      [](std::string_view t) { return crtypes::DataFromDownloaderFromJson(t); });
  // The path's tokens stay out of the log.
  if (!got) Log().Debugln("path=", p->RemotePath, "err=", got.error().Text());
  return got;
}

// --- the routes

void RegisterRelayDownloadRoutes(api::App& app, httpserver::Router& router, std::function<r2RelayDownloader*()> get) {
  // The uploader's side: a downloader of the caller asks for chunks.
  auto from_downloader = WrapSession(
      app, [get](std::string_view user_token, httpserver::ResponseWriter& w, httpserver::Request& r,
                 const httpserver::Params&, api::App&) -> base::Status {
        auto text = readBody(r);
        if (!text) return base::Fail(text.error());
        auto b = decodeRelayMessage(*text, true);
        if (!b) return base::Fail(b.error());
        auto data = crtypes::DataFromDownloaderFromJson(b->data);
        if (!data) return base::Fail(data.error());
        // Asked for on each request, not when the routes are registered, so the downloader may be
        // set up later or be absent.
        r2RelayDownloader* rd = get();
        if (!rd) return base::Fail("Failed to get relay downloader");
        // The file is read with the rights of the caller, whatever the
        // body names.
        b->path->UserToken = std::string(user_token);
        b->path->Fill();
        if (!b->relayIP.empty()) rd->ips().AddNewIP(b->relayIP);
        Log().Debugln("createManager remoteClientID=", b->fromClientID, "downloadID=", b->unique.DownloaderID);
        // Managers are kept by the id of the device at the other end, here the one asking, so
        // later messages with the same id reach the same manager.
        auto& mgr = rd->getOrCreateManager(b->fromClientID);
        auto up = mgr.CreateChunkUploader(r.ctx, b->unique, b->path, *data);
        if (!up) return base::Fail(base::Error("Failed to create chunk uploader", up.error()));
        auto answer = (*up)->ResponseRemote(r.ctx, *data);
        if (!answer) return base::Fail(base::Error("Failed to get response from remote", answer.error()));
        // The answer to the address taken in above: after a new download each side can know the
        // other's.
        if (data->NewCreated) answer->RelayIP = rd->ips().GetOneIP();
        sdkbase::message::RespJson(200, crtypes::ToJson(*answer), w);
        return base::Ok();
      });
  // The downloader's side: the uploader reports.
  auto from_uploader = WrapSession(
      app, [get](std::string_view, httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                 api::App&) -> base::Status {
        auto text = readBody(r);
        // Unlike the route above, this one hides the reason: a bad body, message or data all give
        // the same text.
        if (!text) return base::Fail("Invalid request data");
        auto b = decodeRelayMessage(*text, false);
        if (!b) return base::Fail("Invalid request data");
        auto data = crtypes::DataFromUploaderFromJson(b->data);
        if (!data) return base::Fail("Invalid request data");
        r2RelayDownloader* rd = get();
        if (!rd) return base::Fail("Failed to get relay downloader");
        auto& mgr = rd->getOrCreateManager(b->fromClientID);
        auto answer = mgr.RequestFromUploader(r.ctx, b->unique, *data);
        crtypes::DataFromDownloader out;
        if (answer) {
          out = std::move(*answer);
        } else {
          // A failure inside the manager still goes out as a 200, with the reason in ErrStr. The
          // request id and file info are copied from the question, so the uploader can tell which
          // request failed.
          out.RequestID = data->RequestID;
          out.FileInfo = data->FileInfo;
          out.ErrStr = answer.error().Text();
        }
        sdkbase::message::RespJson(200, crtypes::ToJson(out), w);
        return base::Ok();
      });
  router.POST(kRelayFromDownloaderPath, from_downloader);
  router.POST(kRelayFromUploaderPath, from_uploader);
}

// --- the big-file download

base::Status AppBase::downloadBigFile(httpserver::ResponseWriter& w, httpserver::Request& r,
                                      std::string_view session, std::string_view user_token,
                                      std::string_view device_id, std::string_view path) {
  if (!user_service_) return base::Fail(api::ErrNotSupported());
  auto dev = user_service_->GetDevice(session, device_id);
  if (!dev) return base::Fail(dev.error());
  // Without the relay feature the caller gets an error; the fallback to the file server is for a
  // device that has it.
  if (!dev->Feature || !dev->Feature->Relay) return base::Fail(api::ErrNotSupported());
  r2RelayDownloader* rd = relay_downloader_.get();
  // The fallback redirects, so it can be used only while nothing of the answer has been written.
  // That is why it covers opening the file but not a read that fails in ServeContent.
  auto toFileServe = [&] {
    RedirectToFileServe(w, r, path, DeviceId());
    return base::Ok();
  };
  if (!rd) return toFileServe();
  auto& mgr = rd->getOrCreateManager(std::string(device_id));
  auto p = std::make_shared<r2RelayPath>();
  p->RemotePath = std::string(path);
  p->UserToken = std::string(user_token);
  p->SessionID = std::string(session);
  p->DeviceType = static_cast<int>(dev->DeviceType);
  p->AccessType = static_cast<int>(api::kAllPaths);
  // A fresh random name for each download, so two downloads of one file do not share it.
  p->ObjectName = newObjectName();
  p->Fill();
  const int64_t range_max = parseRangeMax(r.header.Get("Range"));
  // The size, time and identity always come from the device holding the
  // file: chunk keys and seals depend on them, and a size taken from the
  // caller could cut or pad the file served.
  auto opened = mgr.CreateFileDownloader(r.ctx ? r.ctx : base::Background(), p, std::nullopt, range_max);
  if (!opened) {
    Log().Debugln("relay download path=", std::string(path), "err=", opened.error().Text());
    return toFileServe();
  }
  // Both content and ServeContent work on opened->file without owning it, so it is closed only
  // after ServeContent returns.
  remoteContent content(*opened->file);
  const std::string name = fs::BasePath(path);
  fileserve::ServeContent(w, r, name, opened->info.ModTime, content, opened->info.TotalSize);
  // The answer is out; a failed close only ends the relay's reading.
  if (auto st = opened->file->Close(); !st) Log().Debugln("relay download close err=", st.error().Text());
  return base::Ok();
}

}  // namespace quillora::app
