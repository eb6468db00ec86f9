// The program itself (Quillora) and the link service (Parvane) in hosts of
// the network lab, for the tests that drive both from outside: commands
// and HTTP calls inside a host's namespace, the program with a home of its
// own signed in with a stored session, and the service's state, socket and
// stand-ins in the lab's folder. Header only: for test binaries.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/conn.h"
#include "platform/resolver/resolver_testing.h"
#include "platform/service/command.h"
#include "platform/service/service_testing.h"
#include "tests/fakecloud/client.h"
#include "tests/netlab/netlab.h"
#include "tests/netlab/process.h"

namespace quillora::tests::appnode::lab {

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void Write(const std::string& path, const std::string& text,
                  std::filesystem::perms perms = std::filesystem::perms::none) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  if (perms != std::filesystem::perms::none) std::filesystem::permissions(path, perms);
}

// A command inside a namespace of the lab, bounded; its exit status and
// output (standard error included).
inline netlab::Outcome In(netlab::Namespace& ns, std::vector<std::string> argv,
                          std::chrono::seconds limit = std::chrono::seconds(90)) {
  std::vector<std::string> all{netlab::FindTool("ip"), "netns", "exec", ns.Name()};
  all.insert(all.end(), argv.begin(), argv.end());
  return netlab::RunCommand(all, limit);
}

// An HTTP request with curl inside a namespace: the status and the JSON
// body (null when there is none).
struct Answer {
  int status = 0;
  nlohmann::json body;
  std::string text;
};
inline Answer Http(netlab::Namespace& ns, const std::string& method, const std::string& url, const std::string& body,
                   const std::string& session) {
  std::vector<std::string> argv{"curl", "-s", "-m", "150", "-X", method, "-w", "\n%{http_code}"};
  if (!session.empty()) argv.insert(argv.end(), {"-H", "SESSIONID: " + session});
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  argv.push_back(url);
  auto out = In(ns, argv, std::chrono::seconds(180));
  Answer a;
  a.text = out.output;
  auto nl = out.output.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(out.output.c_str() + nl + 1);
  a.body = nlohmann::json::parse(out.output.substr(0, nl), nullptr, false);
  if (a.body.is_discarded()) a.body = nullptr;
  return a;
}

