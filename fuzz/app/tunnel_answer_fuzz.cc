// The JSON answers of the tunnel API's calls in a user's session and of the
// certificate fetch: any status and body give a value or an error, never a
// crash; a failed answer's error text never exceeds the body limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/tunnelanswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the status: mostly 200, else one of the others.
  static constexpr int kStatus[] = {200, 200, 200, 200, 204, 301, 400, 403, 404, 500, 502, 503};
  int status = kStatus[data[0] % (sizeof kStatus / sizeof kStatus[0])];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto j = quillora::app::DecodeTunnelAnswer("/api/x/", status, body);
  if (status != 200) {
    if (j) std::abort();  // a failed answer is never a value
    if (j.error().Text().size() > quillora::app::kTunnelAnswerErrorBody &&
        !j.error().Text().starts_with("server error:")) {
      std::abort();
    }
  } else if (j) {
    (void)j->dump();
  }
  auto c = quillora::app::ParseCertificateAnswer(body);
  if (c && (c->cert.empty() || c->key.empty())) std::abort();
  return 0;
}
