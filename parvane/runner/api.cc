/*
 * Serves the two control routes: each handler reads the body, decodes it and either writes a
 * success reply or returns an error. The wrapper made in RegisterControlRoutes turns a returned
 * error into the failure reply, so a handler must not have written anything when it fails. An
 * update goes through DecodeHostConfig, then the optional upgrade check, and only then changes the
 * runner that both handlers share.
 */
#include "parvane/runner/api.h"

#include <sstream>

#include "lib/base/json.h"
#include "lib/base/jsonrec_read.h"
#include "lib/logger/logger.h"
#include "parvane/runner/log.h"
#include "parvane/runner/version.h"
#include "platform/service/command.h"
#include "platform/service/trust.h"

namespace parvane::runner {

namespace base = quillora::base;
namespace http = quillora::httpserver;

namespace {

// One JSON value from the front of body.
base::Result<nlohmann::json> DecodeJson(std::string_view body) {
  // Caught here so that a blank body answers "EOF" and not the JSON library's parse error.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::Fail(base::ErrEOF());
  // Stream extraction stops after the first value, so "{} trailing" decodes as an empty object.
  std::istringstream in{std::string(body)};
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    std::string text = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracket is
    // the library's bookkeeping.
    if (size_t close = text.find("] "); text.starts_with("[json.exception.") && close != std::string::npos) {
      text = text.substr(close + 2);
    }
    return base::Fail(text);
  }
  return j;
}

base::Result<std::string> ReadBody(http::Request& r) {
  auto body = base::ReadAll(r.Body(), kMaxBody);
  if (!body) return base::Fail(body.error());
  return body;
}

void Reply(base::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace

void RespSuccess(base::ResponseWriter& w) {
  base::JsonWriter j;
  j.BeginObject().Field("error", "").Field("success", 0).EndObject();
  Reply(w, j.Body());
}

void RespError(base::ResponseWriter& w, std::string_view text) {
  base::JsonWriter j;
  j.BeginObject().Field("error", text).Field("success", -1).EndObject();
  Reply(w, j.Body());
}

base::Result<HostConfig> DecodeHostConfig(std::string_view body) {
  auto j = DecodeJson(body);
  if (!j) return base::Fail(j.error());
  HostConfig cfg;
  if (auto s = base::ReadJsonValue(*j, cfg, ""); !s) return base::Fail(s.error());
  if (!cfg.HeaderSecret.empty()) {
    // Parsed only to check it; the text stays in the config and apiConfigUpdate parses it again.
    // Failing here keeps a bad secret from being noticed after the hosts were replaced.
    if (auto s = proxy::ParseHeaderSecret(cfg.HeaderSecret); !s) return base::Fail(s.error());
  }
  return cfg;
}

base::Status apiEchoPing(base::ResponseWriter& w, http::Request& r, LinkRunner& runner) {
  auto body = ReadBody(r);
  if (!body) return base::Fail(body.error());
  auto j = DecodeJson(*body);
  if (!j) return base::Fail(j.error());
  // An object's keys are not looked at, and null passes too. An array or a plain value is refused.
  if (!j->is_object() && !j->is_null()) {
    return base::Fail("json: cannot unmarshal " + std::string(j->type_name()) + " into value of type runner.PingRequest");
  }
  bool has = runner.HasPostConfig();
  base::JsonWriter out;
  out.BeginObject().Field("error", "").Field("success", 0).Key("result");
  out.BeginObject().Field("hasConfig", has).Field("version", kVersion).EndObject();
  out.EndObject();
  Reply(w, out.Body());
  return base::Ok();
}

bool checkToUpgrade(LinkRunner& runner) {
  const std::string& self = runner.Config().SelfBinaryPath;
  // Must come before RunCommand, which would otherwise start a file that failed the check. Any
  // failure in this function answers false, and the update then goes on as usual.
  if (auto t = quillora::platform::service::TrustedFile(self); !t) {
    L().Warnln("upgrade check skipped, the executable is not trusted:", t.error().Text());
    return false;
  }
  auto out = quillora::platform::service::RunCommand({self, "version"});
  if (!out) {
    L().Debugln("upgrade check:", out.error().Text());
    return false;
  }
  std::string text = out->stdout_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto found = ParseVersion(text);
  if (!found) return false;
  // An equal version is no upgrade: "1.1.5\r\n" is trimmed to "1.1.5" and compares as 0. kVersion
  // is dereferenced unchecked, so it must stay a text that ParseVersion accepts.
  if (CompareVersions(*found, *ParseVersion(kVersion)) <= 0) return false;
  runner.RestartAfter(kUpgradeRestartDelay);
  return true;
}

base::Status apiConfigUpdate(base::ResponseWriter& w, http::Request& r, LinkRunner& runner) {
  auto body = ReadBody(r);
  if (!body) return base::Fail(body.error());
  auto cfg = DecodeHostConfig(*body);
  if (!cfg) return base::Fail(cfg.error());
  if (cfg->CheckUpgrade && checkToUpgrade(runner)) return base::Fail("upgrading");
  runner.UpdateIpHost(cfg->ProxyUrl, cfg->Hosts);
  // The dereference relies on DecodeHostConfig having parsed the same text.
  if (!cfg->HeaderSecret.empty()) runner.SetHeaderSecret(*proxy::ParseHeaderSecret(cfg->HeaderSecret));
  std::vector<std::string> lans;
  lans.reserve(cfg->Lans.size());
  for (const auto& l : cfg->Lans) lans.push_back(l.RemoteLan);
  // A failure here leaves the new hosts and secret in place, but the configuration flag is not set
  // by this update.
  if (auto s = runner.UpdateRoutes(lans); !s) return s;
  runner.SetHasPostConfig();
  RespSuccess(w);
  return base::Ok();
}

void RegisterControlRoutes(http::Router& router, LinkRunner& runner) {
  auto wrap = [&runner](base::Status (*h)(base::ResponseWriter&, http::Request&, LinkRunner&)) {
    // The handler pointer is copied into the route, while the runner is held by reference.
    return [h, &runner](http::ResponseWriter& w, http::Request& r, const http::Params&) {
      if (auto s = h(w, r, runner); !s) RespError(w, s.error().Text());
    };
  };
  router.POST("/api/echo/ping/", wrap(&apiEchoPing));
  router.POST("/api/config/update/", wrap(&apiConfigUpdate));
}

std::unique_ptr<LinkRunner> NewLinkRunner(RunnerConfig cfg, http::Router& router, RunnerOptions opts) {
  auto r = LinkRunner::NewLinkRunner(std::move(cfg), std::move(opts));
  // The routes refer to the runner object itself, which stays where it is when the unique_ptr is
  // returned.
  RegisterControlRoutes(router, *r);
  return r;
}

}  // namespace parvane::runner
