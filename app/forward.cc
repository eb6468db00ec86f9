#include "app/forward.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/api/errors.h"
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
  h.Del("Cookie");
  for (std::string& v : kept) h.Add("Cookie", std::move(v));
}

constexpr size_t kTransferBodyLimit = 1 << 20;

}  // namespace

bool IsTransferPath(std::string_view path) {
  return path.starts_with("/api/file/basic/copy") || path.starts_with("/api/file/basic/move") ||
         path.starts_with("/api/file/basic/download");
}

base::Result<TransferDevices> transferDevices(api::App& app, std::string_view session_id, httpserver::Request& r) {
  TransferDevices out;
  auto body = base::ReadAll(r.Body(), kTransferBodyLimit + 1);
  if (!body) return base::Fail(body.error());
  if (body->size() > kTransferBodyLimit) return base::Fail("request body too large");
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
  target.DeviceId = split->device_id;
  if (auto d = us->GetDevice(session_id, split->device_id)) target = std::move(*d);
  out.target = std::move(target);
  // A drive copied to its own owner (owner is a drive's owner, else the
  // device itself): the owner builds the drive from its record, which it
  // may not hold itself.
  if (src.owner == dst.owner && src.is_virtual && src.kind != "VERSION") {
    if (auto d = us->GetDevice(session_id, source_id); d && d->DeviceId == source_id) out.source = std::move(*d);
  }
  return out;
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
  if (n > kMaxInnerForward) return base::Fail(ErrTooManyInnerForward());
  api::Transport* tr = app.GetTransport();
  api::UserService* us = app.GetUserService();
  if (!tr || !us) return base::Fail(api::ErrNotSupported());

  auto token = genDeviceToken(app, session_id, device_id);
  if (!token) return base::Fail(token.error());
  auto type = sdkbase::message::DeviceType::DeviceTypeUser;
  sdkbase::message::UserDevice target;
  target.DeviceId = std::string(device_id);
  if (auto d = us->GetDevice(session_id, device_id)) {
    target = *d;
    type = static_cast<api::DeviceType>(d->DeviceType);
  }
  std::optional<sdkbase::message::UserDevice> source;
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
  out.header.Del(kSourceDeviceHeader);
  if (source) out.header.Set(kSourceDeviceHeader, sdkbase::message::EncodeTargetDevice(*source));
  // One request per stream.
  out.header.Set("Connection", "close");
  out.header.Del("Transfer-Encoding");
  out.header.Del("Content-Length");

  auto s = tr->OpenStream(r.ctx, user_token, device_id, type, api::kAllPaths);
  if (!s) {
    Log().Warnln("forwardTo openstream failed, err=", s.error().Text(), "deviceId=", device_id);
    return base::Fail(s.error());
  }
  base::ConnPtr c = utils::NewIdleConn(kForwardIdleSeconds, kForwardIdleSeconds, *s);
  struct Closer {
    base::ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{c};
  if (auto st = httpserver::WriteRequest(*c, out); !st) return st;
  httpserver::MessageReader reader(c, {}, 256 * 1024);
  auto resp = reader.ReadResponse(r.method);
  if (!resp) return base::Fail(resp.error());
  utils::CopyResponseHeader(w, resp->header);
  if (resp->content_length >= 0) w.Header().Set("Content-Length", std::to_string(resp->content_length));
  w.WriteHeader(resp->status);
  std::vector<char> buf(256 * 1024);
  // A body of known length is read from the stream straight into buf (the
  // reader's own buffer replayed first) rather than through the parser,
  // which would copy every byte once more.
  bool has_body = r.method != "HEAD" && resp->status >= 200 && resp->status != 204 && resp->status != 304;
  std::shared_ptr<base::Reader> body = resp->body;
  uint64_t left = UINT64_MAX;
  if (has_body && resp->content_length >= 0 && !resp->chunked) {
    left = static_cast<uint64_t>(resp->content_length);
    body = reader.Detach();
  }
  while (left > 0) {
    auto got = body->Read(std::span<char>(buf.data(), std::min<uint64_t>(buf.size(), left)));
    if (!got) {
      Log().Warnln("forwardTo answer failed, err=", got.error().Text(), "deviceId=", device_id);
      break;
    }
    if (*got == 0) {
      if (left != UINT64_MAX) Log().Warnln("forwardTo answer cut short, deviceId=", device_id);
      break;
    }
    if (left != UINT64_MAX) left -= *got;
    if (!w.Write(std::string_view(buf.data(), *got))) break;
  }
  return {};
}

}  // namespace quillora::app
