/*
 * Writes and reads the reply envelope. Writing puts the shared keys first and "detail" after them.
 */
#include "sdkbase/models/response.h"

#include <nlohmann/json.hpp>

#include "lib/base/json.h"

namespace quillora::sdkbase::models {

void JSONResponse::WriteFields(base::JsonWriter& w) const {
  w.FieldOmit("error", Error).FieldOmit("scope", Scope).FieldOmit("success", Success);
}

std::string SDKNormalResponse::ToJson() const {
  base::JsonWriter w;
  w.BeginObject();
  // WriteFields neither opens nor closes the object, so it must run between BeginObject and
  // EndObject.
  Envelope.WriteFields(w);
  w.FieldOmit("detail", Detail);
  w.EndObject();
  return w.Take();
}

base::Result<SDKNormalResponse> ParseSDKNormalResponse(std::string_view json) {
  // With exceptions off, malformed text gives a discarded value instead of a throw.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("invalid reply envelope");
  SDKNormalResponse r;
  // A missing key or one of another type reads as empty text, not as a failure.
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  r.Envelope.Error = text("error");
  r.Envelope.Scope = text("scope");
  r.Detail = text("detail");
  if (j.contains("success") && j["success"].is_number_integer()) r.Envelope.Success = j["success"].get<int64_t>();
  return r;
}

}  // namespace quillora::sdkbase::models
