// Nearby devices through the program itself (Quillora) on a LAN of the
// network lab: SSDP stubs on one host (one confirmed, one that says it is
// a client, one whose endpoint answers 404), the gateway at .1 as a router
// system with nmbd named ZEDEVODER and its endpoint on 8897, and the
// program on another host, asked GET "/api/device/scanNeighbors/" on its
// local API.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/base/conn.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "ssdp/ssdp.h"
#include "tests/netlab/netlab.h"
#include "tests/netlab/nmbd.h"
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

// GET on the program's route from inside its namespace; the body, or ""
// (with the reason in `why`).
std::string Get(netlab::Namespace& ns, const std::string& addr, const std::string& path, std::string* why = nullptr) {
  auto c = ns.Thread().Run([&] { return base::Dial("tcp4", addr, 10s); });
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return std::string();
  };
  if (!c) return fail("dial: " + c.error().Text());
  // Bounded: the route answers within its own waits (at most 10 s).
  (void)(*c)->SetDeadline(base::RealClock().Now() + 90s);
  if (!(*c)->Write("GET " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n")) {
    return fail("write failed");
  }
  auto all = base::ReadAll(**c, 1 << 20);
  (void)(*c)->Close();
  if (!all) return fail("read: " + all.error().Text());
  if (!all->starts_with("HTTP/1.1 200")) return fail("answer: " + *all);
  auto head = all->find("\r\n\r\n");
  if (head == std::string::npos) return fail("answer: " + *all);
  std::string body = all->substr(head + 4);
  // A chunked body: the JSON object between its first '{' and last '}'.
  auto from = body.find('{'), to = body.rfind('}');
  return from == std::string::npos || to == std::string::npos ? fail("body: " + body)
                                                               : body.substr(from, to - from + 1);
}

// Listens on the SSDP group in a namespace of the lab (beside any
// advertiser there) and tells when a search for `st` arrives.
class SearchWatch {
 public:
  SearchWatch(netlab::Host& host, std::string st) : st_("ST: " + std::move(st) + "\r\n") {
    base::ListenConfig lc;
    lc.control = [](std::string_view, std::string_view, int fd) -> base::Status {
      int on = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
          setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return base::Fail("reuse: " + std::string(strerror(errno)));
      }
      return base::Ok();
    };
    auto s = host.Thread().Run([&] { return lc.ListenPacket("udp4", "239.255.255.250:1900"); });
    if (!s) throw netlab::Error("search watch: " + s.error().Text());
    sock_ = *s;
    const std::string local = host.Address();
    auto joined = base::ControlPacketConn(*sock_, [&](int fd) -> base::Status {
      ip_mreq m{};
      inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
      inet_pton(AF_INET, local.c_str(), &m.imr_interface);
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        return base::Fail("join: " + std::string(strerror(errno)));
      }
      return base::Ok();
    });
    if (!joined) throw netlab::Error("search watch: " + joined.error().Text());
    task_.Go([this] {
      std::string buf(2048, '\0');
      while (auto p = sock_->ReadFrom(buf)) {
        std::string_view dg(buf.data(), p->size);
        if (dg.starts_with("M-SEARCH ") && dg.find(st_) != std::string_view::npos) seen_.Close();
      }
    });
  }
  ~SearchWatch() {
    (void)sock_->Close();
    task_.Wait();
  }
  // True once a search came, waiting at most `limit`.
  bool Wait(base::Duration limit) { return seen_.WaitFor(limit, base::RealClock()); }

 private:
  std::string st_;
  base::PacketConnPtr sock_;
  base::StopSignal seen_;
  base::TaskGroup task_;
};

