/*
 * Builds a device that can push files to other nodes and serve their requests over loopback, with
 * test hooks in the byte path. Outgoing streams pass through hookedTransport and countConn.
 * Incoming connections are accepted by ServeCloud, routed by the device and wrapped in tapConn by
 * ServeRsync, which keeps a record of the exchange. Both wrappers and the relays report bytes to
 * Moved, which can kill the process at a chosen total. Start must finish before pushes or lookups
 * are made, and Close takes the parts down in an order that lets running tasks end first. The
 * lists of peers, jobs and records share mu_.
 */
#include "tests/rsyncpeer/node.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "conn/pack.h"
#include "easyrsync/file_transfer.h"
#include "easyrsync/peer.h"
#include "easyrsync/wire.h"
#include "sdkbase/message/msg.qpb.h"

namespace quillora::tests::rsyncpeer {

namespace api = app::api;
namespace msg = sdkbase::message;
using easyrsync::TransferStream;

// The streams a node opens: counted, slowed when asked, and reporting the
// peer type the test wants.
class countConn final : public base::ConnWrapper {
 public:
  countConn(base::ConnPtr inner, Node& n) : ConnWrapper(std::move(inner)), n_(n) {}
  base::Result<size_t> Write(std::string_view d) override {
    // The delay is loaded again for each write, so a test can slow down or speed up a transfer
    // that is already running.
    if (int64_t us = n_.hooks.writeDelayUs.load(); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    auto r = conn_->Write(d);
    if (r) {
      // fetch_add returns the value before the addition, so the size is added once more: with 100
      // bytes counted, a write of 40 yields 140. Using the returned value keeps totals distinct
      // when several streams write at once.
      int64_t total = n_.wireOut_.fetch_add(static_cast<int64_t>(*r)) + static_cast<int64_t>(*r);
      // Runs before onWrite, so a write that reaches killAt ends the process without the callback
      // seeing it.
      n_.Moved(static_cast<int64_t>(*r));
      if (n_.hooks.onWrite) n_.hooks.onWrite(total);
    }
    return r;
  }
  base::Result<size_t> Read(std::span<char> b) override {
    auto r = conn_->Read(b);
    // Bytes read on opened streams do not go to Moved; a sender's killAt therefore measures what
    // it sends, not the answers it gets.
    if (r) n_.wireIn_.fetch_add(static_cast<int64_t>(*r));
    return r;
  }

 private:
  Node& n_;
};

class hookedTransport final : public easyrsync::RsyncTransport {
 public:
  hookedTransport(Node& n, std::unique_ptr<easyrsync::RsyncTransport> inner) : n_(n), inner_(std::move(inner)) {}
  easyrsync::RelayFactoryPtr GetRelayFactory() override { return inner_->GetRelayFactory(); }
  base::Result<TransferStream> OpenStream(const base::ContextPtr& ctx, const std::string& userToken,
                                          const std::string& deviceId, easyrsync::DeviceType deviceType,
                                          easyrsync::TransportControl control, bool big) override {
    auto r = inner_->OpenStream(ctx, userToken, deviceId, deviceType, control, big);
    if (!r) return r;
    TransferStream out{std::make_shared<countConn>(r->stream, n_), r->peerType};
    // The test is >= 0 because 0 is itself a peer type a test may force; the default of -1 keeps
    // what the inner transport reported.
    if (int pt = n_.hooks.peerType.load(); pt >= 0) out.peerType = pt;
    return out;
  }

 private:
  Node& n_;
  std::unique_ptr<easyrsync::RsyncTransport> inner_;
};

// A served stream: records the request and the first answer, counts bytes.
class tapConn final : public base::ConnWrapper {
 public:
  tapConn(base::ConnPtr inner, Node& n) : ConnWrapper(std::move(inner)), n_(n) {}
  base::Result<size_t> Read(std::span<char> b) override {
    auto r = conn_->Read(b);
    if (r && *r > 0) {
      in_ += static_cast<int64_t>(*r);
      n_.Moved(static_cast<int64_t>(*r));
      std::string_view got(b.data(), *r);
      // Completeness is checked before appending, so the read that finishes the request is only
      // stored. MaybeBlockInstall can run from the next read on, when the bytes belong to what
      // follows the request.
      if (!Complete(req_)) {
        req_.append(got);
      } else {
        MaybeBlockInstall();
      }
    }
    return r;
  }
  base::Result<size_t> Write(std::string_view d) override {
    // The marker is recognised only when it is the whole of one write. The wait ends after 60 s at
    // the latest, so a test that forgets ReleaseMarker still gets its answer, and a signal already
    // closed does not delay it.
    if (d == easyrsync::kFinishMarker && n_.hooks.holdMarker.load()) n_.markerRelease_.WaitFor(60s);
    auto r = conn_->Write(d);
    if (r) {
      out_ += static_cast<int64_t>(*r);
      // Keeps just the part the connection accepted, since a short write would otherwise put bytes
      // in the record that were never sent.
      if (!Complete(resp_)) resp_.append(d.substr(0, *r));
    }
    return r;
  }
  Served Record() const {
    Served s;
    s.req = Body(req_);
    s.resp = Body(resp_);
    s.in = in_;
    s.out = out_;
    return s;
  }

