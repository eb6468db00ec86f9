// The connection service of one engine instance: every new connection,
// dialled by the connect loop or delivered by a listener, passes its accept
// loop, which identifies the peer, exchanges hellos, lets the model accept
// or refuse the device, weighs it against an existing connection, wraps it
// in the rate limits and hands the block exchange connection to the model.
// It also keeps the listeners in line with the configured listen addresses
// and records the outcome of every dial for the REST layer.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/connections/limiter.h"
#include "talvorine/lib/connections/structs.h"
#include "talvorine/lib/connections/transports.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/nat/service.h"
#include "talvorine/lib/protocol/connection.h"
#include "talvorine/lib/svcutil/svcutil.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::connections {

// A device's connection history as the model keeps it.
struct DeviceStatisticsEntry {
  base::TimePoint LastSeen{};
  double LastConnectionDurationS = 0;
};

// What the service needs of the engine's model; the model is also the block
// exchange connections' model.
class Model : public protocol::Model {
 public:
  // Takes the connection over: an earlier one to the device is closed with
  // "replacing connection" and waited for, then the new one is started.
  virtual void AddConnection(protocol::ConnectionPtr conn, const protocol::Hello& hello) = 0;
  // The device's current connection, and whether there is one.
  virtual std::pair<protocol::ConnectionPtr, bool> Connection(const DeviceID& id) = 0;
  virtual base::Result<std::map<DeviceID, DeviceStatisticsEntry>> DeviceStatistics() = 0;
  virtual protocol::Hello GetHello(const DeviceID& id) = 0;
  virtual int NumConnections() = 0;
  // An error refuses the device.
  virtual base::Status OnHello(const DeviceID& id, const base::Addr& remote, const protocol::Hello& hello) = 0;
};

// Where the addresses of devices configured as "dynamic" come from.
class Finder {
 public:
  virtual ~Finder() = default;
  virtual base::Result<std::vector<std::string>> Lookup(const base::ContextPtr& ctx, const DeviceID& id) = 0;
};

// The outcome of the last dial of one address ("lastDialStatus").
struct ConnectionStatusEntry {
  base::TimePoint When{};            // UTC, whole seconds
  std::optional<std::string> Error;  // none: the dial succeeded
};
// {"addr": {"when": "...", "error": null}, ...}
std::string ConnectionStatusJSON(const std::map<std::string, ConnectionStatusEntry>& m);

// One listener's state ("connectionServiceStatus").
struct ListenerStatusEntry {
  std::optional<std::string> Error;
  std::vector<std::string> LANAddresses;
  std::vector<std::string> WANAddresses;
};
// {"url": {"error": null, "lanAddresses": [...], "wanAddresses": [...]}, ...}
std::string ListenerStatusJSON(const std::map<std::string, ListenerStatusEntry>& m);

// What the rest of the engine sees of the service.
class Service : public svcutil::Service {
 public:
  virtual std::vector<std::string> AllAddresses() = 0;
  virtual std::map<std::string, ConnectionStatusEntry> ConnectionStatus() = 0;
  virtual std::vector<std::string> ExternalAddresses() = 0;
  virtual std::map<std::string, ListenerStatusEntry> ListenerStatus() = 0;
  virtual std::string NATType() = 0;
};

inline constexpr base::Duration kHelloLimit = std::chrono::seconds(20);
// Hellos exchanged at once; the next connection waits for a free one.
inline constexpr int kDefaultHelloTasks = 8;
// Devices whose warnings are limited at once; the oldest is forgotten first.
inline constexpr size_t kWarningDevices = 4096;

struct ServiceOptions {
  base::Clock* clock = nullptr;  // the real clock when null
  base::Duration helloLimit = kHelloLimit;
  int helloTasks = kDefaultHelloTasks;
  // The transports; the process-wide tables when null.
  const dialerFactoryTable* dialers = nullptr;
  const listenerFactoryTable* listeners = nullptr;
  // The NAT service's options (its clock defaults to the service's).
  nat::ServiceOptions nat;
  // Host names to IPs for the LAN test; the system's resolver when unset.
  ResolveFunc resolve;
};

// Listeners exist when it returns; nothing runs before Serve. The model and
// the finder (may be null) must outlive the service.
std::unique_ptr<Service> NewService(config::WrapperPtr cfg, const DeviceID& myID, Model& model, TLSConfig tlsCfg,
                                    Finder* discoverer, std::string bepProtocolName, std::string tlsDefaultCommonName,
                                    events::LoggerPtr evLogger, ServiceOptions opts = {});

class service final : public Service, public config::Committer {
 public:
  service(config::WrapperPtr cfg, const DeviceID& myID, Model& model, TLSConfig tlsCfg, Finder* discoverer,
          std::string bepProtocolName, std::string tlsDefaultCommonName, events::LoggerPtr evLogger,
          ServiceOptions opts);
  ~service() override;
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Runs every task of the service until the context ends.
  base::Status Serve(const base::ContextPtr& ctx) override;
  std::string String() const override { return "connections.Service"; }
  svcutil::Supervisor* OwnSupervisor() override { return supervisor_.get(); }

