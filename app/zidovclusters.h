// Folder sync driven by the cloud's sync clusters: fetching the clusters of
// this device (by server key on the storage role, by user session on the
// client role), turning them into the folders and peer devices each engine
// instance must have, and bringing the engine configurations in line. Also
// the reload gate that signals and missing-folder notices pass through, and
// the peer route that hands a peer engine's stream to the main engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/task.h"
#include "talvorine/lib/protocol/deviceid.h"

#include "app/api/fwd.h"

namespace talvorine::config {
class Wrapper;
}
namespace quillora::sdkbase::message {
class ZidovCluster;
class ZidovClusterRequest;
class ZidovClusterSignal;
}  // namespace quillora::sdkbase::message

namespace quillora::app {

namespace api {
class App;
}
class zidovService;

using talvorine::protocol::DeviceID;

// The folder identifier of a cluster in every engine instance.
std::string ZidovFolderID(int64_t zidov_id);

// --- Folder paths.

// The local directory of a cluster member's relative path
// "/DEVICE/ROOT/inner/path" among the roots (root name -> absolute path):
// "relative path error" for another device's prefix, an inner path with a
// ".." element or one that leads out of the root through a link; "root path
// not found" for an unknown root; the status error of a path that does not
// exist. Nothing is created.
base::Result<std::string> resolveZidovPath(const std::map<std::string, std::string>& roots,
                                           std::string_view device_id, std::string_view relative_path);
// The same among the roots of the user's explorer on this instance.
base::Result<std::string> getZidovAbsPath(api::App& app, std::string_view user_token, std::string_view device_id,
                                          std::string_view relative_path);

// --- Clusters from the cloud.

// HMAC-SHA-256 keyed with the first 48 bytes of the server key over the
// encoded request (its hash empty) followed by the user token.
std::string hashClusterRequest(const sdkbase::message::ZidovClusterRequest& req, std::string_view key,
                               std::string_view user_token);
sdkbase::models::ZIdovCluster messageClusterToModelCluster(const sdkbase::message::ZidovCluster& c);
// Storage role: "/zidov/fetchZidovClusters" over a TLS request keyed by the
// server key ("server key too short" under 56 bytes, and nothing is sent).
base::Result<std::vector<sdkbase::models::ZIdovCluster>> GetZIdovClustersByDevice(
    api::App& app, std::string_view server_key, std::string_view user_token, int64_t device_business_id,
    std::string_view protocol_device_id);
// Client role: the tunnel API in the user's session ("offline" without one).
base::Result<std::vector<sdkbase::models::ZIdovCluster>> GetZIdovClustersBySession(
    api::App& app, std::string_view uuid, std::string_view session_id, int64_t device_business_id,
    std::string_view protocol_device_id);

struct zidovDevice {
  int64_t DeviceBusinessID = 0;
  std::string DeviceID;  // the application device identifier
  std::string DeviceName;
  int64_t DeviceType = 0;
  std::string ProtocolDeviceID;
  talvorine::protocol::DeviceID ProtoID;
  bool operator==(const zidovDevice&) const = default;
};

struct zidovFolder {
  int64_t ZidovID = 0;
  int64_t OwnerId = 0;
  int64_t LatestVersion = 0;
  std::string ID;
  std::string Label;
  std::string Path;     // as the cloud gives it
  std::string AbsPath;  // the local directory
  int32_t FolderType = 0;
  std::map<DeviceID, zidovDevice> Devices;
};

// What one load asks of the engine instances.
struct zidovTempConfig {
  std::string userToken;
  std::map<std::string, zidovFolder> zidovFolders;
  std::map<DeviceID, zidovDevice> zidovDevices;
  std::map<std::string, zidovFolder> backupFolders;
};

// How a loader reaches the world: the local directory of a relative path
// for a user token and device, the identities of the instance's engines,
// and the application device ID of the other role on this computer.
struct LoadEnv {
  std::function<base::Result<std::string>(std::string_view token, std::string_view device, std::string_view rel)>
      absPath;
  DeviceID own;
  DeviceID backup;  // all zero: no backup instance
  std::string otherDevice;
};

void loadStorageCluster(zidovTempConfig& t, int64_t device_business_id,
                        const std::vector<sdkbase::models::ZIdovCluster>& clusters, const LoadEnv& env);
void loadEndpointCluster(zidovTempConfig& t, int64_t device_business_id,
                         const std::vector<sdkbase::models::ZIdovCluster>& clusters, const LoadEnv& env);

// --- Engine configuration from a load.

// Makes the engine instance run (getOrCreate).
using EnsureFn = std::function<base::Status()>;

// Removes, in one saved change, each configured folder the map names whose
// path is not the map's directory for it.
base::Status folderRemoveChangedFolders(const std::map<std::string, zidovFolder>& folders,
                                        talvorine::config::Wrapper& w);
// The main instance takes the load's devices and folders (with their metas);
// a full load (zidov ID 0) unpauses everything.
base::Status zidovReloadMain(const zidovTempConfig& t, int64_t signal_zidov_id, bool is_storage,
                             const DeviceID& own, talvorine::config::Wrapper& main, const EnsureFn& ensure_main,
                             std::string_view host_name);
// The backup instance takes the backup folders, shared between the main and
// the backup identity alone; without a backup identity nothing changes.
base::Status zidovReloadBackup(const zidovTempConfig& t, int64_t signal_zidov_id, const DeviceID& main_id,
                               const DeviceID& backup_id, talvorine::config::Wrapper* backup,
                               const EnsureFn& ensure_main, const EnsureFn& ensure_backup);

// --- The reload gate and the peer route.

class ZidovClusters {
 public:
  ZidovClusters(api::App& app, zidovService& z, base::Clock& clock);
  // Close.
  ~ZidovClusters();
  ZidovClusters(const ZidovClusters&) = delete;
  ZidovClusters& operator=(const ZidovClusters&) = delete;
  // Waits for the loads started in the background; later ones do not start.
  void Close();