 private:
  static bool Complete(const std::string& f) {
    // A frame is a 4-byte length followed by that many bytes: a length of 10 needs 14 bytes in
    // all. The first size check must stay in front, as it keeps GetU32 from reading past a shorter
    // string.
    return f.size() >= 4 && f.size() >= 4 + static_cast<size_t>(easyrsync::GetU32(f.data()));
  }
  static std::string Body(const std::string& f) {
    if (!Complete(f)) return "";
    // Cuts at the stated length, because the last read or write may have appended bytes beyond the
    // frame.
    return f.substr(4, easyrsync::GetU32(f.data()));
  }
  // The first data of a file push: the destination becomes a folder with
  // a file in it, so that installing the received file fails.
  void MaybeBlockInstall() {
    std::string path;
    {
      std::lock_guard lk(n_.hooks.mu);
      if (n_.hooks.blockInstall.empty()) return;
      auto req = base::FromJson<easyrsync::rsyncReq>(Body(req_));
      // A stream that does not match leaves the hook armed. Signature requests name the same
      // destination but are not the push itself, so they must not use it up.
      if (!req || req->Dest != n_.hooks.blockInstall || req->Command == easyrsync::kCmdCdcSigs) return;
      // Swapping under the lock takes the path and empties the hook in one step, so one setting
      // blocks one install even with several streams reading.
      path.swap(n_.hooks.blockInstall);
    }
    std::error_code ec;
    // An existing file at the path has to go first, or create_directories could not make a folder
    // there.
    std::filesystem::remove(path, ec);
    std::filesystem::create_directories(path, ec);
    std::ofstream(path + "/blocker").put('b');
  }

