// Lexical path helpers of the file-system layer: cleaning, joining, the
// relative-name check and the rooting of names below a file system's root.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::fs {

// Lexical cleaning: repeated "/" collapse, "." elements go, an element and a
// following ".." go together, ".." at the start of an absolute path goes, a
// trailing "/" goes; the empty path is ".".
std::string CleanPath(std::string_view p);
// Joins the non-empty parts with "/" and cleans the result; "" when all are
// empty. Join("x", ".") is "x", Join(".", "x") is "x".
std::string JoinPath(std::string_view a, std::string_view b);
// Everything but the last element, cleaned ("." when there is no "/").
std::string DirPath(std::string_view p);
// The last element after trailing "/" are removed; "." for "", "/" for "/".
std::string BasePath(std::string_view p);

// The relative-name check of every name a file system resolves: refuses
// names that begin with "//" or climb out of the root ("not a relative
// path"); returns the cleaned name without a leading "/" ("." for the root).
base::Result<std::string> Canonicalize(std::string_view name);

// "~" is $HOME, "~/x" is $HOME joined with x; anything else is returned as
// it is. Fails when HOME is unset or empty.
base::Result<std::string> ExpandTilde(std::string_view path);

// The name resolved below root: canonicalised, then joined to root. An
// empty root fails with "filename is invalid". The root "\" (a lone
// backslash) takes names unchanged but for one leading separator.
base::Result<std::string> Rooted(std::string_view name, std::string_view root);
// A path on disk turned back into a name relative to root.
std::string Unrooted(std::string_view path, std::string_view root);

}  // namespace quillora::fs
