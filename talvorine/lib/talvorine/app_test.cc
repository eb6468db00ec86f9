#include "talvorine/lib/talvorine/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/json.h"
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/api/guihost_test.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/db/namespaced.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/sha256/sha256.h"
#include "talvorine/lib/svcutil/svcutil.h"
#include "talvorine/lib/model/folder_summary.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/ur/watchedhub_test.h"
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

// Stand-ins for the tree printer: a leaf, a leaf that reports an error,
// and a service that runs its own supervisor (as the model does).
class leaf : public svcutil::ServiceWithError {
 public:
  explicit leaf(std::string name, std::optional<std::string> err = std::nullopt)
      : name_(std::move(name)), err_(std::move(err)) {}
  quillora::base::Status Serve(const quillora::base::ContextPtr&) override { return quillora::base::Ok(); }
  std::string String() const override { return name_; }
  std::optional<quillora::base::Error> Error() override {
    if (!err_) return std::nullopt;
    return quillora::base::Error(*err_);
  }

 private:
  std::string name_;
  std::optional<std::string> err_;
};

class withTree : public leaf {
 public:
  withTree(std::string name, std::optional<std::string> err = std::nullopt)
      : leaf(name, std::move(err)), sup(name + "-sup", svcutil::Spec{}) {}
  svcutil::Supervisor* OwnSupervisor() override { return &sup; }
  svcutil::Supervisor sup;
};

