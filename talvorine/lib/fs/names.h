// How the engine names things inside a synchronised folder: temporary and
// internal names, the canonical form of folder-relative names, the home
// directory, safe directory names, parent and prefix tests, and the
// case-folded form of names. Pure functions; "/" is the separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace talvorine::fs {

namespace base = quillora::base;

// The prefix of the engine's own temporary files.
inline constexpr std::string_view kTempPrefix = ".zidov.";
// Names whose last element begins with one of these are temporary.
inline constexpr std::string_view kTempPrefixes[] = {"~zidov~", ".zidov."};
// Never synchronised, nor anything below them, at the top of a folder.
inline constexpr std::string_view kInternalNames[] = {".tvfolder",     ".tvignore",     ".tvversions",
                                                      ".zidov_data",   ".quillora_data", ".quillora_recycle"};
// Last elements this long or longer are replaced by their hash in temporary names.
inline constexpr size_t kMaxTempNameElement = 150;

bool IsTemporary(std::string_view name);
std::string TempName(std::string_view name);
// dir/<prefix><element>.tmp; the element is the SHA-256 hex of the whole
// name when it is 150 bytes or longer.
std::string TempNameWithPrefix(std::string_view name, std::string_view prefix);
bool IsInternal(std::string_view name);

// The canonical folder-relative form, or "not a relative path".
base::Result<std::string> Canonicalize(std::string_view name);
// The lexical clean of a slash path: no repeated "/", no "." elements, ".."
// resolved, no trailing "/"; "" becomes ".".
std::string Clean(std::string_view path);
// Clean(a + "/" + b), skipping empty parts.
std::string Join(std::string_view a, std::string_view b);

// "~" and "~/..." expanded to the home directory; other paths unchanged.
base::Result<std::string> ExpandTilde(std::string_view path);
// $HOME, or ".zidov" in $TMPDIR (else /tmp) when there is none.
std::string GetHomeDir();
std::string GetHomeDirFrom(const char* home, const char* tmpdir);

// A label turned into a text usable as one directory name.
std::string SanitizePath(std::string_view label);

// True when path lies strictly below parent.
bool IsParent(std::string_view path, std::string_view parent);
// The longest common leading run of elements, or "".
std::string CommonPrefix(std::string_view first, std::string_view second);
// The elements split at every "/", empty ones kept.
std::vector<std::string> PathComponents(std::string_view path);

// The case-folded, composed (NFC) form for comparing names without case.
std::string UnicodeLowercaseNormalized(std::string_view s);
// The composed (NFC) form; plain ASCII is its own.
std::string NFC(std::string_view s);
// Byte index of the first character that folding changes, or -1.
int FirstCaseChange(std::string_view s);

}  // namespace talvorine::fs
