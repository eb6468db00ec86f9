#include "talvorine/lib/dialer/http.h"

#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <tuple>

#include "lib/base/base64.h"
#include "lib/base/conn.h"
#include "lib/httpserver/wire.h"
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/dialer/dialer.h"
#include "talvorine/lib/util/url.h"

namespace talvorine::dialer {

namespace {

namespace tlsconn = quillora::tlsconn;
namespace httpserver = quillora::httpserver;

// The system's trusted roots, loaded once.
tlsconn::CertPoolPtr SystemRoots() {
  static tlsconn::CertPoolPtr pool = [] {
    auto p = tlsconn::CertPool::New();
    X509_STORE_set_default_paths(p->store());
    return p;
  }();
  return pool;
}

// The TLS contexts of our requests, one per kind (client certificate,
// whether the server is checked, server name): making one costs more than
// a handshake's own work, and a context holds no session to resume, so
// every request still makes a full handshake of its own. Bounded: the kinds
// a program uses are few, and a full cache starts over.
base::Result<tlsconn::ContextPtr> ClientContext(const tlsconn::CertificatePtr& cert, bool insecure,
                                                const std::string& serverName) {
  constexpr size_t kMaxContexts = 64;
  using Key = std::tuple<const tlsconn::Certificate*, bool, std::string>;
  static std::mutex mu;
  static std::map<Key, tlsconn::ContextPtr> cache;  // guarded by mu; each holds its certificate
  Key key{cert.get(), insecure, serverName};
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  tlsconn::Config tc;
  tc.root_cas = SystemRoots();
  tc.server_name = serverName;
  tc.certificate = cert;
  tc.insecure_skip_verify = insecure;
  tc.handshake_timeout = std::chrono::seconds(10);
  auto ctx = tlsconn::NewClientContext(tc);
  if (!ctx) return ctx;
  std::lock_guard lk(mu);
  if (cache.size() >= kMaxContexts) cache.clear();
  cache.emplace(std::move(key), *ctx);
  return ctx;
}

std::string FirstEnv(const std::function<std::string(const char*)>& getenv, const char* upper, const char* lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
}

std::string Unescape(std::string_view s) {
  std::string out;
  auto hex = [](char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Opens a tunnel to hostport through an HTTP proxy (CONNECT); the reply's
// head is read byte by byte so nothing past it is taken from the stream.
base::Status Tunnel(base::Conn& c, const std::string& hostport, const std::string& userinfo) {
  std::string req = "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n";
  if (!userinfo.empty()) req += "Proxy-Authorization: Basic " + base::Base64Std(userinfo) + "\r\n";
  req += "\r\n";
  if (auto n = c.Write(req); !n) return base::Fail(n.error());
  std::string head;
  char ch;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 16 * 1024) return base::Fail("proxy: reply head too long");
    auto s = base::ReadFull(c, std::span<char>(&ch, 1));
    if (!s) return base::Fail(base::Wrap("proxy", s.error()));
    head += ch;
  }
  // "HTTP/1.1 200 Connection established"
  size_t sp = head.find(' ');
  if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0) {
    return base::Fail("proxy refused the tunnel: " + head.substr(0, head.find('\r')));
  }
  return base::Ok();
}

}  // namespace

