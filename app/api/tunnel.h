// The client of the cloud's tunnel API (JSON over HTTPS) as the services
// use it: the logins, requests on a user's behalf, forwarding of local
// requests and of static files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/api/fwd.h"
#include "lib/base/error.h"
#include "lib/base/http.h"

namespace quillora::app::api {

using sdkbase::message::UserPhoneLoginResponse;

// A third-party login's answer: the login, or (for success -999) the text
// the user is to see.
struct ThirdPartLoginReply {
  std::shared_ptr<UserPhoneLoginResponse> answer;  // null when text is set
  std::string text;
};

// Every login is a POST of a JSON body; an answer with HTTP status 200 is
// decoded (its success code is not checked here), a network failure is a
// -1000 "device" scope error, another status an error with up to 1024 bytes
// of the body (or "server error:" and the status).
class TunnelApi {
 public:
  virtual ~TunnelApi() = default;
  // Serves r from the cloud's static files: the tunnel API's base path, then
  // prefix, the version of the web files and r's path without its first
  // count characters.
  virtual base::Status ForwardWebStatic(base::ResponseWriter& w, httpserver::Request& r, std::string_view prefix,
                                        size_t count) = 0;
  // Sends r with its method and path to the tunnel API in the user's
  // session and copies the answer (status, headers, body) to w.
  virtual base::Status ForwardWithSession(std::string_view uuid, std::string_view session_id,
                                          base::ResponseWriter& w, httpserver::Request& r) = 0;
  virtual base::Result<std::vector<sdkbase::models::ZIdovCluster>> GetZidovClusterForEndpoint(
      std::string_view uuid, std::string_view session_id, int64_t device_business_id,
      std::string_view protocol_device_id) = 0;
  virtual base::Result<UserPhoneLoginResponse> LoginViaEmail(
      const sdkbase::message::RegistAndLoginViaEmailRequest& req) = 0;
  virtual base::Result<UserPhoneLoginResponse> PhoneLogin(std::string_view device_id, std::string_view phone,
                                                          std::string_view password, std::string_view serial,
                                                          std::string_view request_id, std::string_view answer,
                                                          std::string_view initial_name) = 0;
  virtual base::Result<UserPhoneLoginResponse> PhoneRegistAndLogin(
      const sdkbase::message::RegistAndLoginViaSmsRequest& req) = 0;
  virtual base::Result<UserPhoneLoginResponse> PhoneRegistAndLoginViaSms(
      const sdkbase::message::RegistAndLoginViaSmsRequest& req) = 0;
  virtual base::Result<UserPhoneLoginResponse> PhoneResetAndLogin(
      const sdkbase::message::RegistAndLoginViaSmsRequest& req) = 0;
  virtual base::Result<UserPhoneLoginResponse> RegistAndLoginViaEmail(
      const sdkbase::message::RegistAndLoginViaEmailRequest& req) = 0;
  // A JSON request in the user's session; the reply's JSON goes into reply
  // (nothing is decoded when reply is null).
  virtual base::Status RequestObject(std::string_view method, std::string_view path, std::string_view uuid,
                                     std::string_view session_id, std::string_view body, nlohmann::json* reply) = 0;
  // The session identifier also travels as the session header.
  virtual base::Result<UserPhoneLoginResponse> SessionLogin(std::string_view device_id, std::string_view uuid,
                                                            std::string_view session_id, std::string_view serial,
                                                            std::string_view initial_name) = 0;
  // provider: set for WeChat, clear for Apple.
  virtual base::Result<ThirdPartLoginReply> ThirdPartLogin(std::string_view device_id, std::string_view provider_code,
                                                           std::string_view serial, bool provider) = 0;
  virtual base::Result<UserPhoneLoginResponse> ThirdPartRegist(const sdkbase::message::ThirdPartRegistRequest& req,
                                                               bool provider) = 0;
};
using TunnelApiPtr = std::shared_ptr<TunnelApi>;

}  // namespace quillora::app::api
