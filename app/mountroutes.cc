/*
 * Binds the two mount routes to the SMB service. The session wrapper supplies the user token, the
 * body is read as a JSON object, and its fields go on to the service. Handlers write successful
 * answers themselves and return failures as a status to the wrapper. They hold the service by
 * reference, so it must outlive the router.
 */
#include "app/mountroutes.h"

#include <nlohmann/json.hpp>

#include "app/sambaservice.h"
#include "app/wrappers.h"
#include "lib/base/io.h"
#include "lib/base/jsonrec.h"
#include "sdkbase/message/reply.h"

namespace quillora::app {
namespace {

namespace msg = sdkbase::message;

// Reads with a limit of 64 << 10 = 65536 bytes. Parsing is told not to throw: malformed text comes
// back as discarded and is refused, as is valid JSON that is no object, such as ["pw"].
base::Result<nlohmann::json> ReadBody(httpserver::Request& r) {
  auto body = base::ReadAll(r.Body(), 64 << 10);
  if (!body) return base::Fail(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("invalid request body");
  return j;
}

// A missing key and a value of another type both give an empty string, so {"password":5} reaches
// the service as an empty password.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void RegisterMountRoutes(api::App& app, httpserver::Router& router, SambaAppService& samba) {
  router.POST(kMountCheckRoute,
              WrapSession(app, [&samba](std::string_view user_token, httpserver::ResponseWriter& w,
                                        httpserver::Request& r, const httpserver::Params&,
                                        api::App& a) -> base::Status {
                auto body = ReadBody(r);
                if (!body) return base::Fail(body.error());
                auto ans = samba.CheckRootAndUser(user_token, Text(*body, "password"), a.DeviceId(),
                                                  Text(*body, "root"));
                if (!ans) return base::Fail(ans.error());
                msg::RespJson(200, "{\"result\":" + base::ToJson(*ans) + "}", w);
                return {};
              }));
  router.POST(kMountPasswordRoute,
              WrapSession(app, [&samba](std::string_view user_token, httpserver::ResponseWriter& w,
                                        httpserver::Request& r, const httpserver::Params&,
                                        api::App&) -> base::Status {
                auto body = ReadBody(r);
                if (!body) return base::Fail(body.error());
                auto it = body->find("overridePassword");
                // Only the JSON value true switches the override on; the string "true" leaves it
                // off.
                bool override_password = it != body->end() && it->is_boolean() && it->get<bool>();
                if (auto s = samba.AddSambaUser(user_token, Text(*body, "password"), override_password); !s) {
                  return s;
                }
                msg::RespSuccess(w);
                return {};
              }));
}

}  // namespace quillora::app
