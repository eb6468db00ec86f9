/*
 * Reads, writes, lists and deletes bucket objects with hand-written, signed HTTP/1.1 requests, and
 * measures candidate addresses. The object calls go through roundTrip, which signs the head, takes
 * an idle connection from the pool or gets one from DialTLS, and returns an exchange. The exchange
 * owns that connection until Finish pools or closes it; a download hands this ownership to its
 * body reader. DialTLS asks the resolver for the pinned address and reports the outcome of the
 * dial back, so repeated failures undo a pin. The download probe runs the same path through a
 * throwaway client, while the TCP probe just times connects.
 */
#include "chunkrelay/r2/r2.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <pugixml.hpp>

#include "conn/helpers.h"
#include "lib/base/context.h"
#include "lib/httpserver/wire.h"
#include "speedtest/task/task.h"
#include "utils/rootcerts.h"

namespace quillora::chunkrelay::r2 {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kRegion = "auto";
constexpr std::string_view kService = "s3";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
constexpr base::Duration kDialTimeout = 30s;
constexpr base::Duration kReadTimeout = 30s;

// Decides between the two ways to address the bucket. "quillora-relay" passes and becomes part of
// the host name; "ab", "My_Bucket" and "my.bucket" fail and go into the path. bucketHost,
// objectPath and list must all use this same test, or host and path would disagree.
bool validDNSLabel(const std::string& s) {
  if (s.size() < 3 || s.size() > 63) return false;
  if (s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// gmtime_r gives UTC, which the literal Z in the format promises. A four-digit year makes 16
// characters, well within the buffer.
std::string amzDate(base::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A code in the XML body wins over the status. A body that is empty, unparsable or has no Error
// root leaves the code empty, because pugixml returns "" from a null node, and the status then
// supplies it: 503 with no body gives code "503".
base::Error s3Error(int status, const std::string& body) {
  S3Error e;
  e.status = status;
  pugi::xml_document doc;
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    auto root = doc.child("Error");
    e.code = root.child_value("Code");
    e.message = root.child_value("Message");
  }
  if (e.code.empty()) {
    // Answers without a body (HEAD) carry only their status.
    switch (status) {
      case 404:
        e.code = "NotFound";
        break;
      case 403:
        e.code = "Forbidden";
        break;
      case 400:
        e.code = "BadRequest";
        break;
      default:
        e.code = std::to_string(status);
    }
  }
  std::string text = "https response error StatusCode: " + std::to_string(status) + ", api error " + e.code;
  if (!e.message.empty()) text += ": " + e.message;
  // The S3Error travels as the detail of the error, so callers can test the code instead of
  // searching the text.
  return base::Error::WithDetail(text, e);
}

// Compares codes, not statuses: a 404 whose body names another code, such as "NoSuchBucket", does
// not count as a missing object.
bool isNotFound(const base::Error& e) {
  std::string c = S3Code(e);
  return c == "NotFound" || c == "NoSuchKey";
}

}  // namespace

base::Result<ListPage> ParseListPage(std::string_view answer) {
  pugi::xml_document doc;
  if (!doc.load_buffer(answer.data(), answer.size())) return base::Fail("malformed listing answer");
  auto root = doc.child("ListBucketResult");
  // Well-formed XML with another root, such as an Error document, is rejected here rather than
  // read as an empty listing.
  if (!root) return base::Fail("malformed listing answer");
  ListPage page;
  // Missing elements simply add nothing, so an empty folder gives two empty lists and no error.
  // The strings are copied out, since the nodes die with doc.
  for (auto p : root.children("CommonPrefixes")) page.prefixes.push_back(p.child_value("Prefix"));
  for (auto c : root.children("Contents")) page.keys.push_back(c.child_value("Key"));
  page.nextToken = root.child_value("NextContinuationToken");
  page.truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  return page;
}

S3Error ParseErrorAnswer(int status, std::string_view body) {
  auto e = s3Error(status, std::string(body));
  // The detail can be dereferenced unchecked because s3Error attaches one on every path.
  return *e.Detail<S3Error>();
}

std::string S3Code(const base::Error& e) {
  const S3Error* d = e.As<S3Error>();
  return d ? d->code : "";
}

// ---- pinning ----

std::pair<std::string, bool> ipResolver::Resolve(const std::string& host) {
  std::lock_guard lk(mu_);
  // The size test demands at least one character before the dot. With host_ "acct.example",
  // "bucket.acct.example" matches, while ".acct.example" and "otheracct.example" do not.
  if (!ip_.empty() && (host == host_ || (host.size() > host_.size() + 1 && host.ends_with("." + host_)))) {
    return {ip_, true};
  }
  return {host, false};
}

void ipResolver::ChangeIP(const std::string& ip, base::Duration latency) {
  std::lock_guard lk(mu_);
  // Equal latency keeps the current pin. A pin set with latency zero can therefore be displaced by
  // ReplaceIP or dropped by failed dials, but not by a later measured latency here.
  if (ip_.empty() || latency < latency_) {
    ip_ = ip;
    latency_ = latency;
    lastSet_ = clock_.Now();
    // The count belongs to one address, so a new pin starts from zero.
    failures_ = 0;
  }
}

void ipResolver::ReplaceIP(const std::string& ip, base::Duration latency) {
  std::lock_guard lk(mu_);
  ip_ = ip;
  latency_ = latency;
  lastSet_ = clock_.Now();
  failures_ = 0;
}

void ipResolver::NoteDial(const std::string& ip, bool ok) {
  std::lock_guard lk(mu_);
  // A slow dial may end after the pin has moved on; its result must not count for or against the
  // new address.
  if (ip != ip_) return;
  if (ok) {
    failures_ = 0;
    return;
  }
  // With a limit of 3, failures one and two keep the pin and the third clears it. A success in
  // between starts the count again. Clearing the address makes Resolve return the plain host and
  // lets ChangeIP accept any latency.
  if (++failures_ >= maxFailures_) {
    ip_.clear();
    latency_ = {};
    failures_ = 0;
  }
}

std::pair<std::string, base::TimePoint> ipResolver::IP() {
  std::lock_guard lk(mu_);
  return {ip_, lastSet_};
}

// ---- connections ----

// Idle connections by host, each with the reader that holds what was read
// past its last answer.
struct R2StorageV1::pool {
  // The reader must stay with its connection: it may already hold buffered bytes that a new reader
  // would never see.
  struct idle {
    base::ConnPtr conn;
    std::shared_ptr<httpserver::MessageReader> reader;
  };
  std::mutex mu;  // guards conns, contexts
  std::map<std::string, std::vector<idle>> conns;
  std::map<std::string, tlsconn::ContextPtr> contexts;  // TLS settings per server name
  size_t maxIdle = 16;

  // Takes the connection most recently put back and removes it from the pool, so two requests
  // cannot share one. Nothing here checks that the server still has it open; roundTrip handles
  // that with its retry.
  std::optional<idle> Take(const std::string& host) {
    std::lock_guard lk(mu);
    auto& v = conns[host];
    if (v.empty()) return std::nullopt;
    idle c = std::move(v.back());
    v.pop_back();
    return c;
  }
  void Put(const std::string& host, idle c) {
    std::lock_guard lk(mu);
    auto& v = conns[host];
    if (v.size() >= maxIdle) {
      (void)c.conn->Close();  // over the limit: not kept
      return;
    }
    v.push_back(std::move(c));
  }
  ~pool() {
    for (auto& [h, v] : conns) {
      for (auto& c : v) (void)c.conn->Close();
    }
  }
};

// One request's answer on its connection; the connection goes back to the
// pool once the body was read to its end, else it is closed.
struct R2StorageV1::exchange {
  httpserver::Response resp;
  pool::idle c;
  // Shared ownership keeps the pool alive for a download body that outlives its storage object.
  std::shared_ptr<pool> p;
  std::string host;
  base::ContextPtr ctx;
  uint64_t watch = 0;
  bool done = false;

  ~exchange() { Finish(); }
  // Runs once, whether called directly or by the destructor. The cancel hook is removed before the
  // connection is pooled, because a later cancel would otherwise close it under another request.
  // The context is checked after that, since a hook that already ran has closed the connection.
  void Finish() {
    if (done) return;
    done = true;
    if (ctx) ctx->Done().RemoveOnClose(watch);
    bool reuse = !resp.close && c.reader->BodyDone() && !(ctx && ctx->Err());
    if (reuse) {
      p->Put(host, std::move(c));
    } else {
      (void)c.conn->Close();  // a connection with unread bytes cannot serve again
    }
  }
  // The rest of the body (small answers: errors, listings).
  std::string ReadBody(size_t limit = 1 << 20) {
    // A failed read gives an empty string, not an error: error answers then fall back to their
    // status, and a listing fails to parse.
    auto b = base::ReadAll(*resp.body, limit);
    return b ? *b : std::string();
  }
};

// Dials the pinned address if there is one, but uses the requested host for TLS, so the
// certificate is still checked against the real name. An address that does not split into host and
// port is dialed as it stands, without the resolver.
base::Result<base::ConnPtr> R2StorageV1::DialTLS(const base::ContextPtr& ctx, const std::string& address) {
  (void)ctx;
  auto hp = base::SplitHostPort(address);
  std::string host = hp ? hp->first : address;
  std::string dialAddr = address, pinnedIP;
  bool pinned = false;
  if (hp) {
    auto [to, pin] = resolv_.Resolve(hp->first);
    pinned = pin;
    if (pin) pinnedIP = to;
    dialAddr = base::JoinHostPort(to, hp->second);
  }
  auto raw = base::Dial("tcp", dialAddr, kDialTimeout);
  // Reported before the error return, so failures count too. What is counted is the TCP connect
  // alone; a later TLS failure does not touch the pin.
  if (pinned) resolv_.NoteDial(pinnedIP, raw.has_value());
  if (!raw) return raw;
  base::ConnPtr c = *raw;
  // The first write (the client hello) is split on the way to a pinned
  // address.
  if (pinned) c = conn::NewFragConn(c, clock_);
  tlsconn::ContextPtr tctx;
  {
    std::lock_guard lk(pool_->mu);
    // Contexts are built on first use and kept per server name. A failed build leaves the slot
    // empty, so the next dial tries again.
    auto& slot = pool_->contexts[host];
    if (!slot) {
      tlsconn::Config cfg;
      cfg.root_cas = opts_.roots;
      cfg.server_name = host;  // never the pinned address
      auto made = tlsconn::NewClientContext(cfg);
      if (!made) {
        (void)c->Close();
        return base::Fail(made.error());
      }
      slot = *made;
    }
    tctx = slot;
  }
  return conn::NewTimeoutConn(tlsconn::Client(c, tctx), kReadTimeout, clock_);
}

// The initialisers read members set before them: clock_ needs opts_, and resolv_ needs accountId_,
// opts_ and clock_. C++ follows the declaration order in the class, so moving those fields there
// would break this. A clock passed in the options is held by reference and must outlive the
// object.
R2StorageV1::R2StorageV1(std::string bucket, std::string account, Credentials creds, Options opts)
    : bucketName_(std::move(bucket)),
      accountId_(std::move(account)),
      creds_(std::move(creds)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::RealClock()),
      resolv_(accountId_ + "." + opts_.endpointDomain, clock_),
      pool_(std::make_shared<pool>()) {
  pool_->maxIdle = opts_.maxIdle;
  resolv_.SetMaxFailures(opts_.pinFailures);
}

R2StorageV1::~R2StorageV1() = default;

base::Result<std::unique_ptr<R2StorageV1>> NewR2StorageV1(std::string bucketName, std::string accountId,
                                                          std::string accessKeyId, std::string accessKeySecret,
                                                          Options opts) {
  // Filled in before the probe below, so the probe and the later connections use the same roots.
  if (!opts.roots) opts.roots = tlsconn::CertPool::FromStore(utils::RootCertPool());
  // The TLS settings must be usable before the first request.
  tlsconn::Config probe;
  probe.root_cas = opts.roots;
  if (auto c = tlsconn::NewClientContext(probe); !c) return base::Fail(c.error());
  return std::unique_ptr<R2StorageV1>(new R2StorageV1(std::move(bucketName), std::move(accountId),
                                                      Credentials{std::move(accessKeyId), std::move(accessKeySecret)},
                                                      std::move(opts)));
}

void R2StorageV1::ChangeEndpointIP(const std::string& ip, base::Duration latency) { resolv_.ChangeIP(ip, latency); }

std::string R2StorageV1::bucketHost() const {
  return validDNSLabel(bucketName_) ? bucketName_ + "." + resolv_.Host() : resolv_.Host();
}

// Gives the path in encoded form. roundTrip signs it and sends it unchanged, so it must not be
// encoded again.
std::string R2StorageV1::objectPath(const std::string& key) const {
  std::string k = UriEncode(key, false);
  return validDNSLabel(bucketName_) ? "/" + k : "/" + bucketName_ + "/" + k;
}

// Sends one request and returns once the answer's head has been read; the body is still on the
// connection, and the exchange must be kept until it is consumed. Any HTTP status counts as
// success here, so callers check it. A length of -1 goes with a null body.
base::Result<std::unique_ptr<R2StorageV1::exchange>> R2StorageV1::roundTrip(
    const base::ContextPtr& ctx, const std::string& method, const std::string& path,
    const std::map<std::string, std::string>& query, base::Reader* body, int64_t length, const std::string& bodyHash) {
  const std::string host = bucketHost();
  // The default port is left out and any other is appended, as in "host:8443". The same string is
  // signed and sent, because the server computes the signature from the header it receives.
  const std::string hostHeader = opts_.port == 443 ? host : host + ":" + std::to_string(opts_.port);
  const std::string q = CanonicalQuery(query);
  SignInput in;
  in.method = method;
  in.canonicalURI = path;
  in.canonicalQuery = q;
  in.payloadHash = bodyHash;
  in.amzDate = amzDate(clock_.Now());
  in.region = std::string(kRegion);
  in.service = std::string(kService);
  // These values must equal the header lines written below, byte for byte, or the signature will
  // not match.
  in.headers = {{"host", hostHeader}, {"x-amz-content-sha256", bodyHash}, {"x-amz-date", in.amzDate}};
  std::string head = method + " " + path + (q.empty() ? "" : "?" + q) + " HTTP/1.1\r\n";
  head += "Host: " + hostHeader + "\r\n";
  head += "User-Agent: quillora-relay\r\n";
  head += "X-Amz-Content-Sha256: " + bodyHash + "\r\n";
  head += "X-Amz-Date: " + in.amzDate + "\r\n";
  head += "Authorization: " + Authorization(creds_, in) + "\r\n";
  // PUT and POST state a length even without a body, where -1 becomes 0. GET, HEAD and DELETE
  // without a body send none.
  if (body || method == "PUT" || method == "POST") head += "Content-Length: " + std::to_string(std::max<int64_t>(length, 0)) + "\r\n";
  head += "\r\n";

  // The start position is remembered because a caller may pass a body already read part of the
  // way; a retry must resume there and not at offset 0.
  auto* seeker = dynamic_cast<base::Seeker*>(body);
  int64_t bodyStart = 0;
  if (seeker) {
    auto at = seeker->Seek(0, base::Whence::kCurrent);
    if (!at) return base::Fail(at.error());
    bodyStart = *at;
  }
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ctx && ctx->Err()) return base::Fail(*ctx->Err());
    // The pool is used for the first try alone. The second always dials, since another idle
    // connection could be just as stale.
    auto idle = attempt == 0 ? pool_->Take(host) : std::nullopt;
    bool fresh = !idle;
    if (fresh) {
      auto c = DialTLS(ctx, base::JoinHostPort(host, std::to_string(opts_.port)));
      if (!c) return base::Fail(c.error());
      idle = pool::idle{*c, std::make_shared<httpserver::MessageReader>(*c)};
    }
    if (attempt > 0 && seeker) {
      if (auto s = seeker->Seek(bodyStart, base::Whence::kStart); !s) return base::Fail(s.error());
    }
    auto ex = std::make_unique<exchange>();
    ex->c = std::move(*idle);
    ex->p = pool_;
    ex->host = host;
    ex->ctx = ctx;
    if (ctx) {
      // The hook holds its own reference to the connection, not to the exchange. Closing the
      // connection is what wakes a read or write blocked when the context ends.
      base::ConnPtr cc = ex->c.conn;
      ex->watch = ctx->Done().OnClose([cc] { (void)cc->Close(); });
    }
    base::Status sent = base::WriteAll(*ex->c.conn, head);
    if (sent && body) {
      std::string buf(64 * 1024, '\0');
      int64_t left = length;
      while (sent && left > 0) {
        auto n = body->Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size()))));
        if (!n) {
          sent = base::Fail(n.error());
          break;
        }
        // The head already promised length bytes, so a body that ends early must fail the request;
        // the server would otherwise wait for the rest.
        if (*n == 0) {
          sent = base::Fail(base::ErrUnexpectedEOF());
          break;
        }
        sent = base::WriteAll(*ex->c.conn, std::string_view(buf.data(), *n));
        left -= static_cast<int64_t>(*n);
      }
    }
    if (sent) {
      // The method is passed because an answer to HEAD may state a Content-Length while no body
      // follows.
      auto resp = ex->c.reader->ReadResponse(method);
      if (resp) {
        ex->resp = std::move(*resp);
        return ex;
      }
      last = resp.error();
    } else {
      last = sent.error();
    }
    // After a failure the stream position is unknown. Setting close makes Finish discard the
    // connection instead of pooling it.
    ex->resp.close = true;
    ex->Finish();
    if (ctx && ctx->Err()) return base::Fail(*ctx->Err());
    // A kept connection may have been closed by the server meanwhile: one
    // more try on a new one, when the body can be sent again.
    if (fresh || (body && !seeker)) break;
  }
  // Set by now: each pass that reaches the end of the loop has stored an error.
  return base::Fail(*last);
}

