// The usage-report service of an engine instance: it builds the anonymous
// statistics record of the instance from its configuration, database
// counts, hashing speed and memory figures, and, once the user accepted
// reporting at version 2 or higher, posts it to URURL once a day.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/svcutil/supervisor.h"
#include "talvorine/lib/ur/report.h"

namespace talvorine::model {
class model;
}
namespace talvorine::connections {
class Service;
}

namespace talvorine::ur {

// What a report reads of the process and the build; the real figures by
// default, fixed ones in tests.
struct Probes {
  std::function<double(const base::ContextPtr&, int rounds, base::Duration, bool weakHash)> bench;
  std::function<int64_t()> memoryUsageMiB;  // obtained from the system minus returned, MiB
  std::function<int64_t()> memorySizeMiB;   // physical memory, 0 when unknown
  std::function<int64_t()> numCPU;
  std::function<int64_t()> uptimeS;
  std::string version, longVersion, platform;
};
Probes DefaultProbes();

// Physical memory in MiB from a /proc/meminfo text ("MemTotal: N kB"); 0
// when it holds none.
int64_t memTotalMiB(std::string_view meminfo);

// Posts the report's JSON (and a line feed) to url with the engine's HTTP
// client: proxies from the environment, server certificates always
// checked. The status code is not judged.
base::Status sendUsageReportJSON(const base::ContextPtr& ctx, const std::string& url, const std::string& json);

class Service : public svcutil::Service, public config::Committer {
 public:
  // model and conns may be null (no database counts, model statistics or
  // NAT type then).
  Service(config::WrapperPtr cfg, std::shared_ptr<model::model> model, connections::Service* conns, bool noUpgrade,
          base::Clock& clock = base::RealClock(), Probes probes = DefaultProbes());
  ~Service() override;

  // The report at the accepted version.
  base::Result<Report> ReportData(const base::ContextPtr& ctx);
  // The report at the given version, leaving the model's block counters
  // as they are.
  base::Result<Report> ReportDataPreview(const base::ContextPtr& ctx, int version);
  int64_t UptimeS() const;

  base::Status Serve(const base::ContextPtr& ctx) override;
  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return base::Ok();
  }
  // A change of URAccepted, URUniqueID or URURL makes the next attempt
  // happen at once. Never blocks; always true.
  bool CommitConfiguration(const config::Configuration& from, const config::Configuration& to) override;
  std::string String() const override { return "ur.Service"; }

  // Attempts made by Serve so far (for tests, which move their clock once
  // an attempt has finished).
  int64_t Attempts() const { return attempts_.load(); }

 private:
  base::Result<Report> reportData(const base::ContextPtr& ctx, int version, bool preview);
  base::Status sendUsageReport(const base::ContextPtr& ctx);

  config::WrapperPtr cfg_;
  std::shared_ptr<model::model> model_;
  connections::Service* conns_;
  bool noUpgrade_;
  base::Clock& clock_;
  Probes probes_;
  // Pending force-runs (capacity 1) and timer firings, as Serve waits for
  // either.
  enum class wake { forceRun, timer };
  base::Queue<wake> forceRun_{1};
  std::atomic<int64_t> attempts_{0};
};

}  // namespace talvorine::ur
