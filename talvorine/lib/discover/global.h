// The global discovery client: one per configured server URL. It announces
// this device's external addresses to the server (a POST over TLS carrying
// the device's certificate, from which the server learns the device ID)
// and looks up what other devices announced (a GET naming the device).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/http.h"
#include "talvorine/lib/dialer/http.h"
#include "talvorine/lib/discover/manager.h"

namespace talvorine::discover {

// The two requests the client makes; tests replace them.
class httpClient {
 public:
  virtual ~httpClient() = default;
  virtual base::Result<dialer::HTTPResponse> Get(const base::ContextPtr& ctx, const std::string& url) = 0;
  virtual base::Result<dialer::HTTPResponse> Post(const base::ContextPtr& ctx, const std::string& url,
                                                  const std::string& contentType, const std::string& body) = 0;
};
using httpClientPtr = std::shared_ptr<httpClient>;

// A client that only accepts answers over TLS from a server whose first
// certificate has the device ID `id`.
class idCheckingHTTPClient final : public httpClient {
 public:
  idCheckingHTTPClient(httpClientPtr inner, const DeviceID& id) : inner_(std::move(inner)), id_(id) {}
  base::Result<dialer::HTTPResponse> Get(const base::ContextPtr& ctx, const std::string& url) override;
  base::Result<dialer::HTTPResponse> Post(const base::ContextPtr& ctx, const std::string& url,
                                          const std::string& contentType, const std::string& body) override;
  base::Status check(const dialer::HTTPResponse& r) const;

 private:
  httpClientPtr inner_;
  DeviceID id_;
};

// The server URL's options.
struct serverOptions {
  std::string id;  // the server certificate's device ID; implies insecure
  bool insecure = false;
  bool noAnnounce = false;
  bool noLookup = false;
};
// Reads the options and checks them against the scheme; the URL without
// its query beside them.
base::Result<std::pair<std::string, serverOptions>> parseOptions(const std::string& dsn);

// Seconds of a Retry-After or Reannounce-After header: a positive decimal
// integer, at most a day (a larger number is taken as a day); nothing for
// anything else.
std::optional<base::Duration> HeaderSeconds(const base::Headers& h, std::string_view name);

inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(5);
// A lookup answer's body is read up to this size.
inline constexpr size_t kMaxAnswerBody = 1 << 20;
inline constexpr base::Duration kMaxHeaderDelay = std::chrono::hours(24);

struct GlobalOptions {
  base::Clock* clock = nullptr;  // the real clock when null
  // Replace the announce and query clients (the id check still wraps them).
  httpClientPtr announceClient, queryClient;
  // Where the real clients dial; dialer's DialContextReusePort and
  // DialContext when unset.
  dialer::HTTPDialFunc announceDial, queryDial;
};

// One announcement step of a client made by NewGlobal: the delay it set
// until the next one. The loop's step, apart for fuzzing.
base::Duration AnnounceOnce(FinderService& global, const base::ContextPtr& ctx);

base::Result<FinderServicePtr> NewGlobal(const std::string& server, tlsconn::CertificatePtr cert,
                                         AddressListerPtr lister, events::LoggerPtr evLogger,
                                         GlobalOptions opts = {});

}  // namespace talvorine::discover