namespace {
// A downloaded object's body; closing it hands the connection back.
class objectBody final : public ReadCloser {
 public:
  explicit objectBody(std::unique_ptr<R2StorageV1::exchange> ex) : ex_(std::move(ex)) {}
  ~objectBody() override { (void)Close(); }
  base::Result<size_t> Read(std::span<char> buf) override {
    // Reads after Close fail with ErrClosed, as Close drops the exchange.
    if (!ex_) return base::Fail(base::ErrClosed());
    return ex_->resp.body->Read(buf);
  }
  base::Status Close() override {
    if (ex_) ex_->Finish();
    ex_.reset();
    return base::Ok();
  }

 private:
  std::unique_ptr<R2StorageV1::exchange> ex_;
};
}  // namespace

base::Result<ReadCloserPtr> R2StorageV1::DownloadFile(const base::ContextPtr& ctx, const std::string& key) {
  auto ex = roundTrip(ctx, "GET", objectPath(key), {}, nullptr, -1, std::string(kEmptyPayloadHash));
  if (!ex) return base::Fail(base::Error("failed to get object: " + ex.error().Text(), ex.error()));
  if ((*ex)->resp.status / 100 != 2) {
    // The exchange stays in this function on the error path, so its destructor releases the
    // connection; reading the answer to its end lets it be reused.
    auto err = s3Error((*ex)->resp.status, (*ex)->ReadBody());
    if (isNotFound(err)) return base::Fail(base::ErrNotExist());
    return base::Fail(base::Error("failed to get object: " + err.Text(), err));
  }
  return std::make_unique<objectBody>(std::move(*ex));
}

