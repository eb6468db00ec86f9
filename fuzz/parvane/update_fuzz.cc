// A configuration update body through the control API's handler: whatever
// the body, the reply is one JSON object with "success" 0 or -1, a failed
// update leaves the host table as it was, and a successful one leaves the
// echo name in it. The route reconciliation is a stand-in that checks the
// networks it gets; the upgrade check finds no trusted executable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/http.h"
#include "lib/httpserver/request.h"
#include "parvane/common/settings.h"
#include "parvane/runner/api.h"
#include "parvane/runner/route.h"

namespace {

namespace base = quillora::base;
namespace http = quillora::httpserver;

parvane::runner::LinkRunner& Runner() {
  static auto* r = [] {
    parvane::runner::RunnerOptions opts;
    opts.update_route = [](const std::vector<std::string>& lans) -> base::Status {
      for (const auto& k : parvane::runner::WantedNetworks(lans)) {
        if (k.find('/') == std::string::npos) std::abort();
      }
      return base::Ok();
    };
    parvane::runner::RunnerConfig cfg;
    cfg.SelfBinaryPath = "/nonexistent/Parvane";
    return parvane::runner::LinkRunner::NewLinkRunner(cfg, std::move(opts)).release();
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& runner = Runner();
  // A known table before each input: a failed update must leave it.
  runner.UpdateIpHost("", {{"10.255.0.99", "before.test"}});
  http::Request req;
  req.method = "POST";
  req.path = "/api/config/update/";
  req.body = http::BodyFromString(std::string(reinterpret_cast<const char*>(data), size));
  base::ResponseRecorder w;
  auto s = parvane::runner::apiConfigUpdate(w, req, runner);
  if (!s) parvane::runner::RespError(w, s.error().Text());
  if (w.status() != 200) std::abort();
  std::string body = w.body();
  if (body.empty() || body.back() != '\n') std::abort();
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("success") || !j.contains("error")) std::abort();
  int code = j["success"].get<int>();
  if (code == 0) {
    if (!s || !runner.FindHosts(parvane::common::EchoName())) std::abort();
  } else if (code == -1) {
    if (s || !runner.FindHosts("before.test")) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
