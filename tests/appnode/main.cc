// appnode: one application instance of ours (node.h) in a process of its
// own, for tests and benchmarks that need two. Once the instance is up it
// prints "appnode ready " and one line of JSON on standard output, {"port": its shared port,
// "echo": the echo server's address when -echo is given, "peer": "ok" or why
// a storage's control session failed}, and serves until
// SIGTERM or SIGINT, until its standard input ends (-watch-stdin), or until
// its parent dies.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "sdkbase/sanssl/sanssl.h"
#include "tests/appnode/node.h"
#include "zidov/settings.h"

using namespace quillora;

namespace {

const char kUsage[] =
    "usage: appnode -id ID -server URL [-type 0|1] [-identity DIR] [-listen ADDR] [-interface NAME] [-echo ADDR]\n"
    "  [-helpers DIR] [-dir DIR] [-announce URL] [-relay FILE]\n"
    "  [-watch-stdin]\n"
    "  -type 0 is a storage instance, 1 (default) a client instance; -identity names a folder with the\n"
    "  client identity (server.crt, base.key.pem, cacert.pem); -echo starts a TCP echo server there;\n"
    "  -interface names the interface whose address the device reports (default lo; \"\" the outbound one);\n"
    "  -helpers names the folder where the media tool and the converter are looked for first;\n"
    "  -dir names the node's folder, kept at the end (a node started again on it is the same device);\n"
    "  -announce names the sync engines' global announce server (URL with ?id=);\n"
    "  -relay names a JSON file with the relay bucket's settings: {\"bucket\", \"account\", \"keyId\",\n"
    "  \"secret\", \"domain\", \"port\", \"rootsPem\", \"pin\"} (edge probes stay off).\n";

// Exit status 2 marks a bad command line or relay file; main returns 1 when a part fails to start
// and 0 after a requested stop. Being noreturn, it lets main carry on below each check as if the
// check had passed.
[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "appnode: " << why << "\n" << kUsage;
  std::exit(2);
}

}  // namespace

// Settings that apply to the whole process (announce server, identity folder, signal mask) are put
// in place before the echo server and the node start. The ready line follows once both are up,
// then the main thread only waits for a reason to stop.
int main(int argc, char** argv) {
  // SIGKILL cannot be blocked or handled, so when the parent dies this process ends at once and
  // the teardown at the end of main does not run.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  tests::appnode::NodeConfig cfg;
  std::string identity, echo, announce, relay, type = "1";
  bool watch_stdin = false;
  // Flags that take a value, each with the string it fills; -watch-stdin is the only one handled
  // apart. A flag given twice keeps its last value.
  std::map<std::string, std::string*> text = {{"id", &cfg.device_id}, {"server", &cfg.server},
                                              {"type", &type},        {"identity", &identity},
                                              {"listen", &cfg.listen}, {"echo", &echo},
                                              {"interface", &cfg.interface}, {"helpers", &cfg.helpers},
                                              {"dir", &cfg.dir}, {"announce", &announce},
                                              {"relay", &relay}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') Usage("unexpected argument " + a);
    std::string name = a.substr(1);
    if (name == "watch-stdin") {
      watch_stdin = true;
      continue;
    }
    auto it = text.find(name);
    if (it == text.end()) Usage("unknown flag " + a);
    // The next argument is taken as it stands, even when empty or starting with a dash: "-id
    // -server" makes "-server" the id.
    if (i + 1 >= argc) Usage("flag " + a + " needs a value");
    *it->second = argv[++i];
  }
  if (cfg.device_id.empty() || cfg.server.empty()) Usage("-id and -server are required");
  if (type != "0" && type != "1") Usage("-type is 0 or 1");
  cfg.type = type == "0" ? app::api::DeviceType::DeviceTypeShare : app::api::DeviceType::DeviceTypeUser;
  if (!announce.empty()) {
    // Changes a copy of the current settings, so the other values stay as they were.
    auto s = zidov::GetSettings();
    s.announce_server = announce;
    zidov::SetSettings(std::move(s));
  }
  if (!relay.empty()) {
    std::ifstream in(relay);
    // Parsing without exceptions gives a discarded value for bad JSON, and also for a file that
    // cannot be opened, since its stream reads as empty. Valid JSON of another kind, such as an
    // array, is refused too.
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) Usage("-relay: " + relay + " holds no JSON object");
    // A missing bucket or port keeps the default of the config; the other missing keys become
    // empty strings.
    cfg.relay.bucket = j.value("bucket", cfg.relay.bucket);
    cfg.relay.account = j.value("account", "");
    cfg.relay.key_id = j.value("keyId", "");
    cfg.relay.secret = j.value("secret", "");
    cfg.relay.endpoint_domain = j.value("domain", "");
    cfg.relay.port = j.value("port", cfg.relay.port);
    cfg.relay.roots_pem = j.value("rootsPem", "");
    cfg.relay.pin_ip = j.value("pin", "");
    cfg.relay.probe_edges = false;
  }
  if (!identity.empty()) {
    if (auto s = sdkbase::sanssl::SetIdentityDir(identity); !s) {
      std::cerr << "appnode: identity: " << s.error().Text() << "\n";
      return 1;
    }
  }

  // Blocked before any server starts, because new threads inherit the mask: a thread with these
  // signals open could take the default action and end the process. With SIGPIPE blocked, a write
  // to a closed pipe or socket fails with EPIPE instead.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  std::unique_ptr<tests::appnode::EchoServer> echo_server;
  if (!echo.empty()) {
    auto e = tests::appnode::EchoServer::Start(echo);
    if (!e) {
      std::cerr << "appnode: echo: " << e.error().Text() << "\n";
      return 1;
    }
    echo_server = std::move(*e);
  }
  auto node = tests::appnode::Node::Start(cfg);
  if (!node) {
    std::cerr << "appnode: " << node.error().Text() << "\n";
    return 1;
  }
  nlohmann::json line = {{"port", (*node)->app->PortAddr().String()}, {"dir", (*node)->dir}};
  // A storage opens its control session now rather than when first asked,
  // so that the cloud knows it and its users before the test goes on.
  if (cfg.type == app::api::DeviceType::DeviceTypeShare) {
    // A failure here is not fatal: its text goes into the ready line and the process serves on,
    // leaving the judgement to the reader.
    auto peer = (*node)->app->GetServerPeer(10);
    line["peer"] = peer ? std::string("ok") : peer.error().Text();
  }
  if (echo_server) line["echo"] = echo_server->Addr();
  // The flush matters: into a pipe the line could otherwise sit in the buffer while the starter
  // waits for it.
  std::cout << "appnode ready " << line.dump() << std::endl;

  // poll ignores a negative descriptor, so without -watch-stdin the second entry never reports
  // anything.
  pollfd p[2] = {{sfd, POLLIN, 0}, {watch_stdin ? 0 : -1, POLLIN, 0}};
  for (;;) {
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (p[0].revents) {
      signalfd_siginfo si;
      // Reading takes the signal off the descriptor, which would otherwise stay readable. SIGPIPE
      // is dropped; SIGTERM or SIGINT leaves the loop.
      if (read(sfd, &si, sizeof si) == sizeof si && si.ssi_signo == SIGPIPE) continue;
      break;
    }
    if (p[1].revents) {
      char buf[256];
      // Input is read only to be thrown away; end of file (0) or an error (-1) stops the process.
      if (read(0, buf, sizeof buf) <= 0) break;
    }
  }
  node->reset();
  echo_server.reset();
  return 0;
}
