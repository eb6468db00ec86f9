// Settings of the engine's REST and GUI server: listen address or unix
// socket, TLS, logins and the API key, with the environment override
// TVGUIADDRESS turned into a network, an address, a TLS choice and a URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

namespace base = quillora::base;

enum class AuthMode : int32_t {
  AUTH_MODE_STATIC = 0,
  AUTH_MODE_LDAP = 1,
};
inline constexpr AuthMode AuthModeStatic = AuthMode::AUTH_MODE_STATIC;
inline constexpr AuthMode AuthModeLDAP = AuthMode::AUTH_MODE_LDAP;

// "static" or "ldap"; "unknown" for other values.
std::string String(AuthMode m);
inline std::string MarshalText(AuthMode m) { return String(m); }
// Exactly "ldap" is LDAP; every other text is static.
AuthMode UnmarshalAuthModeText(std::string_view text);
std::string_view NameOf(AuthMode m);

struct GUIConfiguration {
  bool Enabled = false;
  // host:port, or an absolute unix-socket path.
  std::string RawAddress;
  // Octal permission bits of a unix socket.
  std::string RawUnixSocketPermissions;
  std::string User;
  // A bcrypt hash.
  std::string Password;
  config::AuthMode AuthMode = AuthModeStatic;
  bool RawUseTLS = false;
  std::string APIKey;
  // Stored and passed on; nothing in the engine acts on it.
  bool InsecureAdminAccess = false;
  std::string Theme;
  bool Debugging = false;
  bool InsecureSkipHostCheck = false;
  bool InsecureAllowFrameLoading = false;

  // LDAP mode, or a user and a password set.
  bool IsAuthEnabled() const;
  // TVGUIADDRESS is set.
  bool IsOverridden() const;
  // The listen address: TVGUIADDRESS when set (its host, or its path for
  // unix URLs), else RawAddress.
  std::string Address() const;
  // RawUnixSocketPermissions as octal, masked with 0777; 0 when it is not
  // an octal number.
  uint32_t UnixSocketPermissions() const;
  // "unix" or "tcp".
  std::string Network() const;
  bool UseTLS() const;
  // Where a browser on this machine reaches the GUI.
  std::string URL() const;
  // The key equals APIKey or TVGUIAPIKEY; the comparison takes the same
  // time wherever the texts differ.
  bool IsValidAPIKey(std::string_view key) const;
  // Gives an empty APIKey a random 32-character key.
  void prepare();
  GUIConfiguration Copy() const { return *this; }

  bool operator==(const GUIConfiguration&) const = default;
  static const util::Table& FieldTable();
};

}  // namespace talvorine::config

template <>
struct talvorine::util::TextForm<talvorine::config::AuthMode> {
  static std::string ToText(talvorine::config::AuthMode m) { return talvorine::config::String(m); }
  static quillora::base::Status FromText(talvorine::config::AuthMode& m, std::string_view s) {
    m = talvorine::config::UnmarshalAuthModeText(s);
    return quillora::base::Ok();
  }
};
