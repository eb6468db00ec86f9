/*
 * Looks up the tool once, at construction, and turns each public call into one or two runs of it.
 * They all go through Run(), which puts the tool's path before the arguments and applies the time
 * limit.
 */
#include "platform/resolver/resolver.h"

#include "platform/service/command.h"

namespace quillora::platform::resolver {

namespace {

std::string FindTool(const Options& o) {
  return service::LookPath(o.resolvectl.empty() ? std::string("resolvectl") : o.resolvectl);
}

}  // namespace

// Relies on opts_ being declared before tool_: the lookup reads the member, as the parameter has
// been moved from by then.
Resolver::Resolver(Options opts) : opts_(std::move(opts)), tool_(FindTool(opts_)) {}

base::Result<std::string> Resolver::Run(std::vector<std::string> args) const {
  if (tool_.empty()) return base::Fail("resolvectl not found: systemd-resolved is not there");
  args.insert(args.begin(), tool_);
  auto out = service::RunCommand(args, {.limit = opts_.limit});
  if (!out) return base::Fail(out.error());
  return out->stdout_text;
}

base::Result<std::string> Resolver::Domains(std::string_view dev) const { return Run({"domain", std::string(dev)}); }

base::Status Resolver::SetLink(std::string_view dev, std::string_view server, std::string_view domain) const {
  // A failure here returns before the domain is set. If the second command fails, the server set
  // by the first stays.
  if (auto r = Run({"dns", std::string(dev), std::string(server)}); !r) return base::Fail(r.error());
  if (auto r = Run({"domain", std::string(dev), "~" + std::string(domain)}); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Resolver::Revert(std::string_view dev) const {
  if (auto r = Run({"revert", std::string(dev)}); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Resolver::FlushCaches() const {
  if (auto r = Run({"flush-caches"}); !r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace quillora::platform::resolver
