// The JSON bodies of the cloud tunnel API's registration and login requests
// that take a verification code. Every key is left out when empty.
#pragma once

#include <string>
#include <tuple>

#include "lib/base/jsonrec.h"

namespace quillora::sdkbase::message {

// Registration, login and password reset with a code sent by SMS.
struct RegistAndLoginViaSmsRequest {
  std::string Code;
  std::string CodeNonce;
  std::string DeviceId;
  std::string InitialName;
  bool IsAppSession = false;
  std::string Password;
  std::string Phone;
  std::string Serial;

  static constexpr auto JsonFields() {
    using base::JsonField;
    using base::kOmitEmpty;
    using R = RegistAndLoginViaSmsRequest;
    return std::tuple(JsonField("code", &R::Code, kOmitEmpty), JsonField("codeNonce", &R::CodeNonce, kOmitEmpty),
                      JsonField("deviceId", &R::DeviceId, kOmitEmpty),
                      JsonField("initialName", &R::InitialName, kOmitEmpty),
                      JsonField("isAppSession", &R::IsAppSession, kOmitEmpty),
                      JsonField("password", &R::Password, kOmitEmpty), JsonField("phone", &R::Phone, kOmitEmpty),
                      JsonField("serial", &R::Serial, kOmitEmpty));
  }
};

// Registration and login with a code sent by e-mail.
struct RegistAndLoginViaEmailRequest {
  std::string Code;
  std::string CodeNonce;
  std::string DeviceId;
  std::string Email;
  std::string InitialName;
  bool IsAppSession = false;
  std::string Serial;

  static constexpr auto JsonFields() {
    using base::JsonField;
    using base::kOmitEmpty;
    using R = RegistAndLoginViaEmailRequest;
    return std::tuple(JsonField("code", &R::Code, kOmitEmpty), JsonField("codeNonce", &R::CodeNonce, kOmitEmpty),
                      JsonField("deviceId", &R::DeviceId, kOmitEmpty), JsonField("email", &R::Email, kOmitEmpty),
                      JsonField("initialName", &R::InitialName, kOmitEmpty),
                      JsonField("isAppSession", &R::IsAppSession, kOmitEmpty),
                      JsonField("serial", &R::Serial, kOmitEmpty));
  }
};

// Binding a WeChat or Apple account to a phone number (WechatCode carries
// the provider's code for either).
struct ThirdPartRegistRequest {
  std::string Code;
  std::string CodeNonce;
  std::string DeviceId;
  std::string InitialName;
  std::string Password;
  std::string Phone;
  std::string Serial;
  std::string State;
  std::string Username;
  std::string WechatCode;

  static constexpr auto JsonFields() {
    using base::JsonField;
    using base::kOmitEmpty;
    using R = ThirdPartRegistRequest;
    return std::tuple(JsonField("code", &R::Code, kOmitEmpty), JsonField("codeNonce", &R::CodeNonce, kOmitEmpty),
                      JsonField("deviceId", &R::DeviceId, kOmitEmpty),
                      JsonField("initialName", &R::InitialName, kOmitEmpty),
                      JsonField("password", &R::Password, kOmitEmpty), JsonField("phone", &R::Phone, kOmitEmpty),
                      JsonField("serial", &R::Serial, kOmitEmpty), JsonField("state", &R::State, kOmitEmpty),
                      JsonField("username", &R::Username, kOmitEmpty),
                      JsonField("wechatCode", &R::WechatCode, kOmitEmpty));
  }
};

}  // namespace quillora::sdkbase::message
