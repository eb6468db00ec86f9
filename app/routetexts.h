// The texts the core routes, the forwarding and the proxy read from
// outside: the forwarding count header, a proxy target, the connection name
// of a cloud drive and the JSON body of the login routes. Kept apart from
// the routes so that they can be fuzzed on their own.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "lib/base/error.h"
#include "lib/base/jsonrec.h"

namespace quillora::app {

// The forwarding count of an "INNERFORWARD" text: 0 when empty, the decimal
// number otherwise; a malformed or negative text gives over_limit.
int ParseInnerForward(std::string_view text, int over_limit);

// A proxy target "scheme://address": only "tcp", "http" and "https"
// schemes with a host and a port are accepted.
struct ProxyTarget {
  std::string scheme;
  std::string address;
};
base::Result<ProxyTarget> ParseProxyTarget(std::string_view target);

// The device and user token of a cloud drive's connection name
// "VIRTUAL_WEBDAV_<device>.<user token>" (split at the first "."); device
// empty when the name dials directly: no ".", nothing after the 15-character
// prefix, or this device.
struct CloudDialTarget {
  std::string device_id;
  std::string user_token;
};
CloudDialTarget ParseCloudDialName(std::string_view name, std::string_view own_device_id);

// The body of every login route; each route reads the keys it needs.
struct LoginBody {
  std::string phone, password, requestId, answer, email, code, codeNonce, uuid, sessionId, providerCode, state;
  bool provider = false;
  static constexpr auto JsonFields() {
    using base::JsonField;
    constexpr bool o = base::kOmitEmpty;
    return std::tuple(JsonField("phone", &LoginBody::phone, o), JsonField("password", &LoginBody::password, o),
                      JsonField("requestId", &LoginBody::requestId, o), JsonField("answer", &LoginBody::answer, o),
                      JsonField("email", &LoginBody::email, o), JsonField("code", &LoginBody::code, o),
                      JsonField("codeNonce", &LoginBody::codeNonce, o), JsonField("uuid", &LoginBody::uuid, o),
                      JsonField("sessionId", &LoginBody::sessionId, o),
                      JsonField("providerCode", &LoginBody::providerCode, o),
                      JsonField("state", &LoginBody::state, o), JsonField("provider", &LoginBody::provider, o));
  }
};
// An empty body is an empty record.
base::Result<LoginBody> ParseLoginBody(std::string_view body);

}  // namespace quillora::app
