#include "app/httpproxy.h"

#include <fmt/format.h>

#include <cctype>
#include <span>
#include <thread>
#include <vector>

#include "app/log.h"
#include "conn/helpers.h"
#include "lib/base/base64.h"
#include "lib/base/stop.h"
#include "lib/httpserver/filebody.h"
#include "lib/httpserver/websocket.h"
#include "lib/httpserver/wire.h"
#include "utils/idleconn.h"

namespace quillora::app {

namespace {

constexpr size_t kWebsocketBuffer = 16384;
// Most bytes of relayed websocket messages sent in one write.
constexpr size_t kWebsocketBatch = 32768;
constexpr size_t kResponseBuffer = 4096;
// The longest close reason a close frame carries.
constexpr size_t kMaxCloseText = 123;

void proxyError(httpserver::ResponseWriter& w, int code) {
  httpserver::Error(w, fmt::format("errCode:{}", code), 500);
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The user for whom the name was made, when the request's proxy login is
// a valid session of that same user.
base::Result<std::string> checkLogin(const HttpProxyHooks& hooks, const httpserver::Request& r,
                                     const ParsedProxyHost& p) {
  auto pw = ProxyPassword(r.header.Get("Proxy-Authorization"));
  if (!pw || pw->empty() || !hooks.verify_session) return base::Fail("no proxy login");
  auto owner = hooks.verify_session(p.sessionId);
  if (!owner || owner->empty()) return base::Fail("the name's session is not valid");
  if (!p.item.user.empty() && *owner != p.item.user) return base::Fail("the name's session changed user");
  auto caller = hooks.verify_session(*pw);
  if (!caller || *caller != *owner) return base::Fail("proxy login of another user");
  return *owner;
}

void relayPlain(httpserver::ResponseWriter& w, httpserver::Request& r, const base::ConnPtr& target) {
  httpserver::Request out;
  out.method = r.method;
  out.target = r.raw_path.empty() ? "/" : r.raw_path;
  if (!r.raw_query.empty()) out.target += "?" + r.raw_query;
  out.proto_major = 1;
  out.proto_minor = 1;
  out.host = r.host;
  out.header = r.header;
  for (const char* h : {"Proxy-Authorization", "Proxy-Connection", "Proxy-Quillora"}) out.header.Del(h);
  out.content_length = r.content_length;
  out.body = r.body;
  // A target that cannot be reached through another device shows only
  // here: the device's stream opens before the device has dialled. Left
  // unanswered, the server would report an empty 200.
  if (auto s = httpserver::WriteRequest(*target, out); !s) {
    Log().Warnln("proxy write failed, err=", s.error().Text());
    if (w.Status() == 0) proxyError(w, kProxyErrDial);
    return;
  }
  httpserver::MessageReader rd(target, {}, kResponseBuffer);
  auto resp = rd.ReadResponse(r.method);
  if (!resp) {
    Log().Debugln("proxy read failed, err=", resp.error().Text());
    if (w.Status() == 0) proxyError(w, kProxyErrDial);
    return;
  }
  utils::CopyResponseHeader(w, resp->header);
  if (resp->content_length < 1) {
    // Sent chunked: the server starts a chunked body for a reply whose
    // header goes out before its end is known.
    w.WriteHeader(resp->status);
    if (!w.Flush()) return;
  } else {
    w.Header().Set("Content-Length", std::to_string(resp->content_length));
    w.WriteHeader(resp->status);
    // A body of a known length between two sockets: what the reader took
    // past the head goes first, the rest the kernel moves to the client.
    if (auto* cw = dynamic_cast<httpserver::ConnBodyWriter*>(&w); cw && !rd.BodyDone() && !resp->chunked) {
      const auto length = static_cast<uint64_t>(resp->content_length);
      std::string first = rd.Buffered();
      if (first.size() > length) first.resize(length);
      auto s = cw->WriteFromConn(first, *target, length - first.size());
      if (s || !s.error().Is(base::ErrNotSupported())) return;
    }
  }
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = resp->body->Read(std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) return;
    if (!w.Write(std::string_view(buf.data(), *n))) return;
  }
}

void relayConnect(httpserver::ResponseWriter& w, const base::ConnPtr& target) {
  auto client = w.Hijack();
  if (!client) {
    // A writer that holds no connection of its own (nothing was sent yet);
    // one whose reply already started is left as it is.
    if (w.Status() == 0) proxyError(w, kProxyErrNoHijack);
    return;
  }
  constexpr std::string_view kAnswer = "HTTP/1.1 200 Connection established\r\nProxy-Agent: Quillora/1.7.5\r\n\r\n";
  static_assert(kAnswer.size() == 68);
  if (auto s = (*client)->Write(kAnswer); !s) {
    Log().Warnln("proxy connect write failed, err=", s.error().Text());
    (void)(*client)->Close();
    return;
  }
  auto tail = conn::Proxy2Streams(*client, target);
  (void)(*client)->Close();
  (void)target->Close();
  tail.Wait();
}

}  // namespace

void WriteProxyAuthRequired(httpserver::ResponseWriter& w, int code) {
  w.Header().Set("Proxy-Authenticate", "Basic realm=\"Quillora\"");
  w.Header().Set("Proxy-Error", std::to_string(code));
  w.Header().Set("Proxy-Agent", std::string(kProxyAgent));
  w.WriteHeader(407);
}

std::optional<std::string> ProxyPassword(std::string_view header) {
  constexpr std::string_view kBasic = "basic ";
  if (header.size() < kBasic.size() || !ieq(header.substr(0, kBasic.size()), kBasic)) return std::nullopt;
  auto raw = base::DecodeBase64Std(header.substr(kBasic.size()));
  if (!raw) return std::nullopt;
  auto colon = raw->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return raw->substr(colon + 1);
}

void ServeHttpProxy(const HttpProxyHooks& hooks, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!hooks.parse) return WriteProxyAuthRequired(w, kProxyErrNoEntry);
  auto p = hooks.parse(r.host);
  if (!p) return WriteProxyAuthRequired(w, kProxyErrNoEntry);
  auto user = checkLogin(hooks, r, *p);
  if (!user) return WriteProxyAuthRequired(w, kProxyErrLogin);
  const std::string scheme = r.values.Has(kRequestOverTls) ? "https" : "http";
  // The entry's key names the name; its session stays out of the log.
  Log().Debugln("proxyType", p->kind, "key=", p->key, "scheme", scheme, "host=", p->host, "port=", p->port);

