/*
 * Gives the LDAP settings their text forms and their field table, through which the generic codecs
 * read and write them. The transport travels as a short text in JSON and is parsed back without
 * ever failing.
 */
#include "talvorine/lib/config/ldapconfiguration.h"

namespace talvorine::config {

using util::F;
using util::ProtoType;

std::string String(LDAPTransport t) {
  switch (t) {
    case LDAPTransportPlain: return "plain";
    case LDAPTransportTLS: return "tls";
    case LDAPTransportStartTLS: return "starttls";
  }
  // The enumerators are 0, 2 and 3, so a stored 1 ends here; its text "unknown" reads back as
  // plain.
  return "unknown";
}

LDAPTransport UnmarshalLDAPTransportText(std::string_view text) {
  // The match is exact, including letter case.
  if (text == "tls") return LDAPTransportTLS;
  if (text == "starttls") return LDAPTransportStartTLS;
  return LDAPTransportPlain;
}

std::string_view NameOf(LDAPTransport t) {
  switch (t) {
    case LDAPTransportPlain: return "LDAP_TRANSPORT_PLAIN";
    case LDAPTransportTLS: return "LDAP_TRANSPORT_TLS";
    case LDAPTransportStartTLS: return "LDAP_TRANSPORT_START_TLS";
  }
  return "";
}

const util::Table& LDAPConfiguration::FieldTable() {
  using L = LDAPConfiguration;
  // Built once, on the first call. No field has a Default. The keys and Proto numbers identify
  // fields in written data, so a new field needs an unused number.
  static const util::Table t = util::MakeTable<L>(
      "LDAPConfiguration",
      {
          F<&L::Address>("Address").Xml("address", true).Json("address").Proto(1, ProtoType::String),
          F<&L::BindDN>("BindDN").Xml("bindDN", true).Json("bindDN").Proto(2, ProtoType::String),
          F<&L::Transport>("Transport").Xml("transport", true).Json("transport").Proto(3, ProtoType::Enum),
          F<&L::InsecureSkipVerify>("InsecureSkipVerify")
              .Xml("insecureSkipVerify", true)
              .Json("insecureSkipVerify")
              .Proto(4, ProtoType::Bool),
          F<&L::SearchBaseDN>("SearchBaseDN").Xml("searchBaseDN", true).Json("searchBaseDN").Proto(5, ProtoType::String),
          F<&L::SearchFilter>("SearchFilter").Xml("searchFilter", true).Json("searchFilter").Proto(6, ProtoType::String),
      });
  return t;
}

}  // namespace talvorine::config
