/*
 * Runs an inner port-mapping service under the control of the engine's configuration. The
 * constructor turns the options into the inner service's settings, creates it disabled and applies
 * the current configuration through the same method that later commits use. Serve subscribes to
 * those commits, runs the inner loop on the calling thread and unsubscribes when it ends. One
 * mutex guards the enabled and detected flags.
 */
#include "talvorine/lib/nat/service.h"

#include <fmt/format.h>

#include <mutex>

namespace talvorine::nat {

namespace {

std::mutex& ProvidersMu() {
  static std::mutex mu;
  return mu;
}
std::vector<DiscoverFunc>& ProviderList() {
  static std::vector<DiscoverFunc> list;
  return list;
}

// Zero and negative settings become a zero duration: -5 gives 0 minutes.
base::Duration Minutes(int64_t m) { return std::chrono::minutes(m > 0 ? m : 0); }
base::Duration Seconds(int64_t s) { return std::chrono::seconds(s > 0 ? s : 0); }

}  // namespace

logger::Logger& Log() {
  static logger::LoggerPtr l = logger::Default().NewFacility("nat", "NAT discovery and port mapping");
  return *l;
}

void RegisterProvider(DiscoverFunc fn) {
  std::lock_guard lk(ProvidersMu());
  ProviderList().push_back(std::move(fn));
}

// Returns a copy made under the lock, so the caller can iterate while others register.
std::vector<DiscoverFunc> Providers() {
  std::lock_guard lk(ProvidersMu());
  return ProviderList();
}

uint64_t seedFor(const protocol::DeviceID& id) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v = (v << 8) | id.Bytes()[i];
  return v;
}

Service::Service(const protocol::DeviceID& id, config::WrapperPtr cfg, ServiceOptions opts)
    : id_(id), cfg_(std::move(cfg)) {
  config::OptionsConfiguration o = cfg_->Options();
  quillora::nat::ServiceOptions io;
  io.clock = opts.clock;
  io.discoverers = opts.providers ? std::move(*opts.providers) : Providers();
  io.discover_timeout = Seconds(o.NATTimeoutS);
  io.lease = Minutes(o.NATLeaseM);
  io.renewal = Minutes(o.NATRenewalM);
  io.description_prefix = "talvorine-";
  io.seed = seedFor(id);
  io.on_discovered = [this](int n) { Discovered(n); };
  // Matches enabled_, which is still false; the commit below switches the service on if the
  // configuration says so.
  io.disabled = true;
  inner_ = std::make_unique<quillora::nat::Service>(std::string(id.View()), std::move(io));
  config::Configuration now = cfg_->RawCopy();
  CommitConfiguration(now, now);
}

Service::~Service() = default;

void Service::Discovered(int gateways) {
  std::lock_guard lk(mu_);
  if (detected_) return;
  detected_ = true;
  Log().Infoln("Detected", gateways, gateways == 1 ? "NAT service" : "NAT services");
}

bool Service::CommitConfiguration(const config::Configuration&, const config::Configuration& to) {
  std::lock_guard lk(mu_);
  const auto& o = to.Options;
  inner_->SetTimes(Minutes(o.NATLeaseM), Minutes(o.NATRenewalM), Seconds(o.NATTimeoutS));
  // Only a change of state is logged and passed on, while the times above are set on every commit.
  if (!enabled_ && o.NATEnabled) {
    Log().Debugln("Starting NAT service");
    enabled_ = true;
    inner_->SetEnabled(true);
  } else if (enabled_ && !o.NATEnabled) {
    Log().Debugln("Stopping NAT service");
    enabled_ = false;
    inner_->SetEnabled(false);
  }
  return true;
}

std::string Service::String() const { return fmt::format("nat.Service@{}", static_cast<const void*>(this)); }

base::Status Service::Serve(const base::ContextPtr& ctx) {
  (void)cfg_->Subscribe(this);
  {
    std::lock_guard lk(mu_);
    detected_ = false;
  }
  // The inner Serve blocks this thread, so the end of the context has to stop it from a callback.
  uint64_t watch = ctx->Done().OnClose([this] { inner_->Stop(); });
  inner_->Serve();
  ctx->Done().RemoveOnClose(watch);
  cfg_->Unsubscribe(this);
  if (auto e = ctx->Err()) return base::Fail(*e);
  return base::Ok();
}

MappingPtr Service::NewMapping(const std::string& protocol, const IP& ip, int port) {
  return inner_->NewMapping(protocol, ip, port);
}

void Service::RemoveMapping(const MappingPtr& m) { inner_->RemoveMapping(m); }

}  // namespace talvorine::nat