// The body must be seekable for two reasons: its size is found by seeking to the end, and a retry
// has to rewind it. Upload starts at the current position, so a 1000-byte body positioned at 100
// sends 900 bytes.
base::Status R2StorageV1::UploadFile(const base::ContextPtr& ctx, const std::string& key, base::Reader& body) {
  auto* seeker = dynamic_cast<base::Seeker*>(&body);
  if (seeker == nullptr) return base::Fail(std::string(kNotSeekable));
  auto wrap = [](const base::Error& e) { return base::Fail(base::Error("failed to put object: " + e.Text(), e)); };
  auto cur = seeker->Seek(0, base::Whence::kCurrent);
  if (!cur) return wrap(cur.error());
  auto end = seeker->Seek(0, base::Whence::kEnd);
  if (!end) return wrap(end.error());
  if (auto s = seeker->Seek(*cur, base::Whence::kStart); !s) return wrap(s.error());
  // The body travels over TLS unhashed, so that it is read once.
  auto ex = roundTrip(ctx, "PUT", objectPath(key), {}, &body, *end - *cur, std::string(kUnsignedPayload));
  if (!ex) return wrap(ex.error());
  std::string answer = (*ex)->ReadBody();
  if ((*ex)->resp.status / 100 != 2) return wrap(s3Error((*ex)->resp.status, answer));
  return base::Ok();
}

