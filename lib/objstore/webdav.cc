// The WebDAV back end: folders are collections listed with PROPFIND (depth
// 1, read as the answer streams in), files are read by ranges and written
// with PUT (chunked when the length is unknown); the server moves, copies
// and removes whole trees itself. Basic and Digest logins.
#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <random>
#include <set>

#include "lib/base/base64.h"
#include "lib/logger/logger.h"
#include "lib/objstore/davxml.h"
#include "lib/objstore/http.h"
#include "lib/objstore/objstore.h"
#include "lib/sigv4/sigv4.h"

namespace quillora::objstore::detail {

namespace {


// Asks only for the properties that toEntry turns into an Entry, rather than everything the server
// stores.
constexpr std::string_view kPropfind =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/>"
    "<d:getcontentlength/><d:getlastmodified/><d:getcontenttype/><d:getetag/></d:prop></d:propfind>";

// Decodes percent escapes: "a%20b" becomes "a b". An incomplete or non-hex escape is copied as it
// stands, so "100%" and "%zz" come out unchanged, and a plus sign is not turned into a blank.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc() && p == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Gives paths the one form used for comparing and caching: "/a/b/" becomes "a/b", and the empty
// string is the top.
std::string trimSlashes(std::string s) {
  while (s.starts_with("/")) s.erase(0, 1);
  while (s.ends_with("/")) s.pop_back();
  return s;
}

// A counted, non-owning view of the caller's reader for libcurl.
class countingReader final : public base::Reader {
 public:
  explicit countingReader(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = r_.Read(buf);
    if (!n) {
      err = n.error();
      return n;
    }
    count += static_cast<int64_t>(*n);
    return n;
  }
  // Bytes really read from the source. Put compares this with the announced size and reports it as
  // the size of the new file.
  int64_t count = 0;
  // Keeps the source's own error, which Put reports ahead of the HTTP failure that it leads to.
  std::optional<base::Error> err;

 private:
  // Only a reference: the caller's reader must outlive this object.
  base::Reader& r_;
};

// Filled from a WWW-Authenticate header with the quotes removed. A parameter the server left out
// is an empty string; authorize then omits opaque and algorithm, and uses the form of the digest
// without qop.
struct digestChallenge {
  std::string realm, nonce, opaque, qop, algorithm;
};

// Finds one parameter in a challenge header. The name must stand at the start or after a blank or
// comma and be followed by an equals sign, so "nonce" does not match inside "cnonce". A quoted
// value runs to the next quote, an unquoted one to the next comma: in Digest realm="dav",
// stale=true the value of stale is true. A missing parameter gives an empty string.
std::string param(std::string_view h, std::string_view name) {
  for (size_t p = h.find(name); p != std::string_view::npos; p = h.find(name, p + 1)) {
    if (p > 0 && h[p - 1] != ' ' && h[p - 1] != ',') continue;
    size_t eq = p + name.size();
    while (eq < h.size() && h[eq] == ' ') ++eq;
    if (eq >= h.size() || h[eq] != '=') continue;
    ++eq;
    while (eq < h.size() && h[eq] == ' ') ++eq;
    if (eq < h.size() && h[eq] == '"') {
      size_t e = h.find('"', eq + 1);
      return std::string(h.substr(eq + 1, e == std::string_view::npos ? std::string_view::npos : e - eq - 1));
    }
    size_t e = h.find(',', eq);
    return std::string(h.substr(eq, e == std::string_view::npos ? std::string_view::npos : e - eq));
  }
  return "";
}

// Operations build a request with url and request, then send it through do_, which returns the
// whole answer, or open, which streams the body. Both add the login and, on a new Digest
// challenge, can send the request a second time. Paths come back from the server through toEntry,
// which undoes what url does. The Digest state and the cache of known folders are shared between
// calls and guarded by mu_.
class davFs final : public Fs {
 public:
  davFs(std::string root, std::shared_ptr<HttpClient> http, std::string url, std::string user, std::string pass)
      : root_(std::move(root)), http_(std::move(http)), user_(std::move(user)), pass_(std::move(pass)) {
    feat_ = Features{.purge = true, .copy = true, .move = true, .dirMove = true, .mimeType = true};
    // base_ must end in a slash because url appends relative paths to it directly. The slash also
    // guarantees that the search below finds the start of the path.
    if (!url.ends_with("/")) url += "/";
    base_ = url;
    size_t s = url.find("://");
    size_t p = url.find('/', s + 3);
    basePath_ = unescape(url.substr(p));
    std::random_device rd;
    // A random seed per object keeps the client nonces of two instances apart.
    cnonceSeed_ = fmt::format("{:08x}{:08x}", rd(), rd());
  }