TEST(NeighborsLab, ScanNeighborsThroughTheProgram) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  for (const char* tool : {"nmbd", "nmblookup", "unshare"}) {
    if (netlab::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  netlab::Lab lab("NeighborsLab.ScanNeighborsThroughTheProgram");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& pc = lab.AddHost(gw, "pc");
  auto& dev = lab.AddHost(gw, "dev");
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
  SearchWatch searched(dev, "Quillora:agent");
  // The router system is the gateway (.1): its NetBIOS name and its
  // endpoint on 8897.
  auto nmbd = netlab::StartNmbd(lab, gw, {.name = "ZEDEVODER", .interface = netlab::Gateway::kLanDevice});
  Endpoint zed(gw, "0.0.0.0:8897", 200, Info("ZZ000009", 0));
  ASSERT_TRUE(netlab::WaitNetbiosName(pc, gw.LanAddress(), "ZEDEVODER")) << nmbd->Output();

  LabProgram prog(lab, pc);
  ASSERT_FALSE(prog.addr.empty()) << prog.Why();
  const std::string addr = "127.0.0.1:" + prog.addr.substr(prog.addr.rfind(':') + 1);
  const std::string route = "/api/device/scanNeighbors/";

  // Two requests at once: the first starts a run and waits for it at most
  // 10 s; the second, sent once the run's search is out, sleeps 6 s. Both
  // answer the list of their moment. The bounds leave room for a busy
  // machine; the exact waits are checked on the manual clock elsewhere.
  constexpr auto kMargin = 5s;
  std::string first, second, why1, why2;
  base::Duration took1{}, took2{};
  std::thread t1([&] {
    auto t0 = base::RealClock().Now();
    first = Get(pc, addr, route, &why1);
    took1 = base::RealClock().Now() - t0;
  });
  bool search_seen = searched.Wait(60s);
  std::thread t2([&] {
    if (!search_seen) return;
    auto t0 = base::RealClock().Now();
    second = Get(pc, addr, route, &why2);
    took2 = base::RealClock().Now() - t0;
  });
  t1.join();
  t2.join();
  ASSERT_TRUE(search_seen) << "the run's SSDP search never reached the stubs' host\n" << prog.Why();
  for (const auto& [b, why] : {std::pair{&first, &why1}, std::pair{&second, &why2}}) {
    json j = json::parse(*b, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("result") && j["result"]["devices"].is_array())
        << *b << *why << prog.Why();
  }
  EXPECT_LE(took1, 10s + kMargin) << "the first caller waited past the run's 10 s";
  EXPECT_LE(took2, 6s + kMargin) << "the second caller waited past its 6 s";

  // The run has ended by now (the first caller waits up to 10 s, the run
  // ends after its 5-second search and its confirmations): the next answer
  // is the run's whole list, sorted by id. A stub that says it is a client
  // (device type 1) drops out; one whose endpoint answers 404 stays,
  // unconfirmed, with what its SSDP answer said.
  json list;
  json want = json::array({
      {{"bind", true}, {"boardName", "brisvel,board1"}, {"deviceId", "AB12CD34"}, {"deviceSerial", "SN01"},
       {"location", "http://" + dev.Address() + ":" + std::to_string(ok.Port())}, {"useSetup", true},
       {"version", "2.0.1"}},
      {{"deviceId", "BB000003"}, {"deviceSerial", "SN03"},
       {"location", "http://" + dev.Address() + ":" + std::to_string(missing.Port())}},
      {{"bind", true}, {"boardName", "zedevoder"}, {"deviceId", "ZZ000009"}, {"deviceSerial", "SN-ZZ000009"},
       {"location", "http://" + gw.LanAddress() + ":8897"}, {"useSetup", true}, {"version", "2.0.1"}},
  });
  std::string why;
  for (auto limit = base::RealClock().Now() + 180s; base::RealClock().Now() < limit;) {
    list = json::parse(Get(pc, addr, route, &why), nullptr, false);
    if (list.is_object() && list["result"]["devices"] == want) break;
  }
  ASSERT_TRUE(list.is_object()) << why << prog.Why();
  EXPECT_EQ(list["result"]["devices"], want) << list.dump(1) << "\nnmbd: " << nmbd->Output();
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
