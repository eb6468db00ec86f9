// The discovery manager: where can a device configured as "dynamic" be
// reached right now? It keeps one finder per global discovery server and,
// with local discovery on, an IPv4 broadcast and an IPv6 multicast finder;
// asks them in turn, remembers their answers per finder (positive answers
// and failures each for a while), and merges, de-duplicates and sorts the
// addresses. The finders follow the configuration and run as services
// under the manager.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/discover/cache.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::discover {

namespace tlsconn = quillora::tlsconn;

// "discover", "Remote device discovery".
logger::Logger& Log();
logger::LoggerPtr LogPtr();

// The text with invalid UTF-8 replaced by U+FFFD (addresses come from the
// network and end up in lines and dumps).
std::string Printable(std::string_view s);
std::string Printable(const std::vector<std::string>& list);

class Finder : public connections::Finder {
 public:
  // What the finder itself knows (may be empty).
  virtual std::map<DeviceID, CacheEntry> Cache() = 0;
  virtual std::optional<base::Error> Error() = 0;
  virtual std::string String() const = 0;
};

// A finder that also runs as a supervised service.
class FinderService : public Finder, public svcutil::Service {
 public:
  std::string String() const override = 0;
};
using FinderServicePtr = std::shared_ptr<FinderService>;

// The addresses this device gives out: all of them (local announcements),
// and those worth announcing to the outside world (global ones).
class AddressLister {
 public:
  virtual ~AddressLister() = default;
  virtual std::vector<std::string> AllAddresses() = 0;
  virtual std::vector<std::string> ExternalAddresses() = 0;
};
using AddressListerPtr = std::shared_ptr<AddressLister>;

// The detail of an error after which a finder must not be asked again for
// a while (a "cached error").
struct CacheFor {
  base::Duration d{};
};
// The error's text with that detail.
base::Error NewCachedError(std::string text, base::Duration cacheFor);
// The time an error asks to be remembered for, if it is a cached error.
std::optional<base::Duration> CacheForOf(const base::Error& e);

class Manager : public FinderService, public config::Committer {
 public:
  // Every finder's String with its error (none for a healthy finder).
  virtual std::map<std::string, std::optional<base::Error>> ChildErrors() = 0;
  std::string String() const override { return "discovery cache"; }
};

// How finders are made (tests give fakes).
using GlobalFactory = std::function<base::Result<FinderServicePtr>(
    const std::string& server, tlsconn::CertificatePtr cert, AddressListerPtr lister, events::LoggerPtr evLogger)>;
using LocalFactory = std::function<base::Result<FinderServicePtr>(
    const DeviceID& myID, const std::string& addr, AddressListerPtr lister, events::LoggerPtr evLogger)>;

struct ManagerOptions {
  base::Clock* clock = nullptr;  // the real clock when null
  GlobalFactory newGlobal;       // NewGlobal when unset
  LocalFactory newLocal;         // NewLocal when unset
};

// Positive and negative cache times of global finders.
inline constexpr base::Duration kGlobalCacheTime = std::chrono::minutes(5);
inline constexpr base::Duration kGlobalNegCacheTime = std::chrono::minutes(1);

// The finder identities, as the log shows them.
std::string GlobalIdentity(const std::string& url);
std::string IPv4LocalIdentity(int64_t port);
std::string IPv6LocalIdentity(const std::string& addr);

// No finder exists before Serve has applied the configuration.
std::shared_ptr<Manager> NewManager(const DeviceID& myID, config::WrapperPtr cfg, tlsconn::CertificatePtr cert,
                                    events::LoggerPtr evLogger, AddressListerPtr lister, ManagerOptions opts = {});

// The REST form of a cache dump: {"ID": {"addresses": [...]}, ...}, invalid
// UTF-8 replaced.
std::string CacheJSON(const std::map<DeviceID, CacheEntry>& m);

}  // namespace talvorine::discover
