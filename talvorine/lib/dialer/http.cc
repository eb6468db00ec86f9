#include "talvorine/lib/dialer/http.h"

#include <openssl/x509.h>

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

}  // namespace

base::Result<HTTPResponse> HTTPGet(const base::ContextPtr& parent, const std::string& url, HTTPOptions opts) {
  auto u = util::ParseURL(url);
  if (!u) return base::Fail(u.error());
  if (u->Scheme != "http" && u->Scheme != "https") return base::Fail("unsupported protocol scheme \"" + u->Scheme + "\"");
  std::string hostport = u->Host;
  if (!base::SplitHostPort(hostport)) hostport = base::JoinHostPort(hostport, u->Scheme == "https" ? "443" : "80");
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return base::Fail(hp.error());

  auto [ctx, cancel] = base::WithTimeout(parent, opts.timeout);
  auto raw = DialContext(ctx, "tcp", hostport);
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
  if (u->Scheme == "https") {
    tlsconn::Config tc;
    tc.root_cas = SystemRoots();
    tc.server_name = hp->first;
    tc.handshake_timeout = std::chrono::seconds(10);
    auto t = tlsconn::Client(c, tc);
    if (!t) {
      finish();
      return base::Fail(t.error());
    }
    c = *t;
    ctx->Done().RemoveOnClose(watch);
    watch = ctx->Done().OnClose([c] { (void)c->Close(); });
  }
  httpserver::Request req;
  req.method = "GET";
  req.target = u->EscapedPath().empty() ? "/" : u->EscapedPath();
  if (!u->RawQuery.empty()) req.target += "?" + u->RawQuery;
  req.host = u->Host;
  req.content_length = 0;
  req.header.Set("User-Agent", "talvorine");
  if (auto s = httpserver::WriteRequest(*c, req); !s) {
    finish();
    return base::Fail(ctx->Err() ? *ctx->Err() : s.error());
  }
  httpserver::Limits lim;
  lim.max_body_bytes = opts.maxBody;
  auto resp = httpserver::ReadResponse(c, "GET", lim);
  if (!resp) {
    finish();
    return base::Fail(ctx->Err() ? *ctx->Err() : resp.error());
  }
  HTTPResponse out;
  out.status = resp->status;
  auto body = base::ReadAll(*resp->body, opts.maxBody + 1);
  finish();
  if (!body) return base::Fail(ctx->Err() ? *ctx->Err() : body.error());
  if (body->size() > opts.maxBody) return base::Fail("response body too large");
  out.body = std::move(*body);
  return out;
}

}  // namespace talvorine::dialer
