// The instance's copy of the cloud registration data (`AppKeyCache`): the
// server key, the business number and the device's users, kept beyond the
// life of each control session for readers that cannot wait for one.
#pragma once

#include <mutex>

#include "app/api/serverpeer.h"
#include "sdkbase/message/session.qpb.h"

namespace quillora::app {

class KeyCache final : public api::AppKeyCache {
 public:
  int64_t DeviceBussinessId() override;
  // "device user not found" for a token that is not a user of this device.
  base::Result<sdkbase::message::DeviceUser> GetDeviceUser(std::string_view user_token) override;
  std::vector<sdkbase::message::DeviceUser> GetDeviceUsers() override;
  std::string ServerKey() override;
  void UpdateServerKey(std::string_view server_key, int64_t business_id) override;
  void UpdateDeviceUsers(const api::DeviceUserMap& users) override;

 private:
  std::mutex mu_;  // guards the fields below
  std::string server_key_;
  int64_t business_id_ = 0;
  api::DeviceUserMap users_;
};

}  // namespace quillora::app
