// A stand-in for the sync engine's model on the far side of a block
// exchange connection: it records every call in order, answers block
// requests from files in a folder of its own, stores blocks there, and can
// be told to fail, stall or answer short. Tests of the connection and of
// the connection service share it; `bepserve` runs one in a process of its
// own (bepserve.h).
//
//   FakeModel m(tmpdir);                      // serves tmpdir/<folder>/<name>
//   m.FailWith(Call::kIndex, SomeError());    // every Index call fails
//   m.Stall(Call::kRequest);                  // requests wait for Release
//   ASSERT_TRUE(m.WaitCount(Call::kIndex, 1)) << "no index within 10 s";
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/condvar.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/protocol/connection.h"

namespace quillora::tests::fakemodel {

namespace p = talvorine::protocol;
namespace connections = talvorine::connections;

enum class Call { kClusterConfig, kIndex, kIndexUpdate, kDownloadProgress, kRequest, kClosed };

// One call as the model saw it; only the fields of its kind are set.
struct Record {
  Call kind = Call::kClosed;
  p::DeviceID device;
  std::string folder;
  p::ClusterConfig config;
  std::vector<p::FileInfo> files;
  std::vector<p::FileDownloadProgressUpdate> updates;
  // Requests.
  std::string name;
  int32_t blockNo = 0;
  int32_t size = 0;
  int64_t offset = 0;
  std::string hash;
  uint32_t weakHash = 0;
  bool fromTemporary = false;
  // Closed.
  std::string reason;
  std::optional<base::Error> reasonError;
};

class FakeModel final : public connections::Model {
 public:
  // Blocks are served from and stored under root/<folder>/<name>.
  explicit FakeModel(std::string root);
  // The same under a temporary folder of its own, removed with the model.
  FakeModel();
  // Releases every stalled call.
  ~FakeModel() override;

  void Closed(const p::DeviceID& device, const base::Error& reason) override;
  base::Status ClusterConfig(const p::DeviceID& device, p::ClusterConfig config) override;
  base::Status DownloadProgress(const p::DeviceID& device, const std::string& folder,
                                std::vector<p::FileDownloadProgressUpdate> updates) override;
  base::Status Index(const p::DeviceID& device, const std::string& folder, std::vector<p::FileInfo> files) override;
  base::Status IndexUpdate(const p::DeviceID& device, const std::string& folder,
                           std::vector<p::FileInfo> files) override;
  base::Result<p::RequestResponsePtr> Request(const p::DeviceID& device, const std::string& folder,
                                              const std::string& name, int32_t blockNo, int32_t size, int64_t offset,
                                              const std::string& hash, uint32_t weakHash,
                                              bool fromTemporary) override;

  // The connection service's side. Without a configuration (SetConfig)
  // every device is accepted.
  void AddConnection(p::ConnectionPtr conn, const p::Hello& hello) override;
  std::pair<p::ConnectionPtr, bool> Connection(const p::DeviceID& id) override;
  base::Result<std::map<p::DeviceID, connections::DeviceStatisticsEntry>> DeviceStatistics() override;
  p::Hello GetHello(const p::DeviceID& id) override;
  int NumConnections() override;
  // Refuses "device is ignored", "unknown device", "device is paused",
  // "network not allowed" and "connection limit reached", in that order.
  base::Status OnHello(const p::DeviceID& id, const base::Addr& remote, const p::Hello& hello) override;