  // Starts a load when the first one succeeded and none runs; a background
  // start also waits 180 s after the last one and skips a cluster whose
  // folder already has the version.
  base::Status needResync(int64_t zidov_id, int64_t latest_version, bool async);
  // After the first load succeeded: a signal refused while it ran (its
  // fetch may have come before the cluster the signal names) gets one
  // full load now.
  void FirstLoadDone();
  base::Status reloadStorage(int64_t zidov_id, int64_t latest_version);
  base::Status reloadEndpoint(int64_t zidov_id, int64_t latest_version);
  // A peer engine offers a folder the main engine lacks or does not share
  // with it: the first notice of each (folder, device) pair asks for a
  // background load.
  void onLocalFolderMissing(std::string_view remote_id, std::string_view folder_id);
  void removePendingFolders(const zidovTempConfig& t);
  size_t PendingPairs();

  // "/zidov/request": checks who the stream claims to come from and hands
  // it to the main engine. Refusals close the stream.
  base::Status HandleStream(const base::ContextPtr& ctx, const sdkbase::message::Message& m,
                            const base::ConnPtr& stream);

  // The role's load (reloadStorage or reloadEndpoint), or `load` when set
  // (tests replace the load with it).
  base::Status Load(bool storage, int64_t zidov_id, int64_t latest_version);
  std::function<base::Status(bool storage, int64_t zidov_id, int64_t latest_version)> load;

 private:

  api::App& app_;
  zidovService& z_;
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::set<DeviceID>> pendingFolders_;  // guarded by mu_
  size_t pendingPairs_ = 0;                                    // guarded by mu_
  bool reloading_ = false;                                     // guarded by mu_
  int64_t lastReloadSec_ = 0;                                  // guarded by mu_
  bool closed_ = false;                                        // guarded by mu_
  bool missedBeforeFirst_ = false;                             // guarded by mu_
  base::TaskGroup tasks_;                                      // background loads
};

// Reads one length-prefixed cluster signal within 10 s and closes the
// stream.
base::Result<sdkbase::message::ZidovClusterSignal> readZidovSignalRequest(const base::ConnPtr& stream);

// POST "/zidov/request" on the peer-to-peer router and PUT
// "/device/zidov/reload" on the cloud's router; get gives the instance's
// cluster service, nullptr while folder sync does not exist.
void RegisterZidovRoutes(msgrouter::MuxRouter& p2p, msgrouter::MuxRouter& cloud,
                         std::function<ZidovClusters*()> get);

}  // namespace quillora::app
