// The application core's calls to the cloud's tunnel API beside the logins:
// JSON requests in a user's session (RequestObject), the forwarding of a
// local request in a user's session (ForwardWithSession) and of a request
// for the cloud's static files (ForwardWebStatic), and the fetch of the
// shared port's TLS certificate. The instance's tunnel API client is an
// AppTunnelClient.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/tunnelanswer.h"
#include "app/tunnelclient.h"
#include "sdkbase/message/task.qpb.h"

namespace quillora::app {

// The version of the cloud's static web files, put between the prefix and
// the rest of the path.
inline constexpr std::string_view kWebStaticVersion = "0.6.0";
// The header that names the user of a request in a user's session.
inline constexpr std::string_view kUuidHeader = "UUID";

class AppTunnelClient final : public TunnelClient {
 public:
  explicit AppTunnelClient(TunnelClientOptions opts);

  // Copies the cloud's answer for base + prefix + "0.6.0" + r's path without
  // its first count characters (and r's query) to w: status, headers, body.
  // Static files carry neither the channel nor a session.
  base::Status ForwardWebStatic(base::ResponseWriter& w, httpserver::Request& r, std::string_view prefix,
                                size_t count) override;
  // Sends r (method, path, query, headers, body) to the tunnel API in the
  // user's session and copies the cloud's answer to w.
  base::Status ForwardWithSession(std::string_view uuid, std::string_view session_id, base::ResponseWriter& w,
                                  httpserver::Request& r) override;
  // A JSON request in the user's session. A 200 answer must decode as JSON
  // (into reply when given); another status is an error holding up to 1024
  // bytes of the body, or "server error:" and the status; a network failure
  // is the -1000 "device" scope error wrapping it.
  base::Status RequestObject(std::string_view method, std::string_view path, std::string_view uuid,
                             std::string_view session_id, std::string_view body, nlohmann::json* reply) override;

  // Posts the records of closed jobs to the user's task history on the
  // cloud ("/api/task/history/add/", the binary encoding of the list). The
  // answer follows RequestObject's rules, except that a 200 need not be
  // JSON.
  base::Status PostTaskHistory(std::string_view uuid, std::string_view session_id,
                               const sdkbase::message::TaskInfoList& list);

  // The shared port's certificate for this device: a GET of the
  // certificate path (a setting) whose 200 answer is {"cert", "key"}.
  base::Result<PortCertificate> FetchCertificate(std::string_view device_id);

 private:
  // Sends req; the -1000 "device" error of a failed send, or the error of
  // a status other than 200 (up to 1024 bytes of its body); else the body.
  base::Result<std::string> Exchange(const httpclient::Request& req);
  // Sends req and copies the answer to w; the error of a failed send.
  base::Status Relay(const httpclient::Request& req, base::ResponseWriter& w);

  std::string base_;
  std::string channel_;
  std::unique_ptr<httpclient::Client> own_http_;
  const httpclient::Client* http_;
};

}  // namespace quillora::app
