// The WebDAV request headers the handler reads: "If", "Destination",
// "Depth", "Timeout", and the cleaning of names below the prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::webdav {

// The name below prefix of an unescaped request path: cleaned, "/" for the
// prefix itself; nullopt when the cleaned path is not prefix or below it.
std::optional<std::string> NameBelow(std::string_view path, std::string_view prefix);

// One condition of an "If" list: a state token or an entity tag, maybe
// negated.
struct IfCondition {
  bool negate = false;
  std::string token;  // the token without "<" ">", or ""
  std::string etag;   // the entity tag with its quotes (and "W/"), or ""
};
// One list of conditions (all must hold), tagged with a resource or not.
struct IfList {
  std::string resource;  // the tag without "<" ">"; "" for the request URI
  std::vector<IfCondition> conditions;
};
// The lists of an "If" header; nullopt when it is malformed or empty.
std::optional<std::vector<IfList>> ParseIf(std::string_view v);

// A "Depth" value.
inline constexpr int kDepthInfinity = -1;
inline constexpr int kDepthInvalid = -2;
// 0, 1 or kDepthInfinity; dflt for an empty value; kDepthInvalid otherwise.
int ParseDepth(std::string_view v, int dflt);

// The first usable value of a "Timeout" header: zero for "Infinite",
// seconds otherwise (at most 2^32-1); dflt for an empty value; nullopt when
// no value is usable.
std::optional<base::Duration> ParseTimeout(std::string_view v, base::Duration dflt);

// The name a "Destination" (an absolute URI or path) gives below prefix.
// Errors: ErrBadDestination (400: not a URI, bad escapes), and
// ErrOutsidePrefix (502: not below prefix once cleaned, or an absolute URI
// whose authority is not host, the request's own, when host is given: this
// server cannot copy to another one).
const base::Error& ErrBadDestination();
const base::Error& ErrOutsidePrefix();
base::Result<std::string> ParseDestination(std::string_view v, std::string_view prefix,
                                           std::string_view host = {});

}  // namespace quillora::webdav
