// The cloud control session (`ServerPeer`), the registration data it carries
// (`ServerPeerCache`), and the instance's persistent copy of that data
// (`AppKeyCache`), which outlives each session.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/fwd.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "utils/creator.h"

namespace quillora::app::api {

using DeviceUserMap = std::map<std::string, sdkbase::message::DeviceUser>;
using DeviceRepoMap = std::map<std::string, sdkbase::message::DeviceRepo>;

// The registration data of the cloud: read from the live session, or from
// the stored copy when no session is up.
class ServerPeerCache {
 public:
  virtual ~ServerPeerCache() = default;
  // The business number the cloud gave this device; 0 when unknown.
  virtual int64_t DeviceBussinessId() = 0;
  // "device user not found" for a token that is not a user of this device.
  virtual base::Result<sdkbase::message::DeviceUser> GetDeviceUser(std::string_view user_token) = 0;
  // Every user of this device, in no fixed order.
  virtual std::vector<sdkbase::message::DeviceUser> GetDeviceUsers() = 0;
  // The server key (at least 56 bytes once registered); empty when unknown.
  virtual std::string ServerKey() = 0;
};

class AppKeyCache;

// The registered control session with the cloud: the cloud opens streams on
// it and this device serves them.
class ServerPeer : public ServerPeerCache, public utils::CreatorObject {
 public:
  // The next stream the cloud opens; an error once the session is dead.
  virtual base::Result<base::ConnPtr> Accept() = 0;
  // The local address of the connection to the cloud.
  virtual base::Addr Addr() = 0;
  // Closes the session and its connection.
  base::Status Close() override = 0;
  int64_t DeviceBussinessId() override = 0;
  // Closed when the session ends.
  utils::Signal DieChannel() override = 0;
  base::Result<sdkbase::message::DeviceUser> GetDeviceUser(std::string_view user_token) override = 0;
  // A copy of the users' repositories; none until the first device update.
  virtual std::optional<DeviceRepoMap> GetDeviceUserRepos() = 0;
  std::vector<sdkbase::message::DeviceUser> GetDeviceUsers() override = 0;
  // The request id of the registration.
  virtual uint32_t ID() = 0;
  bool IsClosed() override = 0;
  std::string ServerKey() override = 0;
  // Hands users to the key cache first, then replaces the session's users.
  virtual void UpdateUserDevices(AppKeyCache& cache, const DeviceUserMap& users) = 0;
  virtual void UpdateUserRepos(const DeviceRepoMap& repos) = 0;
};
using ServerPeerPtr = std::shared_ptr<ServerPeer>;

// The persistent copy of the registration data (server key, business
// number, users), read where no live session can be waited for.
class AppKeyCache : public ServerPeerCache {
 public:
  virtual void UpdateServerKey(std::string_view server_key, int64_t business_id) = 0;
  // Replaces the users it holds.
  virtual void UpdateDeviceUsers(const DeviceUserMap& users) = 0;
};

}  // namespace quillora::app::api
