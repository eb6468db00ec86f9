// Nearby devices through the program itself (Quillora) on a LAN of the
// network lab: SSDP stubs on one host (one confirmed, one that says it is
// a client, one whose endpoint answers 404), a router system with nmbd
// named ZEDEVODER and its endpoint on 8897 on another, and the program on
// a third, asked GET "/api/device/scanNeighbors/" on its local API.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "ssdp/ssdp.h"
#include "tests/netlab/netlab.h"
#include "tests/netlab/process.h"

namespace quillora::tests::appnode {
namespace {
// Its own namespace: the test files of this folder compile in batches.
namespace neighbors_lab {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  return path;
}

// A device's HTTP endpoint in a namespace of the lab: GET
// "/api/pre/ssdpInfo/" answers `status` and `body`, anything else 404.
class Endpoint {
 public:
  Endpoint(netlab::Namespace& ns, const std::string& addr, int status, std::string body)
      : status_(status), body_(std::move(body)) {
    auto l = ns.Thread().Run([&] { return base::Listen("tcp4", addr); });
    if (!l) throw netlab::Error("endpoint " + addr + ": " + l.error().Text());
    l_ = *l;
    tasks_.Go([this] {
      while (auto c = l_->Accept()) {
        base::ConnPtr conn = *c;
        tasks_.Go([this, conn] { Serve(conn); });
      }
    });
  }
  ~Endpoint() {
    (void)l_->Close();
    tasks_.Wait();
  }
  int Port() const { return std::atoi(l_->ListenAddr().address.substr(l_->ListenAddr().address.rfind(':') + 1).c_str()); }
  int Asked() const { return asked_.load(); }

 private:
  void Serve(const base::ConnPtr& c) {
    (void)c->SetReadDeadline(base::RealClock().Now() + 10s);
    std::string in;
    char buf[2048];
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 16384) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      in.append(buf, *n);
    }
    bool ours = in.starts_with("GET /api/pre/ssdpInfo/ ");
    if (ours) ++asked_;
    int status = ours ? status_ : 404;
    std::string body = ours ? body_ : "";
    std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    (void)c->Write(reply);
    (void)c->Close();
  }
  int status_;
  std::string body_;
  base::ListenerPtr l_;
  base::TaskGroup tasks_;
  std::atomic<int> asked_{0};
};

std::string Info(const std::string& id, int type) {
  return json{{"result", {{"device", {{"deviceId", id}, {"deviceSerial", "SN-" + id}, {"deviceType", type},
                                      {"version", "2.0.1"}, {"bind", true}}}}}}
      .dump();
}

std::unique_ptr<netlab::Program> Nmbd(netlab::Lab& lab, netlab::Namespace& ns, const std::string& name) {
  std::string dir = lab.Folder() + "/nmbd-" + ns.Role();
  std::string conf = Write(dir + "/smb.conf", "[global]\n"
                                              "netbios name = " + name + "\n"
                                              "workgroup = WORKGROUP\n"
                                              "interfaces = eth0\n"
                                              "bind interfaces only = yes\n"
                                              "local master = no\n"
                                              "domain master = no\n"
                                              "preferred master = no\n"
                                              "lock directory = " + dir + "/lock\n"
                                              "state directory = " + dir + "/state\n"
                                              "cache directory = " + dir + "/cache\n"
                                              "pid directory = " + dir + "/pid\n"
                                              "private dir = " + dir + "/private\n"
                                              "ncalrpc dir = " + dir + "/ncalrpc\n"
                                              "log file = " + dir + "/log\n");
  for (const char* d : {"lock", "state", "cache", "pid", "private", "ncalrpc"}) fs::create_directories(dir + "/" + d);
  return ns.Start({"nmbd", "--foreground", "--no-process-group", "--debug-stdout", "-d", "1", "-s", conf});
}