  Node& n_;
  std::string req_, resp_;
  int64_t in_ = 0, out_ = 0;
};

base::Result<std::unique_ptr<Node>> Node::New(NodeOptions opts) {
  if (opts.users.empty()) opts.users = {{kUser, kUserKey}, {kUser2, kUser2Key}};
  std::unique_ptr<Node> n(new Node(std::move(opts)));
  if (auto s = n->Start(); !s) {
    // Start may have failed halfway; Close copes with members that are still null, and the
    // destructor's second call returns at once.
    n->Close();
    return base::Fail(s.error());
  }
  return n;
}

Node::~Node() { Close(); }

base::Status Node::Start() {
  ctx_ = base::WithCancel(base::Background());
  testdevice::Options o;
  o.device_id = opts_.id;
  auto d = testdevice::TestDevice::New(o);
  if (!d) return base::Fail(d.error());
  device_ = std::move(*d);
  device_->SetServerKey(kServerKey);
  for (auto& [token, key] : opts_.users) device_->SetUserKey(token, key);
  // Reached on loopback only, as a LAN peer of the same version.
  std::string port = device_->PortAddr().String();
  // The address is captured by value, so the hook does not depend on Start's locals. An address
  // that cannot be split reports port 0.
  device_->hooks.GetLocalNetInfo = [port](msg::NetInfo& info) {
    auto hp = base::SplitHostPort(port);
    info.LocalIpv4 = "127.0.0.1";
    info.LocalPort = hp ? std::atoi(hp->second.c_str()) : 0;
    info.Version = std::string(api::kVersion);
    return base::Ok();
  };
  device_->hooks.P2POverTcpServer = [this](std::string_view, std::string_view id, api::DeviceType,
                                           const msg::Message& m) -> base::Result<base::ConnPtr> {
    std::string addr;
    {
      // The lock covers just the lookup; dialing can take up to 5 s and would otherwise hold up
      // everything else that needs mu_.
      std::lock_guard lk(mu_);
      auto it = peers_.find(std::string(id));
      if (it == peers_.end()) return base::Fail("device " + std::string(id) + " not reachable");
      addr = it->second;
    }
    auto c = base::Dial("tcp", addr, 5s);
    if (!c) return c;
    // The request message must be the first thing on the connection, because ServeCloud on the
    // other node reads one message to choose the route.
    if (auto s = conn::PackConnMessage(**c, m); !s) {
      (void)(*c)->Close();
      return base::Fail(s.error());
    }
    return c;
  };
  auto l = base::Listen("tcp", opts_.cloudListen);
  if (!l) return base::Fail(l.error());
  cloud_ = *l;
  tasks_.Go([this] { ServeCloud(); });

  transport_ = transport::NewTransport(*device_);
  device_->SetTransport(transport_.get());
  easyrsync::RelayFactoryPtr relay;
  if (opts_.s3.Complete()) {
    // Relay bytes are counted toward killAt as well, so a kill can also fall inside a transfer
    // that goes through the bucket.
    auto r = BucketRelay::New(opts_.id, opts_.s3, ctx_.first, [this](int64_t n) { Moved(n); });
    if (!r) return base::Fail(r.error());
    s3relay_ = std::move(*r);
    relay = s3relay_;
  } else if (!opts_.bucket.empty()) {
    relay_ = std::make_shared<FakeRelayFactory>(opts_.bucket, opts_.id, [this](int64_t n) { Moved(n); });
    relay_->faults.firstWaitMs = opts_.relayFirstWaitMs;
    relay = relay_;
  }
  auto inner = std::make_unique<easyrsync::rsyncTransport>(*device_, relay);
  auto hooked = std::make_shared<hookedTransport>(*this, std::move(inner));
  manager_ = easyrsync::NewRsyncTaskManager(
      hooked,
      [this](const easyrsync::RsyncJobInfo& i) {
        std::lock_guard lk(mu_);
        started_.push_back(i);
      },
      [this](const easyrsync::RsyncJobInfo& i) {
        std::lock_guard lk(mu_);
        closed_.push_back(i);
      });
  manager_->Start(ctx_.first);
  easyrsync::RegisterFileServer();
  device_->GetP2PRouter().Handle("POST", easyrsync::kRsyncRequestPath,
                                 [this](const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& c,
                                        const msgrouter::Params&) { return ServeRsync(ctx, m, c); });
  return base::Ok();
}

// The marker is released first so that a served stream held in Write can return. Closing the
// listener ends the accept loop, and cancelling the context tells running work to stop. The
// transport and device are destroyed only after tasks_.Wait, since those tasks still use the
// device. The flag's lock is dropped early because finishing tasks take mu_ in AddServed.
void Node::Close() {
  {
    std::lock_guard lk(mu_);
    if (closedNode_) return;
    closedNode_ = true;
  }
  markerRelease_.Close();
  if (cloud_) (void)cloud_->Close();
  if (ctx_.second) ctx_.second();
  if (transport_) (void)transport_->Close();
  if (device_) (void)device_->Close();
  if (manager_) {
    (void)manager_->Stop();
    manager_.reset();
  }
  if (s3relay_) (void)s3relay_->Close();
  tasks_.Wait();
  transport_.reset();
  device_.reset();
}

std::string Node::CloudAddr() const { return cloud_->ListenAddr().String(); }

void Node::AddPeer(const std::string& id, const std::string& cloudAddr) {
  std::lock_guard lk(mu_);
  peers_[id] = cloudAddr;
}

void Node::ServeCloud() {
  for (;;) {
    auto c = cloud_->Accept();
    if (!c) return;
    base::ConnPtr conn = *c;
    tasks_.Go([this, conn] {
      msg::Message m;
      (void)conn->SetReadDeadline(base::RealClock().Now() + 10s);
      // The 10 s read deadline covers this first message only, so a silent connection cannot keep
      // its task alive; it is cleared before routing because a transfer may last much longer.
      if (auto s = conn::UnpackConnMessage(*conn, m); !s) {
        (void)conn->Close();
        return;
      }
      (void)conn->SetReadDeadline({});
      (void)device_->GetSystemRouter().ServeMux(ctx_.first, m, conn);
    });
  }
}

base::Status Node::ServeRsync(const base::ContextPtr& ctx, const msg::Message& m, base::ConnPtr stream) {
  auto tap = std::make_shared<tapConn>(stream, *this);
  auto st = easyrsync::ServeRsyncRequest(ctx, m, tap, manager_.get(), [this](const std::string& user) {
    auto it = opts_.roots.find(user);
    // A user without an entry gets an empty list of roots rather than an error here.
    return it == opts_.roots.end() ? std::vector<std::string>{} : it->second;
  });
  // The record is taken once serving has ended, so a push may be done on the sender a moment
  // before its record shows up here; tests need to wait for it.
  Served s = tap->Record();
  if (!st) s.err = st.error().Text();
  AddServed(std::move(s));
  return st;
}

void Node::AddServed(Served s) {
  std::lock_guard lk(mu_);
  served_.push_back(std::move(s));
}

std::vector<Served> Node::ServedRecords() {
  std::lock_guard lk(mu_);
  return served_;
}

// moved_ is left alone, so killAt keeps counting from the node's start across clears.
void Node::ClearRecords() {
  std::lock_guard lk(mu_);
  served_.clear();
  started_.clear();
  closed_.clear();
  wireOut_ = 0;
  wireIn_ = 0;
}

std::vector<easyrsync::RsyncJobInfo> Node::StartedReports() {
  std::lock_guard lk(mu_);
  return started_;
}

std::vector<easyrsync::RsyncJobInfo> Node::ClosedReports() {
  std::lock_guard lk(mu_);
  return closed_;
}

void Node::Moved(int64_t n) {
  int64_t total = moved_.fetch_add(n) + n;
  int64_t at = hooks.killAt.load();
  // With killAt at 1000 and 990 bytes counted, a step of 20 gives 1010 and fires. SIGKILL runs no
  // destructors or handlers, so files on disk stay as an abrupt end leaves them.
  if (at >= 0 && total >= at) ::kill(::getpid(), SIGKILL);
}

std::unique_ptr<easyrsync::StreamFactory> Node::Factory(const std::string& to, const std::string& user) {
  auto b = std::make_shared<easyrsync::JobBasicInfo>();
  b->FromDevice = opts_.id;
  b->ToDevice = to;
  b->UserToken = user;
  b->FromDeviceType = 1;
  b->ToDeviceType = 1;
  return std::make_unique<easyrsync::fileStreamFactory>(b, *manager_);
}

base::Result<TransferStream> Node::OpenStream(const std::string& to, const std::string& user) {
  return manager_->transport()->OpenStream(ctx_.first, user, to, api::DeviceType::DeviceTypeUser, 0, false);
}

PushResult Node::Push(const PushArgs& a, base::Duration bound) {
  easyrsync::JobInfo ji;
  // For device RP000002 and destination /data/a the key becomes "rsync:/RP000002/data/a".
  ji.Key = a.key.empty() ? "rsync:/" + a.to + a.dest : a.key;
  ji.ParentKey = a.parentKey;
  ji.FromRelPath = a.source;
  ji.ToRelPath = a.dest;
  ji.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
  ji.BasicInfo->FromDevice = opts_.id;
  ji.BasicInfo->ToDevice = a.to;
  ji.BasicInfo->UserToken = a.user;
  ji.BasicInfo->FromDeviceType = 1;
  ji.BasicInfo->ToDeviceType = 1;
  auto job = easyrsync::NewFileJob(a.source, a.dest, a.action, std::move(ji));
  {
    // Released before AddJob, because the manager's report callbacks lock mu_ too and the mutex is
    // not recursive.
    std::lock_guard lk(mu_);
    lastJob_ = job;
  }
  PushResult out;
  if (auto s = manager_->AddJob(easyrsync::JobOf(job)); !s) {
    out.err = s.error().Text();
    // A refused job counts as ended: there is nothing to wait for, and err tells why.
    out.done = true;
    return out;
  }
  // One deadline serves both waits, so the finish check gets whatever the job itself left of
  // bound.
  auto until = std::chrono::steady_clock::now() + bound;
  out.done = job->jobBase.Closed().WaitFor(bound);
  if (out.done && hooks.quickFinish.load()) {
    // The job is handed to the finish checks right after it closed.
    while (!job->jobBase.Finished().WaitFor(20ms) && std::chrono::steady_clock::now() < until) {
      // Repeated every 20 ms since a single call could come before the closed job has been handed
      // over.
      manager_->checkFinishesNow();
    }
  }
  // If the job closes after 175 s of a 180 s bound, 5 s remain here. The maximum with zero turns
  // an expired deadline into a plain check instead of a negative wait.
  out.done = out.done && job->jobBase.Finished().WaitFor(std::max<base::Duration>(
                             base::Duration::zero(), until - std::chrono::steady_clock::now()));
  // Read after a timeout as well, so the result then shows how far the job had come.
  auto info = job->GetInfo();
  out.err = info.Err;
  out.progress = info.Progress;
  out.writeTotal = info.WriteTotal;
  return out;
}

void Node::ReleaseMarker() { markerRelease_.Close(); }

easyrsync::RsyncFileJobPtr Node::LastJob() {
  std::lock_guard lk(mu_);
  return lastJob_;
}

}  // namespace quillora::tests::rsyncpeer
