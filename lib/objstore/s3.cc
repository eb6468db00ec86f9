// The S3 back end: buckets at the top, "/"-delimited listings as
// directories, objects read by ranges and stored in one PUT up to the part
// size or as a multipart upload above it (and whenever the length is not
// known), aborted when it fails.
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include "lib/base/task.h"
#include "lib/logger/logger.h"
#include "lib/netfs/remotefile.h"
#include "lib/objstore/http.h"
#include "lib/objstore/objstore.h"
#include "lib/objstore/s3xml.h"
#include "lib/sigv4/sigv4.h"

namespace quillora::objstore::detail {

namespace {


// Bytes per part, and also the largest known size sent in a single PUT. With the limit of 10000
// parts, 8 MiB allows about 78 GiB per object.
constexpr int64_t kDefaultChunkSize = 8 << 20;
// Stands in the signature for the body's hash when the body is too large to be worth hashing; see
// call.
constexpr std::string_view kUnsigned = "UNSIGNED-PAYLOAD";
constexpr int kPartsInFlight = 4;

// The current time in UTC as SigV4 wants it, 16 characters such as 20260102T030405Z. gmtime_r is
// used because parts are signed on several threads at once.
std::string amzDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[20];
  std::strftime(b, sizeof b, "%Y%m%dT%H%M%SZ", &tm);
  return b;
}

struct split {
  std::string bucket, key;
};
// Cuts at the first "/": "b/d/f" gives bucket "b" and key "d/f". Both "b" and "b/" give an empty
// key, which the methods read as the bucket itself.
split splitPath(std::string_view p) {
  size_t s = p.find('/');
  if (s == std::string_view::npos) return {std::string(p), ""};
  return {std::string(p.substr(0, s)), std::string(p.substr(s + 1))};
}

// Exactly 32 hex digits. A multipart ETag has a dash and a part count after its digits, so it
// fails this test.
bool isMd5(std::string_view etag) {
  if (etag.size() != 32) return false;
  for (char c : etag) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Seconds, a dot and nine digits of nanoseconds: 1700000000 s and 250 ms become
// "1700000000.250000000". parseMtime reads this form back.
std::string mtimeText(base::TimePoint t) {
  auto ns = t.time_since_epoch().count();
  return fmt::format("{}.{:09d}", ns / 1000000000, ns % 1000000000);
}

// Reads seconds with an optional fraction. Text without a leading number, or with one that
// overflows, gives nullopt, and fromHead then falls back to the server's date.
std::optional<base::TimePoint> parseMtime(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t sec = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), sec);
  if (ec != std::errc()) return std::nullopt;
  int64_t ns = 0, scale = 1000000000;
  if (p < s.data() + s.size() && *p == '.') {
    for (++p; p < s.data() + s.size() && *p >= '0' && *p <= '9'; ++p) {
      // Each digit is worth a tenth of the one before: for ".25" the 2 adds 200000000 and the 5
      // adds 50000000. After nine digits scale is 1 and further digits are skipped.
      if (scale > 1) {
        scale /= 10;
        ns += (*p - '0') * scale;
      }
    }
  }
  return base::TimePoint(std::chrono::seconds(sec) + std::chrono::nanoseconds(ns));
}

// The settings are written by Configure and only read afterwards, which is why the upload tasks
// can call sign and call at the same time without a lock. Keep it so when adding state.
class s3Fs final : public Fs {
 public:
  s3Fs(std::string root, std::shared_ptr<HttpClient> http) : root_(std::move(root)), http_(std::move(http)) {
    feat_.copy = true;
    feat_.mimeType = true;
  }

