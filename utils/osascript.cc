/*
 * Builds a tell block as script text, runs it through the platform's script host and turns the
 * outcome into output or an error. Only the application name is quoted here; script lines go in as
 * given.
 */
#include "utils/osascript.h"

#include <algorithm>

#include "platform/osascript/osascript.h"

namespace quillora::utils {

std::string QuoteAppleScript(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += "\"";
  return out;
}

std::string build(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += " ";
    out += p;
  }
  return out;
}

std::string buildTell(const std::string& app, const std::vector<std::string>& lines) {
  std::vector<std::string> parts = {"tell application", QuoteAppleScript(app), "\n"};
  for (const auto& l : lines) {
    // The line feed is a part of its own, so an empty line still leaves its break when build drops
    // the empty text.
    parts.push_back(l);
    parts.push_back("\n");
  }
  parts.push_back("end");
  parts.push_back("tell");
  return build(parts);
}

base::Result<std::string> runOsaScript(const std::string& script) {
  auto r = platform::osascript::Run(script);
  // Passed on unchanged, so callers can still test for a host that is not supported.
  if (!r) return base::Fail(r.error());
  std::string out = r->output;
  out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
  // A cancelled script may come back as not ok, so its message is looked for in the output before
  // failing.
  if (r->ok || out.find("User canceled.") != std::string::npos) return out;
  return base::Fail(r->error + ": " + out + " (" + script + ")");
}

base::Result<std::string> OsaScriptTell(const std::string& app, const std::vector<std::string>& lines) {
  return runOsaScript(buildTell(app, lines));
}

}  // namespace quillora::utils
