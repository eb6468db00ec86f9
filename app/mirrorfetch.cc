// Mirrors of other devices' folders: the listing asked of the device that
// holds the folder over a peer stream, and the small thumbnails of its
// pictures fetched into this device's file cache, where the mirror pages
// find them by their local URL path.
#include <sys/stat.h>

#include "app/api/errors.h"
#include "app/appbase.h"
#include "app/forward.h"
#include "app/log.h"
#include "app/relaytexts.h"
#include "conn/pack.h"
#include "httpcache/httpcache.h"
#include "lib/fs/path.h"
#include "lib/httpserver/wire.h"
#include "sdkbase/message/fi.qpb.h"
#include "sdkbase/message/request.h"
#include "utils/idleconn.h"

namespace quillora::app {

namespace msg = sdkbase::message;
using namespace std::chrono_literals;

namespace {

// Used as two separate allowances: one for sending the mirror request, then a fresh one for its
// answer and the listing behind it.
constexpr base::Duration kMirrorIoTimeout = 10s;
// Peer streams that carry one HTTP exchange: every read and write within.
constexpr int kHttpIdleSeconds = 16;

// A response writer that keeps the status and drops the body.
class thumbnailResponseWriter final : public base::ResponseWriter {
 public:
  base::Headers& Header() override { return header_; }
  // Claims the full length as written, so a copy into this writer runs to its end although nothing
  // is kept.
  base::Result<size_t> Write(std::string_view b) override { return b.size(); }
  void WriteHeader(int status) override { status_ = status; }
  int status() const { return status_; }

