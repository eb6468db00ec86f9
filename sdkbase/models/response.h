// The JSON envelope of every local API reply: "error", "scope", "success",
// each left out when empty; reply records add "result" beside them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::base {
class JsonWriter;
}

namespace quillora::sdkbase::models {

struct JSONResponse {
  std::string Error;
  std::string Scope;
  int64_t Success = 0;
  // Writes the three keys into an open object, in field order.
  void WriteFields(base::JsonWriter& w) const;
};

// The envelope with a technical "detail": the body of error and plain
// success replies, and what the cloud and peers answer.
struct SDKNormalResponse {
  JSONResponse Envelope;
  std::string Detail;
  // The whole object, without the trailing line feed.
  std::string ToJson() const;
};

// Reads an envelope back; unknown keys are ignored.
base::Result<SDKNormalResponse> ParseSDKNormalResponse(std::string_view json);

}  // namespace quillora::sdkbase::models
