// Pieces shared by the server, the stream forms and the websocket code;
// not for use outside this library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/http.h"

namespace quillora::httpserver::internal {

// A field name is a token; anything else is dropped on writing.
bool ValidFieldName(std::string_view name);
// Appends "Name: value\r\n" for every field, CR and LF in values written as
// blanks (so a value cannot start a field of its own).
void AppendFields(std::string& out, const base::Headers& h);
void AppendField(std::string& out, std::string_view name, std::string_view value);
// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string_view HttpDate();
// Appends one chunk (size line, data, CRLF).
void AppendChunk(std::string& out, std::string_view data);
// True when the comma-separated field list of name holds token (any case).
bool HasToken(const base::Headers& h, std::string_view name, std::string_view token);
// An error carrying a reply status.
base::Error StatusError(int status, std::string text);
// Statuses whose replies have no body.
inline bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace quillora::httpserver::internal