base::Status R2StorageV1::RemoveFile(const std::string& key) {
  auto wrap = [](const base::Error& e) { return base::Fail(base::Error("failed to delete object: " + e.Text(), e)); };
  auto ex = roundTrip(base::Background(), "DELETE", objectPath(key), {}, nullptr, -1, std::string(kEmptyPayloadHash));
  if (!ex) return wrap(ex.error());
  // The answer is read on success too, so that the connection can go back to the pool.
  std::string answer = (*ex)->ReadBody();
  if ((*ex)->resp.status / 100 != 2) return wrap(s3Error((*ex)->resp.status, answer));
  return base::Ok();
}

// A HEAD answer has no body, so the code comes from the status: 404 becomes "NotFound" and yields
// false. Others, such as 403, are errors and must not be taken as absence.
base::Result<bool> R2StorageV1::IsExists(const std::string& key) {
  auto wrap = [](const base::Error& e) {
    return base::Fail(base::Error("failed to check object existence: " + e.Text(), e));
  };
  auto ex = roundTrip(base::Background(), "HEAD", objectPath(key), {}, nullptr, -1, std::string(kEmptyPayloadHash));
  if (!ex) return wrap(ex.error());
  int status = (*ex)->resp.status;
  std::string answer = (*ex)->ReadBody();
  if (status / 100 == 2) return true;
  auto err = s3Error(status, answer);
  if (isNotFound(err)) return false;
  return wrap(err);
}