std::optional<HTTPProxy> HTTPProxyFor(const std::function<std::string(const char*)>& getenv, std::string_view scheme,
                                      std::string_view hostport) {
  std::string raw = scheme == "https" ? FirstEnv(getenv, "HTTPS_PROXY", "https_proxy")
                                      : FirstEnv(getenv, "HTTP_PROXY", "http_proxy");
  if (raw.empty()) return std::nullopt;
  std::string noProxy = FirstEnv(getenv, "NO_PROXY", "no_proxy");
  if (noProxy == "*") return std::nullopt;
  // ".example.com" names the domain and what lies below it, as "*." does.
  std::string list;
  for (size_t start = 0; start <= noProxy.size();) {
    size_t comma = noProxy.find(',', start);
    std::string e = noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = e.find_first_not_of(" \t"), en = e.find_last_not_of(" \t");
    e = b == std::string::npos ? "" : e.substr(b, en - b + 1);
    if (e.starts_with(".")) e = "*" + e;
    if (!list.empty()) list += ",";
    list += e;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (BypassList(list).Bypassed(hostport)) return std::nullopt;
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto u = util::ParseURL(raw);
  if (!u || u->Host.empty() || (u->Scheme != "http" && u->Scheme != "https")) return std::nullopt;
  HTTPProxy p;
  p.addr = base::SplitHostPort(u->Host) ? u->Host : base::JoinHostPort(u->Host, u->Scheme == "https" ? "443" : "80");
  if (u->HasUser) p.userinfo = Unescape(u->User);
  return p;
}

base::Result<HTTPResponse> HTTPGet(const base::ContextPtr& ctx, const std::string& url, HTTPOptions opts) {
  HTTPRequest req;
  req.url = url;
  return HTTPDo(ctx, req, std::move(opts));
}

base::Result<HTTPResponse> HTTPDo(const base::ContextPtr& parent, const HTTPRequest& in, HTTPOptions opts) {
  auto u = util::ParseURL(in.url);
  if (!u) return base::Fail(u.error());
  if (u->Scheme != "http" && u->Scheme != "https") return base::Fail("unsupported protocol scheme \"" + u->Scheme + "\"");
  std::string hostport = u->Host;
  if (!base::SplitHostPort(hostport)) hostport = base::JoinHostPort(hostport, u->Scheme == "https" ? "443" : "80");
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return base::Fail(hp.error());

  static const std::function<std::string(const char*)> processEnv = [](const char* name) {
    static std::map<std::string, std::string> env = [] {
      std::map<std::string, std::string> m;
      for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
        m[n] = GetEnv(n);
      }
      return m;
    }();
    return env[name];
  };
  auto proxy = HTTPProxyFor(opts.getenv ? opts.getenv : processEnv, u->Scheme, hostport);

  auto [ctx, cancel] = base::WithTimeout(parent, opts.timeout);
  auto raw = in.dial ? in.dial(ctx, "tcp", proxy ? proxy->addr : hostport)
                     : DialContext(ctx, "tcp", proxy ? proxy->addr : hostport);
  if (!raw) {
    cancel();
    return base::Fail(raw.error());
  }
  base::ConnPtr c = *raw;
  // The exchange ends with the context: the connection is closed under it.
  uint64_t watch = ctx->Done().OnClose([c] { (void)c->Close(); });
  auto finish = [&] {
    ctx->Done().RemoveOnClose(watch);
    (void)c->Close();
    cancel();
  };
  // A failed step: the context's error when it ended first (it closed the
  // connection under the step), else the step's own. finish() cancels the
  // context, so its error is read before.
  auto failed = [&](const base::Error& e) -> base::Result<HTTPResponse> {
    auto ended = ctx->Err();
    finish();
    return base::Fail(ended ? *ended : e);
  };
  std::shared_ptr<tlsconn::Conn> tlsc;
  if (proxy && u->Scheme == "https") {
    if (auto s = Tunnel(*c, hostport, proxy->userinfo); !s) return failed(s.error());
  }
  if (u->Scheme == "https") {
    auto tctx = ClientContext(in.clientCert, in.insecureSkipVerify, hp->first);
    if (!tctx) {
      finish();
      return base::Fail(tctx.error());
    }
    tlsc = tlsconn::Client(c, *tctx);
    c = tlsc;
    ctx->Done().RemoveOnClose(watch);
    watch = ctx->Done().OnClose([c] { (void)c->Close(); });
  }
  httpserver::Request req;
  req.method = in.method;
  req.target = u->EscapedPath().empty() ? "/" : u->EscapedPath();
  if (!u->RawQuery.empty()) req.target += "?" + u->RawQuery;
  req.host = u->Host;
  if (proxy && u->Scheme == "http") {
    // The absolute form tells the proxy where to go.
    req.target = "http://" + u->Host + req.target;
    if (!proxy->userinfo.empty()) req.header.Set("Proxy-Authorization", "Basic " + base::Base64Std(proxy->userinfo));
  }
  req.content_length = static_cast<int64_t>(in.body.size());
  req.header.Set("User-Agent", "talvorine");
  if (!in.contentType.empty()) req.header.Set("Content-Type", in.contentType);
  for (const auto& [k, vs] : in.header) {
    req.header.Del(k);
    for (const auto& v : vs) req.header.Add(k, v);
  }
  req.body = httpserver::BodyFromString(in.body);
  if (auto s = httpserver::WriteRequest(*c, req); !s) return failed(s.error());
  httpserver::Limits lim;
  lim.max_body_bytes = opts.maxBody;
  auto resp = httpserver::ReadResponse(c, in.method, lim);
  if (!resp) return failed(resp.error());
  HTTPResponse out;
  out.status = resp->status;
  out.reason = resp->reason;
  out.header = resp->header;
  if (tlsc) {
    out.tls = true;
    out.peerCertificates = tlsc->State().peer_certificates;
  }
  if (!opts.readBody) {
    finish();
    return out;
  }
  auto body = base::ReadAll(*resp->body, opts.maxBody + 1);
  // finish() cancels the context: its error counts only if it ended first.
  auto ended = ctx->Err();
  finish();
  if (!body && !ended && httpserver::ReadErrorCode(body.error()) == 413) return base::Fail("response body too large");
  if (!body) return base::Fail(ended ? *ended : body.error());
  if (body->size() > opts.maxBody) return base::Fail("response body too large");
  out.body = std::move(*body);
  return out;
}

}  // namespace talvorine::dialer
