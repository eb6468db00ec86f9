// The instance's client of the cloud's tunnel API (`TunnelApi`): JSON over
// HTTP(S) to the tunnel address of the server lookup, each request with the
// "CHANNEL" header of the instance's product channel. This file holds the
// nine logins; the application core adds the other calls of the contract,
// which answer "not supported" until then.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/api/tunnel.h"
#include "lib/base/error.h"
#include "lib/httpclient/client.h"
#include "sdkbase/message/loginrequests.h"
#include "sdkbase/message/records.h"

namespace quillora::app {

// Most bytes of a failed answer's body kept as the error text.
inline constexpr size_t kTunnelErrorBody = 1024;

struct TunnelClientOptions {
  // The tunnel address of the server lookup ("https://host[:port]"); paths
  // are appended to it.
  std::string base;
  // The instance's HTTP client (not owned); none: one of its own with a
  // 30-second time-out.
  const httpclient::Client* http = nullptr;
  // The "CHANNEL" header (the encoded product channel); empty: none.
  std::string channel;
};

// Every login is a POST of a JSON body. A 200 answer is decoded, whatever
// its "success" code (the user service judges it); an answer that does not
// decode is an error. A network failure is the -1000 "device" scope error
// wrapping it; another status is an error holding up to 1024 bytes of the
// body, or "server error:" and the status when the body is empty.
class TunnelClient : public api::TunnelApi {
 public:
  explicit TunnelClient(TunnelClientOptions opts);

  base::Result<api::UserPhoneLoginResponse> PhoneLogin(std::string_view device_id, std::string_view phone,
                                                       std::string_view password, std::string_view serial,
                                                       std::string_view request_id, std::string_view answer,
                                                       std::string_view initial_name) override;
  // The session identifier goes in the body and as the session header.
  base::Result<api::UserPhoneLoginResponse> SessionLogin(std::string_view device_id, std::string_view uuid,
                                                         std::string_view session_id, std::string_view serial,
                                                         std::string_view initial_name) override;
  base::Result<api::UserPhoneLoginResponse> PhoneRegistAndLogin(
      const sdkbase::message::RegistAndLoginViaSmsRequest& req) override;
  base::Result<api::UserPhoneLoginResponse> PhoneRegistAndLoginViaSms(
      const sdkbase::message::RegistAndLoginViaSmsRequest& req) override;
  base::Result<api::UserPhoneLoginResponse> RegistAndLoginViaEmail(
      const sdkbase::message::RegistAndLoginViaEmailRequest& req) override;
  base::Result<api::UserPhoneLoginResponse> LoginViaEmail(
      const sdkbase::message::RegistAndLoginViaEmailRequest& req) override;
  base::Result<api::UserPhoneLoginResponse> PhoneResetAndLogin(
      const sdkbase::message::RegistAndLoginViaSmsRequest& req) override;
  // provider set: WeChat, clear: Apple. Success -999 answers the answer's
  // error text for the user instead of a login; another non-zero success
  // is an error with that text.
  base::Result<api::ThirdPartLoginReply> ThirdPartLogin(std::string_view device_id, std::string_view provider_code,
                                                        std::string_view serial, bool provider) override;
  base::Result<api::UserPhoneLoginResponse> ThirdPartRegist(const sdkbase::message::ThirdPartRegistRequest& req,
                                                            bool provider) override;

  // The application core's calls.
  base::Status ForwardWebStatic(base::ResponseWriter& w, httpserver::Request& r, std::string_view prefix,
                                size_t count) override;
  base::Status ForwardWithSession(std::string_view uuid, std::string_view session_id, base::ResponseWriter& w,
                                  httpserver::Request& r) override;
  base::Result<std::vector<sdkbase::models::ZIdovCluster>> GetZidovClusterForEndpoint(
      std::string_view uuid, std::string_view session_id, int64_t device_business_id,
      std::string_view protocol_device_id) override;
  base::Status RequestObject(std::string_view method, std::string_view path, std::string_view uuid,
                             std::string_view session_id, std::string_view body, nlohmann::json* reply) override;

 protected:
  // POSTs body (JSON) to path; session_id, when not empty, goes as the
  // session header.
  base::Result<api::UserPhoneLoginResponse> PostLogin(std::string_view path, std::string body,
                                                      std::string_view session_id = {});

 private:
  TunnelClientOptions opts_;
  std::unique_ptr<httpclient::Client> own_http_;
  const httpclient::Client* http_;
};

}  // namespace quillora::app
