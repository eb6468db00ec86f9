// URLs as the engine's addresses use them (listen and announce addresses,
// the GUI override, relay and discovery servers): parsed into their parts
// with the usual rules and written back in the standard form.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace talvorine::util {

namespace base = quillora::base;

struct URL {
  std::string Scheme;    // lower case
  std::string Opaque;    // what follows "scheme:" when it is not a path ("mailto:x")
  std::string User;      // user information as written, without the "@"
  bool HasUser = false;  // an "@" stood in the authority (User may be empty)
  std::string Host;      // host or host:port
  std::string Path;      // unescaped
  std::string RawPath;   // the path as written, when it differs from the standard escaping
  bool ForceQuery = false;
  std::string RawQuery;  // without the "?"
  std::string Fragment;  // unescaped, without the "#"

  // The path in its escaped form.
  std::string EscapedPath() const;
  // scheme://user@host/path?query#fragment, each part only when there is one.
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Fails with
// `parse "<text>": <reason>` for control characters, a missing scheme
// before ":", a colon in the first segment of a relative path, a bad port,
// a bad %-escape or a "[" host without its "]".
base::Result<URL> ParseURL(std::string_view raw);

// Percent-escapes a path, keeping "/" and the characters a path allows.
std::string EscapeURLPath(std::string_view path);

}  // namespace talvorine::util
