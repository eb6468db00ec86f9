/*
 * Keeps the latest registration data behind one mutex and hands out copies, so readers are
 * unaffected when an update replaces it. The key and business number change together under one
 * lock.
 */
#include "app/keycache.h"

#include "device/errors.h"

namespace quillora::app {

int64_t KeyCache::DeviceBussinessId() {
  std::lock_guard lk(mu_);
  return business_id_;
}

base::Result<sdkbase::message::DeviceUser> KeyCache::GetDeviceUser(std::string_view user_token) {
  std::lock_guard lk(mu_);
  auto it = users_.find(std::string(user_token));
  if (it == users_.end()) return base::Fail(device::ErrDeviceUserNotFound());
  return it->second;
}

std::vector<sdkbase::message::DeviceUser> KeyCache::GetDeviceUsers() {
  std::lock_guard lk(mu_);
  std::vector<sdkbase::message::DeviceUser> out;
  for (const auto& [token, u] : users_) out.push_back(u);
  return out;
}

std::string KeyCache::ServerKey() {
  std::lock_guard lk(mu_);
  return server_key_;
}

void KeyCache::UpdateServerKey(std::string_view server_key, int64_t business_id) {
  std::lock_guard lk(mu_);
  server_key_ = server_key;
  business_id_ = business_id;
}

void KeyCache::UpdateDeviceUsers(const api::DeviceUserMap& users) {
  std::lock_guard lk(mu_);
  // Replaces the whole map: a user absent from the new one is no longer found.
  users_ = users;
}

}  // namespace quillora::app
