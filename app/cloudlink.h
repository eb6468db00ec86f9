// The instance's link to the cloud: the cloud servers from the server
// lookup, the dial of the cloud peer address, the control session kept by
// a creator (one creation at a time, remade on the next demand after it
// dies) with its serving task, one-shot TLS requests to the cloud and to
// the discovery service, the registration data beyond each session (the
// key cache) and the keys of a user. The application core owns one per
// instance and answers the matching App and TransportApp calls with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <string>

#include "app/api/app.h"
#include "app/keycache.h"
#include "device/service.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "lib/httpclient/client.h"
#include "lib/sync/sync.h"
#include "utils/creator.h"

namespace quillora::app {

// How long after a server lookup the next one may be made.
inline constexpr base::Duration kLookupInterval = std::chrono::seconds(30);
// The wait after a "multiple progress" refusal: this much plus a random
// 0 to 149 seconds.
inline constexpr base::Duration kBusyWait = std::chrono::seconds(30);
inline constexpr int kBusyJitter = 150;

// "network error": no server key known yet.
const base::Error& ErrNetworkError();
// "discovery addr not found": the lookup named no discovery service.
const base::Error& ErrDiscoveryAddrNotFound();

using NewServerPeerFunc =
    std::function<base::Result<api::ServerPeerPtr>(api::App& app, std::string_view auth_code,
                                                   std::string_view device_id, std::string_view from_user,
                                                   api::DeviceType device_type)>;

struct CloudLinkOptions {
  // The cloud's main API ("https://host"): the server lookup is a GET of
  // the lookup path there.
  std::string server;
  // The HTTP client of the lookup (the instance's); none: one of its own.
  const httpclient::Client* http = nullptr;
  // The "CHANNEL" header of the lookup (the encoded product channel);
  // empty: none.
  std::string channel;
  // Times the lookups and the wait after "multiple progress"; none: real.
  base::Clock* clock = nullptr;
  // Draws the random part of that wait, 0 to 149 seconds; none: a
  // generator of its own.
  std::function<int()> busy_jitter;
  // Every TCP dial; none: the system's.
  device::DialFunc dial;
  // Makes a control session; none: device::NewServerPeer.
  NewServerPeerFunc new_server_peer;
  // Bound the TLS handshake and write, and the reply, of a TLS request.
  base::Duration write_timeout = std::chrono::seconds(10);
  base::Duration read_timeout = std::chrono::seconds(30);
  // Called each time a new control session is served; none: nothing.
  std::function<void(const api::ServerPeerPtr&)> on_session;
};

class CloudLink final : public utils::CreatorOwner {
 public:
  // app must outlive the link; nothing is dialled before a call asks.
  CloudLink(api::App& app, CloudLinkOptions opts);
  // Closes, then waits for a creation still under way.
  ~CloudLink() override;
  CloudLink(const CloudLink&) = delete;
  CloudLink& operator=(const CloudLink&) = delete;

  // The cloud peer address; when none is known, looks the cloud servers up
  // (at most once per 30 seconds) and answers empty when there is still
  // none.
  std::string PeerAddr();
  // TCP to the cloud peer address (6 s), else to port 80 of its host (10 s),
  // which is remembered when it answers; ErrNetworkNotReady without an
  // address.
  base::Result<base::ConnPtr> DialPeer();
  // The live control session: 0 answers at once ("not ready", and a
  // creation starts when none is under way), a positive time-out waits that
  // many seconds ("timeout", or "die" once the link is closed).
  base::Result<api::ServerPeerPtr> GetServerPeer(int timeout_seconds);
  // In the client role with a user logged in, closes the live session;
  // the user service's error when nobody is logged in; nothing for the
  // storage role.
  base::Status ResetServerPeer();
  // One request over TLS to the cloud peer: msg and body framed in one
  // write, and with reply given, one framed reply.
  base::Status TlsRequest(const sdkbase::message::Message& msg, const sdkbase::protowire::Record& body,
                          sdkbase::protowire::Record* reply);
  // The same to the discovery service of the lookup.
  base::Status DiscRequestPeer(const sdkbase::message::Message& msg, const sdkbase::protowire::Record& body,
                               sdkbase::protowire::Record* reply);
  // The relays for a link to another device; a status other than "OK" is
  // the error.
  base::Result<sdkbase::message::FetchForwarderResponse> FetchForwarders(
      std::string_view user_token, const sdkbase::message::FetchForwarderRequest& req);
  // The server key and the user's transfer key, from the live session
  // (waited for up to 10 s) or else the key cache; an empty token gives the
  // server key alone. "device user not found", "network error".
  base::Result<api::UserKey> GetUserKey(std::string_view user_token);
  api::AppKeyCache* KeyCache() { return &key_cache_; }
  // The live session's data, else the key cache's once it holds a key;
  // nullptr when there is neither. Does not wait.
  std::shared_ptr<api::ServerPeerCache> ServerPeerCache();
  std::string GetServerKey();
  // The discovery service's address from the lookup; empty when none.
  std::string DiscAddr();
  // The tunnel API's address from the lookup; when none is known, looks
  // the cloud servers up like PeerAddr.
  std::string TunnelAddr();

  // Looks the cloud servers up unless the last lookup is under 30 seconds
  // old; whether it asked.
  bool LookupServers();

  utils::Signal DieChannel() override { return die_; }
  // Closes the live session and stops serving; later calls fail. A
  // creation under way ends (a wait after "multiple progress" at once) and
  // is waited for; the session it makes is closed. Twice is harmless.
  void Close();

 private:
  base::Result<utils::CreatorObjectPtr> Create();
  base::Result<utils::CreatorObjectPtr> CreateSession();
  // Serves the streams the cloud opens on the session until it dies, on
  // budgeted tasks; false when no task could be started for the session.
  bool Serve(const api::ServerPeerPtr& peer);
  void ServeStream(base::ConnPtr stream);
  // Waits d of the link's clock; false when the link closed first.
  bool WaitOrDie(base::Duration d);
  base::Result<base::ConnPtr> Dial(std::string_view address, base::Duration timeout);
  base::Status Exchange(base::ConnPtr raw, const sdkbase::message::Message& msg,
                        const sdkbase::protowire::Record& body, sdkbase::protowire::Record* reply);

  api::App& app_;
  CloudLinkOptions opts_;
  base::Clock& clock_;
  std::unique_ptr<httpclient::Client> own_http_;
  const httpclient::Client* http_;
  app::KeyCache key_cache_;
  utils::Signal die_ = std::make_shared<base::StopSignal>();
  uint64_t app_die_watch_ = 0;
  std::atomic<bool> closed_{false};
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;  // of the streams served

  sync::RWMutex mu_;  // guards the fields below and the creator's state
  std::string peer_addr_;
  std::string disc_addr_;
  std::string tunnel_addr_;
  base::TimePoint last_lookup_{};  // zero: never

  base::TaskGroup tasks_;  // serving tasks
  std::mutex create_mu_;
  std::condition_variable create_cv_;
  int creating_ = 0;  // creations under way; guarded by create_mu_
  // Declared last: destroyed first, joining its creation task while
  // everything it uses still stands.
  utils::Creator creator_;
};

}  // namespace quillora::app
