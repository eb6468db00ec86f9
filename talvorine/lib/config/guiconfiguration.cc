/*
 * Turns the stored GUI settings into what a server needs to listen and to check callers, with
 * TVGUIADDRESS and TVGUIAPIKEY read from the environment at each call, not cached. Address,
 * Network and UseTLS each interpret the override on their own, so a change to its accepted forms
 * has to be made in all three. URL builds on Address and UseTLS, then swaps a wildcard host for
 * loopback. FieldTable describes the same record to the generic codecs, and prepare fills in a
 * missing API key.
 */
#include "talvorine/lib/config/guiconfiguration.h"

#include <cstdlib>

#include "talvorine/lib/rand/rand.h"
#include "talvorine/lib/util/url.h"

namespace talvorine::config {

using util::F;
using util::ProtoType;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one set to the empty text look the same to the callers; both mean no
  // override.
  return v != nullptr ? v : "";
}

// Equal texts, compared in time that depends on their length only.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // The loop has no early exit: each differing byte leaves bits in diff, and OR never clears them,
  // so one mismatch anywhere makes the result nonzero.
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string String(AuthMode m) {
  switch (m) {
    case AuthModeStatic: return "static";
    case AuthModeLDAP: return "ldap";
  }
  // An enum over int32_t can hold a number with no enumerator, such as 7, which passes the switch
  // and ends here.
  return "unknown";
}

AuthMode UnmarshalAuthModeText(std::string_view text) { return text == "ldap" ? AuthModeLDAP : AuthModeStatic; }

std::string_view NameOf(AuthMode m) {
  switch (m) {
    case AuthModeStatic: return "AUTH_MODE_STATIC";
    case AuthModeLDAP: return "AUTH_MODE_LDAP";
  }
  return "";
}

const util::Table& GUIConfiguration::FieldTable() {
  using G = GUIConfiguration;
  // Built on the first call and shared by reference afterwards. The JSON keys and Proto numbers
  // are the record's external form, so renaming or renumbering one breaks data already written.
  // The Default texts are separate from the struct's initializers: a plain GUIConfiguration has
  // Enabled false and an empty RawAddress.
  static const util::Table t = util::MakeTable<G>(
      "GUIConfiguration",
      {
          F<&G::Enabled>("Enabled").XmlAttr("enabled").Json("enabled").Proto(1, ProtoType::Bool).Default("true"),
          F<&G::RawAddress>("RawAddress")
              .Xml("address")
              .Json("address")
              .Proto(2, ProtoType::String)
              .Default("127.0.0.1:8384"),
          F<&G::RawUnixSocketPermissions>("RawUnixSocketPermissions")
              .Xml("unixSocketPermissions", true)
              .Json("unixSocketPermissions")
              .Proto(3, ProtoType::String),
          F<&G::User>("User").Xml("user", true).Json("user").Proto(4, ProtoType::String),
          F<&G::Password>("Password").Xml("password", true).Json("password").Proto(5, ProtoType::String),
          F<&G::AuthMode>("AuthMode").Xml("authMode", true).Json("authMode").Proto(6, ProtoType::Enum),
          F<&G::RawUseTLS>("RawUseTLS").XmlAttr("tls").Json("useTLS").Proto(7, ProtoType::Bool),
          F<&G::APIKey>("APIKey").Xml("apikey", true).Json("apiKey").Proto(8, ProtoType::String),
          F<&G::InsecureAdminAccess>("InsecureAdminAccess")
              .Xml("insecureAdminAccess", true)
              .Json("insecureAdminAccess")
              .Proto(9, ProtoType::Bool),
          F<&G::Theme>("Theme").Xml("theme").Json("theme").Proto(10, ProtoType::String).Default("default"),
          F<&G::Debugging>("Debugging").XmlAttr("debugging").Json("debugging").Proto(11, ProtoType::Bool),
          F<&G::InsecureSkipHostCheck>("InsecureSkipHostCheck")
              .Xml("insecureSkipHostcheck", true)
              .Json("insecureSkipHostcheck")
              .Proto(12, ProtoType::Bool),
          F<&G::InsecureAllowFrameLoading>("InsecureAllowFrameLoading")
              .Xml("insecureAllowFrameLoading", true)
              .Json("insecureAllowFrameLoading")
              .Proto(13, ProtoType::Bool),
      });
  return t;
}

bool GUIConfiguration::IsAuthEnabled() const {
  return AuthMode == AuthModeLDAP || (!User.empty() && !Password.empty());
}

bool GUIConfiguration::IsOverridden() const { return !Env("TVGUIADDRESS").empty(); }

std::string GUIConfiguration::Address() const {
  std::string over = Env("TVGUIADDRESS");
  if (over.empty()) return RawAddress;
  // A bare host:port has no slash and is returned before any URL parsing.
  if (over.find('/') == std::string::npos) return over;
  auto u = util::ParseURL(over);
  if (!u) return over;
  if (u->Scheme.starts_with("unix")) return u->Path;
  return u->Host;
}

uint32_t GUIConfiguration::UnixSocketPermissions() const {
  const std::string& s = RawUnixSocketPermissions;
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return 0;
    v = v * 8 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit v cannot overflow however long the text is.
    if (v > 0xFFFFFFFFu) return 0;
  }
  // The mask drops the setuid, setgid and sticky bits: "1777" gives 0777.
  return static_cast<uint32_t>(v) & 0777;
}

std::string GUIConfiguration::Network() const {
  std::string over = Env("TVGUIADDRESS");
  if (over.find('/') != std::string::npos) {
    auto u = util::ParseURL(over);
    // An override that does not parse is tcp even when RawAddress is a socket path, in line with
    // Address, which returns the text unchanged.
    if (!u) return "tcp";
    if (u->Scheme.starts_with("unix")) return "unix";
  }
  if (RawAddress.starts_with('/')) return "unix";
  return "tcp";
}

bool GUIConfiguration::UseTLS() const {
  std::string over = Env("TVGUIADDRESS");
  if (over.empty()) return RawUseTLS;
  if (over.starts_with("http")) return over.starts_with("https:");
  if (over.starts_with("unix")) return over.starts_with("unixs:");
  return RawUseTLS;
}

std::string GUIConfiguration::URL() const {
  if (RawAddress.starts_with('/')) return "unix://" + RawAddress;
  util::URL u;
  u.Scheme = UseTLS() ? "https" : "http";
  u.Host = Address();
  u.Path = "/";
  if (u.Host.starts_with(':')) {
    u.Host = "127.0.0.1" + u.Host;
  } else if (u.Host.starts_with("0.0.0.0:")) {
    u.Host = "127.0.0.1" + u.Host.substr(7);
  } else if (u.Host.starts_with("[::]:")) {
    u.Host = "[::1]" + u.Host.substr(4);
  }
  return u.String();
}

bool GUIConfiguration::IsValidAPIKey(std::string_view key) const {
  // Without this an empty key would equal an empty APIKey or an unset TVGUIAPIKEY.
  if (key.empty()) return false;
  // Both comparisons always run, so the time tells nothing about which key
  // matched or where a guess went wrong.
  bool own = ConstantTimeEqual(key, APIKey);
  bool env = ConstantTimeEqual(key, Env("TVGUIAPIKEY"));
  return own || env;
}

void GUIConfiguration::prepare() {
  // An existing key is kept, so calling this again changes nothing.
  if (APIKey.empty()) APIKey = rand::String(32);
}

}  // namespace talvorine::config
