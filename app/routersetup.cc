/*
 * Serves a router's setup pages to a browser by passing its requests on to the router and
 * streaming the answers back. serveVostrelSetup chooses by path, and the order of its tests
 * matters, since the narrow API paths come before the rule that turns the rest of them away. A
 * forwarded request is worked on as a copy, then goes through forwardToLocalLan, which connects,
 * sends and reads the answer's head, and through relayAnswer, which copies the body and closes the
 * connection. Port 80 means the router is reached directly, any other port that an agent there
 * passes the request on.
 */
#include "app/routersetup.h"

#include <fmt/format.h>

#include <charconv>
#include <random>
#include <span>

#include "app/api/bindrequest.h"
#include "lib/base/jsonrec_read.h"
#include "lib/httpserver/wire.h"
#include "utils/copy.h"
#include "utils/idleconn.h"

namespace quillora::app {

namespace {

constexpr size_t kSetupResponseBuffer = 4096;
constexpr std::string_view kSetupAppDir = "torvek";

// An answer whose body is still to be read. The connection and its reader have to stay alive until
// relayAnswer is done with resp.body, so they travel together.
struct Forwarded {
  base::ConnPtr conn;
  std::unique_ptr<httpserver::MessageReader> reader;
  httpserver::Response resp;
};

// A copy of r whose body is still r's stream.
httpserver::Request copyRequest(const httpserver::Request& r) {
  httpserver::Request c;
  c.method = r.method;
  c.path = r.path;
  // Falls back in the same way as serveVostrelSetup does for its path tests, so a prefix matched
  // there is sure to be in this field when it is cut off.
  c.raw_path = r.raw_path.empty() ? r.path : r.raw_path;
  c.raw_query = r.raw_query;
  c.host = r.host;
  c.header = r.header;
  c.content_length = r.content_length;
  c.chunked = r.chunked;
  c.body = r.body;
  c.ctx = r.ctx;
  return c;
}

// Opens the connection toward the router (or its agent), sends r and reads
// the answer's head. A failed connection is answered 502 here.
base::Result<Forwarded> forwardToLocalLan(const RouterSetupHooks& hooks, httpserver::ResponseWriter& w,
                                          httpserver::Request& r, std::string_view scheme, std::string_view host,
                                          int first_port, int second_port, bool via_agent, bool use_first_port,
                                          const webProxyItem& item) {
  // Dropped whatever the browser sent, as they concern the hop to this server. An agent gets a
  // Proxy-Url made here.
  for (const char* h : {"Proxy-Authorization", "Proxy-Connection", "Proxy-Quillora", "Proxy-Url"}) r.header.Del(h);
  const int url_port = use_first_port ? first_port : second_port;
  auto throughAgent = [&] {
    r.header.Set("Proxy-Url", fmt::format("{}://{}:{}{}", scheme, host, url_port, r.raw_path));
    r.raw_path = r.path = "/api/pre/proxy/";
  };
  // Stands as the error when the hook needed below is not set, so that case also ends in the 502.
  base::Result<base::ConnPtr> c = base::Fail("no dialer");
  // Takes precedence over via_agent: with a reverse entry the connection comes from lan_reverse
  // and hooks.dial is not used.
  if (item.reverse) {
    throughAgent();
    if (hooks.lan_reverse) {
      c = hooks.lan_reverse(item.serverDeviceId, item.reverse->PublicIPv4, item.reverse->LocalIP, item.reverse->Port);
    }
  } else if (via_agent) {
    throughAgent();
    if (hooks.dial) c = hooks.dial(hooks.device_id, scheme, base::JoinHostPort(host, std::to_string(second_port)));
  } else if (hooks.dial) {
    c = hooks.dial(hooks.device_id, scheme, base::JoinHostPort(host, std::to_string(first_port)));
  }
  if (!c) {
    httpserver::Error(w, "network error", 502);
    return base::Fail(c.error());
  }
  httpserver::Request out = r;
  out.target.clear();
  // The hop to the router is HTTP/1.1, whatever version the browser spoke.
  out.proto_major = 1;
  out.proto_minor = 1;
  if (auto s = httpserver::WriteRequest(**c, out); !s) {
    (void)(*c)->Close();
    return base::Fail(s.error());
  }
  Forwarded f;
  f.conn = *c;
  f.reader = std::make_unique<httpserver::MessageReader>(f.conn, httpserver::Limits{}, kSetupResponseBuffer);
  // The reader needs the method because an answer to HEAD has no body, even if it states a length.
  auto resp = f.reader->ReadResponse(r.method);
  if (!resp) {
    (void)f.conn->Close();
    return base::Fail(resp.error());
  }
  f.resp = std::move(*resp);
  return f;
}

// Sends the answer on to the browser; a 302 becomes 200 without "Location"
// when asked, so the browser stays on the proxied page.
base::Status relayAnswer(httpserver::ResponseWriter& w, Forwarded& f, bool rewrite_redirects) {
  int status = f.resp.status;
  utils::CopyResponseHeader(w, f.resp.header);
  if (rewrite_redirects && status == 302) {
    status = 200;
    w.Header().Del("Location");
  }
  base::Status result = base::Ok();
  // Without a positive length there is none to announce. The head is flushed at once so the
  // browser need not wait for the first body bytes; if that fails, the loop below is skipped.
  if (f.resp.content_length <= 0) {
    w.WriteHeader(status);
    result = w.Flush();
  } else {
    w.Header().Set("Content-Length", std::to_string(f.resp.content_length));
    w.WriteHeader(status);
  }
  std::string buf(32 * 1024, '\0');
  // Ends at the end of the body, at an empty read or at the first failure. ErrEOF is the normal
  // end and leaves the result a success.
  while (result) {
    auto n = f.resp.body->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (!n.error().Is(base::ErrEOF())) result = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto wr = w.Write(std::string_view(buf.data(), *n)); !wr) result = base::Fail(wr.error());
  }
  (void)f.conn->Close();
  return result;
}

base::Status serveLanForwardToVostrelx(const RouterSetupHooks& hooks, httpserver::ResponseWriter& w,
                                       httpserver::Request& r, std::string_view scheme, std::string_view host,
                                       int first_port, int second_port, bool via_agent, bool rewrite_redirects,
                                       const webProxyItem& item) {
  auto f = forwardToLocalLan(hooks, w, r, scheme, host, first_port, second_port, via_agent, true, item);
  if (!f) return base::Fail(f.error());
  return relayAnswer(w, *f, rewrite_redirects);
}

base::Status serveLanForwardToStorage(const RouterSetupHooks& hooks, httpserver::ResponseWriter& w,
                                      httpserver::Request& r, std::string_view session_id, int first_port,
                                      int second_port, bool via_agent, std::string_view host,
                                      const webProxyItem& item) {
  if (!via_agent) {
    second_port = kSetupStoragePort;
    if (r.header.Has("Quillora-Port")) {
      // Only a port: the text goes into the agent's target address.
      std::string v = r.header.Get("Quillora-Port");
      int p = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
      // from_chars stops at the first character that is no digit, so "80x" fails the end test.
      // "70000" parses but is above 65535, and a number too big for int sets ec.
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || p < 1 || p > 65535) {
        httpserver::Error(w, "invalid Quillora-Port", 400);
        return base::Fail("invalid Quillora-Port");
      }
      second_port = p;
    }
  }
  // Added rather than set, so the browser's own cookies stay. The request is the copy made by the
  // caller, whose original does not get the session id.
  r.header.Add("Cookie", fmt::format("sessionid={}", session_id));
  auto f = forwardToLocalLan(hooks, w, r, "http", host, first_port, second_port, via_agent, false, item);
  if (!f) return base::Fail(f.error());
  return relayAnswer(w, *f, false);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

base::Status serveVostrelSetup(const RouterSetupHooks& hooks, httpserver::ResponseWriter& w, httpserver::Request& r,
                               std::string_view session_id, std::string_view user_token, std::string_view scheme,
                               std::string_view host, int port, const webProxyItem& item) {
  const bool via_agent = port != 80;
  const int first_port = 80;
  // With port 8080 the pair is 80 and 8080 and the agent is used. With port 80 the second is 0, a
  // filler that serveLanForwardToStorage replaces.
  const int second_port = port != 80 ? port : 0;
  const std::string path = r.raw_path.empty() ? r.path : r.raw_path;
  const std::string prefix(kSetupApiPrefix);
  auto toStorage = [&](httpserver::Request c) {
    c.raw_path = c.raw_path.substr(prefix.size());
    // The decoded path can be shorter than the raw one that was matched, and substr throws when it
    // starts past the end, hence the min.
    c.path = c.path.substr(std::min(prefix.size(), c.path.size()));
    return serveLanForwardToStorage(hooks, w, c, session_id, first_port, second_port, via_agent, host, item);
  };

  if (startsWith(path, "/cgi-bin/luci/login")) {
    httpserver::Request c = copyRequest(r);
    // Just the path changes; query and body go along. Redirects are rewritten on this route alone.
    c.raw_path = c.path = "/cgi-bin/luci/";
    return serveLanForwardToVostrelx(hooks, w, c, scheme, host, first_port, second_port, via_agent, true, item);
  }
  if (startsWith(path, prefix + "/api/pre/bindDevice/")) {
    auto body = utils::ReadAllLimit(*r.body);
    if (!body) return base::Fail(body.error());
    auto req = base::FromJson<api::BindDeviceRequest>(*body);
    if (!req) return base::Fail(req.error());
    // Whatever token the browser sent is replaced by the caller's. The body changes length with
    // it, so it is read whole, and the length is set anew with chunking off.
    req->userToken = user_token;
    httpserver::Request c = copyRequest(r);
    std::string text = base::ToJson(*req);
    c.content_length = static_cast<int64_t>(text.size());
    c.chunked = false;
    c.body = httpserver::BodyFromString(std::move(text));
    return toStorage(std::move(c));
  }
  for (std::string_view api : {"/api/drives-for-bind/", "/api/pre/status/", "/api/list-all-files/"}) {
    if (startsWith(path, prefix + std::string(api))) return toStorage(copyRequest(r));
  }
  // Has to follow the permitted paths above, which begin with the same prefix.
  if (startsWith(path, prefix + "/api/")) {
    httpserver::Error(w, "Page not found", 404);
    return base::Ok();
  }
  if (path == "/" || path == "/index.html") {
    // One generator per thread, since mt19937 must not be used by several threads at once. The
    // number makes the page's address differ from load to load.
    static thread_local std::mt19937 rng{std::random_device{}()};
    int n = std::uniform_int_distribution<int>(0, 9999999)(rng);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(fmt::format(
        "<html><body><script>window.location.href=\"/{}/index.html?_r={}\"</script></body></html>", kSetupAppDir, n));
    return base::Ok();
  }
  if (startsWith(path, "/torvek/")) {
    // A hook that is not set and one that returns null are treated alike.
    auto t = hooks.tunnel ? hooks.tunnel() : nullptr;
    if (!t) {
      httpserver::Error(w, "tunnel api not found", 500);
      return base::Ok();
    }
    return t->ForwardWebStatic(w, r, "/static/torvek/", 7);
  }
  httpserver::Request c = copyRequest(r);
  return serveLanForwardToVostrelx(hooks, w, c, scheme, host, first_port, second_port, via_agent, false, item);
}

}  // namespace quillora::app
