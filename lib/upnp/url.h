// URLs as UPnP gateways write them: locations of device descriptions and
// the control URLs inside them.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::upnp {

struct Url {
  std::string scheme;     // "http", or empty for a relative reference
  std::string host;       // host and port as written ("10.0.0.1:5000")
  std::string path;       // as written, escapes kept
  std::string raw_query;  // without the "?"
  std::string opaque;     // the rest of "scheme:rest" without "//"

  // The URL again; "?" only with a non-empty query.
  std::string String() const;
};

// Splits a URL or relative reference. Fails on control characters, a
// missing scheme before ":" and malformed percent escapes.
base::Result<Url> ParseUrl(std::string_view text);

}  // namespace quillora::upnp
