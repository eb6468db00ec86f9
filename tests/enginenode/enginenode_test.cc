// Two engine instances in processes of their own, joined over loopback by
// their host stand-ins: both dial in ramp-up, a connection survives, a
// block crosses it, the status maps read as the REST layer shows them, and
// a stop closes everything and exits cleanly.
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "talvorine/lib/protocol/deviceid.h"
#include "tests/fakecloud/client.h"
#include "tests/netlab/process.h"

namespace quillora::tests::enginenode {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Node {
 public:
  Node(const std::string& dir, const std::string& url, const nlohmann::json& discovery = nullptr)
      : dir_(dir), url_(url) {
    fs::create_directories(dir);
    nlohmann::json args{{"dir", dir}, {"url", url}, {"listen", "127.0.0.1:0"}};
    if (!discovery.is_null()) args["discovery"] = discovery;
    prog_ = std::make_unique<netlab::Program>(std::vector<std::string>{ENGINENODE_PROGRAM, args.dump()},
                                              dir + "/node.log");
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
  Node a(root + "/a", "quil2://share.NODEA.0", disco), b(root + "/b", "quil2://endpoint.NODEB.0", disco);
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