TEST(ServiceTree, PrintsEveryLevelSortedWithErrors) {
  svcutil::Supervisor root("main", svcutil::Spec{});
  auto inner = std::make_shared<svcutil::Supervisor>("c-inner", svcutil::Spec{});
  auto deeper = std::make_shared<svcutil::Supervisor>("y-deeper", svcutil::Spec{});
  auto wrapper = std::make_shared<withTree>("model@1", "folder gone");
  auto gone = std::make_shared<leaf>("removed");
  root.Add(wrapper);
  root.Add(inner);
  root.Add(std::make_shared<leaf>("b-broken", "disk on fire"));
  root.Add(std::make_shared<leaf>("a-leaf"));
  root.Add(std::make_shared<leaf>("Zed"));
  const uint64_t token = root.Add(gone);
  ASSERT_TRUE(root.Remove(token));
  inner->Add(deeper);
  inner->Add(std::make_shared<leaf>("x"));
  deeper->Add(std::make_shared<leaf>("z", "late"));
  wrapper->sup.Add(std::make_shared<leaf>("runner"));
  wrapper->sup.Add(std::make_shared<svcutil::Supervisor>("empty", svcutil::Spec{}));

  std::ostringstream out;
  PrintServiceTree(out, root);
  EXPECT_EQ(out.str(),
            " + main\n"
            "   - Zed\n"
            "   - a-leaf\n"
            "   - b-broken\n"
            "     -> disk on fire\n"
            "   + c-inner\n"
            "     - x\n"
            "     + y-deeper\n"
            "       - z\n"
            "         -> late\n"
            "   + model@1\n"
            "     -> folder gone\n"
            "     + empty\n"
            "     - runner\n");

  std::ostringstream one;
  leaf alone("alone", "broken");
  PrintServiceTree(one, alone);
  EXPECT_EQ(one.str(), " - alone\n   -> broken\n");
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
    AddFolder(folder, {id, other.id});
  }
  // The folder "sync" under the ID, shared with devs.
  void AddFolder(const std::string& folder, const std::vector<protocol::DeviceID>& devs) {
    auto f = c.Defaults.Folder.Copy();
    f.ID = folder;
    f.Path = dir + "/sync";
    f.FSWatcherEnabled = false;
    f.RescanIntervalS = 3600;
    f.Devices.clear();
    for (const auto& dev : devs) {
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
  std::shared_ptr<eventtest::watchedHub> hub = std::make_shared<eventtest::watchedHub>(events::NewLogger());
  events::LoggerPtr ev = hub;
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

// The host: engine instances joined by in-memory streams, and GUI
// addresses declined (no listener of the host's) unless a test serves them.
class appHost final : public appext::Manager {
 public:
  explicit appHost(std::shared_ptr<LocalManager> peers) : peers_(std::move(peers)) { gui.next = true; }
  base::Result<base::ConnPtr> Dial(const base::ContextPtr& ctx, const std::string& from, const protocol::DeviceID& target,
                                   const util::URL& uri) override {
    return peers_->Dial(ctx, from, target, uri);
  }
  base::Result<protocol::DeviceID> GetDeviceID(const appext::TLSConnectionState& state) override {
    return peers_->GetDeviceID(state);
  }
  base::Result<base::ListenerPtr> GetGuiListener(const std::string& network, const std::string& address) override {
    return gui.GetGuiListener(network, address);
  }
  void OnLocalFolderMissing(const protocol::DeviceID& local, const protocol::DeviceID& remote,
                            const std::string& folder) override {
    peers_->OnLocalFolderMissing(local, remote, folder);
  }
  std::shared_ptr<appext::ConnQueue> ServerConns(const std::string& uri) override { return peers_->ServerConns(uri); }
  void SetGuiHandler(const std::string& address, std::shared_ptr<appext::GuiHandler> handler) override {
    gui.SetGuiHandler(address, std::move(handler));
  }
  // Serves GUI addresses: the records handed over are kept.
  void ServeGui() {
    std::lock_guard g(gui.mu);
    gui.next = false;
  }

  api::guihost::hostManager gui;

 private:
  std::shared_ptr<LocalManager> peers_;
};

// The host joins the instances with in-memory streams of 16 MiB each way:
// over 64 KiB streams, pulls running in both directions at once stall
// (requests of one side stop reaching the other), a fault of the block
// exchange below the application that is reported apart.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { appext::SetMgr(mgr); }
  void TearDown() override { appext::SetMgr(nullptr); }
  std::shared_ptr<LocalManager> host = std::make_shared<LocalManager>(16 << 20);
  std::shared_ptr<appHost> mgr = std::make_shared<appHost>(host);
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
// serves no GUI address, so it listens itself (with a certificate of the
// instance's); with the GUI off there is none.
TEST_F(Engine, TheRestServerExistsOnlyWithTheGUIOn) {
  Node on("G"), off("H");
  on.c.GUI.Enabled = true;
  on.c.GUI.RawAddress = "127.0.0.1:0";
  on.Make();
  off.Make();
  auto st = on.app->Start();
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  std::ostringstream onTree;
  on.app->PrintServiceTree(onTree);
  EXPECT_NE(onTree.str().find("api.service"), std::string::npos) << onTree.str();
  EXPECT_TRUE(fsys::exists(on.locs.Get(locations::HTTPSCertFile)));
  EXPECT_EQ(on.app->Stop(0), 0);
  ASSERT_TRUE(off.app->Start().has_value());
  std::ostringstream tree;
  off.app->PrintServiceTree(tree);
  EXPECT_EQ(tree.str().find("api.service"), std::string::npos) << tree.str();
  EXPECT_NE(tree.str().find(" + main\n"), std::string::npos) << tree.str();
  // The services that run supervisors of their own list their children.
  for (const char* line : {"   + db.Lowlevel\n", "   + connections.Service\n", "   + discovery cache\n"}) {
    EXPECT_NE(tree.str().find(line), std::string::npos) << line << tree.str();
  }
  EXPECT_NE(tree.str().find("   + model@"), std::string::npos) << tree.str();
  EXPECT_NE(tree.str().find("\n     - Service@"), std::string::npos) << tree.str();
  EXPECT_EQ(off.app->Stop(0), 0);
}

// With the GUI on, the folder summary service runs in the tree and the
// REST record handed to the host holds it: a client's event poll and a
// change of the folder give a summary of the new counts. It stops with the
// instance: afterwards only the REST server's buffered subscriptions are
// left on the hub, and they go with the last holder of the REST record.
TEST_F(Engine, TheFolderSummaryServiceRunsAndStopsWithTheInstance) {
  mgr->ServeGui();
  Node a("Y");
  a.c.GUI.Enabled = true;
  a.c.GUI.RawAddress = "127.0.0.1:8384";
  a.AddFolder("solo", {a.id});
  a.Make();
  auto summaries = a.ev->Subscribe(events::FolderSummary);
  ASSERT_TRUE(a.app->Start().has_value());
  ASSERT_EQ(mgr->gui.Handed(), 1u);
  auto rec = std::dynamic_pointer_cast<api::GuiHandler>(mgr->gui.Last().second);
  ASSERT_TRUE(rec && rec->Fss) << "the REST record holds no summary service";
  std::ostringstream tree;
  a.app->PrintServiceTree(tree);
  EXPECT_NE(tree.str().find("   + FolderSummaryService@"), std::string::npos) << tree.str();

  rec->Fss->OnEventRequest();
  a.Write("one", "1");
  // The folder's runner starts on its own task after the start returns.
  bool scanned = false;
  std::string scanErr;
  for (int i = 0; i < 300 && !scanned; i++) {
    auto st = a.app->Model()->ScanFolder("solo");
    scanned = st.has_value();
    if (!scanned) {
      scanErr = st.error().Text();
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(scanned) << "the folder was never scanned within 30 s: " << scanErr;
  bool seen = false;
  for (int i = 0; i < 30 && !seen; i++) {
    auto e = summaries->Poll(2s);
    if (!e) continue;
    quillora::base::JsonWriter w;
    e->Data->WriteJSON(w);
    auto j = nlohmann::json::parse(w.Take(), nullptr, false);
    seen = j.is_object() && j["folder"] == "solo" && j["summary"]["localFiles"] == 1;
  }
  ASSERT_TRUE(seen) << "no summary of the scanned file within 60 s";
  auto r = rec->Fss->Summary("solo");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<int64_t>((*r)["globalFiles"]), 1);

  EXPECT_EQ(a.app->Stop(0), 0);
  const events::EventType rest = events::AllEvents & ~(events::LocalChangeDetected | events::RemoteChangeDetected);
  const events::EventType disk = events::LocalChangeDetected | events::RemoteChangeDetected;
  for (auto m : a.hub->Live()) {
    EXPECT_TRUE(m == rest || m == disk || m == events::FolderSummary) << "left after the stop: " << events::String(m);
  }
  // The REST record keeps them while the host holds it.
  a.app.reset();
  rec.reset();
  {
    std::lock_guard g(mgr->gui.mu);
    mgr->gui.handed.clear();
  }
  EXPECT_EQ(a.hub->Live(), std::vector<events::EventType>{events::FolderSummary});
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
  // A stop after the end keeps what the end recorded.
  EXPECT_EQ(a.app->Stop(0), 1);
  ASSERT_TRUE(a.app->Error().has_value());
  EXPECT_NE(a.app->Error()->Text().find("disk on fire"), std::string::npos);
  EXPECT_FALSE(b.app->Error().has_value()) << "the other instance runs on";
  EXPECT_EQ(b.app->Stop(0), 0);
}

// A loopback port that was free a moment ago.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The status of an answer's first line ("HTTP/1.1 200 OK" -> 200), or 0.
int StatusOf(const std::string& answer) {
  const size_t sp = answer.find(' ');
  if (!answer.starts_with("HTTP/") || sp == std::string::npos) return 0;
  return std::atoi(answer.c_str() + sp + 1);
}

// One HTTP/1.0 GET on loopback: the whole answer, head and body, or ""
// when nothing listens.
std::string Get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[16384];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// With ProfilerAddr set the instance serves CPU and heap profiles there
// while it runs, and the server goes with the instance.
TEST_F(Engine, TheProfilerServesProfilesOnItsAddressWhileTheInstanceRuns) {
  Node a("P");
  const int port = FreePort();
  ASSERT_GT(port, 0);
  Options o;
  o.ProfilerAddr = "127.0.0.1:" + std::to_string(port);
  a.Make(o);
  ASSERT_TRUE(a.app->Start().has_value());
  const std::string cpu = Get(port, "/debug/pprof/profile?duration=1");
  ASSERT_EQ(StatusOf(cpu), 200) << cpu.substr(0, 300);
  EXPECT_NE(cpu.find("filename=talvorine-cpu-darwin-arm64-"), std::string::npos) << cpu.substr(0, 300);
  const size_t body = cpu.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_GT(cpu.size(), body + 4) << "a profile has at least its header";
  const std::string heap = Get(port, "/debug/pprof/heap");
  EXPECT_EQ(StatusOf(heap), 200) << heap.substr(0, 300);
  EXPECT_NE(heap.find("filename=talvorine-heap-darwin-arm64-"), std::string::npos) << heap.substr(0, 300);
  EXPECT_EQ(StatusOf(Get(port, "/rest/system/ping")), 404) << "profiles only";
  EXPECT_EQ(a.app->Stop(0), 0);
  EXPECT_EQ(Get(port, "/debug/pprof/heap"), "") << "the server stopped with the instance";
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

// Three instances start at once; each is stopped from another task while
// its start-up runs: as soon as it has begun (its Starting event), or once
// it is done (StartupComplete). The third has the GUI on, served by the
// host, so the REST server's start may be cut short by the stop. Every
// instance ends with the stop's status, and its database opens again.
TEST_F(Engine, StopsRacingStartsOfThreeInstances) {
  mgr->ServeGui();
  struct Case {
    const char* name;
    events::EventType stopAt;
    bool gui;
  };
  const Case cases[] = {
      {"R1", events::Starting, false},
      {"R2", events::StartupComplete, false},
      {"R3", events::Starting, true},
  };
  std::vector<std::unique_ptr<Node>> nodes;
  for (const auto& c : cases) {
    nodes.push_back(std::make_unique<Node>(c.name));
    if (c.gui) {
      nodes.back()->c.GUI.Enabled = true;
      nodes.back()->c.GUI.RawAddress = "127.0.0.1:8384";
    }
    nodes.back()->Make();
  }
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < nodes.size(); i++) {
    Node* n = nodes[i].get();
    auto sub = n->ev->Subscribe(cases[i].stopAt);
    tasks.emplace_back([n] { (void)n->app->Start(); });
    tasks.emplace_back([n, sub] {
      auto e = sub->Poll(60s);
      EXPECT_TRUE(e.has_value()) << n->name << " never reached its stop point";
      EXPECT_EQ(n->app->Stop(0), 0) << n->name;
    });
  }
  for (auto& t : tasks) t.join();
  for (auto& n : nodes) {
    EXPECT_EQ(n->app->Wait(), 0) << n->name;
    n->app.reset();
    auto be = OpenDBBackend(n->locs.Get(locations::Database), config::TuningAuto);
    ASSERT_TRUE(be.has_value()) << n->name << ": " << be.error().Text();
    EXPECT_TRUE((*be)->Close().has_value());
  }
}

}  // namespace
}  // namespace talvorine::app
