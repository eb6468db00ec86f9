// Linked syncnodes on loopback: each one's connection service listens on a
// quil2 URL served by a host stand-in over TCP and dials the URLs of its
// configured devices. Two nodes sharing a folder exchange cluster
// configurations and indexes, and blocks asked for through the model hash
// right; an introducer brings a third node in and takes it away again; a
// device that auto-accepts places the offered folder below the default
// path; a paused device is refused. In a network lab, a cut link ends the
// connection and the reconnect sends only what changed meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "auto_close_db/testdir_test.h"
#include "tests/syncnode/client.h"

namespace quillora::tests::syncnode {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using nlohmann::json;
using quillora::auto_close_db::testing::TempDir;

void WriteFile(const std::string& path, const std::string& data) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 13);
  return s;
}

std::optional<json> Config(SyncNode& n) {
  auto c = n.Ask({{"cmd", "config"}}, "config");
  if (!c) return std::nullopt;
  return (*c)["config"];
}

// Polls the node's configuration until pred holds (30 s at most).
bool WaitConfig(SyncNode& n, const std::function<bool(const json&)>& pred) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (auto c = Config(n); c && pred(*c)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool Lists(const json& folderDevices, const std::string& id) {
  for (const auto& d : folderDevices) {
    if (d == id) return true;
  }
  return false;
}

TEST(SyncNodeLink, SharedFolderIndexesAndBlocks) {
  TempDir tmp;
  auto a = LinkedNode(tmp.path(), "A"), b = LinkedNode(tmp.path(), "B");
  ASSERT_TRUE(a->Ready()) << a->Program().Output();
  ASSERT_TRUE(b->Ready()) << b->Program().Output();
  const std::map<std::string, std::string> files{
      {"a.txt", "hello"}, {"sub/b.bin", Bytes(300 << 10, 'b')}, {"sub/deeper/c.txt", "three"}};
  for (const auto& [name, data] : files) WriteFile(tmp.Join("fa/" + name), data);
  ASSERT_TRUE(a->Command({{"cmd", "folder"}, {"id", "f"}, {"path", tmp.Join("fa")}}));
  ASSERT_TRUE(b->Command({{"cmd", "folder"}, {"id", "f"}, {"path", tmp.Join("fb")}}));
  ASSERT_TRUE(a->Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned"));
  ASSERT_TRUE(Introduce(*a, "A", *b, "B"));
  ASSERT_TRUE(a->Command({{"cmd", "share"}, {"id", "f"}, {"device", b->ID()}}));
  ASSERT_TRUE(b->Command({{"cmd", "share"}, {"id", "f"}, {"device", a->ID()}}));
  ASSERT_TRUE(Connected(*a, b->ID())) << a->Program().Output();
  ASSERT_TRUE(Connected(*b, a->ID())) << b->Program().Output();

  // B stores A's index: its global records are A's files.
  ASSERT_TRUE(b->WaitLine("event", [&](const json& j) {
    return j["event"] == "RemoteIndexUpdated" && j["data"].value("device", "") == a->ID() &&
           j["data"].value("folder", "") == "f";
  })) << b->Program().Output();
  for (const auto& [name, data] : files) {
    std::optional<json> g;
    auto end = std::chrono::steady_clock::now() + 30s;
    do {
      g = b->Ask({{"cmd", "global"}, {"id", "f"}, {"name", name}}, "global");
      if (g && (*g)["global"]["found"].get<bool>()) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    ASSERT_TRUE(g && (*g)["global"]["found"].get<bool>()) << name << "\n" << b->Program().Output();
    EXPECT_EQ((*g)["global"]["size"], data.size()) << name;
  }

  // Blocks B asks A for through its model hash right.
  auto g = b->Ask({{"cmd", "global"}, {"id", "f"}, {"name", "sub/b.bin"}}, "global");
  ASSERT_TRUE(g);
  const auto blocks = (*g)["global"]["blocks"];
  ASSERT_EQ(blocks.size(), 3u);
  for (size_t i = 0; i < blocks.size(); i++) {
    const int64_t off = int64_t(i) << 17;
    const int64_t size = std::min<int64_t>(128 << 10, int64_t(files.at("sub/b.bin").size()) - off);
    auto got = b->Ask({{"cmd", "fetch"}, {"device", a->ID()}, {"id", "f"}, {"name", "sub/b.bin"}, {"offset", off},
                       {"size", size}, {"hash", blocks[i]}},
                      "fetched", 30s);
    ASSERT_TRUE(got) << b->Program().Output();
    EXPECT_EQ((*got)["fetched"]["sha256"], blocks[i]) << i;
    EXPECT_EQ((*got)["fetched"]["size"], size);
  }

  // B pulls the files; its traffic answer counts the bytes and how the
  // puller got the five blocks (two with the same content may be copied).
  auto holds = [&] {
    for (const auto& [name, data] : files) {
      std::ifstream in(tmp.Join("fb/" + name), std::ios::binary);
      if (std::string(std::istreambuf_iterator<char>(in), {}) != data) return false;
    }
    return true;
  };
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!holds() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(holds()) << b->Program().Output();
  json blocksOfB;
  end = std::chrono::steady_clock::now() + 30s;
  do {
    auto t = b->Ask({{"cmd", "traffic"}}, "traffic");
    ASSERT_TRUE(t) << b->Program().Output();
    EXPECT_GT((*t)["traffic"]["in"].get<int64_t>(), 300 << 10);
    EXPECT_GT((*t)["traffic"]["out"].get<int64_t>(), 0);
    blocksOfB = (*t)["traffic"]["blocks"];
    if (blocksOfB.value("total", 0) == 5) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_EQ(blocksOfB.value("total", 0), 5) << blocksOfB.dump();
  EXPECT_GE(blocksOfB.value("pulled", 0), 3) << blocksOfB.dump();
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
}

TEST(SyncNodeLink, IntroducerBringsAThirdNodeAndTakesItAway) {
  TempDir tmp;
  auto a = LinkedNode(tmp.path(), "A"), b = LinkedNode(tmp.path(), "B"), c = LinkedNode(tmp.path(), "C");
  for (auto* n : {a.get(), b.get(), c.get()}) ASSERT_TRUE(n->Ready()) << n->Program().Output();
  // B and C know only A, their introducer; they know where the other serves.
  ASSERT_TRUE(Introduce(*a, "A", *b, "B", {{"introducer", true}}));
  ASSERT_TRUE(Introduce(*a, "A", *c, "C", {{"introducer", true}}));
  ASSERT_TRUE(b->Command({{"cmd", "peer"}, {"url", URLOf("C")}, {"addr", c->Addr()}}));
  ASSERT_TRUE(c->Command({{"cmd", "peer"}, {"url", URLOf("B")}, {"addr", b->Addr()}}));
  for (auto [n, name] : {std::pair{a.get(), "A"}, {b.get(), "B"}, {c.get(), "C"}}) {
    ASSERT_TRUE(n->Command({{"cmd", "folder"}, {"id", "f"}, {"path", tmp.Join(std::string("f") + name)}}));
  }
  ASSERT_TRUE(a->Command({{"cmd", "share"}, {"id", "f"}, {"device", b->ID()}}));
  ASSERT_TRUE(a->Command({{"cmd", "share"}, {"id", "f"}, {"device", c->ID()}}));
  ASSERT_TRUE(b->Command({{"cmd", "share"}, {"id", "f"}, {"device", a->ID()}}));
  ASSERT_TRUE(c->Command({{"cmd", "share"}, {"id", "f"}, {"device", a->ID()}}));

  ASSERT_TRUE(WaitConfig(*b, [&](const json& cfg) {
    return cfg["devices"].contains(c->ID()) && cfg["devices"][c->ID()]["introducedBy"] == a->ID() &&
           Lists(cfg["folders"]["f"]["devices"], c->ID());
  })) << b->Program().Output();
  ASSERT_TRUE(Connected(*b, c->ID())) << b->Program().Output() << c->Program().Output();

  // A stops sharing the folder with C: B drops C.
  ASSERT_TRUE(a->Command({{"cmd", "share"}, {"id", "f"}, {"device", c->ID()}, {"shared", false}}));
  ASSERT_TRUE(WaitConfig(*b, [&](const json& cfg) { return !cfg["devices"].contains(c->ID()); }))
      << b->Program().Output();
  EXPECT_TRUE(b->WaitLine("event", [&](const json& j) {
    return j["event"] == "DeviceDisconnected" && j["data"].value("id", "") == c->ID();
  })) << b->Program().Output();
  for (auto* n : {a.get(), b.get(), c.get()}) EXPECT_EQ(n->Stop(), 0) << n->Program().Output();
}

TEST(SyncNodeLink, AutoAcceptedFolderGoesBelowTheDefaultPath) {
  TempDir tmp;
  auto a = LinkedNode(tmp.path(), "A"), b = LinkedNode(tmp.path(), "B");
  ASSERT_TRUE(a->Ready() && b->Ready());
  ASSERT_TRUE(b->Command({{"cmd", "defaultPath"}, {"path", tmp.Join("accepted")}}));
  ASSERT_TRUE(Introduce(*a, "A", *b, "B", {{"autoAccept", true}}));
  WriteFile(tmp.Join("fa/x.txt"), "x");
  ASSERT_TRUE(a->Command({{"cmd", "folder"}, {"id", "offered"}, {"path", tmp.Join("fa")}}));
  ASSERT_TRUE(a->Command({{"cmd", "share"}, {"id", "offered"}, {"device", b->ID()}}));
  ASSERT_TRUE(WaitConfig(*b, [&](const json& cfg) {
    return cfg["folders"].contains("offered") &&
           cfg["folders"]["offered"]["path"] == tmp.Join("accepted") + "/offered" &&
           Lists(cfg["folders"]["offered"]["devices"], a->ID()) &&
           // The folder starts (its root made) once the change commits.
           stdfs::is_directory(tmp.Join("accepted/offered"));
  })) << b->Program().Output();
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
}

TEST(SyncNodeLink, PausedDeviceIsRefused) {
  TempDir tmp;
  auto a = LinkedNode(tmp.path(), "A"), b = LinkedNode(tmp.path(), "B", {"TVTRACE=connections"});
  ASSERT_TRUE(a->Ready() && b->Ready());
  ASSERT_TRUE(Introduce(*a, "A", *b, "B", {{"paused", true}}));
  ASSERT_TRUE(b->Program().WaitOutput("device is paused", 30s)) << b->Program().Output();
  EXPECT_TRUE(b->Lines("event").empty() ||
              !b->WaitLine("event", [](const json& j) { return j["event"] == "DeviceConnected"; }, 1s))
      << b->Program().Output();
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
}

// Lines of the node's output from byte `from` on that hold `text`.
size_t CountFrom(SyncNode& n, size_t from, const std::string& text) {
  const std::string out = n.Program().Output();
  size_t count = 0;
  for (size_t at = out.find(text, from); at != std::string::npos; at = out.find(text, at + text.size())) count++;
  return count;
}

// The number of files of each index update the node took in from the peer
// after the output's offset `from`.
std::vector<int> UpdateSizesFrom(SyncNode& n, size_t from, const std::string& peer) {
  const std::string out = n.Program().Output();
  const std::string text = "Index update (in): " + peer + " / \"f\": ";
  std::vector<int> sizes;
  for (size_t at = out.find(text, from); at != std::string::npos; at = out.find(text, at + text.size())) {
    sizes.push_back(std::atoi(out.c_str() + at + text.size()));
  }
  return sizes;
}

// Waits until the node's global record of the name exists.
bool HasGlobal(SyncNode& n, const std::string& folder, const std::string& name,
               std::chrono::milliseconds bound = 60s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    auto g = n.Ask({{"cmd", "global"}, {"id", folder}, {"name", name}}, "global");
    if (g && (*g)["global"]["found"].get<bool>()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A and B in namespaces of their own on one switch. Pulling A's cable ends
// the connection at both ends (TCP gives up on what it cannot deliver);
// plugged in again, they reconnect and each sends only the file it scanned
// meanwhile, as an index update.
TEST(SyncNodeLab, ACutLinkClosesAndTheReconnectSendsOnlyTheChanges) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("SyncNodeLab.LinkCut");
  auto& ha = lab.AddPublicHost("a");
  auto& hb = lab.AddPublicHost("b");
  // TCP's retransmission limit notices the dead link, and a connect while
  // the cable is out gives up, within seconds instead of minutes.
  for (netlab::Host* h : {&ha, &hb}) {
    h->Sysctl("net.ipv4.tcp_retries2", "4");
    h->Sysctl("net.ipv4.tcp_syn_retries", "2");
  }
  const std::string root = lab.Folder() + "/nodes";
  auto a = LinkedNode(root, "A", {"TVTRACE=model"}, &ha), b = LinkedNode(root, "B", {"TVTRACE=model"}, &hb);
  ASSERT_TRUE(a->Ready()) << a->Program().Output();
  ASSERT_TRUE(b->Ready()) << b->Program().Output();
  for (int i = 0; i < 5; i++) {
    WriteFile(root + "/fa/a" + std::to_string(i), Bytes(1000 + i, 'a'));
    WriteFile(root + "/fb/b" + std::to_string(i), Bytes(1000 + i, 'b'));
  }
  ASSERT_TRUE(a->Command({{"cmd", "folder"}, {"id", "f"}, {"path", root + "/fa"}}));
  ASSERT_TRUE(b->Command({{"cmd", "folder"}, {"id", "f"}, {"path", root + "/fb"}}));
  ASSERT_TRUE(a->Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned"));
  ASSERT_TRUE(b->Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned"));
  ASSERT_TRUE(Introduce(*a, "A", *b, "B"));
  ASSERT_TRUE(a->Command({{"cmd", "share"}, {"id", "f"}, {"device", b->ID()}}));
  ASSERT_TRUE(b->Command({{"cmd", "share"}, {"id", "f"}, {"device", a->ID()}}));
  ASSERT_TRUE(Connected(*a, b->ID())) << a->Program().Output();
  ASSERT_TRUE(Connected(*b, a->ID())) << b->Program().Output();
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(HasGlobal(*b, "f", "a" + std::to_string(i))) << b->Program().Output();
    ASSERT_TRUE(HasGlobal(*a, "f", "b" + std::to_string(i))) << a->Program().Output();
  }
  // Each side has pulled its peer's files and told it so: an update still
  // on its way at the cut would come after the reconnect beside the new
  // file, and count as more than the changes made while cut off.
  auto peerComplete = [](SyncNode& n, const std::string& peer) {
    auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
      auto c = n.Ask({{"cmd", "completion"}, {"id", "f"}, {"device", peer}}, "completion");
      if (c && (*c)["completion"].is_object() && (*c)["completion"].value("completion", 0.0) >= 100.0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(peerComplete(*a, b->ID())) << a->Program().Output();
  ASSERT_TRUE(peerComplete(*b, a->ID())) << b->Program().Output();

  // The cable goes; each side scans a new file, whose update stays
  // undelivered until TCP gives the connection up.
  const size_t aMark = a->Program().Output().size(), bMark = b->Program().Output().size();
  const size_t aEvents = a->Lines("event").size(), bEvents = b->Lines("event").size();
  ha.Uplink().Cut(true);
  WriteFile(root + "/fa/meanwhile-a", "made on A while cut off");
  WriteFile(root + "/fb/meanwhile-b", "made on B while cut off");
  ASSERT_TRUE(a->Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned"));
  ASSERT_TRUE(b->Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned"));
  auto disconnected = [](SyncNode& n, size_t skip, const std::string& peer) {
    auto events = n.Lines("event");
    for (size_t i = skip; i < events.size(); i++) {
      if (events[i]["event"] == "DeviceDisconnected" && events[i]["data"].value("id", "") == peer) return true;
    }
    return false;
  };
  auto waitDisconnected = [&](SyncNode& n, size_t skip, const std::string& peer) {
    auto end = std::chrono::steady_clock::now() + 180s;
    while (!disconnected(n, skip, peer)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  ASSERT_TRUE(waitDisconnected(*a, aEvents, b->ID())) << a->Program().Output();
  ASSERT_TRUE(waitDisconnected(*b, bEvents, a->ID())) << b->Program().Output();
  EXPECT_EQ(CountFrom(*a, aMark, "Index update (in)"), 0u) << a->Program().Output();
  EXPECT_EQ(CountFrom(*b, bMark, "Index update (in)"), 0u) << b->Program().Output();

  // Plugged in again: they reconnect, and each receives the one new file
  // as an update, never its peer's whole index again.
  ha.Uplink().Cut(false);
  auto reconnected = [](SyncNode& n, size_t skip, const std::string& peer) {
    auto end = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < end) {
      auto events = n.Lines("event");
      for (size_t i = skip; i < events.size(); i++) {
        if (events[i]["event"] == "DeviceConnected" && events[i]["data"].value("id", "") == peer) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(reconnected(*a, aEvents, b->ID())) << a->Program().Output();
  ASSERT_TRUE(reconnected(*b, bEvents, a->ID())) << b->Program().Output();
  ASSERT_TRUE(HasGlobal(*b, "f", "meanwhile-a", 120s)) << b->Program().Output();
  ASSERT_TRUE(HasGlobal(*a, "f", "meanwhile-b", 120s)) << a->Program().Output();
  EXPECT_EQ(CountFrom(*b, bMark, "Index (in)"), 0u) << b->Program().Output();
  EXPECT_EQ(CountFrom(*a, aMark, "Index (in)"), 0u) << a->Program().Output();
  // Two connections may race at the reconnect, each with the update, and
  // a side that has already taken its peer's new file may announce it in
  // the same update as its own; none carries more than those two files.
  for (auto [n, mark, peer] : {std::tuple{b.get(), bMark, a->ID()}, std::tuple{a.get(), aMark, b->ID()}}) {
    const auto sizes = UpdateSizesFrom(*n, mark, peer);
    EXPECT_FALSE(sizes.empty()) << n->Program().Output();
    for (int files : sizes) {
      EXPECT_GE(files, 1) << n->Program().Output();
      EXPECT_LE(files, 2) << n->Program().Output();
    }
  }
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
}

}  // namespace
}  // namespace quillora::tests::syncnode
