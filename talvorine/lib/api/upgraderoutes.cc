// The release routes of the REST server: whether a newer release exists,
// and the upgrade to it. A service started with upgrades off answers both
// with 503 before it asks anything of the release feed.
#include "lib/base/json.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/build/build.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/svcutil/svcutil.h"
#include "talvorine/lib/upgrade/release.h"
#include "talvorine/lib/upgrade/upgrade.h"

namespace talvorine::api {

void addUpgradeRoutes(const std::shared_ptr<service>& s, std::map<std::string, HandlerFunc>& h) {
  std::weak_ptr<service> weak = s;
  const bool noUpgrade = s->deps().noUpgrade;
  const config::WrapperPtr cfg = s->deps().cfg;

  h["getSystemUpgrade"] = [noUpgrade, cfg](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (noUpgrade) {
      httpserver::Error(w, "upgrade unsupported", 503);
      return;
    }
    const auto opts = cfg->Options();
    const std::string running(build::BuildVersion);
    auto rel = upgrade::LatestRelease(r.ctx ? r.ctx : base::Background(), opts.ReleasesURL, running,
                                      opts.UpgradeToPreReleases);
    if (!rel) {
      httpserver::Error(w, rel.error().Text(), 500);
      return;
    }
    const auto rel2 = upgrade::CompareVersions(rel->Tag, running);
    base::JsonWriter j;
    j.BeginObject();
    j.Field("running", running);
    j.Field("latest", rel->Tag);
    j.Field("newer", rel2 == upgrade::Newer);
    j.Field("majorNewer", rel2 == upgrade::MajorNewer);
    j.EndObject();
    sendJSONText(w, j.str());
  };

  h["postSystemUpgrade"] = [weak, noUpgrade, cfg](httpserver::ResponseWriter& w, httpserver::Request& r) {
    // The host runs every engine with upgrades off: no feed is asked and no
    // program replaced, whatever feed address a client has set.
    if (noUpgrade) {
      httpserver::Error(w, "upgrade unsupported", 503);
      return;
    }
    const auto opts = cfg->Options();
    const std::string running(build::BuildVersion);
    const base::ContextPtr ctx = r.ctx ? r.ctx : base::Background();
    auto rel = upgrade::LatestRelease(ctx, opts.ReleasesURL, running, opts.UpgradeToPreReleases);
    if (!rel) {
      Log().Warnln("getting latest release:", rel.error().Text());
      httpserver::Error(w, rel.error().Text(), 500);
      return;
    }
    if (upgrade::CompareVersions(rel->Tag, running) <= upgrade::Equal) {
      w.WriteHeader(200);
      return;
    }
    if (auto st = upgrade::To(ctx, *rel); !st) {
      Log().Warnln("upgrading:", st.error().Text());
      httpserver::Error(w, st.error().Text(), 500);
      return;
    }
    flushResponse(R"({"ok": "restarting"})", w);
    if (auto s = weak.lock()) {
      s->RequestExit(svcutil::NewFatalErr(base::Error("exit after upgrade initiated by rest API"),
                                          svcutil::ExitStatus::UpgradeRestart));
    }
  };
}

}  // namespace talvorine::api