  // Must succeed before any other method is used, as it fills in the keys, host and scheme that
  // every request is built from.
  base::Status Configure(const Settings& s) {
    creds_.accessKeyId = s.Get("access_key_id");
    creds_.secretAccessKey = s.Get("secret_access_key");
    region_ = s.Get("region", "us-east-1");
    // A region that is set but empty gets the default too, since the region is part of the
    // signature.
    if (region_.empty()) region_ = "us-east-1";
    endpoint_ = s.Get("endpoint");
    acl_ = s.Get("acl");
    bucketAcl_ = s.Get("bucket_acl");
    std::string chunk = s.Get("chunk_size");
    if (!chunk.empty()) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(chunk.data(), chunk.data() + chunk.size(), v);
      // The value is in bytes and may not be below (5 << 20) / 1024, which is 5120.
      if (ec != std::errc() || v < (5 << 20) / 1024) return base::Fail("s3: bad chunk_size " + chunk);
      chunkSize_ = v;
    }
    // An endpoint of the user's own is spoken to path style unless the
    // remote says otherwise; the default endpoint by virtual host.
    std::string ps = s.Get("force_path_style");
    // Tested while endpoint_ is as the user gave it; it stays empty for the default host. When the
    // setting is present, any text other than "true" means virtual host style.
    pathStyle_ = ps.empty() ? !endpoint_.empty() : ps == "true";
    if (!endpoint_.empty()) {
      // A bare host name is taken to be https. The scheme has to be there before the URL is parsed
      // and the host is cut out after "://".
      if (endpoint_.find("://") == std::string::npos) endpoint_ = "https://" + endpoint_;
      while (endpoint_.ends_with("/")) endpoint_.pop_back();
      auto u = httpclient::ParseURL(endpoint_);
      if (!u) return base::Fail(base::Wrap("s3: bad endpoint", u.error()));
      if (u->scheme != "http" && u->scheme != "https") return base::Fail("s3: endpoint must be http or https");
      scheme_ = u->scheme;
      host_ = endpoint_.substr(endpoint_.find("://") + 3);
      host_ = host_.substr(0, host_.find('/'));
    } else {
      scheme_ = "https";
      host_ = "s3." + region_ + ".amazonaws.com";
    }
    return base::Ok();
  }

  const Features& Abilities() const override { return feat_; }
  const std::string& Root() const override { return root_; }

  // Lists one level. The empty path gives the buckets; otherwise pages are fetched until the
  // server says the listing is complete. S3 has no real folders, so a prefix without keys gives an
  // empty list, not an error.
  base::Result<std::vector<Entry>> List(const base::ContextPtr& ctx, const std::string& dir) override {
    std::vector<Entry> out;
    if (dir.empty()) {
      auto r = call(ctx, "GET", "", "", {}, {}, "");
      if (!r) return base::Fail(r.error());
      auto bs = s3xml::ParseBuckets(r->body);
      if (!bs) return base::Fail(bs.error());
      for (auto& b : *bs) {
        Entry e;
        e.path = b.name;
        e.isDir = true;
        // A date that does not parse leaves the time at its default and does not fail the listing.
        if (auto t = ParseIsoTime(b.creationDate)) e.modTime = *t;
        out.push_back(std::move(e));
      }
      return out;
    }
    auto [bucket, key] = splitPath(dir);
    // The slash at the end keeps "a" from matching "ab/1"; a bucket's top has the empty prefix.
    std::string prefix = key.empty() ? "" : key + "/";
    std::string token;
    for (;;) {
      std::map<std::string, std::string> q{{"list-type", "2"}, {"delimiter", "/"}, {"prefix", prefix}};
      if (!token.empty()) q["continuation-token"] = token;
      auto r = call(ctx, "GET", bucket, "", q, {}, "");
      if (!r) {
        // call reports the server's code as text, so the bucket case is recognised there. Callers
        // test for ErrDirNotFound, and the original text is kept.
        if (r.error().Text().find("NoSuchBucket") != std::string::npos) {
          return base::Fail(base::Error(r.error().Text(), ErrDirNotFound()));
        }
        return base::Fail(r.error());
      }
      auto page = s3xml::ParseList(r->body);
      if (!page) return base::Fail(page.error());
      for (auto& c : page->contents) {
        if (c.key == prefix || c.key.size() <= prefix.size() || c.key.ends_with("/")) continue;  // folder markers
        Entry e;
        e.path = bucket + "/" + c.key;
        e.size = c.size;
        e.etag = c.etag;
        if (auto t = ParseIsoTime(c.lastModified)) e.modTime = *t;
        out.push_back(std::move(e));
      }
      for (auto& p : page->prefixes) {
        // The server returns folders with a slash at the end: "a/sub/" becomes "bucket/a/sub". The
        // size check also drops the listed folder itself.
        if (p.size() <= prefix.size() || !p.starts_with(prefix)) continue;
        Entry e;
        e.path = bucket + "/" + p.substr(0, p.size() - 1);
        e.isDir = true;
        out.push_back(std::move(e));
      }
      if (!page->truncated) break;
      // Asking again with the same token would loop for ever. On the first page this also catches
      // a truncated answer with an empty token.
      if (page->nextToken == token) return base::Fail("s3: listing did not advance");
      token = page->nextToken;
    }
    return out;
  }

  // Looks an object up with HEAD. A bucket alone or a name ending in "/" is a folder here, so it
  // is answered as not found without a request.
  base::Result<Entry> NewObject(const base::ContextPtr& ctx, const std::string& path) override {
    auto [bucket, key] = splitPath(path);
    if (bucket.empty() || key.empty() || key.ends_with("/")) return base::Fail(ErrObjectNotFound());
    auto r = call(ctx, "HEAD", bucket, key, {}, {}, "");
    if (!r) return base::Fail(r.error());
    return fromHead(path, r->headers);
  }

  // Reads length bytes from offset; a negative length means up to the end. The body is streamed to
  // the caller, so this does not go through call, which reads the answer whole.
  base::Result<netfs::ReadCloserPtr> Open(const base::ContextPtr& ctx, const Entry& obj, int64_t offset,
                                          int64_t length) override {
    // A Range header cannot ask for zero bytes, and leaving it out would fetch the whole object,
    // so an empty read is served here.
    if (length == 0) {
      struct empty final : netfs::ReadCloser {
        base::Result<size_t> Read(std::span<char>) override { return 0; }
        base::Status Close() override { return base::Ok(); }
      };
      return std::make_unique<empty>();
    }
    auto [bucket, key] = splitPath(obj.path);
    base::Headers h;
    // Range ends are inclusive: offset 10 with length 5 is "bytes=10-14". The whole object is
    // asked for without the header.
    if (offset > 0 || length > 0) {
      h.Set("Range", length > 0 ? fmt::format("bytes={}-{}", offset, offset + length - 1)
                                : fmt::format("bytes={}-", offset));
    }
    auto req = sign("GET", bucket, key, {}, h, std::string(sigv4::kEmptyPayloadHash));
    HttpClient::Bind(req, ctx);
    auto r = http_->client.Open(req);
    if (!r) return base::Fail(r.error());
    // Status 200 means the body starts at byte 0, so passing it on would give the caller the wrong
    // bytes.
    if ((*r)->status == 200 && offset > 0) return base::Fail("s3: the server ignored the range");
    if ((*r)->status != 200 && (*r)->status != 206) {
      // Reads at most 64 KiB of the error document, enough for its code and message.
      auto body = base::ReadAll((*r)->Body(), 64 << 10);
      return base::Fail(statusError("GET", (*r)->status, body ? *body : ""));
    }
    // The reader takes over the response, which has to live as long as the caller is reading.
    return std::make_unique<BodyReader>(std::move(*r));
  }

  base::Result<Entry> Put(const base::ContextPtr& ctx, base::Reader& in, const PutInfo& info) override {
    auto [bucket, key] = splitPath(info.remote);
    if (bucket.empty() || key.empty()) return base::Fail("s3: can't upload to a bucket's top");
    base::Headers meta;
    // The server's own date is the time of the upload, so the source's time travels as metadata
    // and is read back by fromHead.
    meta.Set("x-amz-meta-mtime", mtimeText(info.modTime));
    std::string mt = info.mimeTypeFn ? info.mimeTypeFn(ctx) : "";
    meta.Set("Content-Type", mt.empty() ? "application/octet-stream" : mt);
    if (!acl_.empty()) meta.Set("x-amz-acl", acl_);
    Entry e;
    e.path = info.remote;
    e.modTime = info.modTime;
    e.mimeType = meta.Get("Content-Type");
    // The whole body is gathered before anything is sent, so a source that fails or has the wrong
    // length leaves the server untouched. This holds up to chunkSize_ bytes in memory.
    if (info.size >= 0 && info.size <= chunkSize_) {
      std::string body(static_cast<size_t>(info.size), '\0');
      auto got = netfs::ReadFill(in, body);
      // The end of the source is no error at this point; the byte count below decides whether it
      // came too early.
      if (got.err && !got.err->Is(base::ErrEOF())) return base::Fail(*got.err);
      if (got.n != body.size()) return base::Fail(base::Wrap("s3: upload source ended early", base::ErrUnexpectedEOF()));
      // Tries for one byte past the announced size: a source of 11 bytes given as 10 would
      // otherwise be stored cut short.
      char extra;
      auto more = in.Read(std::span<char>(&extra, 1));
      if (more && *more > 0) return base::Fail("s3: upload source is longer than its size");
      auto r = call(ctx, "PUT", bucket, key, {}, meta, std::move(body));
      if (!r) return base::Fail(r.error());
      e.size = info.size;
      e.etag = s3xml::Unquote(r->headers.Get("ETag"));
      return e;
    }
    return multipart(ctx, bucket, key, in, meta, e);
  }

  base::Status Mkdir(const base::ContextPtr& ctx, const std::string& dir) override {
    auto [bucket, key] = splitPath(dir);
    // The top always exists, so there is nothing to make.
    if (bucket.empty()) return base::Ok();
    if (key.empty()) {
      base::Headers h;
      if (!bucketAcl_.empty()) h.Set("x-amz-acl", bucketAcl_);
      auto r = call(ctx, "PUT", bucket, "", {}, h, "");
      // Making a bucket again that is already this account's counts as success, so Mkdir can be
      // repeated.
      if (!r && r.error().Text().find("BucketAlreadyOwnedByYou") == std::string::npos) return base::Fail(r.error());
      return base::Ok();
    }
    // An empty object whose key ends in "/" stands for the folder. It lets a folder without files
    // appear in its parent's listing.
    auto r = call(ctx, "PUT", bucket, key + "/", {}, {}, "");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  base::Status Rmdir(const base::ContextPtr& ctx, const std::string& dir) override {
    auto [bucket, key] = splitPath(dir);
    if (bucket.empty()) return base::Fail("s3: can't remove the top");
    // The listing leaves out the folder's own marker, so a folder holding nothing else counts as
    // empty.
    auto entries = List(ctx, dir);
    if (!entries) return base::Fail(entries.error());
    if (!entries->empty()) return base::Fail(ErrDirNotEmpty());
    // With no key the bucket itself is deleted, otherwise the folder's marker.
    auto r = key.empty() ? call(ctx, "DELETE", bucket, "", {}, {}, "") : call(ctx, "DELETE", bucket, key + "/", {}, {}, "");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  base::Status Remove(const base::ContextPtr& ctx, const Entry& obj) override {
    auto [bucket, key] = splitPath(obj.path);
    // Keeps an entry that names just a bucket from turning into a request to delete the bucket.
    if (key.empty()) return base::Fail(ErrObjectNotFound());
    auto r = call(ctx, "DELETE", bucket, key, {}, {}, "");
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  // Uses the ETag already in the entry and makes no request. An empty string means the digest is
  // unknown; kinds other than MD5 are an error. Hex digits are lowered so that callers can compare
  // text.
  base::Result<std::string> Hash(const base::ContextPtr&, const Entry& obj, HashKind kind) override {
    if (kind != HashKind::kMD5) return base::Fail(ErrHashUnsupported());
    // A multipart object's ETag is no digest of its bytes: unknown.
    return isMd5(obj.etag) ? lower(obj.etag) : std::string();
  }

  // S3 cannot change metadata in place, so the object is copied onto itself. REPLACE discards the
  // old metadata, hence the content type is sent again.
  base::Status SetModTime(const base::ContextPtr& ctx, const Entry& obj, base::TimePoint t) override {
    base::Headers h;
    h.Set("x-amz-meta-mtime", mtimeText(t));
    h.Set("x-amz-metadata-directive", "REPLACE");
    if (!obj.mimeType.empty()) h.Set("Content-Type", obj.mimeType);
    auto r = copyTo(ctx, obj, obj.path, h);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  // COPY carries the source's metadata along, including the stored time, so the returned entry can
  // keep the source's values.
  base::Result<Entry> Copy(const base::ContextPtr& ctx, const Entry& src, const std::string& remote) override {
    base::Headers h;
    h.Set("x-amz-metadata-directive", "COPY");
    if (!acl_.empty()) h.Set("x-amz-acl", acl_);
    return copyTo(ctx, src, remote, h);
  }

 private:
  base::Result<Entry> copyTo(const base::ContextPtr& ctx, const Entry& src, const std::string& remote,
                             base::Headers h) {
    auto [sb, sk] = splitPath(src.path);
    auto [db, dk] = splitPath(remote);
    if (sk.empty() || dk.empty()) return base::Fail(ErrObjectNotFound());
    // The value is percent-encoded because keys may hold spaces and other characters that a header
    // cannot carry plainly. sign includes it in the signature, as its name starts with "x-amz-".
    h.Set("x-amz-copy-source", "/" + sb + "/" + sigv4::UriEncode(sk, false));
    auto r = call(ctx, "PUT", db, dk, {}, h, "");
    if (!r) return base::Fail(r.error());
    // A copy can fail after the 200 status was sent, so success is known only once the body has
    // been parsed.
    auto etag = s3xml::ParseCopyResult(r->body);
    if (!etag) return base::Fail(etag.error());
    Entry e = src;
    e.path = remote;
    e.etag = *etag;
    return e;
  }

  // Parts are read in order and sent by up to kPartsInFlight tasks, so that
  // the server's handling of one part overlaps the sending of the next;
  // memory stays at one buffer per part in flight and the one being read.
  base::Result<Entry> multipart(const base::ContextPtr& parent, const std::string& bucket, const std::string& key,
                                base::Reader& in, const base::Headers& meta, Entry e) {
    // The metadata and content type belong to this first request; the parts and the completion do
    // not carry them.
    auto start = call(parent, "POST", bucket, key, {{"uploads", ""}}, meta, "");
    if (!start) return base::Fail(start.error());
    auto id = s3xml::ParseUploadId(start->body);
    if (!id) return base::Fail(id.error());
    // Drops the upload and returns the reason it was given, even if the abort itself fails. It
    // runs on the background context because the caller's may be the very thing that was
    // cancelled.
    auto abort = [&](base::Error why) -> base::Result<Entry> {
      // The parts stored so far cost storage until the upload is aborted.
      auto a = call(base::Background(), "DELETE", bucket, key, {{"uploadId", *id}}, {}, "");
      if (!a) Log().Warnln("s3: aborting a failed multipart upload failed, err=", a.error().Text());
      return base::Fail(std::move(why));
    };
    // A failed part cancels the parts still in flight.
    auto withCancel = base::WithCancel(parent ? parent : base::Background());
    const base::ContextPtr ctx = withCancel.first;
    const base::CancelFunc cancel = withCancel.second;
    std::mutex mu;
    std::condition_variable cv;
    int inFlight = 0;                 // guarded by mu
    std::optional<base::Error> err;   // guarded by mu: the first failure
    std::map<int, std::string> etags;  // guarded by mu
    base::TaskGroup tasks;
    // Waits for the tasks before anything else: they refer to locals of this function, and a part
    // still being sent could arrive after the abort. With no task left, err can be read without
    // the lock.
    auto finish = [&]() -> std::optional<base::Error> {
      tasks.Wait();
      cancel();
      return err;
    };
    int64_t total = 0;
    // Part numbers start at 1, as S3 requires.
    for (int n = 1;; ++n) {
      {
        std::unique_lock lk(mu);
        // Waits for a free slot before the next buffer is allocated, which is what bounds the
        // memory. An error ends the wait at once.
        cv.wait(lk, [&] { return inFlight < kPartsInFlight || err; });
        if (!err) {
          // Looks for the caller's cancellation before each read, so a cancelled upload does not
          // go on draining the source.
          if (auto ce = parent ? parent->Err() : std::nullopt) err = *ce;
        }
        if (err) break;
      }
      std::string buf(static_cast<size_t>(chunkSize_), '\0');
      auto got = netfs::ReadFill(in, buf);
      // A real read error discards the bytes of this part and ends in an abort; the end of the
      // source is handled further down.
      if (got.err && !got.err->Is(base::ErrEOF())) {
        std::lock_guard lk(mu);
        if (!err) err = *got.err;
        break;
      }
      // The source ended exactly on a part boundary: with parts of 16384, a source of 32768 bytes
      // stops here at n = 3. For n = 1 an empty part is sent, since an upload needs at least one.
      if (got.n == 0 && n > 1) break;
      // Checked after the read and after the empty case, so a source that fills exactly 10000
      // parts still goes through.
      if (n > 10000) {
        std::lock_guard lk(mu);
        if (!err) err = base::Error("s3: more than 10000 parts; raise chunk_size");
        break;
      }
      buf.resize(got.n);
      total += static_cast<int64_t>(got.n);
      {
        std::lock_guard lk(mu);
        // Counted before the task starts; counting inside the task would let the loop run ahead of
        // the limit.
        ++inFlight;
      }
      // The number and the buffer are the task's own, as the loop goes on to change both. The rest
      // is shared by reference and stays valid until finish has waited.
      tasks.Go([&, n, part = std::move(buf)]() mutable {
        auto r = call(ctx, "PUT", bucket, key, {{"partNumber", std::to_string(n)}, {"uploadId", *id}}, {}, std::move(part));
        std::lock_guard lk(mu);
        if (r) {
          // Kept as the server wrote it, quotes included, because the completing request has to
          // repeat it.
          etags[n] = r->headers.Get("ETag");
        } else if (!err) {
          // Stored under the lock before the others are cancelled, so their cancellation errors
          // cannot take the place of the real cause.
          err = r.error();
          cancel();
        }
        --inFlight;
        // Wakes the reading loop, which may be waiting for a slot or for the error.
        cv.notify_all();
      });
      if (got.err) break;  // the source ended inside this part
    }
    if (auto failed = finish()) return abort(*failed);
    std::string parts = "<CompleteMultipartUpload>";
    // The map yields the parts by ascending number, as the completion demands, whatever order the
    // tasks finished in.
    for (auto& [n, etag] : etags) {
      parts += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n, etag);
    }
    parts += "</CompleteMultipartUpload>";
    auto done = call(parent, "POST", bucket, key, {{"uploadId", *id}}, {}, std::move(parts));
    if (!done) return abort(done.error());
    // Like a copy, a completion can report an error under status 200. Any failure here aborts the
    // upload.
    auto etag = s3xml::ParseCompleteResult(done->body);
    if (!etag) return abort(etag.error());
    // The number of bytes actually read, which is the only size known when the caller gave none.
    e.size = total;
    e.etag = *etag;
    return e;
  }

  // Builds an entry from HEAD headers. The time stored by Put wins over Last-Modified, which
  // serves objects written by other tools.
  base::Result<Entry> fromHead(const std::string& path, const base::Headers& h) {
    Entry e;
    e.path = path;
    std::string len = h.Get("Content-Length");
    // If the header is missing or not a number, the size keeps its default.
    std::from_chars(len.data(), len.data() + len.size(), e.size);
    e.etag = s3xml::Unquote(h.Get("ETag"));
    e.mimeType = h.Get("Content-Type");
    if (auto t = parseMtime(h.Get("x-amz-meta-mtime"))) {
      e.modTime = *t;
    } else if (auto t2 = ParseHttpTime(h.Get("Last-Modified"))) {
      e.modTime = *t2;
    }
    return e;
  }

  // The URL path (encoded) and host of bucket/key.
  std::pair<std::string, std::string> where(const std::string& bucket, const std::string& key) const {
    // For bucket "b", key "d/f" and host "h:9000", path style gives "/b/d/f" on "h:9000" and
    // virtual host style gives "/d/f" on "b.h:9000". Without a bucket it is "/" on the plain host,
    // where the buckets are listed.
    std::string path = "/";
    std::string host = host_;
    if (!bucket.empty()) {
      if (pathStyle_) {
        path += sigv4::UriEncode(bucket, true);
        if (!key.empty()) path += "/" + sigv4::UriEncode(key, false);
      } else {
        host = bucket + "." + host_;
        path += sigv4::UriEncode(key, false);
      }
    }
    return {path, host};
  }

  // Builds a request whose signature covers the same path, host, query and date that are sent. The
  // server recomputes the signature from what arrives, so a value changed after this call makes it
  // refuse the request.
  httpclient::Request sign(const std::string& method, const std::string& bucket, const std::string& key,
                           const std::map<std::string, std::string>& query, const base::Headers& extra,
                           const std::string& payloadHash) const {
    auto [path, host] = where(bucket, key);
    sigv4::SignInput in;
    in.method = method;
    in.canonicalURI = path;
    in.canonicalQuery = sigv4::CanonicalQuery(query);
    // Taken once and used for both the signature and the header; two readings of the clock could
    // differ by a second.
    in.amzDate = amzDate();
    in.region = region_;
    in.service = "s3";
    in.payloadHash = payloadHash;
    in.headers["host"] = host;
    in.headers["x-amz-date"] = in.amzDate;
    in.headers["x-amz-content-sha256"] = payloadHash;
    httpclient::Request req;
    for (auto& [name, values] : extra) {
      std::string l = lower(name);
      // Extra headers are all sent, but just these are signed, under lower-case names; Range, for
      // instance, goes unsigned. One value per name is used.
      if (l.starts_with("x-amz-") || l == "content-type" || l == "content-md5") in.headers[l] = values.front();
      req.headers.Set(name, values.front());
    }
    req.method = method;
    // Reuses the canonical query as it was signed, so encoding and order cannot drift apart.
    req.url = scheme_ + "://" + host + path + (in.canonicalQuery.empty() ? "" : "?" + in.canonicalQuery);
    req.headers.Set("x-amz-date", in.amzDate);
    req.headers.Set("x-amz-content-sha256", payloadHash);
    req.headers.Set("Authorization", sigv4::Authorization(creds_, in));
    return req;
  }

  base::Error statusError(const std::string& method, int status, std::string_view body) const {
    auto eb = s3xml::ParseError(body);
    std::string text = fmt::format("s3: {} failed: status {}", method, status);
    if (eb) text += ": " + eb->code + ": " + eb->message;
    // HEAD answers have no body, so a bare 404 counts as a missing object. A 404 with another
    // code, such as NoSuchBucket, stays a general error that List examines by its text.
    if (status == 404 && (!eb || eb->code == "NoSuchKey" || eb->code.empty())) {
      return base::Error(text, ErrObjectNotFound());
    }
    return base::Error(text);
  }

  // Signs and sends one request and reads the whole answer. A status outside 200 to 299 becomes an
  // error with the server's code and message, so callers see successes only.
  base::Result<httpclient::Response> call(const base::ContextPtr& ctx, const std::string& method,
                                          const std::string& bucket, const std::string& key,
                                          const std::map<std::string, std::string>& query,
                                          const base::Headers& extra, std::string body) {
    // Up to 1 MiB the body is hashed into the signature; above that the unsigned marker saves the
    // hashing. A part of 16384 bytes is hashed, one of the default 8 MiB is not. This must happen
    // before the body is moved into the request.
    std::string hash = body.empty() ? std::string(sigv4::kEmptyPayloadHash)
                                    : (body.size() > (1 << 20) ? std::string(kUnsigned) : sigv4::Sha256Hex(body));
    auto req = sign(method, bucket, key, query, extra, hash);
    req.body = std::move(body);
    HttpClient::Bind(req, ctx);
    if (Debug()) Log().Debugln("s3:", method, req.url);
    auto r = http_->client.Do(req);
    if (!r) return base::Fail(base::Wrap("s3: " + method, r.error()));
    if (r->status / 100 != 2) return base::Fail(statusError(method, r->status, r->body));
    return r;
  }

  Features feat_;
  std::string root_;
  std::shared_ptr<HttpClient> http_;
  sigv4::Credentials creds_;
  // endpoint_ stays empty when the default host is used; host_ may include a port.
  std::string region_, endpoint_, acl_, bucketAcl_, scheme_, host_;
  int64_t chunkSize_ = kDefaultChunkSize;
  bool pathStyle_ = false;
};

}  // namespace

// Creates the client and applies the settings. The keys are not tried here, so a wrong secret
// shows up at the first request.
base::Result<FsPtr> NewS3(const base::ContextPtr&, const Settings& s, std::string root) {
  auto http = HttpClient::New("", "");
  if (!http) return base::Fail(http.error());
  auto fs = std::make_shared<s3Fs>(std::move(root), *http);
  if (auto st = fs->Configure(s); !st) return base::Fail(st.error());
  return fs;
}

}  // namespace quillora::objstore::detail
