// Telling an application to do something through the system's script host
// (used to make the file manager open an SMB location).
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace quillora::utils {

// `text` as an AppleScript string literal: in double quotes, with
// backslashes, quotes and line breaks escaped, so that outside text cannot
// end the string and add script of its own. Callers put every outside text
// that goes into script lines through it.
std::string QuoteAppleScript(std::string_view text);

// The non-empty parts joined by single blanks.
std::string build(const std::vector<std::string>& parts);

// tell application "<app>" / the lines / end tell.
std::string buildTell(const std::string& app, const std::vector<std::string>& lines);

// Runs the script: its output with line feeds removed. A user who cancels
// is no failure.
base::Result<std::string> runOsaScript(const std::string& script);

base::Result<std::string> OsaScriptTell(const std::string& app, const std::vector<std::string>& lines);

}  // namespace quillora::utils