// The program in a namespace with a home of its own below `base`, signed
// in with a stored session of user 1 as client `device`; env adds to (or
// replaces) its environment. `port` stays empty when it did not come up.
struct LabProgram {
  std::string home, data, log;
  std::unique_ptr<netlab::Program> run;
  std::string port;  // of its local listener
  LabProgram(const std::string& base, netlab::Host& ns, const fakecloud::FakeCloud& cloud, const std::string& device,
             const std::string& session, std::vector<std::string> env) {
    home = base + "/" + ns.Role();
    data = home + "/.local/share/Quillora";
    log = data + "/Quillora.log";
    std::string ident = home + "/identity";
    Write(ident + "/server.crt", cloud.Id().client_cert);
    Write(ident + "/base.key.pem", cloud.Id().client_key);
    Write(ident + "/cacert.pem", cloud.Id().ca_pem);
    Write(home + "/bin/xdg-open", "#!/bin/sh\nexit 0\n", std::filesystem::perms::owner_all);
    // On every address: the address it reports to the cloud and its peers
    // is its network's.
    Write(data + "/config.yaml", "serverAddr: \"" + cloud.Addrs().ApiUrl() + "\"\nlocalAddr: \"0.0.0.0:0\"\n" +
                                     "deviceId: \"" + device + "\"\nsessionId: \"" + session + "\"\n");
    std::vector<std::string> argv{"/usr/bin/env", "-i", "HOME=" + home, "PATH=" + home + "/bin:/usr/bin:/bin",
                                  "QUILLORA_PORT_MAPPING=off", "QUILLORA_ABOOT_WAIT=1",
                                  "QUILLORA_IDENTITY_DIR=" + ident, "TVTRACE=all"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(QUILLORA_BINARY);
    run = ns.Start(argv);
    std::string addr = WaitLine("listening on ", std::chrono::seconds(120));
    if (addr.empty() || WaitLine("signed in with the stored session: user u-1", std::chrono::seconds(60)).empty()) return;
    port = addr.substr(addr.rfind(':') + 1);
  }
  // The rest of the first log line that holds text, waiting up to limit;
  // empty when it never came.
  std::string WaitLine(const std::string& text, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      std::string all = ReadText(log);
      if (auto at = all.find(text); at != std::string::npos) {
        auto eol = all.find('\n', at);
        if (eol != std::string::npos) {
          std::string rest = all.substr(at + text.size(), eol - at - text.size());
          return rest.empty() ? "(found)" : rest;
        }
      }
      if (run && !run->Running()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }
  // How many log lines hold text so far.
  int CountLines(const std::string& text) const {
    std::string all = ReadText(log);
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) n++;
    return n;
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
  std::string Why() const { return "\n--- Quillora.log\n" + ReadText(log) + "\n--- output\n" + (run ? run->Output() : ""); }
};

// The link service of a host's namespace, run by its keeper, with its
// state, socket and stand-ins in the lab's folder. Either the test
// installs it (Cli) or the program does, started with Env().
class LinkService {
 public:
  LinkService(netlab::Lab& lab, netlab::Host& ns)
      : ns_(ns), dir_(lab.Folder() + "/linkservice"), etc_("/etc/netns/" + ns.Name()) {
    // The keeper, parted from whoever started it, comes to this process.
    platform::service::testing::BecomeSubreaper();
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/tmp");
    Write(etc_ + "/resolv.conf", "nameserver 10.255.0.2\noptions timeout:2 attempts:2\n");
    platform::resolver::testing::WriteResolvectlStandIn(dir_ + "/bin/resolvectl", dir_ + "/resolved-domain");
    // The service's network wait dials this.
    probe_ = *ns.Thread().Run([] { return base::Listen("tcp", "127.0.0.1:0"); });
  }
  ~LinkService() {
    if (std::filesystem::exists(dir_ + "/state/com.quillora.linkserver.json")) (void)Cli("stopAndRemove");
    // The keeper and its run were handed to this process (a subreaper);
    // only they are reaped here.
    for (const char* f : {"/state/com.quillora.linkserver.pid", "/state/com.quillora.linkserver.child"}) {
      pid_t p = std::atoi(ReadText(dir_ + f).c_str());
      if (p <= 0) continue;
      if (platform::service::testing::ProcessAlive(p)) ::kill(p, SIGKILL);
      platform::service::testing::WaitFor([p] { return ::waitpid(p, nullptr, WNOHANG) != 0; },
                                          std::chrono::seconds(5));
    }
    (void)probe_->Close();
    std::error_code ec;
    std::filesystem::remove_all(etc_, ec);
  }
  // What the service's program needs in its environment, as NAME=value.
  std::map<std::string, std::string> EnvMap() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", dir_ + "/bin:" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")},
            {"TMPDIR", dir_ + "/tmp"},
            {"PARVANE_STATE_DIR", dir_ + "/state"},
            {"PARVANE_SOCKET_DIR", dir_ + "/velkarun"},
            {"PARVANE_SERVICE_MANAGER", "keeper"},
            {"PARVANE_PROBE_TARGETS", probe_->ListenAddr().address}};
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : EnvMap()) out.push_back(k + "=" + v);
    return out;
  }
  // The service's answer on its standard output ("result: OK").
  std::string Cli(const std::string& verb) {
    auto r = platform::service::RunCommand(
        {netlab::FindTool("ip"), "netns", "exec", ns_.Name(), PARVANE_BINARY, verb},
        {.limit = std::chrono::seconds(90), .env = EnvMap()});
    return r ? r->stdout_text : "failed: " + r.error().Text();
  }
  // The service's current run (0 when none is recorded).
  pid_t Run() const { return std::atoi(ReadText(dir_ + "/state/com.quillora.linkserver.child").c_str()); }
  bool Installed() const { return std::filesystem::exists(dir_ + "/state/com.quillora.linkserver.json"); }
  std::string Socket() const { return dir_ + "/velkarun/api.sock"; }
  std::string Log() const { return ReadText(dir_ + "/tmp/logs/parvane.log"); }

 private:
  netlab::Host& ns_;
  std::string dir_, etc_;
  base::ListenerPtr probe_;
};

}  // namespace quillora::tests::appnode::lab