 private:
  base::Headers header_;
  int status_ = 0;
};

}  // namespace

// The returned function opens a new stream per request, sends the request and reads the response
// head. It owns copies of the token and the device id but captures this, so it must not be called
// after the AppBase is gone.
api::RequestOpener AppBase::openerToOtherDevice(int kind, std::string user_token, std::string device_id,
                                                api::DeviceType device_type, api::AccessType access) {
  return [this, kind, user_token = std::move(user_token), device_id = std::move(device_id), device_type,
          access](httpserver::Request& req) -> base::Result<httpserver::Response> {
    if (!transport_) return base::Fail(api::ErrNetworkNotReady());
    base::ContextPtr ctx = req.ctx ? req.ctx : base::Background();
    base::ConnPtr raw;
    // Kind 2 takes an ordinary peer stream; another value is passed on as the direction of a group
    // stream.
    if (kind == 2) {
      auto s = transport_->OpenStream(ctx, user_token, device_id, device_type, access);
      if (!s) return base::Fail(s.error());
      raw = *s;
    } else {
      auto s = transport_->OpenGroupStream(ctx, user_token, device_id, device_type,
                                           static_cast<api::GroupConnDirection>(kind), 0);
      if (!s) return base::Fail(s.error());
      raw = s->conn;
    }
    base::ConnPtr c = utils::NewIdleConn(kHttpIdleSeconds, kHttpIdleSeconds, raw);
    // From here on a failure has to close the stream, since the caller gets no response through
    // which to do it.
    if (auto st = httpserver::WriteRequest(*c, req); !st) {
      (void)c->Close();
      return base::Fail(st.error());
    }
    auto resp = httpserver::ReadResponse(c, req.method);
    if (!resp) {
      (void)c->Close();
      return base::Fail(resp.error());
    }
    // The caller reads the body after this function has returned, so the stream is handed over
    // together with the body instead of being closed here.
    resp->body = httpcache::NewStreamBody(resp->body, c);
    return resp;
  };
}

// Sends a message head and the request, then reads one answer. On success the open stream passes
// to the caller, with the listing still to be read from it; on failure after opening, it is closed
// here.
base::Result<api::MirrorPathAnswer> AppBase::FetchMirrorPath(const base::ContextPtr& ctx, std::string_view user_token,
                                                             const msg::MirrorPathRequest& req) {
  if (!transport_) return base::Fail(api::ErrNetworkNotReady());
  const std::string device_id = req.MirrorPath ? req.MirrorPath->DeviceId : std::string();
  auto s = transport_->OpenStream(ctx ? ctx : base::Background(), user_token, device_id,
                                  static_cast<api::DeviceType>(0), api::kAllPaths);
  if (!s) return base::Fail(s.error());
  base::ConnPtr c = *s;
  auto fail = [&](const base::Error& e) -> base::Result<api::MirrorPathAnswer> {
    (void)c->Close();
    return base::Fail(e);
  };
  msg::Message m = msg::PrepareMessage("1.7.5", "/filesync/mirror_path", "POST", std::string(user_token));
  // Names the device that asks, not the one that holds the folder.
  m.Extra["deviceId"] = opts_.device_id;
  (void)c->SetWriteDeadline(clock_.Now() + kMirrorIoTimeout);
  // The head goes first and the request second. Both share the one deadline set above, a fixed
  // point in time, which is lifted once they are sent.
  if (auto w = conn::PackConnMessage(*c, m); !w) return fail(w.error());
  if (auto w = conn::PackConnMessage(*c, req); !w) return fail(w.error());
  (void)c->SetWriteDeadline(base::TimePoint{});
  auto answer = std::make_shared<msg::MirrorPathMessage>();
  // The deadline stays on the stream the caller reads the listing from.
  (void)c->SetReadDeadline(clock_.Now() + kMirrorIoTimeout);
  if (auto r = conn::UnpackConnMessage(*c, *answer); !r) return fail(r.error());
  // A refusal by the peer arrives as a well-formed answer with an error text, so it is checked
  // apart from the read itself.
  if (!answer->Err.empty()) return fail(base::Error(answer->Err));
  return api::MirrorPathAnswer{std::move(answer), std::move(c)};
}

base::Status AppBase::FetchMirrorThumbnail(const base::ContextPtr&, std::string_view user_token,
                                           std::string_view device_id, std::string_view rest) {
  auto key = smallThumbnailKey(device_id, rest);
  if (!key) return base::Fail(key.error());
  if (!device_service_ || !user_service_) return base::Fail(api::ErrNotSupported());
  // A cached picture ends the call with no network traffic. This comes before the check for the
  // local device, so a hit is accepted for this device's own id too.
  if (auto cache = device_service_->GetCache(user_token)) {
    if (auto f = cache->Get(*key)) {
      (void)(*f)->Close();
      return base::Ok();
    }
  }
  if (device_id == opts_.device_id) return base::Fail("cannot request local device with this request");
  // Drops the device id and the one separator after it: for device "DEV1" the key "DEV1/a/b"
  // leaves "a/b", requested as "/a/b".
  const std::string rel = key->substr(device_id.size() + 1);
  httpserver::Request req;
  req.method = "GET";
  // The fetch does not take the caller's context, so a caller that gives up does not cancel it.
  req.ctx = base::Background();
  req.path = "/" + rel;
  req.raw_path = req.path;
  req.target = req.path;
  // Does not choose the peer: the opener below does that by device id.
  req.host = "127.0.0.1:8896";
  auto user = user_service_->GetUser(user_token);
  if (!user) return base::Fail(user.error());
  auto dev = user_service_->GetDevice(user_token, device_id);
  if (!dev) return base::Fail(dev.error());
  auto token = genDeviceToken(*this, user_token, device_id);
  if (!token) return base::Fail(token.error());
  req.header.Set(std::string(kRequestDeviceHeader), opts_.device_id);
  req.header.Set(std::string(kDeviceTokenHeader), *token);
  // The stream and the HTTP cache go by the user's UUID, unlike the lookups above, which go by the
  // user token.
  auto opener = openerToOtherDevice(2, user->UUID, std::string(device_id),
                                    static_cast<api::DeviceType>(dev->DeviceType), api::kAllPaths);
  auto http = device_service_->GetHttpCache(user->UUID);
  if (!http) return base::Fail(api::ErrNotSupported());
  thumbnailResponseWriter w;
  // The picture is wanted in the cache under the key, not in the response, hence the writer that
  // drops the body.
  if (auto st = http->Do(api::kCacheFileHead, *key, opener, w, req); !st) return st;
  // Only status 400 is turned into an error here. For other statuses CacheForImageOnlineSmall
  // finds out by looking for the file again.
  if (w.status() == 400) return base::Fail(api::ErrNotSupported());
  return base::Ok();
}

// Gives the local file and whether it changed. Without check_changed a cached file is returned at
// once and the flag is false. With it, a file that was absent before counts as changed, and one
// that was there is judged by its modification time before and after the fetch.
base::Result<std::pair<std::string, bool>> AppBase::CacheForImageOnlineSmall(const base::ContextPtr& ctx,
                                                                              std::string_view user_token,
                                                                              std::string_view device_id,
                                                                              std::string_view url_path,
                                                                              bool check_changed) {
  auto rest = smallThumbnailRest(device_id, url_path);
  if (!rest) return base::Fail(rest.error());
  auto key = smallThumbnailKey(device_id, *rest);
  if (!key) return base::Fail(key.error());
  if (!device_service_) return base::Fail(api::ErrNotSupported());
  auto cache = device_service_->GetCache(user_token);
  if (!cache) return base::Fail(api::ErrNotSupported());
  auto modTime = [](const std::string& p) -> std::optional<struct timespec> {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
  };
  bool had = false;
  std::optional<struct timespec> before;
  if (auto p = cache->GetForPath(*key)) {
    if (!check_changed) return std::pair(*p, false);
    had = true;
    before = modTime(*p);
  }
  if (auto st = FetchMirrorThumbnail(ctx, user_token, device_id, *rest); !st) return base::Fail(st.error());
  auto p = cache->GetForPath(*key);
  if (!p) return base::Fail(p.error());
  if (!check_changed) return std::pair(*p, false);
  if (!had) return std::pair(*p, true);
  auto after = modTime(*p);
  // errno still belongs to the stat inside modTime, so no other call may come between the two.
  if (!after) return base::Fail(base::ErrnoError("stat", errno));
  // Nanoseconds count too, so a file rewritten within the same second is noticed: 100 s + 5 ns
  // against 100 s + 9 ns is a change. An unreadable earlier time also counts as one.
  bool changed = !before || before->tv_sec != after->tv_sec || before->tv_nsec != after->tv_nsec;
  return std::pair(*p, changed);
}

}  // namespace quillora::app