// Follows continuation tokens when allPages is set, otherwise stops after one answer. A failure on
// any page discards the names gathered so far.
base::Result<std::vector<std::string>> R2StorageV1::list(const std::string& prefix, bool delimiter, bool allPages) {
  std::vector<std::string> prefixes, keys;
  std::string token;
  const std::string path = validDNSLabel(bucketName_) ? "/" : "/" + bucketName_;
  for (;;) {
    std::map<std::string, std::string> q{{"list-type", "2"}, {"prefix", prefix}};
    if (delimiter) q["delimiter"] = "/";
    if (!token.empty()) q["continuation-token"] = token;
    auto ex = roundTrip(base::Background(), "GET", path, q, nullptr, -1, std::string(kEmptyPayloadHash));
    if (!ex) return base::Fail(ex.error());
    // A listing page can be far larger than an error answer, so the limit is 64 MiB rather than
    // the default 1 MiB. A cut page would not parse.
    std::string answer = (*ex)->ReadBody(64 << 20);
    if ((*ex)->resp.status / 100 != 2) return base::Fail(s3Error((*ex)->resp.status, answer));
    auto page = ParseListPage(answer);
    if (!page) return base::Fail(page.error());
    prefixes.insert(prefixes.end(), page->prefixes.begin(), page->prefixes.end());
    keys.insert(keys.end(), page->keys.begin(), page->keys.end());
    token = page->nextToken;
    // The empty-token test prevents an endless loop: a page marked truncated but without a token
    // would make the next request fetch the first page again.
    if (!allPages || !page->truncated || token.empty()) break;
  }
  prefixes.insert(prefixes.end(), keys.begin(), keys.end());
  return prefixes;
}

