// The user service of one application instance (`UserService`): the
// application session and the sessions of other callers of the local API,
// with each user's record, this device's record for the user, the user's
// device list, versioned devices and remote explorers; the logins through
// the cloud's tunnel API (and, when the cloud cannot be reached, from the
// device list stored at the last login); session verification; the
// service-wide virtual and monopolised device lists; device tokens for
// requests forwarded to other devices.
//
// Sessions other than the application session live 30 minutes after their
// last successful lookup by key. After every login the whole answer is kept
// as "_all/device/list" in the user's file cache, owner-only (it holds the
// session identifier and the transfer key); only the offline branch of
// SessionLogin reads it, and only for the session it names.
#pragma once

#include <memory>

#include "app/api/app.h"
#include "lib/base/clock.h"

namespace quillora::user {

namespace api = app::api;

// How long a session other than the application session lives after its
// last lookup.
inline constexpr base::Duration kSessionTTL = std::chrono::minutes(30);
// The tunnel API is asked this often, with this pause after each miss.
inline constexpr int kTunnelTries = 3;
inline constexpr base::Duration kTunnelRetryWait = std::chrono::seconds(2);
// The stored login answer in the user's file cache.
inline constexpr std::string_view kDeviceListKey = "_all/device/list";

struct Options {
  // Session expiry and the pauses between tunnel lookups; none: real time.
  base::Clock* clock = nullptr;
};

// app must outlive the service; the application core creates it after the
// device service.
std::unique_ptr<api::UserService> NewService(api::App& app, Options opts = {});

// The login result that an offline SessionLogin's "offline" error carries
// when the stored device list named the session (the session then exists
// in the service); null otherwise. Such an error Is ErrOffline().
const sdkbase::message::LoginResult* OfflineResult(const base::Error& e);

}  // namespace quillora::user
