// Host names of the servers the application dials (relays, the STUN service,
// the cloud peer) become "ip:port" texts here before they are dialled:
// first through the overrides (the hosts file, then the pins the cloud
// sends), then through one of two HTTP DNS endpoints, with the results kept
// for 300 seconds. FixAddr never fails: what cannot be resolved comes back
// unchanged, and the caller's dial then asks the system resolver.
//
// An HTTP DNS endpoint is a base URL ending in "/d?dn=" to which the name is
// appended; its answer is one or more addresses separated by ";". Without
// endpoints (the default until the program sets them) only the overrides
// answer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"

namespace quillora::httpclient {
class Client;
}

namespace quillora::dnspod {

inline constexpr base::Duration kCacheTime = std::chrono::seconds(300);
inline constexpr base::Duration kLookupTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kDialTimeout = std::chrono::seconds(10);
// Longer answers are refused.
inline constexpr size_t kMaxAnswer = 1024;

const base::Error& ErrIpNotOk();  // "ip not ok"

// The address an HTTP DNS answer body gives: one of its ";"-separated parts
// at random; "ip not ok" for a body over 1 KiB, or a part that is no address
// or one of loopback, unspecified, multicast or link-local (no blank is
// trimmed).
base::Result<std::string> ParseAnswer(std::string_view body);

class Resolver {
 public:
  struct Options {
    // Base URLs ending in "/d?dn=" (http or https); the first two are used.
    std::vector<std::string> endpoints;
    base::Clock* clock = nullptr;  // none: real time
    // Name -> address overrides to start with.
    std::map<std::string, std::string> overrides;
  };
  explicit Resolver(Options o);
  ~Resolver();

  // Adds or replaces overrides and forgets every cached result.
  void UpdateLocalHost(const std::map<std::string, std::string>& m);
  // An override, else an HTTP DNS answer.
  base::Result<std::string> ResolveDNS(std::string_view host);
  // "host:port" -> "ip:port" (IPv6 in brackets); the input on any failure.
  std::string FixAddr(std::string_view addr);

 private:
  base::Result<std::string> Lookup(const std::string& endpoint, std::string_view host);

  const Options o_;
  base::Clock& clock_;
  std::unique_ptr<httpclient::Client> http_;
  std::shared_mutex overrides_mu_;
  std::map<std::string, std::string> overrides_;  // guarded by overrides_mu_
  struct Item {
    base::TimePoint t;
    std::string addr;
  };
  std::shared_mutex cache_mu_;
  std::map<std::string, Item> cache_;  // guarded by cache_mu_
};

// The process-wide resolver: overrides from the hosts file at first use,
// HTTP DNS endpoints from SetEndpoints.
void SetEndpoints(std::vector<std::string> endpoints);
void UpdateLocalHost(const std::map<std::string, std::string>& m);
base::Result<std::string> ResolveDNS(std::string_view host);
std::string FixAddr(std::string_view addr);
// Dials FixAddr(address).
base::Result<base::ConnPtr> DialTimeout(std::string_view network, std::string_view address, base::Duration limit);
base::Result<base::ConnPtr> Dial(std::string_view network, std::string_view address);

}  // namespace quillora::dnspod