  // A page elsewhere cannot open a websocket through a remembered proxy
  // login: the upgrade must come from the proxy name's own pages (or name
  // no origin at all).
  if (r.header.Get("Upgrade") == "websocket" && !httpserver::SameOrigin(r)) {
    return httpserver::Error(w, "websocket: request origin not allowed", 403);
  }

  if (p->kind == kProxyKindRouter || p->kind == kProxyKindRouterReverse) {
    auto s = hooks.router_setup
                 ? hooks.router_setup(w, r, p->sessionId, *user, scheme, p->host, p->port, p->item)
                 : base::Status(base::Fail("not supported"));
    if (!s && w.Status() == 0) proxyError(w, kProxyErrDial);
    return;
  }
  if (p->host == kWebSshHost) {
    auto s = hooks.web_ssh ? hooks.web_ssh(w, r, p->item.serverDeviceId, *user)
                           : base::Status(base::Fail("not supported"));
    if (!s && w.Status() == 0) proxyError(w, kProxyErrDial);
    return;
  }

  base::Result<base::ConnPtr> target = base::Fail("no dialer");
  if (p->item.reverse) {
    const auto& rv = *p->item.reverse;
    if (hooks.lan_reverse) target = hooks.lan_reverse(p->item.serverDeviceId, rv.PublicIPv4, rv.LocalIP, rv.Port);
  } else if (hooks.dial) {
    target = hooks.dial(r.ctx, p->item.serverDeviceId, *user, scheme,
                        base::JoinHostPort(p->host, std::to_string(p->port)));
  }
  if (!target) {
    Log().Debugln("dial proxy error, err=", target.error().Text());
    return proxyError(w, kProxyErrDial);
  }
  const base::ConnPtr& c = *target;
  if (r.method == "CONNECT") {
    relayConnect(w, c);
  } else if (r.header.Get("Upgrade") == "websocket") {
    if (auto s = serveWebSocketProxy(w, r, c, scheme, p->host, p->port); !s) {
      Log().Debugln("upgrade websocket, err=", s.error().Text());
      // The target refused the handshake (or was never reached): the
      // browser's upgrade has had no answer yet.
      if (w.Status() == 0) proxyError(w, kProxyErrDial);
    }
  } else {
    relayPlain(w, r, c);
  }
  (void)c->Close();
}