base::Result<std::vector<std::string>> R2StorageV1::ListDir(const std::string& dir) {
  std::string prefix = (dir == "/" || dir == ".") ? "" : dir;
  auto r = list(prefix, true, false);
  if (!r) {
    if (isNotFound(r.error())) return base::Fail(base::ErrNotExist());
    return base::Fail(base::Error("failed to list objects: " + r.error().Text(), r.error()));
  }
  return r;
}

// Without the delimiter the listing holds full keys at any depth. They are all collected before
// the first delete, so deleting cannot shift the pages. The prefix is plain text: "a" also matches
// "ab/x". The first failure stops the loop, and earlier deletes stand.
base::Status R2StorageV1::RemoveAllInDir(const std::string& dir) {
  auto keys = list(dir, false, true);
  if (!keys) return base::Fail(base::Error("failed to list objects in directory: " + keys.error().Text(), keys.error()));
  for (const auto& k : *keys) {
    auto wrap = [&](const base::Error& e) {
      return base::Fail(base::Error("failed to delete object " + k + ": " + e.Text(), e));
    };
    auto ex = roundTrip(base::Background(), "DELETE", objectPath(k), {}, nullptr, -1, std::string(kEmptyPayloadHash));
    if (!ex) return wrap(ex.error());
    std::string answer = (*ex)->ReadBody();
    if ((*ex)->resp.status / 100 != 2) return wrap(s3Error((*ex)->resp.status, answer));
  }
  return base::Ok();
}

