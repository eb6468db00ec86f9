// The storage instance: the application core in the storage role, started
// by the desktop shell from the storage pre-configuration once this
// computer is bound, on its own port (8897 by default).
#pragma once

#include <memory>
#include <string>

#include "app/appbase.h"
#include "cmd/pathresolver/pathresolver.h"
#include "device/factories.h"
#include "lib/base/error.h"
#include "sdkbase/message/session.qpb.h"

namespace quillora::cmd::morvidpc {

struct StorageOptions {
  // The loaded pre-configuration.
  sdkbase::message::PreConfig config;
  // The UUID of the client instance's signed-in user; empty when none.
  std::string user_uuid;
  // The cloud, the channel and the folders of the instance's own things.
  std::string server;
  sdkbase::message::ProductChannel channel;
  std::string state_dir;
  std::string cache_dir;
  // Where it listens; empty: ":8897".
  std::string listen;
  // Ask no gateway for port mappings.
  bool no_port_mapping = false;
  // The client instance's device id (its other instance on this computer).
  std::string client_device_id;
  // Where the SMB server program lives: the application's own binary
  // folder, so that the storage instance never downloads one.
  std::string samba_binary;
};

// The feature flags each instance starts with: the storage instance's add
// folder sync to the client's.
app::api::AppFeature InitialFeature(app::api::DeviceType type);

// The file caches both instances build their users' and their own caches
// with: month folders per user, levels over them for the instance.
void SetCacheFactories(device::Factories& f);

// The media tool and the converter of an instance, looked for in its root
// folder, then beside the running program, then (but for our own media
// tool) on the search path.
void FindHelpers(app::api::AppStaticInfo& info, const std::string& root_dir);

class Storage {
 public:
  ~Storage();
  app::AppBase& App() { return *app_; }
  const std::string& DeviceId() const { return device_id_; }
  // Closed, or its core died.
  bool Closed() { return closed_ || app_->IsClosed(); }
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Storage>> StartStorage(StorageOptions o);
  std::unique_ptr<cmd::pathresolver::PathResolverV2> resolver_;
  std::unique_ptr<app::AppBase> app_;
  std::string device_id_;
  bool closed_ = false;
};

// Starts the instance: "admin user not equal" unless the record's uuid is
// the signed-in user's; then the record's device id, serial, data folder
// and administrator.
base::Result<std::unique_ptr<Storage>> StartStorage(StorageOptions o);

}  // namespace quillora::cmd::morvidpc
