#include "talvorine/lib/talvorine/app.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/context.h"
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/db/namespaced.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/sha256/sha256.h"
#include "tests/enginenode/manager.h"

namespace talvorine::app {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using quillora::tests::enginenode::LocalManager;

std::string FileBytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One engine instance's host side: its folders, certificate, served
// configuration and event hub, and the App.
class Node {
 public:
  explicit Node(const std::string& name) : name(name) {
    std::string tmpl = (fsys::temp_directory_path() / ("tvnode-" + name + "-XXXXXX")).string();
    dir = ::mkdtemp(tmpl.data());
    fsys::create_directories(dir + "/cfg");
    fsys::create_directories(dir + "/data");
    fsys::create_directories(dir + "/sync");
    auto [l, err] = locations::CreateLocations(dir, dir + "/cfg", dir + "/data");
    locs = *l;
    cert = *LoadOrGenerateCertificate(locs);
    id = CertificateID(*cert);
    url = "quil2://share.NODE" + name + ".0";
    c = config::New(id);
    c.Options.RawListenAddresses = {url};
    c.Options.GlobalAnnEnabled = false;
    c.Options.LocalAnnEnabled = false;
    c.Options.NATEnabled = false;
    c.Options.RelaysEnabled = false;
    c.Options.ReconnectIntervalS = 1;
    c.GUI.Enabled = false;
  }
  ~Node() {
    app.reset();
    if (cancel) cancel();
    for (auto& t : tasks) t.join();
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
  void Share(const Node& other, const std::string& folder) {
    auto d = config::New(other.id).Devices[0];
    d.DeviceID = other.id;
    d.Name = other.name;
    d.Addresses = {other.url};
    c.Devices.push_back(d);
    auto f = c.Defaults.Folder.Copy();
    f.ID = folder;
    f.Path = dir + "/sync";
    f.FSWatcherEnabled = false;
    f.RescanIntervalS = 3600;
    f.Devices.clear();
    for (const auto& dev : {id, other.id}) {
      config::FolderDeviceConfiguration fd;
      fd.DeviceID = dev;
      f.Devices.push_back(fd);
    }
    c.Folders.push_back(f);
  }
  // Serves the hub and the configuration, then makes the App.
  void Make(Options opts = {}) {
    ASSERT_TRUE(c.prepare(id).has_value());
    cfg = config::Wrap(locs.Get(locations::ConfigFile), c, id, ev);
    auto [ctx, cncl] = base::WithCancel(base::Background());
    cancel = cncl;
    tasks.emplace_back([e = ev, ctx] { (void)e->Serve(ctx); });
    tasks.emplace_back([w = cfg, ctx] { (void)w->Serve(ctx); });
    auto be = OpenDBBackend(locs.Get(locations::Database), config::TuningAuto);
    ASSERT_TRUE(be.has_value()) << be.error().Text();
    auto a = App::New(cfg, *be, ev, locs, cert, opts);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    app = std::move(*a);
  }
  void Write(const std::string& rel, const std::string& data) {
    fsys::create_directories(fsys::path(dir + "/sync/" + rel).parent_path());
    std::ofstream(dir + "/sync/" + rel, std::ios::binary) << data;
  }
  std::string Sum(const std::string& rel) const {
    std::string p = dir + "/sync/" + rel;
    if (!fsys::exists(p)) return "";
    return sha256::Hex(sha256::SumSHA256(FileBytes(p)));
  }

  std::string name, dir, url;
  locations::LocationDirs locs;
  tlsconn::CertificatePtr cert;
  protocol::DeviceID id;
  config::Configuration c;
  events::LoggerPtr ev = events::NewLogger();
  config::WrapperPtr cfg;
  std::unique_ptr<App> app;
  base::CancelFunc cancel;
  std::vector<std::thread> tasks;
};

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The host joins the instances with in-memory streams of 16 MiB each way:
// over 64 KiB streams, pulls running in both directions at once stall
// (requests of one side stop reaching the other), a fault of the block
// exchange below the application that is reported apart.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { appext::SetMgr(host); }
  void TearDown() override { appext::SetMgr(nullptr); }
  std::shared_ptr<LocalManager> host = std::make_shared<LocalManager>(16 << 20);
};

TEST_F(Engine, WaitOnAnInstanceThatNeverStartedReturnsAtOnce) {
  Node a("W");
  a.Make();
  EXPECT_EQ(a.app->Wait(), 0);
  EXPECT_FALSE(a.app->Error().has_value());
}

TEST_F(Engine, TwoInstancesSyncATreeBothWaysAndStopCleanly) {
  Node a("A"), b("B");
  a.Share(b, "shared");
  b.Share(a, "shared");
  host->Register(a.url, a.id);
  host->Register(b.url, b.id);
  // 16 MiB: 8 MiB on each side, in files of 2 MiB.
  std::map<std::string, std::string> want;
  for (int i = 0; i < 4; i++) {
    std::string da = RandomBytes(2 << 20, 100 + i), db = RandomBytes(2 << 20, 200 + i);
    a.Write("from-a/f" + std::to_string(i), da);
    b.Write("from-b/dir/f" + std::to_string(i), db);
    want["from-a/f" + std::to_string(i)] = sha256::Hex(sha256::SumSHA256(da));
    want["from-b/dir/f" + std::to_string(i)] = sha256::Hex(sha256::SumSHA256(db));
  }
  a.Make();
  b.Make();
  ASSERT_TRUE(a.app->Start().has_value());
  ASSERT_TRUE(b.app->Start().has_value());
  EXPECT_EQ(a.app->MyID(), a.id);

  auto synced = [&] {
    for (const auto& [rel, sum] : want) {
      if (a.Sum(rel) != sum || b.Sum(rel) != sum) return false;
    }
    return true;
  };
  bool done = false;
  for (int i = 0; i < 1800 && !done; i++) {
    done = synced();
    if (!done) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(done) << "the tree did not sync both ways within 180 s";

  EXPECT_EQ(a.app->Stop(0), 0);
  EXPECT_EQ(b.app->Stop(0), 0);
  EXPECT_EQ(a.app->Wait(), 0);
  EXPECT_FALSE(a.app->Error().has_value());
  EXPECT_EQ(b.app->Stop(3), 0) << "the first stop's status wins";
  for (Node* n : {&a, &b}) {
    auto be = OpenDBBackend(n->locs.Get(locations::Database), config::TuningAuto);
    ASSERT_TRUE(be.has_value()) << n->name << ": " << be.error().Text();
    auto prev = db::NewMiscDataNamespace(*be).String("prevVersion");
    ASSERT_TRUE(prev.has_value());
    EXPECT_EQ(prev->value, "v1.17.0");
    EXPECT_TRUE((*be)->Close().has_value());
  }
}

TEST_F(Engine, AShortIDClashStopsTheStartWithStatusOne) {
  Node a("S");
  std::array<uint8_t, protocol::DeviceID::kLen> x{}, y{};
  x.fill(1);
  y.fill(1);
  y[31] = 2;  // the same first 8 bytes
  for (const auto& raw : {x, y}) {
    auto d = config::New(protocol::DeviceID(raw)).Devices[0];
    d.DeviceID = protocol::DeviceID(raw);
    a.c.Devices.push_back(d);
  }
  a.Make();
  auto st = a.app->Start();
  ASSERT_FALSE(st.has_value());
  const std::string want = protocol::DeviceID(y).String() + " in conflict with " + protocol::DeviceID(x).String();
  EXPECT_EQ(st.error().Text(), want);
  EXPECT_EQ(a.app->Wait(), 1);
  ASSERT_TRUE(a.app->Error().has_value());
  EXPECT_EQ(a.app->Error()->Text(), want);
}

// With the GUI on, the REST server is part of the start: the host here
// serves no GUI address and the own listener is not built, so the start
// fails with that; with the GUI off it succeeds.
TEST_F(Engine, TheRestServerExistsOnlyWithTheGUIOn) {
  Node on("G"), off("H");
  on.c.GUI.Enabled = true;
  on.c.GUI.RawAddress = "127.0.0.1:0";
  on.Make();
  off.Make();
  auto st = on.app->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "own listener not built");
  EXPECT_EQ(on.app->Wait(), 1);
  ASSERT_TRUE(off.app->Start().has_value());
  std::ostringstream tree;
  off.app->PrintServiceTree(tree);
  EXPECT_EQ(tree.str().find("api.service"), std::string::npos) << tree.str();
  EXPECT_NE(tree.str().find(" + main\n"), std::string::npos) << tree.str();
  EXPECT_NE(tree.str().find("   - db.Lowlevel\n"), std::string::npos) << tree.str();
  EXPECT_EQ(off.app->Stop(0), 0);
}

TEST_F(Engine, AFatalDatabaseErrorEndsThatInstanceOnly) {
  Node a("F"), b("K");
  a.Make();
  b.Make();
  ASSERT_TRUE(a.app->Start().has_value());
  ASSERT_TRUE(b.app->Start().has_value());
  a.app->DB()->ReportFatal(base::Error("disk on fire"));
  EXPECT_EQ(a.app->Wait(), 1);
  ASSERT_TRUE(a.app->Error().has_value());
  EXPECT_NE(a.app->Error()->Text().find("disk on fire"), std::string::npos) << a.app->Error()->Text();
  EXPECT_FALSE(b.app->Error().has_value()) << "the other instance runs on";
  EXPECT_EQ(b.app->Stop(0), 0);
}

TEST_F(Engine, AStoredVersionWithASuffixIsTheSameVersionAndIsRewritten) {
  Node a("V");
  {
    auto be = OpenDBBackend(a.locs.Get(locations::Database), config::TuningAuto);
    ASSERT_TRUE(be.has_value());
    ASSERT_TRUE(db::NewMiscDataNamespace(*be).PutString("prevVersion", "v1.17.0-dirty").has_value());
    ASSERT_TRUE((*be)->Close().has_value());
  }
  a.Make();
  ASSERT_TRUE(a.app->Start().has_value());
  EXPECT_EQ(a.app->Stop(0), 0);
  auto be = OpenDBBackend(a.locs.Get(locations::Database), config::TuningAuto);
  ASSERT_TRUE(be.has_value());
  EXPECT_EQ(db::NewMiscDataNamespace(*be).String("prevVersion")->value, "v1.17.0");
  EXPECT_TRUE((*be)->Close().has_value());
}

// Three instances start at once; each is stopped from another task as soon
// as its start-up has begun, whatever step it has reached.
TEST_F(Engine, StopsRacingStartsOfThreeInstances) {
  std::vector<std::unique_ptr<Node>> nodes;
  for (const char* n : {"R1", "R2", "R3"}) {
    nodes.push_back(std::make_unique<Node>(n));
    if (nodes.size() == 3) {
      // With the GUI on: the REST server may never run when the stop comes first.
      nodes.back()->c.GUI.Enabled = true;
      nodes.back()->c.GUI.RawAddress = "127.0.0.1:0";
    }
    nodes.back()->Make();
  }
  std::vector<std::thread> tasks;
  for (auto& n : nodes) {
    auto sub = n->ev->Subscribe(events::Starting);
    tasks.emplace_back([&n] { (void)n->app->Start(); });
    tasks.emplace_back([&n, sub] {
      auto e = sub->Poll(60s);
      EXPECT_TRUE(e.has_value()) << n->name << " never began its start";
      EXPECT_EQ(n->app->Stop(0), 0) << n->name;
    });
  }
  for (auto& t : tasks) t.join();
  for (auto& n : nodes) EXPECT_EQ(n->app->Wait(), 0) << n->name;
}

}  // namespace
}  // namespace talvorine::app