// ---- probes ----

base::Result<double> Downloader::testSpeedOnce(const std::string& address, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  struct releaser {
    base::CancelFunc f;
    ~releaser() { f(); }
  } rel{cancel};
  // A client of its own, so that no connection is reused between candidates.
  auto s = NewR2StorageV1(bucketName_, accountId_, accessKeyId_, accessKeySecret_, opts_);
  if (!s) return base::Fail(s.error());
  (*s)->ChangeEndpointIP(address, base::Duration::zero());
  auto body = (*s)->DownloadFile(ctx, std::string(kSpeedTestObject));
  if (!body) return base::Fail(body.error());
  // Timing starts after the answer's head has arrived, which leaves connect, TLS and server wait
  // out of the speed.
  auto start = std::chrono::steady_clock::now();
  std::string buf(64 * 1024, '\0');
  int64_t copied = 0;
  const int64_t cap = 1048576;
  while (copied < cap) {
    auto n = (*body)->Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<int64_t>(cap - copied, buf.size()))));
    // When the limit runs out, the cancel hook closes the connection and the read fails here, so a
    // slow candidate gives an error and no partial speed.
    if (!n) {
      (void)(*body)->Close();
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    copied += static_cast<int64_t>(*n);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  (void)(*body)->Close();  // what was measured is in
  // The added millisecond avoids a division by zero: 1048576 bytes in 999 ms give 1048576 bytes
  // per second.
  return static_cast<double>(copied) * 1000 / static_cast<double>(ms + 1);
}

// Tests candidates one after another in the given order and stops once n have passed, so a faster
// one further down may never be tried. Those that fail or reach at most 307200 bytes per second
// are skipped, and the result can hold fewer than n.
speedtest::utils::DownloadSpeedSet Downloader::GetSpeeds(speedtest::utils::PingDelaySet candidates, int n) {
  speedtest::utils::DownloadSpeedSet out;
  for (auto& c : candidates.items) {
    if (static_cast<int>(out.items.size()) >= n) break;
    auto speed = testSpeedOnce(c.ping->IP, 10s);
    if (!speed || *speed <= 307200) continue;
    c.getLossRate();
    c.DownloadSpeed = *speed;
    out.items.push_back(c);
  }
  out.Sort();
  return out;
}

std::string TcpingAddress(std::string_view ip, int port) {
  char buf[INET6_ADDRSTRLEN];
  // Compared with an explicit length, because the bytes start with NUL and a C string would end at
  // once.
  static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  if (ip.size() == 4 || (ip.size() == 16 && ip.substr(0, 12) == std::string_view(kMapped, 12))) {
    inet_ntop(AF_INET, ip.data() + (ip.size() - 4), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  if (ip.size() != 16) return "[?]:" + std::to_string(port);
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

// Failed connects add neither time nor count, so the mean covers successes alone: 100 ms, a
// failure and 120 ms give 110 ms. Requiring two successes also keeps the divisor above zero.
std::pair<bool, base::Duration> Tcping(std::string_view ipBytes, const TcpDial& dial) {
  const std::string address = TcpingAddress(ipBytes, 443);
  int probes = speedtest::task::ProbesPerAddress, ok = 0;
  base::Duration total{};
  for (int i = 0; i < probes; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto c = dial ? dial(address, 1s) : base::Dial("tcp", address, 1s);
    if (!c) continue;
    total += std::chrono::steady_clock::now() - start;
    ++ok;
    (void)(*c)->Close();  // a probe carries nothing
  }
  if (ok < 2) return {false, base::Duration::zero()};
  return {true, total / ok};
}

}  // namespace quillora::chunkrelay::r2