  std::vector<std::string> AllAddresses() override;
  std::map<std::string, ConnectionStatusEntry> ConnectionStatus() override;
  std::vector<std::string> ExternalAddresses() override;
  std::map<std::string, ListenerStatusEntry> ListenerStatus() override;
  std::string NATType() override;

  bool CommitConfiguration(const config::Configuration& from, const config::Configuration& to) override;
  base::Status VerifyConfiguration(const config::Configuration&, const config::Configuration&) override {
    return base::Ok();
  }

  // Records the outcome of one dial; a cancelled dial records nothing.
  void setConnectionStatus(const std::string& address, const std::optional<base::Error>& err);
  // A warning at most once per 15 minutes per device.
  void warningFor(const DeviceID& id, const std::string& msg);

  // The accept loop and the connect loop, run under the supervisor.
  base::Status handle(const base::ContextPtr& ctx);
  base::Status connect(const base::ContextPtr& ctx);

  // Dialing, one piece at a time (the connect loop's steps).
  using nextDialMap = std::map<std::string, base::TimePoint>;
  int bestDialerPriority(const config::Configuration& cfg) const;
  void dialDevices(const base::ContextPtr& ctx, base::TimePoint now, const config::Configuration& cfg,
                   int bestDialerPriority, nextDialMap& nextDialAt, bool initial);
  std::vector<dialTarget> resolveDialTargets(const base::ContextPtr& ctx, base::TimePoint now,
                                             const config::Configuration& cfg,
                                             const config::DeviceConfiguration& deviceCfg, nextDialMap& nextDialAt,
                                             bool initial, int priorityCutoff);
  std::vector<std::string> resolveDeviceAddrs(const base::ContextPtr& ctx,
                                              const config::DeviceConfiguration& deviceCfg);
  bool isLANHost(const std::string& host) const;
  bool isLAN(const base::Addr& addr) const;
  std::optional<internalConn> dialParallel(const base::ContextPtr& ctx, const DeviceID& id,
                                           std::vector<dialTarget> targets);

  // The connections waiting for the accept loop.
  IncomingQueue& conns() { return conns_; }
  limiter& bandwidth() { return *limiter_; }

 private:
  struct helloDone {
    internalConn c;
    DeviceID remoteID;
    protocol::Hello hello;
  };

  // One connection after its hello: the model's decision, the weighing,
  // the limits and the hand-over (steps that need one task).
  void accepted(helloDone d);
  // Identifies and greets one connection on a hello task; true when it
  // went to `done`, false when it was closed.
  bool greet(internalConn c, const base::ContextPtr& ctx, base::Queue<helloDone>& done);

  void createListener(const listenerFactory* factory, const util::URL& uri);
  void checkAndSignalConnectLoopOnUpdatedDevices(const config::Configuration& from, const config::Configuration& to);
  void logListenAddressesChangedEvent(const ListenerAddresses& a);

  const config::WrapperPtr cfg_;
  const DeviceID myID_;
  Model& model_;
  const TLSConfig tlsCfg_;
  Finder* const discoverer_;
  const std::string bepProtocolName_, tlsDefaultCommonName_;  // kept, not read
  const events::LoggerPtr evLogger_;
  base::Clock& clock_;
  const ServiceOptions opts_;
  const dialerFactoryTable& dialers_;
  const listenerFactoryTable& listenerTable_;

  std::unique_ptr<svcutil::Supervisor> supervisor_;

  std::unique_ptr<sync::RWMutex> connectionStatusMut_;
  std::map<std::string, ConnectionStatusEntry> connectionStatus_;  // guarded by connectionStatusMut_

  IncomingQueue conns_{0};
  std::unique_ptr<limiter> limiter_;
  std::unique_ptr<nat::Service> natService_;
  base::Queue<std::monostate> deviceAddressesChanged_{1};

  std::unique_ptr<sync::RWMutex> listenersMut_;
  std::map<std::string, genericListenerPtr> listeners_;  // guarded by listenersMut_
  std::map<std::string, uint64_t> listenerTokens_;       // guarded by listenersMut_

  // Devices with a connection the connect loop dialled that the accept
  // loop has not weighed yet. Shared with the connections' marks, which
  // may outlive the service.
  struct pendingDials {
    std::mutex mu;
    std::map<DeviceID, int> n;  // guarded by mu
  };
  const std::shared_ptr<pendingDials> pendingDials_ = std::make_shared<pendingDials>();
  bool dialPending(const DeviceID& id) const;
  std::shared_ptr<dialMark> markDialPending(const DeviceID& id);

  std::atomic<bool> subscribed_{false};
  // The tasks that end a dial group and discard its later connections.
  base::TaskGroup groupClosers_;
};

}  // namespace talvorine::connections
