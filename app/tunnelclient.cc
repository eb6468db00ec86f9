/*
 * Turns each login into one JSON POST to the cloud and its answer into a typed reply or an error.
 * The login methods choose a path and serialize their arguments; PostLogin adds the headers, sends
 * the request and sorts the outcome into network failure, bad status, undecodable body or decoded
 * answer. ThirdPartLogin goes a step further and acts on the answer's success code.
 * GetZidovClusterForEndpoint runs the same sequence itself for its own answer type. Requests go
 * through http_, which the constructor sets once.
 */
#include "app/tunnelclient.h"

#include <cstdlib>
#include <tuple>

#include "app/api/errors.h"
#include "app/api/settings.h"
#include "lib/base/conn.h"
#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"
#include "sdkbase/errscope/errscope.h"
#include "sdkbase/models/zidov.h"

namespace quillora::app {

namespace msg = sdkbase::message;
using base::JsonField;
using base::kOmitEmpty;

namespace {

// The bodies of the logins that take plain arguments.
struct PhoneLoginBody {
  // PhoneLogin fills these by position, so their order must match its initializer. They are all
  // strings: a swap would still compile and would send a value under the wrong key.
  std::string DeviceId, Phone, Password, Serial, RequestId, Answer, InitialName;
  // The strings are the keys on the wire and differ from the member names in their first letter;
  // the cloud reads them, so renaming a member must not change them.
  static constexpr auto JsonFields() {
    using B = PhoneLoginBody;
    return std::tuple(JsonField("deviceId", &B::DeviceId, kOmitEmpty), JsonField("phone", &B::Phone, kOmitEmpty),
                      JsonField("password", &B::Password, kOmitEmpty), JsonField("serial", &B::Serial, kOmitEmpty),
                      JsonField("requestId", &B::RequestId, kOmitEmpty), JsonField("answer", &B::Answer, kOmitEmpty),
                      JsonField("initialName", &B::InitialName, kOmitEmpty));
  }
};

// Filled by position in SessionLogin, so a member added in the middle shifts the values behind it.
struct SessionLoginBody {
  std::string DeviceId, Uuid, SessionId, Serial, InitialName;
  static constexpr auto JsonFields() {
    using B = SessionLoginBody;
    return std::tuple(JsonField("deviceId", &B::DeviceId, kOmitEmpty), JsonField("uuid", &B::Uuid, kOmitEmpty),
                      JsonField("sessionId", &B::SessionId, kOmitEmpty), JsonField("serial", &B::Serial, kOmitEmpty),
                      JsonField("initialName", &B::InitialName, kOmitEmpty));
  }
};

// WechatCode holds the code of either provider: an Apple login sends it under "wechatCode" too,
// and only the path differs.
struct ThirdPartLoginBody {
  std::string DeviceId, WechatCode, Serial;
  static constexpr auto JsonFields() {
    using B = ThirdPartLoginBody;
    return std::tuple(JsonField("deviceId", &B::DeviceId, kOmitEmpty),
                      JsonField("wechatCode", &B::WechatCode, kOmitEmpty), JsonField("serial", &B::Serial, kOmitEmpty));
  }
};

// What the third-party login answers (-999: a text for the user).
constexpr int64_t kThirdPartText = -999;

// Makes an owned string, because the body structs hold std::string and a view does not convert to
// one implicitly.
std::string S(std::string_view v) { return std::string(v); }

// Up to limit bytes of r; what a failing read left is kept.
std::string ReadUpTo(base::Reader& r, size_t limit) {
  // Sized to the limit first and trimmed to the bytes received at the end, so an error body of any
  // length yields at most limit bytes.
  std::string out(limit, '\0');
  size_t n = 0;
  while (n < limit) {
    // A read may give fewer bytes than asked for, so the next one continues at offset n: with a
    // limit of 1024 and 600 bytes received, it asks for 424.
    auto got = r.Read(std::span<char>(out.data() + n, limit - n));
    // An error and a read of zero bytes both end the loop. The callers use the text only to
    // describe a status that has already failed.
    if (!got || *got == 0) break;
    n += *got;
  }
  out.resize(n);
  return out;
}

}  // namespace

TunnelClient::TunnelClient(TunnelClientOptions opts) : opts_(std::move(opts)) {
  while (!opts_.base.empty() && opts_.base.back() == '/') opts_.base.pop_back();
  // A client is built only when the caller gave none, and it must exist before http_ takes its
  // pointer below. A client passed in has to outlive this object, since only its pointer is kept.
  if (opts_.http == nullptr) {
    httpclient::Options o;
    o.timeout = std::chrono::seconds(30);
    own_http_ = std::make_unique<httpclient::Client>(o);
  }
  http_ = opts_.http != nullptr ? opts_.http : own_http_.get();
}

// Open hands back the status with the body still to be read, so the network can fail at two
// points, and both give the same scope error. The answer's success code is left for the caller to
// check.
base::Result<api::UserPhoneLoginResponse> TunnelClient::PostLogin(std::string_view path, std::string body,
                                                                  std::string_view session_id) {
  httpclient::Request req;
  req.method = "POST";
  req.url = opts_.base + std::string(path);
  req.headers.Set("Content-Type", "application/json");
  // An empty channel leaves the header out, and so does an empty session on the next line; of the
  // logins here, only SessionLogin passes a session.
  if (!opts_.channel.empty()) req.headers.Set("CHANNEL", opts_.channel);
  if (!session_id.empty()) req.headers.Set(api::GetCloudSettings().session_header, S(session_id));
  req.body = std::move(body);
  auto resp = http_->Open(req);
  if (!resp) return base::Fail(sdkbase::errscope::NewScopeErr(resp.error(), -1000, "device"));
  // Checked before the body is read in full, so a large error page is read only up to
  // kTunnelErrorBody and is not given to the decoder.
  if ((*resp)->status != 200) {
    std::string text = ReadUpTo((*resp)->Body(), kTunnelErrorBody);
    if (text.empty()) text = "server error:" + std::to_string((*resp)->status);
    return base::Fail(std::move(text));
  }
  // The connection can still break while the body arrives; that is reported as a network failure
  // and not as an answer that does not decode.
  auto all = base::ReadAll((*resp)->Body());
  if (!all) return base::Fail(sdkbase::errscope::NewScopeErr(all.error(), -1000, "device"));
  auto answer = base::FromJson<api::UserPhoneLoginResponse>(*all);
  if (!answer) return base::Fail(base::Wrap("login answer", answer.error()));
  return std::move(*answer);
}

base::Result<api::UserPhoneLoginResponse> TunnelClient::PhoneLogin(std::string_view device_id,
                                                                   std::string_view phone,
                                                                   std::string_view password,
                                                                   std::string_view serial,
                                                                   std::string_view request_id,
                                                                   std::string_view answer,
                                                                   std::string_view initial_name) {
  PhoneLoginBody b{S(device_id), S(phone), S(password), S(serial), S(request_id), S(answer), S(initial_name)};
  return PostLogin("/api/user/login", base::ToJson(b));
}

base::Result<api::UserPhoneLoginResponse> TunnelClient::SessionLogin(std::string_view device_id,
                                                                     std::string_view uuid,
                                                                     std::string_view session_id,
                                                                     std::string_view serial,
                                                                     std::string_view initial_name) {
  SessionLoginBody b{S(device_id), S(uuid), S(session_id), S(serial), S(initial_name)};
  return PostLogin("/api/user/loginSession", base::ToJson(b), session_id);
}

base::Result<api::UserPhoneLoginResponse> TunnelClient::PhoneRegistAndLogin(
    const msg::RegistAndLoginViaSmsRequest& req) {
  // Paths are sent exactly as written. This one has no trailing slash while the ViaSms and
  // ViaEmail ones do, so keep each in its own form.
  return PostLogin("/api/user/registAndLogin", base::ToJson(req));
}

base::Result<api::UserPhoneLoginResponse> TunnelClient::PhoneRegistAndLoginViaSms(
    const msg::RegistAndLoginViaSmsRequest& req) {
  return PostLogin("/api/user/registAndLoginViaSms/", base::ToJson(req));
}

base::Result<api::UserPhoneLoginResponse> TunnelClient::RegistAndLoginViaEmail(
    const msg::RegistAndLoginViaEmailRequest& req) {
  return PostLogin("/api/user/registAndLoginViaEmail/", base::ToJson(req));
}

base::Result<api::UserPhoneLoginResponse> TunnelClient::LoginViaEmail(const msg::RegistAndLoginViaEmailRequest& req) {
  return PostLogin("/api/user/loginViaEmail/", base::ToJson(req));
}

base::Result<api::UserPhoneLoginResponse> TunnelClient::PhoneResetAndLogin(
    const msg::RegistAndLoginViaSmsRequest& req) {
  // The request type is the one of the registrations by phone; the path alone makes this a reset.
  return PostLogin("/api/user/resetAndLogin", base::ToJson(req));
}

base::Result<api::ThirdPartLoginReply> TunnelClient::ThirdPartLogin(std::string_view device_id,
                                                                    std::string_view provider_code,
                                                                    std::string_view serial, bool provider) {
  ThirdPartLoginBody b{S(device_id), S(provider_code), S(serial)};
  auto answer = PostLogin(provider ? "/api/user/wechatLogin" : "/api/user/appleLogin", base::ToJson(b));
  if (!answer) return base::Fail(answer.error());
  api::ThirdPartLoginReply reply;
  // This test must come before the one for other codes: -999 is non-zero too, and the text meant
  // for the user would otherwise come back as an error. reply.answer stays null here, which tells
  // a text from a login.
  if (answer->Success == kThirdPartText) {
    reply.text = answer->Error;
    return reply;
  }
  if (answer->Success != 0) return base::Fail(answer->Error);
  // Only a success of 0 gets here. The answer is moved into the shared pointer and must not be
  // read after this line.
  reply.answer = std::make_shared<api::UserPhoneLoginResponse>(std::move(*answer));
  return reply;
}

base::Result<api::UserPhoneLoginResponse> TunnelClient::ThirdPartRegist(const msg::ThirdPartRegistRequest& req,
                                                                        bool provider) {
  return PostLogin(provider ? "/api/user/wechatRegist" : "/api/user/appleRegist", base::ToJson(req));
}

// Fails without touching the writer, so the caller can still send an answer of its own.
// AppTunnelClient overrides this call, ForwardWithSession and RequestObject.
base::Status TunnelClient::ForwardWebStatic(base::ResponseWriter&, httpserver::Request&, std::string_view, size_t) {
  return base::Fail(api::ErrNotSupported());
}

base::Status TunnelClient::ForwardWithSession(std::string_view, std::string_view, base::ResponseWriter&,
                                              httpserver::Request&) {
  return base::Fail(api::ErrNotSupported());
}

// The clusters of one device in the user's session ("uuid" header beside
// the session); the reply's error text is the error.
base::Result<std::vector<sdkbase::models::ZIdovCluster>> TunnelClient::GetZidovClusterForEndpoint(
    std::string_view uuid, std::string_view session_id, int64_t device_business_id,
    std::string_view protocol_device_id) {
  httpclient::Request req;
  req.method = "POST";
  req.url = opts_.base + "/api/zidov/cluster/for-endpoint/";
  req.headers.Set("Content-Type", "application/json");
  if (!opts_.channel.empty()) req.headers.Set("CHANNEL", opts_.channel);
  // The session and the user are set without a test for empty, unlike in PostLogin, because this
  // call is made only for a user's session.
  req.headers.Set(api::GetCloudSettings().session_header, S(session_id));
  req.headers.Set("UUID", S(uuid));
  // Filled by position: 77 and "ENGINE77" give
  // {"deviceBusinessId":77,"protocolDeviceId":"ENGINE77"}.
  req.body = base::ToJson(sdkbase::models::ZIdovEndpointRequest{device_business_id, S(protocol_device_id)});
  auto resp = http_->Open(req);
  if (!resp) return base::Fail(sdkbase::errscope::NewScopeErr(resp.error(), -1000, "device"));
  // The failure rules from here on are those of PostLogin, written out a second time; a change to
  // one belongs in both.
  if ((*resp)->status != 200) {
    std::string text = ReadUpTo((*resp)->Body(), kTunnelErrorBody);
    if (text.empty()) text = "server error:" + std::to_string((*resp)->status);
    return base::Fail(std::move(text));
  }
  auto all = base::ReadAll((*resp)->Body());
  if (!all) return base::Fail(sdkbase::errscope::NewScopeErr(all.error(), -1000, "device"));
  auto answer = base::FromJson<sdkbase::models::ZIdovClusterListResponse>(*all);
  if (!answer) return base::Fail(base::Wrap("cluster answer", answer.error()));
  // Tested before the code, so a reply that has both is reported in the cloud's own words.
  if (!answer->Error.empty()) return base::Fail(answer->Error);
  // A failure code without a text is a failure too: taken as an empty list
  // it would remove every sync folder.
  if (answer->Success != 0) return base::Fail("cluster answer: success " + std::to_string(answer->Success));
  // An empty list at this point means that the cloud reported no clusters, since each failure has
  // returned above.
  return std::move(answer->Result);
}

base::Status TunnelClient::RequestObject(std::string_view, std::string_view, std::string_view, std::string_view,
                                         std::string_view, nlohmann::json*) {
  return base::Fail(api::ErrNotSupported());
}

}  // namespace quillora::app