base::Status serveWebSocketProxy(httpserver::ResponseWriter& w, httpserver::Request& r, base::ConnPtr target,
                                 std::string_view, std::string_view, int) {
  base::Headers th;
  if (r.header.Has("Origin")) th.Set("Origin", r.header.Get("Origin"));
  for (const char* h : {"Sec-WebSocket-Protocol", "Cookie", "Authorization"}) {
    if (const auto* vs = r.header.Values(h)) {
      for (const auto& v : *vs) th.Add(h, v);
    }
  }
  std::string path = r.raw_path.empty() ? "/" : r.raw_path;
  if (!r.raw_query.empty()) path += "?" + r.raw_query;
  httpserver::WebsocketOptions wo;
  wo.read_buffer_size = kWebsocketBuffer;
  wo.write_buffer_size = kWebsocketBuffer;
  base::Headers reply;
  auto tws = httpserver::ClientHandshake(target, r.host, path, th, wo, &reply);
  if (!tws) return base::Fail(tws.error());

  httpserver::Upgrader up;
  up.options = wo;
  // The origin was checked before the target was dialled.
  up.check_origin = [](const httpserver::Request&) { return true; };
  if (auto proto = reply.Get("Sec-Websocket-Protocol"); !proto.empty()) up.subprotocols = {proto};
  base::Headers extra;
  if (auto ck = reply.Get("Set-Cookie"); !ck.empty()) extra.Set("Set-Cookie", ck);
  auto bws = up.Upgrade(w, r, extra);
  if (!bws) {
    (void)(*tws)->Close();
    return base::Fail(bws.error());
  }
  httpserver::WebsocketPtr browser = *bws;
  httpserver::WebsocketPtr server = *tws;
  (void)browser->SetReadDeadline({});
  (void)server->SetReadDeadline({});

  base::StopSignal first_done;
  // Messages that arrived together go on together: while the source holds
  // another whole message, the ones read wait (up to kWebsocketBatch bytes)
  // and leave in one write, so a busy stream costs the relay fewer writes
  // than messages. Nothing waits on the peer: a message is held back only
  // while the next one is already here.
  auto pump = [&first_done](const httpserver::WebsocketPtr& src, const httpserver::WebsocketPtr& dst) {
    std::vector<httpserver::WebsocketMessage> batch;
    size_t batch_bytes = 0;
    auto flush = [&]() -> bool {
      if (batch.empty()) return true;
      auto s = dst->WriteMessages(batch);
      batch.clear();
      batch_bytes = 0;
      if (!s) Log().Warnln("WriteMessage err=", s.error().Text());
      return s.has_value();
    };
    for (;;) {
      auto m = src->ReadMessage();
      if (!m) {
        if (!flush()) break;
        int code = httpserver::kCloseNormal;
        std::string text = m.error().Text();
        if (const auto* cs = httpserver::AsClose(m.error()); cs && cs->code != httpserver::kCloseNoStatus) {
          code = cs->code;
          text = cs->text;
        }
        if (text.size() > kMaxCloseText) text.resize(kMaxCloseText);
        (void)dst->WriteClose(code, text);
        break;
      }
      batch_bytes += m->data.size();
      batch.push_back(std::move(*m));
      if (batch_bytes < kWebsocketBatch && src->MessageBuffered()) continue;
      if (!flush()) break;
    }
    first_done.Close();
  };
  std::thread to_target(pump, browser, server);
  std::thread to_browser(pump, server, browser);
  first_done.Wait();
  (void)browser->Close();
  (void)server->Close();
  (void)target->Close();
  to_target.join();
  to_browser.join();
  return base::Ok();
}

}  // namespace quillora::app
