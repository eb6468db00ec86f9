/*
 * Relays a request to another device and brings the answer back. forwardTo drives it: it checks
 * the target and the forwarding count, fetches a device token, lets transferDevices read a
 * transfer's body, and builds a second request with rewritten headers. A local opener sends that
 * request over a new stream and wraps the answer's body in a streamAnswer, which owns the
 * connection. When there is a cache the opener is handed to it; otherwise the answer is copied to
 * the client here. transferDevices replaces the request it is given, so it has to run before the
 * outgoing copy is made.
 */
#include "app/forward.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/api/cache.h"
#include "app/api/device.h"
#include "app/api/errors.h"
#include "app/api/explorer.h"
#include "app/api/path.h"
#include "app/api/transport.h"
#include "app/api/user.h"
#include "app/log.h"
#include "app/routetexts.h"
#include "app/virtualdevice.h"
#include "app/wrappers.h"
#include "lib/httpserver/response.h"
#include "lib/httpserver/wire.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/message/target.h"
#include "utils/idleconn.h"

namespace quillora::app {
namespace {

// The "Cookie" header values without the session cookie; a header left
// without cookies is dropped.
void dropSessionCookie(base::Headers& h) {
  const std::vector<std::string>* vs = h.Values("Cookie");
  if (!vs) return;
  std::vector<std::string> kept;
  for (const std::string& v : *vs) {
    std::string out;
    size_t start = 0;
    // Splits at ';' by hand: "a=1; sessionid=x; b=2" comes out as "a=1; b=2". The last part sets
    // end to v.size(), so start becomes v.size() + 1 and the loop stops; an empty value passes
    // through once and yields nothing.
    while (start <= v.size()) {
      size_t end = v.find(';', start);
      if (end == std::string::npos) end = v.size();
      std::string_view part = std::string_view(v).substr(start, end - start);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      std::string_view name = part.substr(0, part.find('='));
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      if (!part.empty() && name != "sessionid") {
        if (!out.empty()) out += "; ";
        out += part;
      }
      start = end + 1;
    }
    if (!out.empty()) kept.push_back(std::move(out));
  }
  // vs points into h, so the header is removed only after the loop has finished with it; kept
  // holds its own copies.
  h.Del("Cookie");
  for (std::string& v : kept) h.Add("Cookie", std::move(v));
}

constexpr size_t kTransferBodyLimit = 1 << 20;

// The body of an answer read from a forwarding stream: reads at most
// `left` bytes (-1: until the body ends), logs an early end, and closing it
// (or dropping it) closes the stream.
class streamAnswer final : public api::ReadCloser {
 public:
  streamAnswer(std::shared_ptr<base::Reader> body, base::ConnPtr c, std::shared_ptr<httpserver::MessageReader> reader,
               int64_t left, std::string device_id)
      : body_(std::move(body)), c_(std::move(c)), reader_(std::move(reader)), left_(left),
        device_id_(std::move(device_id)) {}
  ~streamAnswer() override { (void)Close(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    // The counted body is complete. Zero means the end to callers, and reading on could wait on
    // the stream for bytes that do not belong to this answer.
    if (left_ == 0) return size_t{0};
    // Never asks for more than the body still holds: with 100 bytes left, a 4096-byte buffer is
    // narrowed to 100.
    if (left_ > 0 && buf.size() > static_cast<uint64_t>(left_)) buf = buf.first(static_cast<size_t>(left_));
    auto got = body_->Read(buf);
    if (!got) {
      if (!got.error().Is(base::ErrEOF())) {
        Log().Warnln("forwardTo answer failed, err=", got.error().Text(), "deviceId=", device_id_);
      }
      return got;
    }
    // A stream that ends while bytes are still owed becomes an error, so a reader does not take a
    // truncated body for a whole one. Without a count (-1) zero is passed on as the normal end.
    if (*got == 0 && left_ > 0) {
      Log().Warnln("forwardTo answer cut short, deviceId=", device_id_);
      return base::Fail("forwarded answer cut short");
    }
    if (left_ > 0) left_ -= static_cast<int64_t>(*got);
    return got;
  }

  base::Status Close() override {
    if (!c_) return {};
    // Moving the pointer out makes a second Close a no-op, which matters because the destructor
    // calls Close again after an explicit one.
    base::ConnPtr c = std::move(c_);
    return c->Close();
  }

 private:
  std::shared_ptr<base::Reader> body_;
  base::ConnPtr c_;
  // Not used by the methods; it keeps the parser that body_ was obtained from alive for as long as
  // the body is read.
  std::shared_ptr<httpserver::MessageReader> reader_;
  // Bytes still to come: -1 when no length is counted, 0 once a counted body is finished.
  int64_t left_;
  std::string device_id_;
};

// A thumbnail or frame route answers with one type whatever the source
// file is called, while a kept copy is served under the source's name (a
// thumbnail of "c.mp4" is still a JPEG). The route's type is set first;
// when a relayed answer brings its own, that one stays.
class mediaTypeWriter final : public base::ResponseWriter {
 public:
  mediaTypeWriter(base::ResponseWriter& w, std::string_view type) : w_(w) {
    w_.Header().Set("Content-Type", std::string(type));
  }
  base::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (!sent_) {
      sent_ = true;
      // The constructor's type is the first value, and a relayed one added later follows it. With
      // "image/jpeg", "image/png" only "image/png" is kept; a single value stays as it is. The
      // relayed values are copied out before Del removes the list they live in.
      if (const auto* vs = w_.Header().Values("Content-Type"); vs && vs->size() > 1) {
        std::vector<std::string> relayed(vs->begin() + 1, vs->end());
        w_.Header().Del("Content-Type");
        for (std::string& v : relayed) w_.Header().Add("Content-Type", std::move(v));
      }
    }
    w_.WriteHeader(status);
  }
  base::Result<size_t> Write(std::string_view body) override {
    // A body written without a status goes through this class's own WriteHeader, so the type is
    // settled before the first byte leaves.
    if (!sent_) WriteHeader(200);
    return w_.Write(body);
  }

