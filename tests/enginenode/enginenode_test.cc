// Two engine instances in processes of their own, joined over loopback by
// their host stand-ins: both dial in ramp-up, a connection survives, a
// block crosses it, the status maps read as the REST layer shows them, and
// a stop closes everything and exits cleanly. Then the same over TCP and
// TLS (the nodes' test listeners), on loopback and in lab networks: found
// through global discovery, through local discovery on a LAN, and through a
// gateway's port forward.
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/conn.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "tests/fakecloud/enginerelay.h"
#include "tests/fakecloud/client.h"
#include "tests/netlab/netlab.h"
#include "tests/netlab/process.h"

namespace quillora::tests::enginenode {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct NodeOptions {
  nlohmann::json discovery = nullptr;
  // A listen URL for the node's test TCP listener ("tcp://0.0.0.0:0").
  std::string tcpListen;
  // Relays enabled, and a relay URL to listen on.
  bool relays = false;
  std::string relayListen;
  // Engine log facilities whose debug lines the node prints.
  std::vector<std::string> debug;
  // Runs the node inside this namespace of a lab.
  netlab::Namespace* ns = nullptr;
  // The shortest time between two dials of one address (0: the node's
  // default).
  int reconnectS = 0;
};

class Node {
 public:
  Node(const std::string& dir, const std::string& url, const NodeOptions& o = {}) : dir_(dir), url_(url) {
    fs::create_directories(dir);
    nlohmann::json args{{"dir", dir}, {"url", url}, {"listen", "127.0.0.1:0"}};
    if (!o.discovery.is_null()) args["discovery"] = o.discovery;
    if (!o.tcpListen.empty()) args["tcpListen"] = o.tcpListen;
    if (!o.debug.empty()) args["debug"] = o.debug;
    if (o.relays) args["relays"] = true;
    if (!o.relayListen.empty()) args["relayListen"] = o.relayListen;
    if (o.reconnectS > 0) args["reconnectS"] = o.reconnectS;
    std::vector<std::string> argv{ENGINENODE_PROGRAM, args.dump()};
    prog_ = o.ns ? o.ns->Start(argv) : std::make_unique<netlab::Program>(argv, dir + "/node.log");
  }
  // Reads the ready line; false when it did not come.
  bool Ready() {
    if (!prog_->WaitOutput("\"ready\"", 20s)) return false;
    for (const auto& j : Lines("ready")) {
      id_ = j["ready"]["id"];
      addr_ = j["ready"]["addr"];
    }
    return !id_.empty();
  }
  void Command(const nlohmann::json& cmd) {
    int fd = ::open((dir_ + "/cmd").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << "no command FIFO";
    std::string line = cmd.dump() + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
    ::close(fd);
  }
  std::vector<nlohmann::json> Lines(const std::string& key) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(prog_->Output());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.is_object() && j.contains(key)) out.push_back(j);
    }
    return out;
  }
  // Waits for the count of lines with the key to exceed n.
  // Waits for it to exit on its own; its exit status, or -2 when it did not.
  int Exited(std::chrono::milliseconds bound = 20s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (prog_->Running()) {
      if (std::chrono::steady_clock::now() > end) return -2;
      std::this_thread::sleep_for(20ms);
    }
    return prog_->Stop();
  }
  bool WaitLines(const std::string& key, size_t n, std::chrono::milliseconds bound = 20s) const {
    auto end = std::chrono::steady_clock::now() + bound;
    while (Lines(key).size() <= n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  netlab::Program& Prog() { return *prog_; }
  const std::string& ID() const { return id_; }
  const std::string& Addr() const { return addr_; }
  const std::string& URL() const { return url_; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_, url_, id_, addr_;
  std::unique_ptr<netlab::Program> prog_;
};

TEST(EngineNode, TwoProcessesConnectOverLoopback) {
  std::string root = fs::temp_directory_path() / ("enginenode-" + std::to_string(::getpid()));
  fs::remove_all(root);
  Node a(root + "/a", "quil2://share.NODEA.0"), b(root + "/b", "quil2://endpoint.NODEB.0");
  ASSERT_TRUE(a.Ready()) << a.Prog().Output();
  ASSERT_TRUE(b.Ready()) << b.Prog().Output();
  fs::create_directories(b.Dir() + "/data/f");
  std::ofstream(b.Dir() + "/data/f/x") << "hello block";

  a.Command({{"cmd", "peer"}, {"url", b.URL()}, {"addr", b.Addr()}});
  b.Command({{"cmd", "peer"}, {"url", a.URL()}, {"addr", a.Addr()}});
  a.Command({{"cmd", "device"}, {"id", b.ID()}, {"addresses", {b.URL()}}});
  b.Command({{"cmd", "device"}, {"id", a.ID()}, {"addresses", {a.URL()}}});
  ASSERT_TRUE(a.Prog().WaitOutput("\"connected\":\"" + b.ID() + "\"", 30s)) << a.Prog().Output();
  ASSERT_TRUE(b.Prog().WaitOutput("\"connected\":\"" + a.ID() + "\"", 30s)) << b.Prog().Output();

  // Both dialled: whatever raced, a block fetch gets through within a few
  // passes of the connect loop.
  bool fetched = false;
  for (int i = 0; i < 40 && !fetched; i++) {
    size_t before = a.Lines("fetched").size() + a.Lines("fetchError").size();
    a.Command({{"cmd", "fetch"}, {"id", b.ID()}, {"folder", "f"}, {"name", "x"}, {"size", 11}});
    auto end = std::chrono::steady_clock::now() + 20s;
    while (a.Lines("fetched").size() + a.Lines("fetchError").size() == before &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    for (const auto& j : a.Lines("fetched")) fetched = fetched || j["fetched"] == "hello block";
    if (!fetched) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(fetched) << a.Prog().Output();
  std::string both = a.Prog().Output() + b.Prog().Output();
  EXPECT_EQ(both.find("\"error\""), std::string::npos) << both;

  size_t statuses = a.Lines("status").size();
  a.Command({{"cmd", "status"}});
  ASSERT_TRUE(a.WaitLines("status", statuses));
  auto st = a.Lines("status").back()["status"];
  ASSERT_TRUE(st["lastDialStatus"].contains(b.URL())) << st.dump();
  EXPECT_TRUE(st["lastDialStatus"][b.URL()]["when"].is_string());
  EXPECT_TRUE(st["connectionServiceStatus"][a.URL()]["error"].is_null()) << st.dump();
  EXPECT_EQ(st["connectionServiceStatus"][a.URL()]["wanAddresses"], nlohmann::json::array({a.URL()}));
  EXPECT_EQ(st["connectionServiceStatus"][a.URL()]["lanAddresses"], nlohmann::json::array());
  EXPECT_FALSE(a.Lines("event").empty()) << "no listen-address event";
  EXPECT_EQ(st["connections"], 1) << "one connection per pair";

  a.Command({{"cmd", "stop"}});
  ASSERT_TRUE(a.Prog().WaitOutput("\"stopped\":true", 30s)) << "A did not stop in time: " << a.Prog().Output();
  EXPECT_EQ(a.Exited(), 0) << "A did not exit cleanly after stopping";
  // B sees its connection go.
  EXPECT_TRUE(b.Prog().WaitOutput("\"closed\":\"" + a.ID() + "\"", 30s)) << b.Prog().Output();
  b.Command({{"cmd", "stop"}});
  ASSERT_TRUE(b.Prog().WaitOutput("\"stopped\":true", 30s)) << b.Prog().Output();
  EXPECT_EQ(b.Exited(), 0) << "B did not exit cleanly after stopping";
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillora::tests::enginenode

namespace quillora::tests::enginenode {
namespace {

// The device ID of a PEM certificate (SHA-256 of its DER form).
std::string IDOfPEM(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return talvorine::protocol::NewDeviceID(bytes).String();
}

TEST(EngineNode, DynamicDevicesFindEachOtherThroughGlobalDiscovery) {
  auto cloud = fakecloud::FakeCloud::Start({.args = {"-gdisc", "127.0.0.1:0"}});
  ASSERT_TRUE(cloud) << cloud.error().Text();
  const std::string server =
      "https://" + (*cloud)->Addrs().gdisc + "/?id=" + IDOfPEM((*cloud)->Id().gdisc_cert);
  std::string root = fs::temp_directory_path() / ("enginenode-gd-" + std::to_string(::getpid()));
  fs::remove_all(root);
  nlohmann::json disco{{"global", {server}}};
  Node a(root + "/a", "quil2://share.NODEA.0", {.discovery = disco}),
      b(root + "/b", "quil2://endpoint.NODEB.0", {.discovery = disco});
  ASSERT_TRUE(a.Ready()) << a.Prog().Output();
  ASSERT_TRUE(b.Ready()) << b.Prog().Output();

  // Each announces its quil2 URL under its own ID.
  for (Node* n : {&a, &b}) {
    auto rec = (*cloud)->WaitRecord(
        "gdisc", [n](const nlohmann::json& r) { return r["method"] == "POST" && r["device"] == n->ID(); }, 30s);
    ASSERT_TRUE(rec) << "no announcement of " << n->URL() << ": " << n->Prog().Output();
    EXPECT_EQ((*rec)["body"], "{\"addresses\":[\"" + n->URL() + "\"]}");
  }
  // The host routes quil2 URLs; the addresses come from discovery only.
  a.Command({{"cmd", "peer"}, {"url", b.URL()}, {"addr", b.Addr()}});
  b.Command({{"cmd", "peer"}, {"url", a.URL()}, {"addr", a.Addr()}});
  a.Command({{"cmd", "device"}, {"id", b.ID()}, {"addresses", {"dynamic"}}});
  b.Command({{"cmd", "device"}, {"id", a.ID()}, {"addresses", {"dynamic"}}});
  ASSERT_TRUE(a.Prog().WaitOutput("\"connected\":\"" + b.ID() + "\"", 60s)) << a.Prog().Output();
  ASSERT_TRUE(b.Prog().WaitOutput("\"connected\":\"" + a.ID() + "\"", 60s)) << b.Prog().Output();

  size_t seen = a.Lines("discovery").size();
  a.Command({{"cmd", "discovery"}});
  ASSERT_TRUE(a.WaitLines("discovery", seen));
  auto d = a.Lines("discovery").back()["discovery"];
  EXPECT_TRUE(d["childErrors"]["global@https://" + (*cloud)->Addrs().gdisc + "/"].is_null()) << d.dump();
  EXPECT_EQ(d["cache"][b.ID()]["addresses"], nlohmann::json::array({b.URL()})) << d.dump();

  for (Node* n : {&a, &b}) {
    n->Command({{"cmd", "stop"}});
    ASSERT_TRUE(n->Prog().WaitOutput("\"stopped\":true", 30s)) << n->Prog().Output();
    EXPECT_EQ(n->Exited(), 0);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillora::tests::enginenode

namespace quillora::tests::enginenode {
namespace {

// The first "connected" line of the node naming the device, within the bound.
std::optional<nlohmann::json> ConnectedTo(Node& n, const std::string& id, std::chrono::milliseconds bound = 60s) {
  if (!n.Prog().WaitOutput("\"connected\":\"" + id + "\"", bound)) return std::nullopt;
  for (const auto& j : n.Lines("connected")) {
    if (j["connected"] == id) return j;
  }
  return std::nullopt;
}

// The last connection to `id` the node reported (it has reported one).
std::optional<nlohmann::json> LastConnectedTo(Node& n, const std::string& id) {
  std::optional<nlohmann::json> last;
  for (const auto& j : n.Lines("connected")) {
    if (j["connected"] == id) last = j;
  }
  return last;
}

// The addresses the node's test TCP listener (listen URL `url`) reports.
nlohmann::json ListenerAddresses(Node& n, const std::string& url) {
  for (int i = 0; i < 200; i++) {
    size_t seen = n.Lines("status").size();
    n.Command({{"cmd", "status"}});
    if (!n.WaitLines("status", seen)) break;
    auto st = n.Lines("status").back()["status"]["connectionServiceStatus"];
    if (st.contains(url) && !st[url]["wanAddresses"].empty()) return st[url]["wanAddresses"];
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// A block served by `from` fetched by `to` over their connection.
bool FetchesABlock(Node& to, Node& from) {
  fs::create_directories(from.Dir() + "/data/f");
  std::ofstream(from.Dir() + "/data/f/x") << "hello block";
  for (int i = 0; i < 20; i++) {
    size_t before = to.Lines("fetched").size() + to.Lines("fetchError").size();
    to.Command({{"cmd", "fetch"}, {"id", from.ID()}, {"folder", "f"}, {"name", "x"}, {"size", 11}});
    auto end = std::chrono::steady_clock::now() + 20s;
    while (to.Lines("fetched").size() + to.Lines("fetchError").size() == before &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    for (const auto& j : to.Lines("fetched")) {
      if (j["fetched"] == "hello block") return true;
    }
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

std::string HostOf(const std::string& hostport) {
  auto hp = base::SplitHostPort(hostport);
  return hp ? hp->first : "";
}

void StopBoth(Node& a, Node& b) {
  for (Node* n : {&a, &b}) {
    n->Command({{"cmd", "stop"}});
    ASSERT_TRUE(n->Prog().WaitOutput("\"stopped\":true", 30s)) << n->Prog().Output();
    EXPECT_EQ(n->Exited(), 0);
  }
}

TEST(EngineNode, TwoProcessesOverTCPAndTLSIdentifiedByCertificate) {
  std::string root = fs::temp_directory_path() / ("enginenode-tcp-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const std::string listen = "tcp://127.0.0.1:0";
  Node a(root + "/a", "quil2://share.NODEA.0", {.tcpListen = listen, .debug = {"connections"}}),
      b(root + "/b", "quil2://endpoint.NODEB.0", {.tcpListen = listen});
  ASSERT_TRUE(a.Ready()) << a.Prog().Output();
  ASSERT_TRUE(b.Ready()) << b.Prog().Output();
  auto bAddrs = ListenerAddresses(b, listen);
  ASSERT_TRUE(bAddrs.is_array()) << b.Prog().Output();
  const std::string bURL = bAddrs[0];
  ASSERT_EQ(bURL.rfind("tcp://127.0.0.1:", 0), 0u) << bURL;

  // Only A dials: B knows A without addresses.
  b.Command({{"cmd", "device"}, {"id", a.ID()}, {"addresses", {"dynamic"}}});
  a.Command({{"cmd", "device"}, {"id", b.ID()}, {"addresses", {bURL}}});
  auto ca = ConnectedTo(a, b.ID());
  ASSERT_TRUE(ca) << a.Prog().Output();
  auto cb = ConnectedTo(b, a.ID());
  ASSERT_TRUE(cb) << b.Prog().Output();
  EXPECT_EQ((*ca)["type"], "tcp-client");
  EXPECT_EQ((*cb)["type"], "tcp-server");
  EXPECT_EQ((*ca)["priority"], 10);
  EXPECT_EQ((*ca)["crypto"].get<std::string>().rfind("TLS1.3-", 0), 0u) << ca->dump();
  EXPECT_EQ((*ca)["remote"], bURL.substr(6));
  // The connect loop dialled B's loopback address as a LAN one.
  EXPECT_NE(a.Prog().Output().find("dialing " + b.ID() + " " + bURL + " prio 9"), std::string::npos)
      << a.Prog().Output();
  ASSERT_TRUE(FetchesABlock(a, b)) << a.Prog().Output();

  // A also expects another device at B's address: what answers there is B
  // by its certificate, so the new connection is B's second one and goes.
  const std::string other = talvorine::protocol::NewDeviceID("not the device at that address").String();
  a.Command({{"cmd", "device"}, {"id", other}, {"addresses", {bURL}}});
  ASSERT_TRUE(a.Prog().WaitOutput("dialing " + other + " " + bURL, 30s)) << a.Prog().Output();
  // Within its first 10 s the established connection stays, later the
  // new one takes its place; either way it is B's.
  bool weighed = false;
  for (int i = 0; i < 600 && !weighed; i++) {
    std::string out = a.Prog().Output();
    weighed = out.find("Connected to already connected device " + b.ID()) != std::string::npos ||
              out.find("Switching connections " + b.ID()) != std::string::npos;
    if (!weighed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(weighed) << a.Prog().Output();
  for (const auto& j : a.Lines("connected")) EXPECT_NE(j["connected"], other) << j.dump();
  size_t seen = a.Lines("status").size();
  a.Command({{"cmd", "status"}});
  ASSERT_TRUE(a.WaitLines("status", seen));
  EXPECT_EQ(a.Lines("status").back()["status"]["connections"], 1);
  StopBoth(a, b);
  fs::remove_all(root);
}

TEST(EngineNodeLab, LocalDiscoveryFindsTheAnnouncedTCPListener) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("EngineNodeLab.LocalDiscovery");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& ha = lab.AddHost(gw, "a");
  auto& hb = lab.AddHost(gw, "b");
  const std::string root = lab.Folder() + "/nodes", listen = "tcp://0.0.0.0:0";
  nlohmann::json disco{{"local", true}};
  Node a(root + "/a", "quil2://share.NODEA.0",
         {.discovery = disco, .tcpListen = listen, .debug = {"connections"}, .ns = &ha}),
      b(root + "/b", "quil2://endpoint.NODEB.0",
        {.discovery = disco, .tcpListen = listen, .debug = {"connections"}, .ns = &hb});
  ASSERT_TRUE(a.Ready()) << a.Prog().Output();
  ASSERT_TRUE(b.Ready()) << b.Prog().Output();

  // Each announces its listener with the unspecified host; the other keeps
  // it with the sender's address in its place.
  std::map<Node*, std::string> port;
  for (Node* n : {&a, &b}) {
    auto addrs = ListenerAddresses(*n, listen);
    ASSERT_TRUE(addrs.is_array()) << n->Prog().Output();
    const std::string u = addrs[0];
    ASSERT_EQ(u.rfind("tcp://0.0.0.0:", 0), 0u) << u;
    port[n] = u.substr(std::string("tcp://0.0.0.0:").size());
  }
  struct Pair {
    Node *hearer, *sender;
    netlab::Host* senderHost;
  };
  for (auto [hearer, sender, host] : {Pair{&a, &b, &hb}, Pair{&b, &a, &ha}}) {
    // The first announcement may precede the listener; the next one comes
    // within 30 s.
    const std::string want = "tcp://" + host->Address() + ":" + port[sender];
    bool heard = false;
    for (int i = 0; i < 900 && !heard; i++) {
      size_t seen = hearer->Lines("discovery").size();
      hearer->Command({{"cmd", "discovery"}});
      ASSERT_TRUE(hearer->WaitLines("discovery", seen));
      auto cache = hearer->Lines("discovery").back()["discovery"]["cache"];
      if (cache.contains(sender->ID())) {
        for (const auto& u : cache[sender->ID()]["addresses"]) heard = heard || u == want;
      }
      if (!heard) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(heard) << "no discovery of " << want << ": " << hearer->Prog().Output();
    bool event = false;
    for (const auto& j : hearer->Lines("event")) {
      if (j["event"] != "DeviceDiscovered") continue;
      event = event || j["data"].value("data", nlohmann::json::object()).value("device", "") == sender->ID();
    }
    EXPECT_TRUE(event) << "no DeviceDiscovered event for the sender";
  }

  // Devices with only "dynamic" addresses: the connect loop takes the
  // discovered ones and reaches the listener over TCP and TLS.
  a.Command({{"cmd", "device"}, {"id", b.ID()}, {"addresses", {"dynamic"}}});
  b.Command({{"cmd", "device"}, {"id", a.ID()}, {"addresses", {"dynamic"}}});
  auto ca = ConnectedTo(a, b.ID());
  ASSERT_TRUE(ca) << a.Prog().Output();
  auto cb = ConnectedTo(b, a.ID());
  ASSERT_TRUE(cb) << b.Prog().Output();
  // Both ends may dial at once and first report the connection each
  // accepted; the one of the two that is kept is reported last at both ends.
  std::set<std::string> types;
  for (int i = 0; i < 600; i++) {
    ca = LastConnectedTo(a, b.ID());
    cb = LastConnectedTo(b, a.ID());
    types = {(*ca)["type"], (*cb)["type"]};
    if (types == std::set<std::string>{"tcp-client", "tcp-server"}) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(types, (std::set<std::string>{"tcp-client", "tcp-server"})) << ca->dump() << cb->dump();
  EXPECT_EQ(HostOf((*ca)["remote"]), hb.Address());
  EXPECT_EQ(HostOf((*cb)["remote"]), ha.Address());
  // The LAN address was dialled with the LAN bonus.
  std::string dialled = a.Prog().Output() + b.Prog().Output();
  EXPECT_TRUE(dialled.find("connected to " + b.ID() + " 9 using") != std::string::npos ||
              dialled.find("connected to " + a.ID() + " 9 using") != std::string::npos)
      << dialled;
  ASSERT_TRUE(FetchesABlock(a, b)) << a.Prog().Output();
  StopBoth(a, b);
}

TEST(EngineNodeLab, TCPThroughAGatewaysPortForward) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("EngineNodeLab.PortForward");
  auto& gw1 = lab.AddGateway("gw1", netlab::Nat::kPortRestricted);
  auto& gw2 = lab.AddGateway("gw2", netlab::Nat::kPortRestricted);
  auto& ha = lab.AddHost(gw1, "a");
  auto& hb = lab.AddHost(gw2, "b");
  const std::string root = lab.Folder() + "/nodes", listen = "tcp://0.0.0.0:0";
  Node a(root + "/a", "quil2://share.NODEA.0", {.tcpListen = listen, .ns = &ha}),
      b(root + "/b", "quil2://endpoint.NODEB.0", {.debug = {"connections"}, .ns = &hb});
  ASSERT_TRUE(a.Ready()) << a.Prog().Output();
  ASSERT_TRUE(b.Ready()) << b.Prog().Output();
  auto addrs = ListenerAddresses(a, listen);
  ASSERT_TRUE(addrs.is_array()) << a.Prog().Output();
  const std::string aPort = addrs[0].get<std::string>().substr(std::string("tcp://0.0.0.0:").size());
  // The engine's default port on gw1's public side leads to A's listener.
  gw1.Iptables({"-t", "nat", "-A", "PREROUTING", "-i", netlab::Gateway::kWanDevice, "-p", "tcp", "--dport", "22000",
                "-j", "DNAT", "--to-destination", ha.Address() + ":" + aPort});

  a.Command({{"cmd", "device"}, {"id", b.ID()}, {"addresses", {"dynamic"}}});
  // No port: 22000 is filled in.
  b.Command({{"cmd", "device"}, {"id", a.ID()}, {"addresses", {"tcp://" + gw1.WanAddress()}}});
  auto cb = ConnectedTo(b, a.ID());
  ASSERT_TRUE(cb) << b.Prog().Output();
  auto ca = ConnectedTo(a, b.ID());
  ASSERT_TRUE(ca) << a.Prog().Output();
  EXPECT_EQ((*cb)["type"], "tcp-client");
  EXPECT_EQ((*cb)["remote"], gw1.WanAddress() + ":22000");
  EXPECT_EQ((*ca)["type"], "tcp-server");
  // A sees B's gateway.
  EXPECT_EQ(HostOf((*ca)["remote"]), gw2.WanAddress());
  // A public address is no LAN one: no bonus.
  EXPECT_NE(b.Prog().Output().find("connected to " + a.ID() + " 10 using"), std::string::npos) << b.Prog().Output();
  ASSERT_TRUE(FetchesABlock(b, a)) << b.Prog().Output();
  StopBoth(a, b);
}

// Sends a command that answers one line with `key`; the newest such line,
// or null when none came.
nlohmann::json Ask(Node& n, const nlohmann::json& cmd, const std::string& key) {
  size_t seen = n.Lines(key).size();
  n.Command(cmd);
  if (!n.WaitLines(key, seen)) return nullptr;
  return n.Lines(key).back()[key];
}

// The bytes `holder`'s send bucket for `peer` held back so far (-1 when it
// did not answer).
int64_t SendPaid(Node& holder, const Node& peer) {
  auto l = Ask(holder, {{"cmd", "limits"}}, "limits");
  if (!l.is_object() || !l.contains(peer.ID())) return -1;
  return l[peer.ID()]["sendPaid"].get<int64_t>();
}

// `to` fetches the block "f/big" of `size` bytes of `from` over their
// connection, asking again while `to` has not taken the connection over
// yet (the far end may report it first).
bool FetchBig(Node& to, const Node& from, size_t size) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    size_t fetched = to.Lines("fetched").size(), failed = to.Lines("fetchError").size();
    to.Command({{"cmd", "fetch"}, {"id", from.ID()}, {"folder", "f"}, {"name", "big"}, {"size", size}});
    while (to.Lines("fetched").size() == fetched && to.Lines("fetchError").size() == failed) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    if (to.Lines("fetched").size() > fetched) return to.Lines("fetched").back()["fetched"] == std::string(size, 'q');
    if (to.Lines("fetchError").back()["fetchError"] != "not connected") return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A serves both peers from a LAN behind its gateway: B beside it on the
// LAN, C on the public side through a port forward. A's configuration
// decides who gets in (allowed networks), which peers count as LAN (its
// interfaces and the always-local networks) and whose bytes its device
// limits hold back; what the limiter decided is read from the bytes each
// device's send bucket was paid.
TEST(EngineNodeLab, AllowedNetworksLocalNetsAndLanLimitsOnThreeNodes) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("EngineNodeLab.ThreeNodes");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& ha = lab.AddHost(gw, "a");
  auto& hb = lab.AddHost(gw, "b");
  auto& hc = lab.AddPublicHost("c");
  const std::string root = lab.Folder() + "/nodes", listen = "tcp://0.0.0.0:0";
  Node a(root + "/a", "quil2://share.NODEA.0", {.tcpListen = listen, .debug = {"connections"}, .ns = &ha}),
      b(root + "/b", "quil2://endpoint.NODEB.0", {.ns = &hb}),
      c(root + "/c", "quil2://endpoint.NODEC.0", {.ns = &hc, .reconnectS = 5});
  for (Node* n : {&a, &b, &c}) ASSERT_TRUE(n->Ready()) << n->Prog().Output();
  auto addrs = ListenerAddresses(a, listen);
  ASSERT_TRUE(addrs.is_array()) << a.Prog().Output();
  const std::string aPort = addrs[0].get<std::string>().substr(std::string("tcp://0.0.0.0:").size());
  gw.Iptables({"-t", "nat", "-A", "PREROUTING", "-i", netlab::Gateway::kWanDevice, "-p", "tcp", "--dport", "22000",
               "-j", "DNAT", "--to-destination", ha.Address() + ":" + aPort});
  constexpr size_t kBlock = 128 * 1024;
  fs::create_directories(a.Dir() + "/data/f");
  std::ofstream(a.Dir() + "/data/f/big") << std::string(kBlock, 'q');

  // A limits what it sends to either peer, and lets C in from its own LAN
  // only.
  a.Command({{"cmd", "device"}, {"id", b.ID()}, {"addresses", {"dynamic"}}, {"maxSendKbps", 1000}});
  a.Command({{"cmd", "device"},
             {"id", c.ID()},
             {"addresses", {"dynamic"}},
             {"allowedNetworks", {gw.LanSubnet()}},
             {"maxSendKbps", 1000}});
  b.Command({{"cmd", "device"}, {"id", a.ID()}, {"addresses", {"tcp://" + ha.Address() + ":" + aPort}}});
  c.Command({{"cmd", "device"}, {"id", a.ID()}, {"addresses", {"tcp://" + gw.WanAddress()}}});
  ASSERT_TRUE(ConnectedTo(a, b.ID())) << a.Prog().Output();
  ASSERT_TRUE(a.Prog().WaitOutput("rejected: network not allowed", 60s)) << a.Prog().Output();
  {
    std::istringstream out(a.Prog().Output());
    bool named = false;
    for (std::string line; std::getline(out, line);) {
      named = named || (line.find("Connection from " + c.ID() + " at " + hc.Address() + ":") != std::string::npos &&
                        line.find("rejected: network not allowed") != std::string::npos);
    }
    EXPECT_TRUE(named) << a.Prog().Output();
  }
  for (const auto& j : a.Lines("connected")) ASSERT_NE(j["connected"], c.ID()) << "C got in: " << j.dump();

  // C's network allowed: C gets in at its next dial, as a WAN peer.
  const std::string publicNet = std::string(netlab::Lab::kPublicNet) + ".0/24";
  a.Command({{"cmd", "device"}, {"id", c.ID()}, {"allowedNetworks", {publicNet}}});
  auto ac = ConnectedTo(a, c.ID());
  ASSERT_TRUE(ac) << a.Prog().Output();
  EXPECT_EQ(HostOf((*ac)["remote"]), hc.Address());
  ASSERT_TRUE(ConnectedTo(c, a.ID())) << c.Prog().Output();

  // The device limits hold back what goes to the WAN peer, not what goes
  // to the LAN one.
  ASSERT_TRUE(FetchBig(c, a, kBlock)) << c.Prog().Output();
  ASSERT_TRUE(FetchBig(b, a, kBlock)) << b.Prog().Output();
  int64_t paidC = SendPaid(a, c), paidB = SendPaid(a, b);
  EXPECT_GE(paidC, int64_t(kBlock)) << a.Prog().Output();
  EXPECT_EQ(paidB, 0) << "the LAN peer was limited";

  // Limits in the LAN committed: the LAN peer's next block is held back too.
  ASSERT_TRUE(Ask(a, {{"cmd", "options"}, {"limitBandwidthInLan", true}}, "options").is_boolean());
  ASSERT_TRUE(FetchBig(b, a, kBlock)) << b.Prog().Output();
  EXPECT_GE(SendPaid(a, b), int64_t(kBlock)) << "the LAN peer was not limited once LAN limits were on";

  // LAN limits off again, C's public network always local: C's existing
  // connection stays a WAN one; its next connection counts as LAN.
  ASSERT_TRUE(Ask(a,
                  {{"cmd", "options"},
                   {"limitBandwidthInLan", false},
                   {"alwaysLocalNets", {publicNet}}},
                  "options")
                  .is_boolean());
  paidC = SendPaid(a, c);
  ASSERT_TRUE(FetchBig(c, a, kBlock)) << c.Prog().Output();
  EXPECT_GE(SendPaid(a, c), paidC + int64_t(kBlock)) << "a connection's LAN state changed under it";
  paidB = SendPaid(a, b);
  ASSERT_TRUE(FetchBig(b, a, kBlock)) << b.Prog().Output();
  EXPECT_EQ(SendPaid(a, b), paidB) << "the LAN peer was limited after LAN limits went off";

  size_t closedAtC = c.Lines("closed").size();
  a.Command({{"cmd", "drop"}, {"id", c.ID()}});
  ASSERT_TRUE(c.WaitLines("closed", closedAtC, 30s)) << c.Prog().Output();
  size_t connectedAtA = a.Lines("connected").size();
  // A new address wakes C's connect loop at once.
  c.Command({{"cmd", "device"}, {"id", a.ID()}, {"addresses", {"tcp://" + gw.WanAddress() + ":22000"}}});
  bool back = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !back && std::chrono::steady_clock::now() < end;) {
    auto lines = a.Lines("connected");
    for (size_t i = connectedAtA; i < lines.size(); i++) back = back || lines[i]["connected"] == c.ID();
    if (!back) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(back) << "C did not come back: " << a.Prog().Output() << c.Prog().Output();
  paidC = SendPaid(a, c);
  ASSERT_TRUE(FetchBig(c, a, kBlock)) << c.Prog().Output();
  EXPECT_EQ(SendPaid(a, c), paidC) << "C's public address did not count as LAN";

  for (Node* n : {&a, &b, &c}) {
    n->Command({{"cmd", "stop"}});
    ASSERT_TRUE(n->Prog().WaitOutput("\"stopped\":true", 30s)) << n->Prog().Output();
    EXPECT_EQ(n->Exited(), 0);
  }
}

// Waits until the relay holds n joined devices.
bool RelayHolds(const fakecloud::enginerelay::Relay& r, size_t n, std::chrono::milliseconds bound = 30s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (r.Joined() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(EngineNode, RelayOnlyThenQuil2ReplacesItThenRelaysOff) {
  std::string root = fs::temp_directory_path() / ("enginenode-relay-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  auto relay = fakecloud::enginerelay::Relay::Start(root);
  ASSERT_TRUE(relay) << relay.error().Text();
  const std::string relayURL = (*relay)->URL();
  Node a(root + "/a", "quil2://share.NODEA.0", {.relays = true, .relayListen = relayURL}),
      b(root + "/b", "quil2://endpoint.NODEB.0", {.relays = true});
  ASSERT_TRUE(a.Ready()) << a.Prog().Output();
  ASSERT_TRUE(b.Ready()) << b.Prog().Output();
  ASSERT_TRUE(RelayHolds(**relay, 1)) << "A never joined its relay: " << a.Prog().Output();

  // B reaches A only through the relay.
  a.Command({{"cmd", "device"}, {"id", b.ID()}, {"addresses", {"dynamic"}}});
  b.Command({{"cmd", "device"}, {"id", a.ID()}, {"addresses", {relayURL}}});
  auto cb = ConnectedTo(b, a.ID());
  ASSERT_TRUE(cb) << b.Prog().Output();
  auto ca = ConnectedTo(a, b.ID());
  ASSERT_TRUE(ca) << a.Prog().Output();
  EXPECT_EQ((*cb)["type"], "relay-client");
  EXPECT_EQ((*cb)["priority"], 200);
  EXPECT_EQ((*ca)["type"], "relay-server");
  EXPECT_EQ((*relay)->Sessions(), 1);
  ASSERT_TRUE(FetchesABlock(b, a)) << b.Prog().Output();

  // A quil2 address too: the better connection replaces the relayed one.
  a.Command({{"cmd", "peer"}, {"url", b.URL()}, {"addr", b.Addr()}});
  b.Command({{"cmd", "peer"}, {"url", a.URL()}, {"addr", a.Addr()}});
  b.Command({{"cmd", "device"}, {"id", a.ID()}, {"addresses", {relayURL, a.URL()}}});
  ASSERT_TRUE(b.Prog().WaitOutput("\"type\":\"quillora-client\"", 60s)) << b.Prog().Output();
  EXPECT_TRUE(a.Prog().WaitOutput("\"type\":\"quillora-server\"", 30s)) << a.Prog().Output();
  size_t seen = b.Lines("status").size();
  b.Command({{"cmd", "status"}});
  ASSERT_TRUE(b.WaitLines("status", seen));
  EXPECT_EQ(b.Lines("status").back()["status"]["connections"], 1);

  // Relays switched off: A's listener leaves the relay.
  a.Command({{"cmd", "relays"}, {"on", false}});
  EXPECT_TRUE(RelayHolds(**relay, 0)) << a.Prog().Output();
  StopBoth(a, b);
  (*relay)->Close();
  fs::remove_all(root);
}

TEST(EngineNodeLab, BehindTwoGatewaysOnlyThroughTheRelay) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("EngineNodeLab.Relay");
  auto& gw1 = lab.AddGateway("gw1", netlab::Nat::kPortRestricted);
  auto& gw2 = lab.AddGateway("gw2", netlab::Nat::kPortRestricted);
  auto& ha = lab.AddHost(gw1, "a");
  auto& hb = lab.AddHost(gw2, "b");
  auto& srv = lab.AddPublicHost("srv");
  const std::string root = lab.Folder() + "/nodes";
  fs::create_directories(root);
  auto relay = srv.Thread().Run([&] { return fakecloud::enginerelay::Relay::Start(root, {.host = srv.Address()}); });
  ASSERT_TRUE(relay) << relay.error().Text();
  const std::string relayURL = (*relay)->URL(), listen = "tcp://0.0.0.0:0";
  Node a(root + "/a", "quil2://share.NODEA.0",
         {.tcpListen = listen, .relays = true, .relayListen = relayURL, .ns = &ha}),
      b(root + "/b", "quil2://endpoint.NODEB.0", {.relays = true, .debug = {"connections"}, .ns = &hb});
  ASSERT_TRUE(a.Ready()) << a.Prog().Output();
  ASSERT_TRUE(b.Ready()) << b.Prog().Output();
  ASSERT_TRUE(RelayHolds(**relay, 1)) << "A never joined the relay: " << a.Prog().Output();
  auto addrs = ListenerAddresses(a, listen);
  ASSERT_TRUE(addrs.is_array()) << a.Prog().Output();
  // A's own LAN address leads nowhere from B's LAN; the relay does.
  const std::string direct =
      "tcp://" + ha.Address() + ":" + addrs[0].get<std::string>().substr(std::string("tcp://0.0.0.0:").size());
  a.Command({{"cmd", "device"}, {"id", b.ID()}, {"addresses", {"dynamic"}}});
  b.Command({{"cmd", "device"}, {"id", a.ID()}, {"addresses", {direct, relayURL}}});
  auto cb = ConnectedTo(b, a.ID(), 90s);
  ASSERT_TRUE(cb) << b.Prog().Output();
  auto ca = ConnectedTo(a, b.ID());
  ASSERT_TRUE(ca) << a.Prog().Output();
  EXPECT_EQ((*cb)["type"], "relay-client");
  EXPECT_EQ((*ca)["type"], "relay-server");
  EXPECT_EQ((*relay)->Sessions(), 1);
  // Both legs of the session end at the public host.
  EXPECT_EQ(HostOf((*cb)["remote"]), srv.Address());
  EXPECT_EQ(HostOf((*ca)["remote"]), srv.Address());
  ASSERT_TRUE(FetchesABlock(b, a)) << b.Prog().Output();
  StopBoth(a, b);
  (*relay)->Close();
}

}  // namespace
}  // namespace quillora::tests::enginenode