  const Features& Abilities() const override { return feat_; }
  const std::string& Root() const override { return root_; }

  // Reads the answer in blocks of 64 KiB and turns responses into entries after each block, so a
  // large folder's XML is not held in memory as a whole. An error midway drops the entries
  // gathered so far and fails the call.
  base::Result<std::vector<Entry>> List(const base::ContextPtr& ctx, const std::string& dir) override {
    auto req = request(ctx, "PROPFIND", url(dir, true));
    req.headers.Set("Depth", "1");
    req.headers.Set("Content-Type", "application/xml; charset=utf-8");
    req.body = std::string(kPropfind);
    auto r = open(req);
    if (!r) return base::Fail(r.error());
    if ((*r)->status == 404) return base::Fail(base::Error("webdav: " + dir + ": not found", ErrDirNotFound()));
    if ((*r)->status != 207) {
      return base::Fail(fmt::format("webdav: PROPFIND {}: status {}", dir, (*r)->status));
    }
    davxml::MultistatusParser parser;
    std::vector<davxml::Response> responses;
    std::vector<Entry> out;
    std::string self = trimSlashes(dir);
    bool selfIsFile = false;
    std::vector<char> buf(64 << 10);
    auto take = [&] {
      for (auto& resp : responses) {
        if (!resp.ok) continue;
        auto e = toEntry(resp);
        if (!e) continue;  // outside our tree
        // A depth 1 answer includes the folder that was asked for, which must not appear among its
        // own children. If that entry is a file, the path names no folder; this is remembered and
        // reported after the loop.
        if (e->path == self) {
          if (!e->isDir) selfIsFile = true;
          continue;
        }
        out.push_back(std::move(*e));
      }
      responses.clear();
    };
    for (;;) {
      auto n = (*r)->Body().Read(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      if (auto st = parser.Feed(std::string_view(buf.data(), *n), responses); !st) return base::Fail(st.error());
      take();
    }
    // Must come before the entries are returned, so that a document found faulty at its end fails
    // the call instead of giving a short list.
    if (auto st = parser.Finish(); !st) return base::Fail(st.error());
    if (selfIsFile) return base::Fail(base::Error("webdav: " + dir + ": not a directory", ErrDirNotFound()));
    return out;
  }

  // Looks up one file with a depth 0 PROPFIND. The top is a folder, so an empty path fails without
  // a request. A folder at the path is also reported as ErrObjectNotFound, since callers ask for a
  // file here.
  base::Result<Entry> NewObject(const base::ContextPtr& ctx, const std::string& path) override {
    if (trimSlashes(path).empty()) return base::Fail(ErrObjectNotFound());
    auto req = request(ctx, "PROPFIND", url(path, false));
    req.headers.Set("Depth", "0");
    req.headers.Set("Content-Type", "application/xml; charset=utf-8");
    req.body = std::string(kPropfind);
    auto r = do_(req);
    if (!r) return base::Fail(r.error());
    if (r->status == 404) return base::Fail(base::Error("webdav: " + path + ": object not found", ErrObjectNotFound()));
    if (r->status != 207) return base::Fail(fmt::format("webdav: PROPFIND {}: status {}", path, r->status));
    auto rs = davxml::ParseMultistatus(r->body);
    if (!rs) return base::Fail(rs.error());
    for (auto& resp : *rs) {
      if (!resp.ok) continue;
      auto e = toEntry(resp);
      if (!e) continue;
      if (e->isDir) return base::Fail(base::Error("webdav: " + path + ": is a directory", ErrObjectNotFound()));
      // The caller's spelling of the path replaces the one decoded from the server's href.
      e->path = trimSlashes(path);
      return *e;
    }
    return base::Fail(base::Error("webdav: " + path + ": object not found", ErrObjectNotFound()));
  }

  base::Result<netfs::ReadCloserPtr> Open(const base::ContextPtr& ctx, const Entry& obj, int64_t offset,
                                          int64_t length) override {
    // A byte range can't express zero bytes, so an empty read is answered here without a request.
    if (length == 0) {
      struct empty final : netfs::ReadCloser {
        base::Result<size_t> Read(std::span<char>) override { return 0; }
        base::Status Close() override { return base::Ok(); }
      };
      return std::make_unique<empty>();
    }
    auto req = request(ctx, "GET", url(obj.path, false));
    if (offset > 0 || length > 0) {
      // The end of a range is inclusive: offset 100 and length 50 give "bytes=100-149". A negative
      // length reads from the offset to the end of the file.
      req.headers.Set("Range", length > 0 ? fmt::format("bytes={}-{}", offset, offset + length - 1)
                                          : fmt::format("bytes={}-", offset));
    }
    auto r = open(req);
    if (!r) return base::Fail(r.error());
    if ((*r)->status == 404) return base::Fail(base::Error("webdav: " + obj.path + ": object not found", ErrObjectNotFound()));
    // Status 200 means the body starts at byte 0, so handing it on would give the caller the wrong
    // bytes for this offset.
    if ((*r)->status == 200 && offset > 0) return base::Fail("webdav: the server ignored the range");
    if ((*r)->status != 200 && (*r)->status != 206) {
      return base::Fail(fmt::format("webdav: GET {}: status {}", obj.path, (*r)->status));
    }
    return std::make_unique<BodyReader>(std::move(*r));
  }

  // Uploads a source that can be read only once. The parent folders and the login are therefore
  // settled first, and the PUT itself is sent without a retry.
  base::Result<Entry> Put(const base::ContextPtr& ctx, base::Reader& in, const PutInfo& info) override {
    std::string remote = trimSlashes(info.remote);
    if (remote.empty()) return base::Fail("webdav: can't upload to the top");
    if (auto st = mkParents(ctx, remote); !st) return base::Fail(st.error());
    // Comes after mkParents, whose MKCOL may already have brought a Digest challenge; then no
    // extra request is needed.
    if (auto st = learnAuth(ctx); !st) return base::Fail(st.error());
    auto counted = std::make_shared<countingReader>(in);
    auto req = request(ctx, "PUT", url(remote, false));
    req.body_reader = counted;
    req.body_length = info.size;
    if (info.mimeTypeFn) {
      std::string mt = info.mimeTypeFn(ctx);
      if (!mt.empty()) req.headers.Set("Content-Type", mt);
    }
    auto r = do_(req, false);
    // Any failure from here on deletes the target. The cleanup uses a background context, so it is
    // still sent when the caller's context was the reason for the failure.
    auto fail = [&](base::Error e) -> base::Result<Entry> {
      // Leave no partial file behind.
      auto del = request(base::Background(), "DELETE", url(remote, false));
      (void)do_(del);
      return base::Fail(std::move(e));
    };
    // A source error is tested first, because it is the cause and a failed request only its
    // effect.
    if (counted->err) return fail(*counted->err);
    if (!r) return fail(r.error());
    if (r->status / 100 != 2) return fail(base::Error(fmt::format("webdav: PUT {}: status {}", remote, r->status)));
    // A negative size means unknown and skips this check. With a known size of 100 and only 80
    // bytes read, the upload fails even if the server answered with success.
    if (info.size >= 0 && counted->count != info.size) {
      return fail(base::Wrap("webdav: upload source ended early", base::ErrUnexpectedEOF()));
    }
    Entry e;
    e.path = remote;
    e.size = counted->count;
    // The local clock at the end of the upload; the server is not asked for the time it stored.
    e.modTime = base::RealClock().Now();
    return e;
  }

  // Creates the folder and, where needed, its parents. For a/b/c on an empty server the first
  // MKCOL gets 409, the call repeats for a/b and then for a, and each level is tried once more on
  // the way back. The empty path, which is the top, ends the recursion.
  base::Status Mkdir(const base::ContextPtr& ctx, const std::string& dir) override {
    std::string d = trimSlashes(dir);
    if (d.empty()) return base::Ok();
    auto req = request(ctx, "MKCOL", url(d, true));
    auto r = do_(req);
    if (!r) return base::Fail(r.error());
    if (r->status == 201 || r->status == 405) {  // 405: it exists
      remember(d);
      return base::Ok();
    }
    if (r->status == 409) {  // a parent is missing
      if (auto st = Mkdir(ctx, Parent(d)); !st) return st;
      auto again = do_(request(ctx, "MKCOL", url(d, true)));
      if (!again) return base::Fail(again.error());
      if (again->status == 201 || again->status == 405) {
        remember(d);
        return base::Ok();
      }
      return base::Fail(fmt::format("webdav: MKCOL {}: status {}", d, again->status));
    }
    return base::Fail(fmt::format("webdav: MKCOL {}: status {}", d, r->status));
  }

  base::Status Rmdir(const base::ContextPtr& ctx, const std::string& dir) override {
    std::string d = trimSlashes(dir);
    if (d.empty()) return base::Fail("webdav: can't remove the top");
    // DELETE removes a collection with its contents, so emptiness has to be checked here first.
    auto entries = List(ctx, d);
    if (!entries) return base::Fail(entries.error());
    if (!entries->empty()) return base::Fail(ErrDirNotEmpty());
    return deleteTree(ctx, d, true);
  }

  base::Status Remove(const base::ContextPtr& ctx, const Entry& obj) override {
    return deleteTree(ctx, trimSlashes(obj.path), false);
  }

  // One DELETE takes the whole tree; nothing is listed or removed file by file.
  base::Status Purge(const base::ContextPtr& ctx, const std::string& dir) override {
    std::string d = trimSlashes(dir);
    if (d.empty()) return base::Fail("webdav: can't remove the top");
    return deleteTree(ctx, d, true);
  }

  base::Result<std::string> Hash(const base::ContextPtr&, const Entry&, HashKind) override {
    return base::Fail(ErrHashUnsupported());
  }
  base::Status SetModTime(const base::ContextPtr&, const Entry&, base::TimePoint) override {
    return base::Fail(ErrCantSetModTime());
  }

  base::Result<Entry> Copy(const base::ContextPtr& ctx, const Entry& src, const std::string& remote) override {
    return copyMove(ctx, "COPY", src, remote);
  }
  base::Result<Entry> Move(const base::ContextPtr& ctx, const Entry& src, const std::string& remote) override {
    return copyMove(ctx, "MOVE", src, remote);
  }
  // Moves a folder with one request. Neither side may be the top, and the parents of the target
  // are created first because the server does not make them itself.
  base::Status DirMove(const base::ContextPtr& ctx, const std::string& src, const std::string& dst) override {
    std::string s = trimSlashes(src), d = trimSlashes(dst);
    if (s.empty() || d.empty()) return base::Fail("webdav: can't move the top");
    if (auto st = mkParents(ctx, d); !st) return st;
    auto req = request(ctx, "MOVE", url(s, true));
    req.headers.Set("Destination", url(d, true));
    // With F the server refuses the move when the target exists, so an existing folder is not
    // replaced. File copies and moves use T and do replace.
    req.headers.Set("Overwrite", "F");
    auto r = do_(req);
    if (!r) return base::Fail(r.error());
    if (r->status == 404) return base::Fail(base::Error("webdav: " + s + ": not found", ErrDirNotFound()));
    if (r->status / 100 != 2) return base::Fail(fmt::format("webdav: MOVE {}: status {}", s, r->status));
    // The old names must leave the cache, or a later upload below them would skip creating the
    // folder.
    forget(s);
    return base::Ok();
  }

 private:
  // Shared by Copy and Move, which differ only in the HTTP method. The Destination header carries
  // a full URL, built like the request's own.
  base::Result<Entry> copyMove(const base::ContextPtr& ctx, const std::string& method, const Entry& src,
                               const std::string& remote) {
    std::string s = trimSlashes(src.path), d = trimSlashes(remote);
    if (s.empty() || d.empty()) return base::Fail(ErrObjectNotFound());
    if (auto st = mkParents(ctx, d); !st) return base::Fail(st.error());
    auto req = request(ctx, method, url(s, false));
    req.headers.Set("Destination", url(d, false));
    req.headers.Set("Overwrite", "T");
    auto r = do_(req);
    if (!r) return base::Fail(r.error());
    if (r->status == 404) return base::Fail(base::Error("webdav: " + s + ": object not found", ErrObjectNotFound()));
    if (r->status / 100 != 2) return base::Fail(fmt::format("webdav: {} {}: status {}", method, s, r->status));
    // The result is the source entry under the new path. Size, time and etag are carried over, not
    // read back from the server.
    Entry e = src;
    e.path = d;
    return e;
  }

  // The dir flag selects the URL form, the kind of not-found error and whether cached folder names
  // are dropped.
  base::Status deleteTree(const base::ContextPtr& ctx, const std::string& p, bool dir) {
    auto r = do_(request(ctx, "DELETE", url(p, dir)));
    if (!r) return base::Fail(r.error());
    if (r->status == 404) {
      return base::Fail(base::Error("webdav: " + p + ": not found", dir ? ErrDirNotFound() : ErrObjectNotFound()));
    }
    if (r->status / 100 != 2) return base::Fail(fmt::format("webdav: DELETE {}: status {}", p, r->status));
    if (dir) forget(p);
    return base::Ok();
  }

  base::Status mkParents(const base::ContextPtr& ctx, const std::string& path) {
    std::string parent = Parent(path);
    if (parent.empty()) return base::Ok();
    {
      // The lock ends with this block, before Mkdir runs: Mkdir locks mu_ again through authorize
      // and remember.
      std::lock_guard lk(mu_);
      if (known_.contains(parent)) return base::Ok();
    }
    return Mkdir(ctx, parent);
  }
  void remember(const std::string& d) {
    std::lock_guard lk(mu_);
    // Keeps the cache bounded at 10001 names. Dropping everything is harmless: a forgotten folder
    // costs another MKCOL, whose 405 puts it back.
    if (known_.size() > 10000) known_.clear();
    known_.insert(d);
  }
  void forget(const std::string& d) {
    std::lock_guard lk(mu_);
    for (auto it = known_.begin(); it != known_.end();) {
      // The added slash limits this to real descendants: forgetting "a" drops "a" and "a/b" but
      // keeps "ab".
      it = (*it == d || it->starts_with(d + "/")) ? known_.erase(it) : std::next(it);
    }
  }

  std::optional<Entry> toEntry(const davxml::Response& resp) const {
    std::string_view href = resp.href;
    if (size_t s = href.find("://"); s != std::string_view::npos) {
      size_t p = href.find('/', s + 3);
      href = p == std::string_view::npos ? "/" : href.substr(p);
    }
    std::string path = unescape(href);
    if (!path.starts_with(basePath_)) {
      // A server may name the base folder without its final slash; "/dav" then still means the
      // top.
      if (path + "/" != basePath_) return std::nullopt;
      path = "";
    } else {
      path = path.substr(basePath_.size());
    }
    Entry e;
    e.path = trimSlashes(path);
    e.isDir = resp.isDir;
    e.size = resp.isDir ? 0 : resp.size;
    e.mimeType = resp.contentType;
    e.etag = resp.etag;
    // A date that can't be parsed leaves modTime at its default and does not reject the entry.
    if (auto t = ParseHttpTime(resp.lastModified)) e.modTime = *t;
    return e;
  }

  // Folders are addressed with a final slash and files without one. An empty path gives base_,
  // which already ends in a slash.
  std::string url(const std::string& p, bool dir) const {
    std::string t = trimSlashes(p);
    if (t.empty()) return base_;
    return base_ + sigv4::UriEncode(t, false) + (dir ? "/" : "");
  }

  httpclient::Request request(const base::ContextPtr& ctx, const std::string& method, const std::string& u) const {
    httpclient::Request r;
    r.method = method;
    r.url = u;
    HttpClient::Bind(r, ctx);
    return r;
  }

  // Sets the login header the server asked for.
  void authorize(httpclient::Request& r) {
    // Without a user name requests go out with no Authorization header.
    if (user_.empty()) return;
    std::lock_guard lk(mu_);
    // Basic is sent until a Digest challenge has been stored, so a server with Basic logins needs
    // no extra round trip.
    if (!digest_) {
      r.headers.Set("Authorization", "Basic " + base::Base64Std(user_ + ":" + pass_));
      return;
    }
    std::string uri = r.url.substr(r.url.find('/', r.url.find("://") + 3));
    // The count must rise with each request under one nonce, as servers may refuse a repeated one.
    // It is written as eight hex digits, so the first is 00000001.
    std::string nc = fmt::format("{:08x}", ++nc_);
    std::string cnonce = Md5Hex(cnonceSeed_ + nc);
    std::string ha1 = Md5Hex(user_ + ":" + digest_->realm + ":" + pass_);
    std::string ha2 = Md5Hex(r.method + ":" + uri);
    // With qop the count and the client nonce enter the hash and must be sent along below; without
    // it the older, shorter form is used and both are left out.
    bool qop = digest_->qop.find("auth") != std::string::npos;
    std::string resp = qop ? Md5Hex(ha1 + ":" + digest_->nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                           : Md5Hex(ha1 + ":" + digest_->nonce + ":" + ha2);
    std::string h = fmt::format("Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\"",
                                user_, digest_->realm, digest_->nonce, uri, resp);
    if (!digest_->algorithm.empty()) h += ", algorithm=" + digest_->algorithm;
    if (!digest_->opaque.empty()) h += ", opaque=\"" + digest_->opaque + "\"";
    if (qop) h += ", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
    r.headers.Set("Authorization", h);
  }

  // Takes a Digest challenge from a 401; true when the request is worth
  // sending again.
  bool challenge(const base::Headers& h) {
    std::string w = h.Get("WWW-Authenticate");
    if (user_.empty() || !w.starts_with("Digest")) return false;
    std::string alg = param(w, "algorithm");
    // The answer is computed with MD5 only. A challenge that names no algorithm means MD5 by the
    // standard.
    if (!alg.empty() && alg != "MD5") return false;
    std::lock_guard lk(mu_);
    bool stale = digest_ && param(w, "stale") == "true";
    // A stale challenge is taken even after earlier ones, since there the server refuses only the
    // old nonce and not the login.
    if (digest_ && !stale && digest_->nonce == param(w, "nonce")) return false;  // the login itself is wrong
    digest_ = digestChallenge{param(w, "realm"), param(w, "nonce"), param(w, "opaque"), param(w, "qop"), alg};
    // The count belongs to a nonce and starts again with a new one.
    nc_ = 0;
    return true;
  }

  // Before a body that can be sent only once: learn a Digest challenge.
  base::Status learnAuth(const base::ContextPtr& ctx) {
    if (user_.empty()) return base::Ok();
    {
      std::lock_guard lk(mu_);
      if (digest_ || probed_) return base::Ok();
      // Set before the probe is sent, so an object probes at most once. With a Basic login digest_
      // stays empty, and without this flag every upload would probe again.
      probed_ = true;
    }
    auto req = request(ctx, "PROPFIND", base_);
    req.headers.Set("Depth", "0");
    auto r = do_(req);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  // Sends a request and returns the answer with its body read. After a usable Digest challenge it
  // is sent once more, unless the caller forbids it or the body comes from a reader that is
  // already used up.
  base::Result<httpclient::Response> do_(httpclient::Request req, bool retry = true) {
    authorize(req);
    if (Debug()) Log().Debugln("webdav:", req.method, Redact(req.url));
    auto r = http_->client.Do(req);
    if (!r) return base::Fail(base::Wrap("webdav: " + req.method, r.error()));
    // The challenge call stands before the retry tests on purpose: a refused upload is not
    // repeated, but its challenge is stored for the next request.
    if (r->status == 401 && challenge(r->headers) && retry && !req.body_reader) {
      authorize(req);
      r = http_->client.Do(req);
      if (!r) return base::Fail(base::Wrap("webdav: " + req.method, r.error()));
    }
    // Both statuses become errors here, so callers don't have to handle them; open does the same.
    if (r->status == 401 || r->status == 403) {
      return base::Fail(fmt::format("webdav: {}: status {}: login refused", req.method, r->status));
    }
    return r;
  }

  // Like do_, but leaves the body to be read by the caller. It repeats the request on a challenge
  // without looking at the body, so it must not be given one from a one-time reader; List sends a
  // string and Open sends none.
  base::Result<std::unique_ptr<httpclient::StreamedResponse>> open(httpclient::Request req) {
    authorize(req);
    if (Debug()) Log().Debugln("webdav:", req.method, Redact(req.url));
    auto r = http_->client.Open(req);
    if (!r) return base::Fail(base::Wrap("webdav: " + req.method, r.error()));
    if ((*r)->status == 401 && challenge((*r)->headers)) {
      // Releases the refused answer before the request is sent again.
      r->reset();
      authorize(req);
      r = http_->client.Open(req);
      if (!r) return base::Fail(base::Wrap("webdav: " + req.method, r.error()));
    }
    if ((*r)->status == 401 || (*r)->status == 403) {
      return base::Fail(fmt::format("webdav: {}: status {}: login refused", req.method, (*r)->status));
    }
    return r;
  }

  Features feat_;
  std::string root_;
  std::shared_ptr<HttpClient> http_;
  // base_ is the escaped URL used to build requests; basePath_ is its decoded path, used to
  // recognise hrefs.
  std::string base_, basePath_;
  // Constant after construction, so they are read without the lock.
  const std::string user_, pass_;
  std::string cnonceSeed_;
  // Not recursive. No request may be sent while it is held, because authorize and challenge lock
  // it as well.
  std::mutex mu_;  // guards digest_, nc_, probed_, known_
  std::optional<digestChallenge> digest_;
  uint32_t nc_ = 0;
  bool probed_ = false;
  // Only saves requests. A folder missing here is created again without harm, but one that was
  // removed must be taken out with forget.
  std::set<std::string> known_;  // folders known to exist
};

}  // namespace

// Checks the settings and builds the file system without contacting the server, so a wrong login
// or path shows up only in the first operation.
base::Result<FsPtr> NewWebdav(const base::ContextPtr&, const Settings& s, std::string root) {
  std::string u = s.Get("url");
  auto parsed = httpclient::ParseURL(u);
  if (!parsed) return base::Fail(base::Wrap("webdav: bad url", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") return base::Fail("webdav: url must be http or https");
  if (u.find('/', u.find("://") + 3) == std::string::npos) u += "/";
  // The connection target needs an explicit port, so the default of the scheme is filled in.
  std::string port = parsed->port.empty() ? (parsed->scheme == "https" ? "443" : "80") : parsed->port;
  // An IPv6 address contains colons and needs brackets to keep the port apart: "::1" with port 80
  // becomes "[::1]:80".
  std::string host = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  auto http = HttpClient::New(s.Get("dial"), host + ":" + port);
  if (!http) return base::Fail(http.error());
  return std::make_shared<davFs>(std::move(root), *http, Redact(u), s.Get("user"), s.Get("pass"));
}

}  // namespace quillora::objstore::detail