 private:
  base::ResponseWriter& w_;
  bool sent_ = false;
};

}  // namespace

bool IsTransferPath(std::string_view path) {
  return path.starts_with("/api/file/basic/copy") || path.starts_with("/api/file/basic/move") ||
         path.starts_with("/api/file/basic/download");
}

base::Result<TransferDevices> transferDevices(api::App& app, std::string_view session_id, httpserver::Request& r) {
  TransferDevices out;
  // One byte above the limit is requested so that an oversized body can be told from one that just
  // fits: 1048576 bytes pass, 1048577 are refused.
  auto body = base::ReadAll(r.Body(), kTransferBodyLimit + 1);
  if (!body) return base::Fail(body.error());
  if (body->size() > kTransferBodyLimit) return base::Fail("request body too large");
  // Parsing needs its own copy because the body is moved into the new request. r is replaced
  // before any of the early returns below, so it can still be sent on when no device is found.
  std::string text = *body;
  r = cloneRequest(r, std::move(*body));
  // A body the receiver cannot read names no device; it refuses the request
  // itself.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  auto dest = j.find("destination");
  if (dest == j.end() || !dest->is_string()) return out;
  auto split = api::SplitDeviceRoot(dest->get<std::string>());
  if (!split) return out;
  api::UserService* us = app.GetUserService();
  if (!us) return out;
  const std::string self = app.DeviceId();
  std::string source_id = FindDeviceID(r);
  if (source_id.empty()) source_id = self;
  VirtualDeviceRef src = parseVirtualDevice(source_id, self);
  VirtualDeviceRef dst = parseVirtualDevice(split->device_id, self);
  // The destination's description: the user's record of that device or
  // drive (a drive's record holds its address).
  sdkbase::message::UserDevice target;
  // Starts with the id alone, so the receiver still learns the destination when the user's record
  // cannot be fetched.
  target.DeviceId = split->device_id;
  if (auto d = us->GetDevice(session_id, split->device_id)) target = std::move(*d);
  out.target = std::move(target);
  // A drive copied to its own owner (owner is a drive's owner, else the
  // device itself): the owner builds the drive from its record, which it
  // may not hold itself.
  if (src.owner == dst.owner && src.is_virtual && src.kind != "VERSION") {
    // The record counts only if it carries exactly the id asked for; otherwise source stays empty
    // and no source header is sent.
    if (auto d = us->GetDevice(session_id, source_id); d && d->DeviceId == source_id) out.source = std::move(*d);
  }
  return out;
}

int ForwardCachePolicy(const httpserver::Request& r) {
  if (r.method == "GET" && (r.path.starts_with("/imageonline/") || r.path.starts_with("/videoframe/"))) {
    return api::kCacheFileHead;
  }
  return api::kCacheNone;
}

std::string ForwardCacheKey(std::string_view user_token, std::string_view device_id, const httpserver::Request& r) {
  // The entry's file name says nothing of the user or the path.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Each step runs only if the ones before it succeeded, so a null context or a failed digest ends
  // in an empty key, which forwardTo treats as "do not cache".
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (std::string_view part : {user_token, device_id, std::string_view(r.path)}) {
    // The length prefix keeps the parts apart: "ab","c" hashes as "2:ab1:c" and "a","bc" as
    // "1:a2:bc", where plain joining would give "abc" for both.
    const std::string len = std::to_string(part.size()) + ":";
    ok = ok && EVP_DigestUpdate(ctx, len.data(), len.size()) == 1 && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, md, &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  static constexpr char hex[] = "0123456789abcdef";
  std::string key = "forward/";
  for (unsigned int i = 0; i < n; ++i) {
    key += hex[md[i] >> 4];
    key += hex[md[i] & 15];
  }
  return key;
}

const base::Error& ErrTooManyInnerForward() {
  static const base::Error e("too many inner forward");
  return e;
}

int InnerForwardCount(const httpserver::Request& r) {
  return ParseInnerForward(r.header.Get(kInnerForwardHeader), kMaxInnerForward + 1);
}

base::Result<std::string> genDeviceToken(api::App& app, std::string_view session_id, std::string_view device_id) {
  api::UserService* us = app.GetUserService();
  if (!us) return base::Fail(api::ErrForbidden());
  return us->GetDeviceToken(session_id, device_id);
}

base::Status forwardTo(api::App& app, std::string_view session_id, std::string_view user_token,
                       std::string_view device_id, httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (device_id.empty() || device_id == app.DeviceId()) return base::Fail("forward to this device");
  int n = InnerForwardCount(r);
  // A request arriving with count 5 is still forwarded and leaves with 6; the next device refuses
  // it.
  if (n > kMaxInnerForward) return base::Fail(ErrTooManyInnerForward());
  api::Transport* tr = app.GetTransport();
  api::UserService* us = app.GetUserService();
  if (!tr || !us) return base::Fail(api::ErrNotSupported());

  auto token = genDeviceToken(app, session_id, device_id);
  if (!token) return base::Fail(token.error());
  auto type = sdkbase::message::DeviceType::DeviceTypeUser;
  sdkbase::message::UserDevice target;
  target.DeviceId = std::string(device_id);
  // A missing record is not fatal: the target then holds only the id, and the stream is opened
  // with the default user type.
  if (auto d = us->GetDevice(session_id, device_id)) {
    target = *d;
    type = static_cast<api::DeviceType>(d->DeviceType);
  }
  std::optional<sdkbase::message::UserDevice> source;
  // Has to run before r is copied into out, since it consumes r's body and puts a readable copy in
  // its place. It may change the device named in the header, but the stream still goes to
  // device_id.
  if (IsTransferPath(r.path)) {
    auto named = transferDevices(app, session_id, r);
    if (!named) return base::Fail(named.error());
    if (named->target) target = std::move(*named->target);
    source = std::move(named->source);
  }

  httpserver::Request out;
  out.method = r.method;
  out.target = r.target;
  out.path = r.path;
  out.raw_path = r.raw_path;
  out.raw_query = r.raw_query;
  out.header = r.header;
  out.host = r.host;
  out.content_length = r.content_length;
  out.chunked = r.chunked;
  out.body = r.body;
  out.header.Del("SESSIONID");
  dropSessionCookie(out.header);
  out.header.Set(kDeviceTokenHeader, *token);
  out.header.Set(kRequestDeviceHeader, app.DeviceId());
  out.header.Set(kInnerForwardHeader, std::to_string(n + 1));
  out.header.Set(kTargetDeviceHeader, sdkbase::message::EncodeTargetDevice(target));
  // Removed unconditionally because it is set only for some transfers; a value that came in with
  // the request would otherwise travel on.
  out.header.Del(kSourceDeviceHeader);
  if (source) out.header.Set(kSourceDeviceHeader, sdkbase::message::EncodeTargetDevice(*source));
  // One request per stream.
  out.header.Set("Connection", "close");
  // The framing is carried by out's content_length and chunked fields, not by the headers copied
  // from the incoming request.
  out.header.Del("Transfer-Encoding");
  out.header.Del("Content-Length");

  // Each request, the cache's revalidation included, goes over a stream of
  // its own; the answer's body owns the stream.
  api::RequestOpener opener = [&](httpserver::Request& req) -> base::Result<httpserver::Response> {
    auto s = tr->OpenStream(r.ctx, user_token, device_id, type, api::kAllPaths);
    if (!s) {
      Log().Warnln("forwardTo openstream failed, err=", s.error().Text(), "deviceId=", device_id);
      return base::Fail(s.error());
    }
    base::ConnPtr c = utils::NewIdleConn(kForwardIdleSeconds, kForwardIdleSeconds, *s);
    if (auto st = httpserver::WriteRequest(*c, req); !st) {
      (void)c->Close();
      return base::Fail(st.error());
    }
    auto reader = std::make_shared<httpserver::MessageReader>(c, httpserver::Limits{}, 256 * 1024);
    auto resp = reader->ReadResponse(req.method);
    if (!resp) {
      (void)c->Close();
      return base::Fail(resp.error());
    }
    // A body of known length is read from the stream straight into the
    // caller's buffer (the reader's own buffer replayed first) rather than
    // through the parser, which would copy every byte once more.
    const bool has_body =
        req.method != "HEAD" && resp->status >= 200 && resp->status != 204 && resp->status != 304;
    // has_body matters here: a HEAD answer may announce 500 bytes and send none, and counting them
    // would wait for data that never comes. Such answers, chunked ones and those of unknown length
    // use the parser's body, with no count.
    if (has_body && resp->content_length >= 0 && !resp->chunked) {
      resp->body = std::make_shared<streamAnswer>(reader->Detach(), c, reader, resp->content_length,
                                                  std::string(device_id));
    } else {
      resp->body = std::make_shared<streamAnswer>(resp->body, c, reader, -1, std::string(device_id));
    }
    return resp;
  };

  api::DeviceService* ds = app.GetDeviceService();
  std::shared_ptr<api::HttpCache> cache = ds ? ds->GetHttpCache(user_token) : nullptr;
  if (cache) {
    std::string key = ForwardCacheKey(user_token, device_id, out);
    // Without a key nothing can be stored, so the request is only relayed.
    const int policy = key.empty() ? api::kCacheNone : ForwardCachePolicy(out);
    if (policy == api::kCacheNone) return cache->Do(policy, key, opener, w, out);
    mediaTypeWriter typed(w, out.path.starts_with("/videoframe/") ? "video/quicktime" : "image/jpeg");
    return cache->Do(policy, key, opener, typed, out);
  }
  auto resp = opener(out);
  if (!resp) return base::Fail(resp.error());
  utils::CopyResponseHeader(w, resp->header);
  if (resp->content_length >= 0) w.Header().Set("Content-Length", std::to_string(resp->content_length));
  w.WriteHeader(resp->status);
  std::vector<char> buf(256 * 1024);
  // The status is already out, so a failed read or write just ends the loop and the call still
  // succeeds. The cast after it holds because opener gives every answer a streamAnswer body.
  for (;;) {
    auto got = resp->body->Read(std::span<char>(buf.data(), buf.size()));
    if (!got || *got == 0) break;
    if (!w.Write(std::string_view(buf.data(), *got))) break;
  }
  (void)static_cast<streamAnswer&>(*resp->body).Close();
  return {};
}

}  // namespace quillora::app