// The program in a namespace, with a home of its own in the lab's folder;
// its cloud is an address where nothing answers (the route needs none).
struct LabProgram {
  std::string home, log;
  std::unique_ptr<netlab::Program> run;
  std::string addr;
  LabProgram(netlab::Lab& lab, netlab::Namespace& ns) {
    home = lab.Folder() + "/home-" + ns.Role();
    std::string data = home + "/.local/share/Quillora";
    log = data + "/Quillora.log";
    fs::create_directories(data);
    Write(home + "/bin/xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(home + "/bin/xdg-open", fs::perms::owner_all);
    // On every address: the local address it reports, whose /24 the SMB
    // scan covers, is then the LAN's, not loopback's.
    Write(data + "/config.yaml", "serverAddr: \"http://127.0.0.1:9\"\nlocalAddr: \"0.0.0.0:0\"\n");
    run = ns.Start({"/usr/bin/env", "-i", "HOME=" + home, "PATH=" + home + "/bin:/usr/bin:/bin",
                    "QUILLORA_PORT_MAPPING=off", "TVTRACE=all", QUILLORA_BINARY});
    auto limit = base::RealClock().Now() + 120s;
    while (addr.empty() && base::RealClock().Now() < limit && run->Running()) {
      std::string all = ReadText(log);
      size_t at = all.find("listening on ");
      if (at != std::string::npos) {
        size_t eol = all.find('\n', at);
        if (eol != std::string::npos) addr = all.substr(at + 13, eol - at - 13);
      }
      if (addr.empty()) std::this_thread::sleep_for(100ms);
    }
  }
  std::string Why() const { return ReadText(log) + run->Output(); }
};

// GET on the program's route from inside its namespace; the body, or "".
std::string Get(netlab::Namespace& ns, const std::string& url) {
  auto out = netlab::RunCommand({netlab::FindTool("ip"), "netns", "exec", ns.Name(), "curl", "-s", "-m", "60", url},
                                90s);
  return out.status == 0 ? out.output : "";
}

TEST(NeighborsLab, ScanNeighborsThroughTheProgram) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  for (const char* tool : {"nmbd", "nmblookup", "curl"}) {
    if (netlab::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  netlab::Lab lab("NeighborsLab.ScanNeighborsThroughTheProgram");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& pc = lab.AddHost(gw, "pc");
  auto& dev = lab.AddHost(gw, "dev");
  auto& router = lab.AddHost(gw, "router");
  ssdp::SetInterfaces({"eth0"});

  // The SSDP stubs answer "Quillora:agent" with a location whose host is
  // not theirs: the answering address replaces it.
  Endpoint ok(dev, "0.0.0.0:0", 200, Info("AB12CD34", 0));
  Endpoint client(dev, "0.0.0.0:0", 200, Info("CC000002", 1));
  Endpoint missing(dev, "0.0.0.0:0", 404, "");
  std::vector<std::unique_ptr<ssdp::Advertiser>> ads;
  struct Stub {
    std::string usn, server;
    int port;
  };
  for (const Stub& s : {Stub{"unique:AB12CD34", "DEVICE_SERIAL:SN01|brisvel,board1", ok.Port()},
                        Stub{"unique:CC000002", "DEVICE_SERIAL:SN02|brisvel,board2", client.Port()},
                        Stub{"unique:BB000003", "DEVICE_SERIAL:SN03", missing.Port()}}) {
    auto a = dev.Thread().Run([&] {
      return ssdp::Advertise("Quillora:agent", s.usn, "http://10.0.0.2:" + std::to_string(s.port), s.server, 1800);
    });
    ASSERT_TRUE(a) << a.error().Text();
    ads.push_back(std::move(*a));
  }
  // The router system: its NetBIOS name and its endpoint on 8897.
  auto nmbd = Nmbd(lab, router, "ZEDEVODER");
  Endpoint zed(router, "0.0.0.0:8897", 200, Info("ZZ000009", 0));
  // nmbd takes a while to answer node status on a busy machine.
  bool named = false;
  for (auto limit = base::RealClock().Now() + 120s; !named && base::RealClock().Now() < limit;) {
    auto o = netlab::RunCommand(
        {netlab::FindTool("ip"), "netns", "exec", pc.Name(), "nmblookup", "-A", router.Address()}, 20s);
    named = o.output.find("ZEDEVODER") != std::string::npos;
    if (!named) std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(named) << nmbd->Output();

  LabProgram prog(lab, pc);
  ASSERT_FALSE(prog.addr.empty()) << prog.Why();
  const std::string url =
      "http://127.0.0.1:" + prog.addr.substr(prog.addr.rfind(':') + 1) + "/api/device/scanNeighbors/";

  // Two requests at once: the first waits for the run, the second sleeps
  // through part of it; both answer the list of their moment.
  std::string first, second;
  std::thread t1([&] { first = Get(pc, url); });
  std::this_thread::sleep_for(500ms);
  std::thread t2([&] { second = Get(pc, url); });
  t1.join();
  t2.join();
  for (const std::string* b : {&first, &second}) {
    json j = json::parse(*b, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("result") && j["result"]["devices"].is_array()) << *b << prog.Why();
  }
  // The run has ended by now (the first caller waits up to 10 s, the run
  // ends after its 5-second search and its confirmations): the next answer
  // is the run's whole list, sorted by id.
  json list;
  json want = json::array({
      {{"bind", true}, {"boardName", "brisvel,board1"}, {"deviceId", "AB12CD34"}, {"deviceSerial", "SN01"},
       {"location", "http://" + dev.Address() + ":" + std::to_string(ok.Port())}, {"useSetup", true},
       {"version", "2.0.1"}},
      {{"deviceId", "BB000003"}, {"deviceSerial", "SN03"},
       {"location", "http://" + dev.Address() + ":" + std::to_string(missing.Port())}},
      {{"bind", true}, {"boardName", "zedevoder"}, {"deviceId", "ZZ000009"}, {"deviceSerial", "SN-ZZ000009"},
       {"location", "http://" + router.Address() + ":8897"}, {"useSetup", true}, {"version", "2.0.1"}},
  });
  for (auto limit = base::RealClock().Now() + 180s; base::RealClock().Now() < limit;) {
    list = json::parse(Get(pc, url), nullptr, false);
    if (list.is_object() && list["result"]["devices"] == want) break;
  }
  ASSERT_TRUE(list.is_object()) << prog.Why();
  EXPECT_EQ(list["result"]["devices"], want) << list.dump(1);
  EXPECT_GE(ok.Asked(), 1);
  EXPECT_GE(client.Asked(), 1);
  EXPECT_GE(missing.Asked(), 1);
  EXPECT_GE(zed.Asked(), 1);

  for (auto& a : ads) EXPECT_TRUE(a->Close());
  ssdp::SetInterfaces({});
  prog.run->Stop(20s);
}

}  // namespace neighbors_lab
}  // namespace
}  // namespace quillora::tests::appnode
