// A client and a storage of one user in one sync cluster of the fake cloud,
// for the folder-sync tests and benchmark: the client A in the caller's
// process, the storage B in an `appnode` process on a kept folder (so that
// it can be killed and started again on it), both signed in through their
// local APIs, each with a folder "zteam" in one of its roots that the
// cloud's cluster 6 ("folder-6" in the engines) joins. Either may run in a
// host of the network lab, the cloud on its public side.
//
//   ClusterPair c;
//   auto st = c.Start();
//   ASSERT_TRUE(st) << st.error().Text();
//   WriteFile(c.aDir + "/x", "x");
//   c.Rescan("");            // the client's folder
//   c.Rescan(c.fwd);         // the storage's, forwarded by the client
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/httpclient/client.h"
#include "tests/appnode/node.h"
#include "tests/appnode/pair.h"
#include "tests/appnode/process.h"
#include "tests/fakecloud/client.h"
#include "talvorine/lib/config/folderconfiguration.h"
#include "tests/netlab/netlab.h"
#include "zidov/settings.h"

namespace quillora::tests::appnode {

inline constexpr int64_t kClusterId = 6;
inline constexpr const char* kClusterFolder = "folder-6";

// JSON calls to an instance's local API under the pair's session, or to an
// engine's REST API under its key, from a lab host's namespace when given.
// A failed call answers {"transport": error}; a body that is not JSON
// {"raw": body}.
struct Http {
  httpclient::Client http{httpclient::Options{.timeout = std::chrono::seconds(30)}};
  // The namespace the calls are made from (the caller's when null).
  netlab::Host* from = nullptr;
  // Set for an engine's REST API: its key instead of the user's session.
  std::string api_key;
  nlohmann::json Do(const std::string& method, const std::string& url, const nlohmann::json& body = nullptr);

 private:
  nlohmann::json DoHere(const std::string& method, const std::string& url, const nlohmann::json& body);
};

// The business ID the cloud gave a device; 0 when it has none.
int64_t BusinessID(fakecloud::FakeCloud& cloud, const std::string& device);

// Polls cond every 100 ms until it holds or bound has passed.
bool Eventually(const std::function<bool()>& cond, base::Duration bound = std::chrono::seconds(60));

// A file's bytes ("<missing>" when it cannot be read); a file written whole
// with its folders made.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Every entry below dir with its size, for failure messages.
std::string Listing(const std::string& dir);
// The SHA-256 (hex) of every file below dir by its path there; entries
// whose name starts with "." (the engine's marker, versions and temporary
// files) are left out with what lies below them.
std::map<std::string, std::string> TreeDigests(const std::string& dir);

// The lab's hosts for the cloud, the client and the storage; none: all on
// loopback.
struct ClusterLab {
  netlab::Host* pub = nullptr;
  netlab::Host* a = nullptr;
  netlab::Host* b = nullptr;
  // Set: the client's main engine serves its REST API on this address
  // (TVGUIADDRESS, set in this process once the storage has started, so
  // that the storage on the same loopback does not claim it too).
  std::string client_rest;
};

class ClusterPair {
 public:
  ClusterPair() = default;
  ClusterPair(const ClusterPair&) = delete;
  ClusterPair& operator=(const ClusterPair&) = delete;
  ~ClusterPair();

  // Starts the cloud, both instances, both folders and the cluster, and
  // waits until both instances know the folder.
  base::Status Start(ClusterLab lab = {});
  // On loopback with the cluster in the cloud's seed instead: both folders
  // are made before either instance starts (the storage's in the
  // "private" root its device record gives, the client's in its "cache"
  // root), and the storage keeps a backup copy in "private/zteam-backup";
  // each instance loads the cluster when its session starts. Nothing is
  // pushed during the start, but one full load of the storage once the
  // client's engine is known. Returns when both engines have the folder
  // and the storage shares it with the client.
  base::Status StartSeeded();
  // The cluster as the cloud holds it (ZIdovCluster JSON) under name and
  // version, with the relative paths below.
  nlohmann::json Cluster(const std::string& name = "Both", int64_t version = 1) const;
  // The cluster's folder in the client's main engine (in force) and in the
  // storage's main (0) or backup (1) engine (as saved); none when absent.
  std::optional<talvorine::config::FolderConfiguration> AFolder();
  std::optional<talvorine::config::FolderConfiguration> BFolder(int slot = 0);
  // Starts the storage (again) on its folder and signs it in.
  base::Status StartB();
  // SIGKILL: nothing is written on the way out.
  void KillB();

  std::string AUrl(const std::string& path) const;
  std::string BUrl() const;
  // A rescan of the client's folder ("") or the storage's (fwd).
  nlohmann::json Rescan(const std::string& q);
  // Both sides' status, the client's folder list and the storage's output.
  std::string Diag();
  fakecloud::FakeCloud& Cloud() { return *cloud_; }
  // The client's instance; the lab host it runs in (null on loopback).
  app::AppBase& AApp() { return *a_->app; }
  netlab::Host* AHost() const { return lab_.a; }

  Http h;
  const std::string fwd = "?deviceId=" + kPairStorage;
  std::string aDir, bDir;  // the two sync folders
  std::string backupDir;   // StartSeeded: the storage's backup copy
  // The cluster's relative paths (backupRel: StartSeeded only) and the
  // devices' business IDs.
  std::string clientRel, storageRel, backupRel;
  int64_t aBiz = 0, bBiz = 0;

 private:
  // The cloud with seed, the storage, then the client (on a_dir when
  // given), both signed in.
  base::Status startAll(nlohmann::json seed, const std::string& a_dir);
  base::Status WaitFolders();

  ClusterLab lab_;
  zidov::Settings oldSettings_ = zidov::GetSettings();
  bool restSet_ = false;
  std::string dir_;
  std::vector<std::string> bArgs_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<NodeProcess> b_;
  std::unique_ptr<Node> a_;
};

}  // namespace quillora::tests::appnode
