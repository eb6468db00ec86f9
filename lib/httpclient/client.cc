#include "lib/httpclient/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace quillora::httpclient {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long Millis(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The head of the response being received: a new block starts with each
// status line (redirects, 100-continue); a final block ends with its blank
// line.
struct HeadState {
  bool follow = false;
  int status = 0;
  base::Headers headers;
  bool final_done = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<HeadState*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    h->headers = {};
    h->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        h->status = h->status * 10 + (line[i] - '0');
      }
    }
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    bool interim = h->status >= 100 && h->status < 200;
    bool followed = h->follow && h->status >= 300 && h->status < 400 && h->headers.Has("Location");
    if (!interim && !followed) h->final_done = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  h->headers.Add(name, std::string(value));
  return size * n;
}

// Reads a request body from its reader as libcurl asks for it.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* r = static_cast<base::Reader*>(user);
  auto got = r->Read(std::span<char>(buf, size * n));
  if (!got) return CURL_READFUNC_ABORT;
  return *got;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* store) {
  // The context trusts this store alone: whatever libcurl loaded is dropped.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[static_cast<size_t>(data) % 8].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<std::mutex*>(user)[static_cast<size_t>(data) % 8].unlock();
}

// Ends a transfer whose cancel signal has closed; libcurl asks at least
// once a second, also while nothing moves.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::StopSignal*>(user)->Closed() ? 1 : 0;
}

using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
// The lists a transfer's settings point to.
struct Held {
  SlistPtr headers{nullptr, curl_slist_free_all};
  SlistPtr connect_to{nullptr, curl_slist_free_all};
};

// Sets up one transfer of req; the lists must live as long as it.
Held Prepare(CURL* c, const Options& opts, const Request& req, HeadState& head, void* share) {
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  struct curl_slist* hdrs = nullptr;
  if (req.body_reader) {
    // A body read once cannot be sent again when a kept connection turns
    // out closed: such a request takes a new one.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, req.body_reader.get());
    if (req.body_length >= 0) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_length));
    } else {
      hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
    }
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  for (const auto& [name, values] : req.headers) {
    for (const auto& v : values) hdrs = curl_slist_append(hdrs, (name + ": " + v).c_str());
  }
  // No "Expect: 100-continue" pause on large bodies.
  hdrs = curl_slist_append(hdrs, "Expect:");
  SlistPtr hold(hdrs, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  head.follow = opts.follow_redirects;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  base::Duration timeout = req.timeout > base::Duration::zero() ? req.timeout : opts.timeout;
  if (timeout > base::Duration::zero()) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(timeout));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, Millis(opts.connect_timeout));
  if (share) {
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // the in-memory cookie engine
  }
  if (opts.roots) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, opts.roots);
  }
  if (opts.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (!opts.protocols.empty()) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, opts.protocols.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, opts.protocols.c_str());
  }
  if (opts.no_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  Held held;
  held.headers = std::move(hold);
  if (!opts.connect_to.empty()) {
    // Any host and port of the URL (and of every redirect) goes to this address.
    held.connect_to.reset(curl_slist_append(nullptr, ("::" + opts.connect_to).c_str()));
  }
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, held.connect_to.get());
  // A handle kept for the next request keeps its settings: set or cleared
  // (libcurl copies the name).
  curl_easy_setopt(c, CURLOPT_ABSTRACT_UNIX_SOCKET,
                   opts.abstract_unix_socket.empty() ? nullptr : opts.abstract_unix_socket.c_str());
  if (req.cancel) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, req.cancel.get());
  }
  return held;
}

base::Error TransferError(const Request& req, CURLcode rc) {
  std::string text = req.method + " " + req.url + ": " + curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT) return base::Error(text, base::ErrTimeout());
  return base::Error(text);
}

struct Sink {
  Response* resp;
  size_t max;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = s->max > s->resp->body.size() ? s->max - s->resp->body.size() : 0;
  s->resp->body.append(data, std::min(len, room));
  // Stop the transfer once the cap is reached: asking for less than given
  // makes curl end it with a write error, which Do treats as the cut.
  return len <= room ? len : 0;
}

}  // namespace

