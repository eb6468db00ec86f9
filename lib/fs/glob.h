// Shell-pattern matching of one path element at a time: "*" (any run of
// characters but "/"), "?" (one character but "/"), "[...]" classes with
// "^" negation and ranges, "\" escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::fs {

// "syntax error in pattern".
const base::Error& ErrBadPattern();

// Whether name matches the whole of pattern. A malformed pattern fails with
// ErrBadPattern whatever the name.
base::Result<bool> Match(std::string_view pattern, std::string_view name);

// Matches pattern, a cleaned relative name whose elements may hold pattern
// characters, against the tree below dir (which is taken literally). The
// results are dir joined with each match, sorted within each directory;
// directories that cannot be read give no matches.
base::Result<std::vector<std::string>> GlobBelow(std::string_view dir, std::string_view pattern);

}  // namespace quillora::fs
