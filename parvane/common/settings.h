// Settings the link service shares with the application's bridge: the
// private lookup domain whose names the DNS responder answers, and the
// built-in echo name, which always resolves to the responder's own address.
// Both ends must hold the same values; the programs set them at start,
// before any runner is made.
#pragma once

#include <string>
#include <string_view>

namespace parvane::common {

inline constexpr std::string_view kDefaultLookupDomain = "quillora.internal";
// The echo name's first label; the name is this label under the domain.
inline constexpr std::string_view kDefaultEchoLabel = "echo";

// The private lookup domain: lower case, without a leading or trailing dot.
std::string LookupDomain();
// Sets the domain (a leading or trailing dot and letter case are dropped).
void SetLookupDomain(std::string_view domain);

// The echo name: the one set with SetEchoName, else "echo." + the domain;
// lower case, without a trailing dot.
std::string EchoName();
// Sets the echo name; an empty text goes back to the default.
void SetEchoName(std::string_view name);

}  // namespace parvane::common
