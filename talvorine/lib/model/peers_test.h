// The fixture of the peer tests: a served model with peers on the far end
// of loopback TCP connections, each a fake model that records what ours
// sends, and a recording host manager for folders missing here.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/model/modelfixture_test.h"
#include "tests/fakemodel/fakemodel.h"

namespace talvorine::model::testing {

using quillora::tests::fakemodel::Call;
using quillora::tests::fakemodel::FakeConnectionInfo;
using quillora::tests::fakemodel::FakeModel;

// The host's manager as far as the model reaches it: it records the folders
// peers offer that are missing here.
class recordingManager final : public appext::Manager {
 public:
  base::Result<base::ConnPtr> Dial(const base::ContextPtr&, const std::string&, const protocol::DeviceID&,
                                   const util::URL&) override {
    return base::Fail("not dialled in tests");
  }
  base::Result<protocol::DeviceID> GetDeviceID(const appext::TLSConnectionState&) override {
    return base::Fail("no device");
  }
  base::Result<base::ListenerPtr> GetGuiListener(const std::string&, const std::string&) override {
    return std::unexpected(appext::ErrNext());
  }
  void OnLocalFolderMissing(const protocol::DeviceID& local, const protocol::DeviceID& remote,
                            const std::string& folder) override {
    std::lock_guard g(mu_);
    missing_.emplace_back(local, remote, folder);
  }
  std::shared_ptr<appext::ConnQueue> ServerConns(const std::string&) override { return nullptr; }
  void SetGuiHandler(const std::string&, std::shared_ptr<appext::GuiHandler>) override {}

  using missing = std::tuple<protocol::DeviceID, protocol::DeviceID, std::string>;
  std::vector<missing> Take() {
    std::lock_guard g(mu_);
    return std::exchange(missing_, {});
  }

 private:
  std::mutex mu_;
  std::vector<missing> missing_;  // guarded by mu_
};

// Installed once for the process, as the host does.
inline recordingManager& Manager() {
  static std::shared_ptr<recordingManager> m = [] {
    auto r = std::make_shared<recordingManager>();
    appext::SetMgr(r);
    return r;
  }();
  return *m;
}

// Waits at most ten seconds for pred.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One peer: a fake model behind the far end of a loopback TCP connection.
struct Peer {
  protocol::DeviceID id;
  std::unique_ptr<FakeModel> fm = std::make_unique<FakeModel>();
  protocol::ConnectionPtr ours;    // the model's end
  protocol::ConnectionPtr theirs;  // the fake model's end
  ~Peer() {
    fm->CloseAll();
    theirs.reset();
    ours.reset();
  }
  // The cluster configurations ours sent, in order.
  std::vector<protocol::ClusterConfig> Configs() const {
    std::vector<protocol::ClusterConfig> out;
    for (const auto& r : fm->CallsOf(Call::kClusterConfig)) out.push_back(r.config);
    return out;
  }
};

class PeerTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    (void)Manager().Take();
    raw.Defaults.Folder.Path = tmp.Join("default");
    std::filesystem::create_directories(tmp.Join("default"));
  }
  void TearDown() override {
    peers_.clear();
    ModelTest::TearDown();
  }

  // A loopback TCP connection from the device to the model, registered with
  // AddConnection (which starts it and sends the first cluster
  // configuration); `synced` waits until the model handled the peer's
  // own first (empty) cluster configuration.
  std::shared_ptr<Peer> Connect(uint8_t dev, protocol::Hello hello = {}, bool synced = true) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return nullptr;
    auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    auto c = base::Dial("tcp", (*l)->ListenAddr().address);
    auto s = accepted.get();
    (void)(*l)->Close();
    EXPECT_TRUE(c && s);
    if (!c || !s) return nullptr;
    auto p = std::make_shared<Peer>();
    p->id = TestDev(dev);
    auto info = std::make_shared<FakeConnectionInfo>((*c)->RemoteAddr(), "tcp-client");
    auto theirInfo = std::make_shared<FakeConnectionInfo>((*s)->RemoteAddr(), "tcp-server");
    p->ours = protocol::NewConnection(TestDev(dev), *c, *m, info, protocol::CompressionMetadata, {});
    p->theirs = protocol::NewConnection(TestDev(1), *s, *p->fm, theirInfo, protocol::CompressionMetadata, {});
    protocol::Hello mine;
    mine.ClientName = "zidov";
    mine.ClientVersion = "v1.17.0";
    p->fm->AddConnection(p->theirs, mine);
    m->AddConnection(p->ours, hello);
    if (synced) {
      EXPECT_TRUE(WaitFor([&] { return m->remotePausedFolders(TestDev(dev)).has_value(); }))
          << "the model never handled the peer's first cluster configuration";
    }
    peers_.push_back(p);
    return p;
  }

  // A folder entry listing the devices (our own first).
  protocol::Folder CCFolder(const std::string& id, std::vector<uint8_t> devices) {
    protocol::Folder f;
    f.ID = id;
    f.Label = "Label " + id;
    for (auto d : devices) {
      protocol::Device pd;
      pd.ID = TestDev(d);
      pd.Name = "dev" + std::to_string(d);
      f.Devices.push_back(pd);
    }
    return f;
  }
  protocol::ClusterConfig CC(std::vector<protocol::Folder> folders) {
    protocol::ClusterConfig cm;
    cm.Folders = std::move(folders);
    return cm;
  }

  std::vector<std::shared_ptr<Peer>> peers_;
};

}  // namespace talvorine::model::testing