  void SetConfig(talvorine::config::WrapperPtr cfg);
  // Runs inside every OnHello that accepts, before it returns.
  void OnAccept(std::function<void(const p::DeviceID&)> hook);
  // The client name and version of our hellos ("zidov" and "test").
  void SetClient(std::string name, std::string version);
  // The hello the device's current connection came with.
  std::optional<p::Hello> RemoteHello(const p::DeviceID& id) const;
  // Waits at most `bound` until the device is connected (or not).
  bool WaitConnected(const p::DeviceID& id, bool connected,
                     std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Connections handed over so far, replaced ones included.
  int Added() const;
  // Sets a device's statistics (tests of the dial order).
  void SetStatistics(const p::DeviceID& id, connections::DeviceStatisticsEntry st);
  // Closes every connection and waits for them (before the model goes).
  void CloseAll();

  // Every call so far, in the order the model saw them.
  std::vector<Record> Calls() const;
  std::vector<Record> CallsOf(Call kind) const;
  size_t Count(Call kind) const;
  // Waits at most `bound` until at least n calls of the kind were made.
  bool WaitCount(Call kind, size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The records received for a folder by name (an Index replaces them all,
  // an IndexUpdate adds and replaces).
  std::map<std::string, p::FileInfo> Files(const std::string& folder) const;

  // Calls of the kind return err (none: succeed again). A Request that fails
  // never reads a file.
  void FailWith(Call kind, std::optional<base::Error> err);
  // Calls of the kind block (after being recorded) until Release.
  void Stall(Call kind);
  void Release(Call kind);
  // Waits at most `bound` until n calls of the kind are blocked by Stall.
  bool WaitStalled(Call kind, size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Answers hold at most n bytes (a negative n: whatever was asked).
  void ShortAnswers(int64_t n);
  // Runs inside every call of the kind, after it is recorded and before
  // the answer: a test closes the connection from a callback with it.
  void OnCall(Call kind, std::function<void()> hook);

  // Writes data at offset into root/<folder>/<name>, making directories.
  base::Status Store(const std::string& folder, const std::string& name, int64_t offset, std::string_view data);
  // The whole stored file.
  base::Result<std::string> Load(const std::string& folder, const std::string& name) const;
  // Answers the connection released after writing them.
  int64_t ResponsesClosed() const;
  const std::string& Root() const { return root_; }

 private:
  struct Behaviour {
    std::optional<base::Error> err;
    bool stall = false;
    size_t stalled = 0;
    std::function<void()> hook;
  };
  // Records the call, then applies the kind's behaviour: its error, if any.
  std::optional<base::Error> Enter(Record r);
  std::string PathOf(const std::string& folder, const std::string& name) const;

  const std::string root_;
  const bool ownRoot_;
  mutable std::mutex mu_;
  mutable quillora::base::CondVar cv_;
  std::vector<Record> calls_;                                     // guarded by mu_
  std::map<Call, Behaviour> behaviour_;                           // guarded by mu_
  std::map<std::string, std::map<std::string, p::FileInfo>> files_;  // by folder; guarded by mu_
  int64_t short_ = -1;                                            // guarded by mu_
  bool closing_ = false;                                          // guarded by mu_
  std::shared_ptr<std::atomic<int64_t>> responsesClosed_ = std::make_shared<std::atomic<int64_t>>(0);

  talvorine::config::WrapperPtr cfg_;                                   // guarded by mu_
  std::function<void(const p::DeviceID&)> onAccept_;                    // guarded by mu_
  std::string clientName_ = "zidov", clientVersion_ = "test";           // guarded by mu_
  std::map<p::DeviceID, p::ConnectionPtr> conns_;                       // guarded by mu_
  std::map<p::DeviceID, p::Hello> helloes_;                             // guarded by mu_
  std::map<p::DeviceID, base::TimePoint> connectedAt_;                  // guarded by mu_
  std::map<p::DeviceID, connections::DeviceStatisticsEntry> stats_;    // guarded by mu_
  std::map<p::DeviceID, int> closedCount_;                              // guarded by mu_
  int added_ = 0;                                                       // guarded by mu_
  std::vector<p::ConnectionPtr> graveyard_;                             // closed ones; guarded by mu_
  // AddConnection runs one at a time (replacing waits for the old one).
  std::mutex addMu_;
};

// A ConnectionInfo with fixed answers.
class FakeConnectionInfo final : public p::ConnectionInfo {
 public:
  explicit FakeConnectionInfo(base::Addr remote = {"tcp", "127.0.0.1:22000"}, std::string type = "tcp-client")
      : remote_(std::move(remote)), type_(std::move(type)) {}
  std::string Crypto() const override { return "TLS1.3-TLS_AES_128_GCM_SHA256"; }
  base::TimePoint EstablishedAt() const override { return base::TimePoint(std::chrono::seconds(1700000000)); }
  int Priority() const override { return 10; }
  base::Addr RemoteAddr() const override { return remote_; }
  std::string String() const override { return remote_.address + "-" + type_; }
  std::string Transport() const override { return "tcp"; }
  std::string Type() const override { return type_; }

 private:
  base::Addr remote_;
  std::string type_;
};

// The file records of root/<folder>: every regular file and directory below
// it, files cut into blocks of 128 KiB with their SHA-256, versions by
// `by`, in name order.
base::Result<std::vector<p::FileInfo>> ScanFolder(const std::string& root, const std::string& folder, p::ShortID by);

}  // namespace quillora::tests::fakemodel
