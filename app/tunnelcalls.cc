/*
 * Sends the application's calls to the cloud's tunnel API over one HTTP client. The two Forward
 * methods build a request from a local one and stream the reply back through Relay, whatever its
 * status. RequestObject and PostTaskHistory go through Exchange, which reads the whole body and
 * turns a status other than 200 into an error. FetchCertificate builds on RequestObject.
 */
#include "app/tunnelcalls.h"

#include <array>

#include <nlohmann/json.hpp>

#include "app/api/errors.h"
#include "app/api/settings.h"
#include "lib/base/conn.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/url.h"
#include "sdkbase/errscope/errscope.h"

namespace quillora::app {

// Exchange reads an error body up to one limit and DecodeTunnelAnswer cuts it at the other; if
// they differed, the smaller would silently win.
static_assert(kTunnelAnswerErrorBody == kTunnelErrorBody, "one limit for the logins and the other calls");

namespace {

using namespace std::chrono_literals;

// Fields that belong to one connection, never copied between the local
// request and the cloud's.
constexpr std::array<std::string_view, 11> kHopFields = {
    "Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length", "Upgrade", "Proxy-Connection",
    "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer", "Host"};

// Both names are put in canonical form, so "TE" and "te" match the entry "Te".
bool IsHop(std::string_view name) {
  for (std::string_view h : kHopFields) {
    if (base::CanonicalHeaderKey(name) == base::CanonicalHeaderKey(h)) return true;
  }
  return false;
}

// Loops because one read may return less than asked. An error ends the loop like the end of the
// body does, and the bytes read so far are returned.
std::string ReadUpTo(base::Reader& r, size_t limit) {
  std::string out(limit, '\0');
  size_t n = 0;
  while (n < limit) {
    auto got = r.Read(std::span<char>(out.data() + n, limit - n));
    if (!got || *got == 0) break;
    n += *got;
  }
  out.resize(n);
  return out;
}

base::Error NetworkError(const base::Error& e) { return sdkbase::errscope::NewScopeErr(e, -1000, "device"); }

// The query is appended still encoded, as it arrived; without one no "?" is added.
std::string WithQuery(std::string path, const httpserver::Request& r) {
  if (!r.raw_query.empty()) path += "?" + r.raw_query;
  return path;
}

}  // namespace

AppTunnelClient::AppTunnelClient(TunnelClientOptions opts) : TunnelClient(opts) {
  // Paths appended later bring their own leading slash, so trailing ones are removed here.
  base_ = opts.base;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  channel_ = opts.channel;
  // Without a client from the caller, one with a 30 s timeout is made and owned here. A client
  // passed in is just pointed to and must outlive this object.
  if (opts.http == nullptr) {
    own_http_ = std::make_unique<httpclient::Client>(httpclient::Options{.timeout = 30s});
  }
  http_ = opts.http != nullptr ? opts.http : own_http_.get();
}

// If opening fails, nothing has been written to w and the caller can still send an error answer.
// Once WriteHeader has run the status is fixed, and a later failure can just cut the body short.
base::Status AppTunnelClient::Relay(const httpclient::Request& req, base::ResponseWriter& w) {
  auto resp = http_->Open(req);
  if (!resp) return base::Fail(NetworkError(resp.error()));
  for (const auto& [name, values] : (*resp)->headers) {
    if (IsHop(name)) continue;
    for (const std::string& v : values) w.Header().Add(name, v);
  }
  w.WriteHeader((*resp)->status);
  // Copying in pieces of 32 KiB keeps memory use independent of the body's size.
  char buf[32 << 10];
  while (true) {
    auto n = (*resp)->Body().Read(std::span<char>(buf, sizeof buf));
    if (!n) {
      if (n.error().Is(base::ErrEOF())) break;
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    if (auto wr = w.Write(std::string_view(buf, *n)); !wr) return base::Fail(wr.error());
  }
  return base::Ok();
}

base::Status AppTunnelClient::ForwardWebStatic(base::ResponseWriter& w, httpserver::Request& r,
                                               std::string_view prefix, size_t count) {
  // The count is the number of leading bytes to replace: with 7, "/static/app.js" leaves
  // "/app.js". The length check matters because substr throws when its start lies past the end.
  std::string rest = count < r.raw_path.size() ? r.raw_path.substr(count) : std::string();
  httpclient::Request req;
  req.method = r.method == "HEAD" ? "HEAD" : "GET";
  req.url = WithQuery(base_ + std::string(prefix) + std::string(kWebStaticVersion) + rest, r);
  // The conditional and range fields let the cloud answer 304 or 206, which Relay passes on
  // unchanged. Other fields, cookies among them, are not sent.
  for (std::string_view h : {"Accept", "Accept-Language", "If-None-Match", "If-Modified-Since", "Range"}) {
    if (std::string v = r.header.Get(h); !v.empty()) req.headers.Set(h, v);
  }
  return Relay(req, w);
}

base::Status AppTunnelClient::ForwardWithSession(std::string_view uuid, std::string_view session_id,
                                                 base::ResponseWriter& w, httpserver::Request& r) {
  const api::CloudSettings s = api::GetCloudSettings();
  httpclient::Request req;
  req.method = r.method;
  req.url = WithQuery(base_ + r.raw_path, r);
  for (const auto& [name, values] : r.header) {
    // Local cookies stay behind; the session travels in the header set below. Those headers are
    // set after the copy so that they replace values of the same name from the local request.
    if (IsHop(name) || base::CanonicalHeaderKey(name) == base::CanonicalHeaderKey("Cookie")) continue;
    for (const std::string& v : values) req.headers.Add(name, v);
  }
  req.headers.Set(s.session_header, std::string(session_id));
  req.headers.Set(kUuidHeader, std::string(uuid));
  if (!channel_.empty()) req.headers.Set("CHANNEL", channel_);
  // The body is streamed from the local request, so it can be read once and must stay valid until
  // Relay returns. Its length is passed separately because Content-Length was dropped as a hop
  // field.
  if (r.method != "GET" && r.method != "HEAD") {
    req.body_reader = r.body;
    req.body_length = r.content_length;
  }
  return Relay(req, w);
}

// An empty session or uuid leaves out its header, which FetchCertificate relies on. The reply may
// be null, but the answer must still be valid JSON.
base::Status AppTunnelClient::RequestObject(std::string_view method, std::string_view path, std::string_view uuid,
                                            std::string_view session_id, std::string_view body,
                                            nlohmann::json* reply) {
  const api::CloudSettings s = api::GetCloudSettings();
  httpclient::Request req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.headers.Set("Content-Type", "application/json");
  if (!channel_.empty()) req.headers.Set("CHANNEL", channel_);
  if (!session_id.empty()) req.headers.Set(s.session_header, std::string(session_id));
  if (!uuid.empty()) req.headers.Set(kUuidHeader, std::string(uuid));
  req.body = std::string(body);
  auto text = Exchange(req);
  if (!text) return base::Fail(text.error());
  // Exchange has already turned other statuses into errors, so 200 is certain here.
  auto j = DecodeTunnelAnswer(path, 200, *text);
  if (!j) return base::Fail(j.error());
  if (reply) *reply = std::move(*j);
  return base::Ok();
}

base::Result<std::string> AppTunnelClient::Exchange(const httpclient::Request& req) {
  auto resp = http_->Open(req);
  if (!resp) return base::Fail(NetworkError(resp.error()));
  if ((*resp)->status != 200) {
    // A status other than 200 makes this call return an error in every case, so reading e.error()
    // is valid.
    auto e = DecodeTunnelAnswer(req.url, (*resp)->status, ReadUpTo((*resp)->Body(), kTunnelErrorBody));
    return base::Fail(e.error());
  }
  auto all = base::ReadAll((*resp)->Body());
  if (!all) return base::Fail(NetworkError(all.error()));
  return std::move(*all);
}

// Calls Exchange directly because the body is binary and a 200 answer counts as success without
// being decoded as JSON.
base::Status AppTunnelClient::PostTaskHistory(std::string_view uuid, std::string_view session_id,
                                              const sdkbase::message::TaskInfoList& list) {
  const api::CloudSettings s = api::GetCloudSettings();
  httpclient::Request req;
  req.method = "POST";
  req.url = base_ + "/api/task/history/add/";
  req.headers.Set("Content-Type", "application/octet-stream");
  if (!channel_.empty()) req.headers.Set("CHANNEL", channel_);
  req.headers.Set(s.session_header, std::string(session_id));
  req.headers.Set(kUuidHeader, std::string(uuid));
  req.body = list.Marshal();
  auto text = Exchange(req);
  if (!text) return base::Fail(text.error());
  return base::Ok();
}

base::Result<PortCertificate> AppTunnelClient::FetchCertificate(std::string_view device_id) {
  nlohmann::json j;
  std::string path = api::GetCloudSettings().cert_path;
  // The configured path may already carry a query: "/cert?v=1" is continued with "&", "/cert" with
  // "?".
  path += (path.find('?') == std::string::npos ? "?" : "&");
  path += "deviceId=" + httpserver::QueryEscape(device_id);
  if (auto s = RequestObject("GET", path, "", "", "", &j); !s) return base::Fail(s.error());
  // Serialized again so that the text parser's checks on both fields apply here too.
  return ParseCertificateAnswer(j.dump());
}

}  // namespace quillora::app
