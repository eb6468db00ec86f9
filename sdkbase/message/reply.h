// Replies of the local HTTP API: errors turned into the envelope with the
// user-facing texts of their scope, plain success, any JSON value; the
// cloud's and peers' errors (SDKError) passed through unchanged; and the
// process-wide display language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/http.h"

namespace quillora::sdkbase::message {

// An error reported by the cloud or another device: Err for the user,
// Detail for the technician. Its text is Detail, else Err.
struct SDKError {
  std::string Detail;
  std::string Err;
};
base::Error NewSDKError(std::string err, std::string detail);

// Sets the display language once: only while it is still empty.
void SetDefaultLangIfEmpty(std::string_view lang);
std::string DisplayLanguage();

// The table text of (scope, lang, code); lang empty means the display
// language. Only "zh_CN" has tables.
std::optional<std::string> ScopeMessage(std::string_view scope, std::string_view lang, int64_t code);

// Writes the error reply: status 200, JSON envelope with code and scope taken
// from the error's ScopeErr where it has one, else the defaults given.
void RespError(int64_t code, std::string_view scope, std::string_view lang, const base::Error& value,
               base::ResponseWriter& w);
void RespError(int64_t code, std::string_view scope, std::string_view lang, std::string_view value,
               base::ResponseWriter& w);
// The empty envelope: {} and a line feed.
void RespSuccess(base::ResponseWriter& w);
// Any JSON text as the body, with the given status (0 means 200).
void RespJson(int status, std::string_view json, base::ResponseWriter& w);

}  // namespace quillora::sdkbase::message
