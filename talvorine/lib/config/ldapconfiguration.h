// Settings of an LDAP directory for logins. They are stored, shown and
// changed, but no login is checked against a directory: the REST service
// refuses logins while the mode is LDAP.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

namespace base = quillora::base;

enum class LDAPTransport : int32_t {
  LDAP_TRANSPORT_PLAIN = 0,
  LDAP_TRANSPORT_TLS = 2,
  LDAP_TRANSPORT_START_TLS = 3,
};
inline constexpr LDAPTransport LDAPTransportPlain = LDAPTransport::LDAP_TRANSPORT_PLAIN;
inline constexpr LDAPTransport LDAPTransportTLS = LDAPTransport::LDAP_TRANSPORT_TLS;
inline constexpr LDAPTransport LDAPTransportStartTLS = LDAPTransport::LDAP_TRANSPORT_START_TLS;

// "plain", "tls" or "starttls"; "unknown" for other values.
std::string String(LDAPTransport t);
inline std::string MarshalText(LDAPTransport t) { return String(t); }
// Exactly "tls" or "starttls"; every other text is plain.
LDAPTransport UnmarshalLDAPTransportText(std::string_view text);
std::string_view NameOf(LDAPTransport t);

struct LDAPConfiguration {
  std::string Address;
  std::string BindDN;
  LDAPTransport Transport = LDAPTransportPlain;
  // Kept as a stored setting; a directory login would check certificates
  // unless it is set.
  bool InsecureSkipVerify = false;
  std::string SearchBaseDN;
  std::string SearchFilter;

  LDAPConfiguration Copy() const { return *this; }
  bool operator==(const LDAPConfiguration&) const = default;
  static const util::Table& FieldTable();
};

}  // namespace talvorine::config

template <>
struct talvorine::util::TextForm<talvorine::config::LDAPTransport> {
  static std::string ToText(talvorine::config::LDAPTransport t) { return talvorine::config::String(t); }
  static quillora::base::Status FromText(talvorine::config::LDAPTransport& t, std::string_view s) {
    t = talvorine::config::UnmarshalLDAPTransportText(s);
    return quillora::base::Ok();
  }
};
