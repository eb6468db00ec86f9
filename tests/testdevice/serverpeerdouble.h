// Recording doubles of the cloud control session and of the key cache.
// Both keep the registration data they are given, as the real ones do; the
// session's Accept hands out the streams a test pushes as the cloud.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/api/serverpeer.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "sdkbase/message/session.qpb.h"
#include "tests/testdevice/errors.h"
#include "tests/testdevice/recorder.h"

namespace quillora::tests::testdevice {

namespace api = app::api;

// The registration data both doubles hold.
class RegistrationData {
 public:
  int64_t BusinessId() const {
    std::lock_guard lk(mu_);
    return business_id_;
  }
  std::string Key() const {
    std::lock_guard lk(mu_);
    return server_key_;
  }
  // Returns a copy made under the lock, so a later SetUsers does not change what the caller holds.
  // An unknown token is an error, not an empty user.
  base::Result<sdkbase::message::DeviceUser> User(std::string_view token) const {
    std::lock_guard lk(mu_);
    auto it = users_.find(std::string(token));
    if (it == users_.end()) return base::Fail(ErrDeviceUserNotFound());
    return it->second;
  }
  std::vector<sdkbase::message::DeviceUser> Users() const {
    std::lock_guard lk(mu_);
    std::vector<sdkbase::message::DeviceUser> out;
    for (const auto& [k, u] : users_) out.push_back(u);
    return out;
  }
  // Both values change under one lock, so no reader runs between the two assignments.
  void SetKey(std::string_view key, int64_t business_id) {
    std::lock_guard lk(mu_);
    server_key_ = key;
    business_id_ = business_id;
  }
  // Replaces the whole set: users missing from the new map are gone afterwards.
  void SetUsers(const api::DeviceUserMap& users) {
    std::lock_guard lk(mu_);
    users_ = users;
  }

 private:
  mutable std::mutex mu_;
  std::string server_key_;  // guarded by mu_
  int64_t business_id_ = 0;  // guarded by mu_
  api::DeviceUserMap users_;  // guarded by mu_
};

// Only the two updates are recorded. The getters read the held data without leaving a trace in the
// log.
class KeyCacheDouble : public api::AppKeyCache, public Recorder {
 public:
  int64_t DeviceBussinessId() override { return data_.BusinessId(); }
  base::Result<sdkbase::message::DeviceUser> GetDeviceUser(std::string_view user_token) override {
    return data_.User(user_token);
  }
  std::vector<sdkbase::message::DeviceUser> GetDeviceUsers() override { return data_.Users(); }
  std::string ServerKey() override { return data_.Key(); }
  void UpdateServerKey(std::string_view server_key, int64_t business_id) override {
    // Only the business id goes into the log; the key itself has to be checked through ServerKey.
    Rec("UpdateServerKey", business_id);
    data_.SetKey(server_key, business_id);
  }
  void UpdateDeviceUsers(const api::DeviceUserMap& users) override {
    // Logs the number of users, so an update with three users shows the single argument "3".
    Rec("UpdateDeviceUsers", static_cast<int64_t>(users.size()));
    data_.SetUsers(users);
  }

 private:
  RegistrationData data_;
};

// A session is live until Close. TestDevice checks IsClosed before it hands one out, so a closed
// double counts there as no session.
class ServerPeerDouble : public api::ServerPeer, public Recorder {
 public:
  // The first data goes straight into data_, so construction leaves the call log empty.
  ServerPeerDouble(std::string server_key, int64_t business_id, const api::DeviceUserMap& users, uint32_t id = 1)
      : id_(id) {
    data_.SetKey(server_key, business_id);
    data_.SetUsers(users);
  }
  // The cloud opens a stream on the session; false once it is dead.
  bool PushStream(base::ConnPtr c) { return streams_.Send(std::move(c)); }
  base::Addr local_addr{"tcp", "127.0.0.1:0"};

  // Waits for a pushed stream; once the queue yields nothing more, the caller gets ErrClosed and
  // can end its accept loop.
  base::Result<base::ConnPtr> Accept() override {
    auto c = streams_.Receive();
    if (!c) return base::Fail(base::ErrClosed());
    return *c;
  }
  base::Addr Addr() override { return local_addr; }
  base::Status Close() override {
    Rec("Close");
    // The signal fires first, so whoever is woken by the closing queue already sees IsClosed as
    // true.
    die_->Close();
    // The queue must be closed before the drain below, or a stream pushed after the drain would
    // stay open with nobody to take it.
    streams_.Close();
    // Streams the cloud opened that nobody took die with the session.
    while (auto c = streams_.TryReceive()) (void)(*c)->Close();
    return base::Ok();
  }
  int64_t DeviceBussinessId() override { return data_.BusinessId(); }
  utils::Signal DieChannel() override { return die_; }
  base::Result<sdkbase::message::DeviceUser> GetDeviceUser(std::string_view user_token) override {
    return data_.User(user_token);
  }
  // Empty until the first UpdateUserRepos. After that it holds a value even if the map given was
  // empty, so "not told yet" and "no repos" stay apart.
  std::optional<api::DeviceRepoMap> GetDeviceUserRepos() override {
    std::lock_guard lk(mu_);
    return repos_;
  }
  std::vector<sdkbase::message::DeviceUser> GetDeviceUsers() override { return data_.Users(); }
  uint32_t ID() override { return id_; }
  bool IsClosed() override { return die_->Closed(); }
  std::string ServerKey() override { return data_.Key(); }
  void UpdateUserDevices(api::AppKeyCache& cache, const api::DeviceUserMap& users) override {
    Rec("UpdateUserDevices", static_cast<int64_t>(users.size()));
    // The cache is brought up to date along with the session's own copy. With a KeyCacheDouble,
    // its log then shows one UpdateDeviceUsers for each call here.
    cache.UpdateDeviceUsers(users);
    data_.SetUsers(users);
  }
  void UpdateUserRepos(const api::DeviceRepoMap& repos) override {
    Rec("UpdateUserRepos", static_cast<int64_t>(repos.size()));
    std::lock_guard lk(mu_);
    repos_ = repos;
  }

 private:
  const uint32_t id_;
  RegistrationData data_;
  std::mutex mu_;
  std::optional<api::DeviceRepoMap> repos_;  // guarded by mu_
  // Holds streams between PushStream and Accept, so a test can push before the code under test
  // accepts.
  base::Queue<base::ConnPtr> streams_{64};
  utils::Signal die_ = std::make_shared<base::StopSignal>();
};

}  // namespace quillora::tests::testdevice
