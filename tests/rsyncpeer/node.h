// One device of the peer-push tests: a TestDevice with the peer transport on
// loopback, its transfer task manager, the "/rsync/request" route serving
// the users' roots from a table, the engine's rsyncTransport toward other
// nodes and, when given a bucket folder, the fake relay, or, when given a
// bucket's settings, the application's relay through that bucket. A node runs in the
// test process (usually the sender) or as the `rsyncpeer` program (see
// client.h); nodes in different processes reach each other's system router
// through a small loopback listener that stands in for the cloud.
//
// Test hooks: the peer type streams report (1 to make loopback look like a
// remote link, so compression and relays apply), a delay per write on the
// streams a node opens, counts of the bytes on them, records of every
// request a node serves (the request and the first answer, as JSON), a
// self-kill once a number of bytes has moved, and a destination turned into
// a non-empty folder once data arrives (a failing install).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "easyrsync/file_job.h"
#include "easyrsync/task_manager.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "app/relaysettings.h"
#include "tests/rsyncpeer/bucketrelay.h"
#include "tests/rsyncpeer/fakerelay.h"
#include "tests/testdevice/testdevice.h"
#include "transport/transport.h"

namespace quillora::tests::rsyncpeer {

using namespace std::chrono_literals;

// The keys every node shares by default (56 bytes each) and the user.
inline const std::string kServerKey = "rsyncpeer-server-key-0123456789ab" "nonce-8b" "seed-sixteen-16b";
inline const std::string kUser = "user-one";
inline const std::string kUserKey = "transfer-key-of-user-one-32bytes" "n-once-8" "seed-of-user-one";
inline const std::string kUser2 = "user-two";
inline const std::string kUser2Key = "transfer-key-of-user-two-32bytes" "n-once-9" "seed-of-user-two";

struct NodeOptions {
  std::string id = "RP000001";
  // Where other processes reach this node's system router.
  std::string cloudListen = "127.0.0.1:0";
  // token -> transfer key; empty: kUser and kUser2.
  std::map<std::string, std::string> users;
  // token -> absolute roots served to that user.
  std::map<std::string, std::vector<std::string>> roots;
  // The fake relay's bucket; empty: no fake relay.
  std::string bucket;
  // A real bucket (bucket mode); complete settings win over `bucket`.
  app::RelayBucketSettings s3;
  int64_t relayFirstWaitMs = 2000;
};

struct NodeHooks {
  std::atomic<int> peerType{-1};          // >= 0: what opened streams report
  std::atomic<int64_t> writeDelayUs{0};   // per write on opened streams
  std::atomic<int64_t> killAt{-1};        // SIGKILL once this many bytes moved
  // Pushes start their finish check at once instead of at the manager's
  // next 3-second tick.
  std::atomic<bool> quickFinish{true};
  std::mutex mu;
  std::string blockInstall;               // guarded by mu
  // Called (in this process) after each write on an opened stream with the
  // bytes written on opened streams so far.
  std::function<void(int64_t total)> onWrite;  // set before pushing
  // A served stream holds its finish marker until ReleaseMarker.
  std::atomic<bool> holdMarker{false};
};

// A request this node served: its control request, the first answer, and
// the bytes that crossed the stream (after the header).
struct Served {
  std::string req;   // JSON of the rsyncReq
  std::string resp;  // JSON of the first rsyncResp
  int64_t in = 0;
  int64_t out = 0;
  std::string err;   // what serving it ended with, "" when it went well
};

struct PushArgs {
  std::string source;
  std::string dest;
  std::string action = "copy";
  std::string user = kUser;
  std::string to;        // target device id
  std::string parentKey;
  std::string key;       // empty: "rsync:/" + to + dest
};

struct PushResult {
  std::string err;        // the job's error, "" on success
  int64_t progress = 0;
  uint64_t writeTotal = 0;
  bool done = false;      // the job ended (its finish check too) within the bound
};

class Node {
 public:
  static base::Result<std::unique_ptr<Node>> New(NodeOptions opts);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Stops the manager, the transport, the device and the listener. Twice is
  // harmless.
  void Close();

  const std::string& Id() const { return opts_.id; }
  // Where other processes reach this node's system router.
  std::string CloudAddr() const;
  // Streams "through the cloud" to device id go to that address.
  void AddPeer(const std::string& id, const std::string& cloudAddr);

  testdevice::TestDevice& Device() { return *device_; }
  transport::Transport& Transport() { return *transport_; }
  easyrsync::RsyncTaskManager& Manager() { return *manager_; }
  FakeRelayFactory* Relay() { return relay_.get(); }
  BucketRelay* S3Relay() { return s3relay_.get(); }
  NodeHooks hooks;

  // A file push job as the application queues it; waits up to bound for
  // the job and its finish check.
  PushResult Push(const PushArgs& a, base::Duration bound = 180s);
  // The job of the last Push.
  easyrsync::RsyncFileJobPtr LastJob();
  // A stream to device `to` as the engine opens them (control 0).
  base::Result<easyrsync::TransferStream> OpenStream(const std::string& to, const std::string& user = kUser);
  // The stream factory a push to `to` uses.
  std::unique_ptr<easyrsync::StreamFactory> Factory(const std::string& to, const std::string& user = kUser);

  std::vector<Served> ServedRecords();
  void ClearRecords();
  int64_t WireOut() const { return wireOut_.load(); }
  int64_t WireIn() const { return wireIn_.load(); }
  std::vector<easyrsync::RsyncJobInfo> StartedReports();
  std::vector<easyrsync::RsyncJobInfo> ClosedReports();

  // Counts bytes toward killAt.
  void Moved(int64_t n);
  // The bytes counted toward killAt since the node started.
  int64_t MovedTotal() const { return moved_.load(); }
  // Lets the finish markers held by holdMarker go (and later ones pass).
  void ReleaseMarker();

 private:
  friend class hookedTransport;
  friend class tapConn;
  friend class countConn;
  explicit Node(NodeOptions opts) : opts_(std::move(opts)) {}
  base::Status Start();
  void ServeCloud();
  base::Status ServeRsync(const base::ContextPtr& ctx, const sdkbase::message::Message& m, base::ConnPtr stream);
  void AddServed(Served s);

  NodeOptions opts_;
  std::unique_ptr<testdevice::TestDevice> device_;
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<FakeRelayFactory> relay_;
  std::shared_ptr<BucketRelay> s3relay_;
  std::unique_ptr<easyrsync::RsyncTaskManager> manager_;
  base::ListenerPtr cloud_;
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;
  std::atomic<int64_t> wireOut_{0}, wireIn_{0}, moved_{0};
  std::mutex mu_;
  std::map<std::string, std::string> peers_;        // guarded by mu_
  std::vector<Served> served_;                      // guarded by mu_
  std::vector<easyrsync::RsyncJobInfo> started_;    // guarded by mu_
  std::vector<easyrsync::RsyncJobInfo> closed_;     // guarded by mu_
  easyrsync::RsyncFileJobPtr lastJob_;              // guarded by mu_
  bool closedNode_ = false;                         // guarded by mu_
  base::StopSignal markerRelease_;
  base::TaskGroup tasks_;
};

}  // namespace quillora::tests::rsyncpeer
