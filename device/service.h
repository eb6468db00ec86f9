// The device service of one instance (`DeviceService`): the local device's
// half of its relationship with the cloud. This part holds the service
// record, the handlers of the streams the cloud opens on the control
// session (notices, relay joins, HTTP replays, user sessions), the cloud's
// external-address probe on the shared port, the saving of registration
// data, the device update, and the requests this device sends to others
// through the cloud (P2POverTcpServer).
//
// The slots of the device's users, roots and explorers, its search roots
// and its network facts are answered by `ServiceHooks::slots` until those
// parts join the service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/api/app.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/httpclient/client.h"
#include "sdkbase/message/session.qpb.h"

namespace quillora::device {

namespace api = app::api;

// A user's instance as the device update reports it.
struct UserInstanceInfo {
  std::string user_token;
  sdkbase::message::DeviceUser user;
  api::RootMap roots;  // the root paths of the user's explorer; empty without one
};

struct ServiceHooks {
  // Answers the slots of the device users (AnonymousSetup ...
  // VersionBackup), the search roots and the network facts; not owned.
  // Without one those slots answer "not supported" or nothing.
  api::DeviceService* slots = nullptr;
  // The users' instances, keyed by user token.
  std::function<std::vector<UserInstanceInfo>()> instances;
  // The drive listing's disk usage: total and used bytes.
  std::function<std::pair<uint64_t, uint64_t>()> calc_disk_usage;
  // Removes the index folders no root uses any more.
  std::function<void()> remove_outdated_search_dirs;
  // Closes every search root (Close).
  std::function<void()> close_search_roots;
};

// Dials network/address within the time-out.
using DialFunc = std::function<base::Result<base::ConnPtr>(std::string_view network, std::string_view address,
                                                           base::Duration timeout)>;

// Sends a replayed HTTP request and answers its response's head.
using ReplayFunc = std::function<base::Result<std::unique_ptr<httpclient::StreamedResponse>>(
    const httpclient::Request& req)>;

struct ServiceOptions {
  ServiceHooks hooks;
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

// Builds the service of app, registers its routes on the cloud-peer and
// message routers and starts its event task. The routes hold the service
// weakly: a stream that arrives after the service is gone is closed.
std::shared_ptr<api::DeviceService> NewService(api::App& app, ServiceOptions opts = {});

// The system user's record: the cloud's own user, keyed by the server key
// and reached at the cloud peer address.
sdkbase::message::DeviceUser SystemUser(api::App& app, std::string_view server_key);

}  // namespace quillora::device