// Idle transfer handles of a client, each keeping the connections its last
// requests left open. A handle serves one request at a time.
struct Client::Pool {
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu;
  std::vector<CURL*> easy;    // for Do: curl_easy_perform keeps connections in the handle
  std::vector<CURLM*> multi;  // for Open: the connections live in the multi handle
  ~Pool() {
    for (CURL* e : easy) curl_easy_cleanup(e);
    for (CURLM* m : multi) curl_multi_cleanup(m);
  }
  CURL* TakeEasy() {
    {
      std::lock_guard g(mu);
      if (!easy.empty()) {
        CURL* e = easy.back();
        easy.pop_back();
        // The cookie file names of the last request go first: the reset
        // would drop that list without freeing it. (The jar's cookies stay
        // in its share.)
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, nullptr);
        curl_easy_reset(e);  // options go, open connections stay
        return e;
      }
    }
    return curl_easy_init();
  }
  void Put(CURL* e) {
    {
      std::lock_guard g(mu);
      if (easy.size() < kMaxIdle) {
        easy.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }
  CURLM* TakeMulti() {
    {
      std::lock_guard g(mu);
      if (!multi.empty()) {
        CURLM* m = multi.back();
        multi.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void PutMulti(CURLM* m) {
    {
      std::lock_guard g(mu);
      if (multi.size() < kMaxIdle) {
        multi.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

namespace {

// A transfer driven by reads of its body: libcurl's multi interface runs
// on the reading task, and a chunk not taken yet pauses the transfer.
class Streamed final : public StreamedResponse, public base::Reader {
 public:
  Streamed(Request req, const Options& opts, void* share, std::shared_ptr<Client::Pool> pool)
      : req_(std::move(req)), pool_(std::move(pool)) {
    multi_ = pool_->TakeMulti();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) return;
    hdrs_ = std::make_unique<Held>(Prepare(easy_, opts, req_, head_, share));
    // Larger pieces per call: a body read in big reads crosses fewer calls.
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kPiece);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, OnChunk);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, easy_);
  }
  ~Streamed() override {
    // A finished transfer leaves its connection in the multi handle for the
    // next one; an unfinished one closes it.
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) pool_->PutMulti(multi_);
  }

  // Runs the transfer until the final head is in; an error when it failed
  // before.
  base::Status Start() {
    if (!multi_ || !easy_) return base::Fail("http: cannot make a request");
    while (!head_.final_done && !got_body_ && !done_) Pump();
    if (done_ && rc_ != CURLE_OK) return base::Fail(TransferError(req_, rc_));
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    headers = head_.headers;
    return base::Ok();
  }

  base::Reader& Body() override { return *this; }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    // What libcurl held over from an earlier call goes first.
    if (off_ < chunk_.size()) {
      size_t n = std::min(buf.size(), chunk_.size() - off_);
      std::memcpy(buf.data(), chunk_.data() + off_, n);
      off_ += n;
      return n;
    }
    // New pieces land straight in buf; only what does not fit is kept.
    out_ = buf;
    got_ = 0;
    while (got_ == 0) {
      if (paused_) {
        // The piece libcurl held back comes now, within the call.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        continue;
      }
      if (done_) break;
      Pump();
    }
    out_ = {};
    if (got_ > 0) return got_;
    if (off_ < chunk_.size()) return Read(buf);
    if (rc_ != CURLE_OK) return base::Fail(TransferError(req_, rc_));
    return size_t{0};
  }

 private:
  static constexpr long kPiece = 256 * 1024;

  static size_t OnChunk(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Streamed*>(user);
    size_t len = size * n;
    s->got_body_ = true;
    if (s->off_ < s->chunk_.size()) {
      s->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t direct = std::min(len, s->out_.size() - s->got_);
    if (direct > 0) std::memcpy(s->out_.data() + s->got_, data, direct);
    s->got_ += direct;
    s->chunk_.assign(data + direct, len - direct);
    s->off_ = 0;
    return len;
  }

  void Pump() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        done_ = true;
        rc_ = m->data.result;
      }
    }
    if (!done_ && !paused_ && off_ == chunk_.size() && got_ == 0) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }

  Request req_;
  std::shared_ptr<Client::Pool> pool_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  std::unique_ptr<Held> hdrs_;
  HeadState head_;
  std::string chunk_;  // what libcurl gave that did not fit; read from off_
  size_t off_ = 0;
  std::span<char> out_;  // the buffer of the Read under way
  size_t got_ = 0;       // bytes put in out_
  bool paused_ = false;
  bool got_body_ = false;
  bool done_ = false;
  CURLcode rc_ = CURLE_OK;
};

}  // namespace

CookieJar::CookieJar() {
  GlobalInit();
  CURLSH* sh = curl_share_init();
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, mu_);
  share_ = sh;
}

CookieJar::~CookieJar() { curl_share_cleanup(static_cast<CURLSH*>(share_)); }

Client::Client(Options opts) : opts_(std::move(opts)), pool_(std::make_shared<Pool>()) {}

base::Result<Response> Client::Do(const Request& req, size_t max_body) const {
  GlobalInit();
  struct Back {
    Pool* pool;
    void operator()(CURL* c) const { pool->Put(c); }
  };
  std::unique_ptr<CURL, Back> curl(pool_->TakeEasy(), Back{pool_.get()});
  if (!curl) return base::Fail("http: cannot make a request");
  Response resp;
  Sink sink{&resp, max_body ? max_body : opts_.max_body};
  HeadState head;
  CURL* c = curl.get();
  Held hold = Prepare(c, opts_, req, head, opts_.cookies ? opts_.cookies->share_ : nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && resp.body.size() >= sink.max) rc = CURLE_OK;
  if (rc != CURLE_OK) return base::Fail(TransferError(req, rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  resp.headers = std::move(head.headers);
  return resp;
}

base::Result<std::unique_ptr<StreamedResponse>> Client::Open(const Request& req) const {
  GlobalInit();
  auto s = std::make_unique<Streamed>(req, opts_, opts_.cookies ? opts_.cookies->share_ : nullptr, pool_);
  if (auto st = s->Start(); !st) return base::Fail(st.error());
  return std::unique_ptr<StreamedResponse>(std::move(s));
}

base::Result<URL> ParseURL(std::string_view url) {
  GlobalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Fail("url: cannot parse");
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return base::Fail("parse " + text + ": " + curl_url_strerror(rc));
  }
  URL out;
  auto part = [&](CURLUPart p, std::string& dst) {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v) {
      dst = v;
      curl_free(v);
      return true;
    }
    return false;
  };
  part(CURLUPART_SCHEME, out.scheme);
  part(CURLUPART_PORT, out.port);
  if (!part(CURLUPART_HOST, out.host) || out.host.empty()) return base::Fail("parse " + text + ": no host");
  if (out.host.size() > 1 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

}  // namespace quillora::httpclient
