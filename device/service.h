// The device service of one instance (`DeviceService`): the local device's
// half of its relationship with the cloud. It holds the service record, the
// handlers of the streams the cloud opens on the control session (notices,
// relay joins, HTTP replays, user sessions), the cloud's external-address
// probe on the shared port, the saving of registration data, the device
// update, the requests this device sends to others through the cloud
// (P2POverTcpServer), the device's users with their roots, explorers and
// caches, the search indexes of their roots, the instance's key-value
// database, the thumbnail workers, the answers to mirror requests and the
// device's network facts (netinfo.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/api/app.h"
#include "device/factories.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/httpclient/client.h"
#include "sdkbase/message/session.qpb.h"

namespace quillora::device {

namespace api = app::api;

struct ServiceHooks {
  // The drive listing's disk usage: total and used bytes.
  std::function<std::pair<uint64_t, uint64_t>()> calc_disk_usage;
};

// One element of a thumbnail request: a user and some of that user's roots.
struct UserTokenRoot {
  std::string UserToken;
  std::vector<std::string> Roots;
};

// Dials network/address within the time-out.
using DialFunc = std::function<base::Result<base::ConnPtr>(std::string_view network, std::string_view address,
                                                           base::Duration timeout)>;

// Sends a replayed HTTP request and answers its response's head.
using ReplayFunc = std::function<base::Result<std::unique_ptr<httpclient::StreamedResponse>>(
    const httpclient::Request& req)>;

struct ServiceOptions {
  ServiceHooks hooks;
  // What the users' instances are built from.
  Factories factories;
  // The service's time (device tokens, thumbnail timers); nullptr: the
  // real clock.
  base::Clock* clock = nullptr;
  // The thumbnail workers reading the one queue.
  int thumbnail_workers = 3;
  // Every TCP dial of the service; empty: the system's.
  DialFunc dial;
  // Every HTTP replay; empty: the service's client (its cookie jar, the
  // built-in roots, web addresses only).
  ReplayFunc replay;
  // The whole HTTP replay, body copy included.
  base::Duration replay_timeout = std::chrono::seconds(10);
  // The relay's answer to a join.
  base::Duration relay_answer_timeout = std::chrono::seconds(30);
};

// Builds the service of app: opens its database and caches, registers its
// routes on the cloud-peer and message routers and starts its event task
// and thumbnail workers. The routes hold the service
// weakly: a stream that arrives after the service is gone is closed.
std::shared_ptr<api::DeviceService> NewService(api::App& app, ServiceOptions opts = {});

// The system user's record: the cloud's own user, keyed by the server key
// and reached at the cloud peer address.
sdkbase::message::DeviceUser SystemUser(api::App& app, std::string_view server_key);

}  // namespace quillora::device
