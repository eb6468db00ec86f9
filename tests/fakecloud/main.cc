// fakecloud: the maker's cloud as the tests need it, in one process of our
// own. Every listen address is a flag; once every service listens it
// writes its addresses as one line of JSON on standard output (and to
// -addr-file) and serves until SIGTERM or SIGINT, until its standard input
// ends (-watch-stdin), or until its parent dies.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "tests/fakecloud/cloud.h"
#include "tests/fakecloud/internal.h"

using quillora::tests::fakecloud::Cloud;
using quillora::tests::fakecloud::json;
using quillora::tests::fakecloud::Options;

namespace {

const char kUsage[] =
    "usage: fakecloud -identity DIR [-api ADDR] [-control ADDR] [-peer ADDR] [-users ADDR]\n"
    "  [-relay1 ADDR] [-relay2 ADDR] [-disc ADDR] [-stun-ip1 IP] [-stun-ip2 IP] [-stun-port1 N]\n"
    "  [-stun-port2 N] [-ipv6-echo ADDR] [-stun-plain] [-stun-key K] [-session-header H]\n"
    "  [-ipv6-echo-key K] [-system-user T] [-tunnel-host H] [-seed FILE] [-addr-file FILE]\n"
    "  [-gdisc ADDR] [-gdisc-plain ADDR]\n"
    "  [-parent PID] [-watch-stdin]\n"
    "An empty address (\"\") leaves that service off.\n";

// The signals the main task takes through a descriptor. They are blocked
// before any static initialiser of the program runs, so that every task
// started later (ours or a library's) inherits the mask and a SIGTERM is
// never taken by a task that would die of it.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPIPE);
  return set;
}

__attribute__((constructor(101))) void BlockHandledSignals() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "fakecloud: " << why << "\n" << kUsage;
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Dies with the process that started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);

  Options o;
  std::string seed_file, addr_file;
  bool watch_stdin = false;
  long parent = 0;
  std::map<std::string, std::string*> text = {
      {"api", &o.listen.api},
      {"control", &o.listen.control},
      {"peer", &o.listen.peer},
      {"users", &o.listen.users},
      {"relay1", &o.listen.relay1},
      {"relay2", &o.listen.relay2},
      {"disc", &o.listen.disc},
      {"stun-ip1", &o.listen.stun_ip1},
      {"stun-ip2", &o.listen.stun_ip2},
      {"ipv6-echo", &o.listen.ipv6_echo},
      {"gdisc", &o.listen.gdisc},
      {"gdisc-plain", &o.listen.gdisc_plain},
      {"identity", &o.identity_dir},
      {"stun-key", &o.stun_key},
      {"session-header", &o.session_header},
      {"ipv6-echo-key", &o.ipv6_echo_key},
      {"system-user", &o.system_user},
      {"tunnel-host", &o.tunnel_host},
      {"seed", &seed_file},
      {"addr-file", &addr_file},
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') Usage("unexpected argument " + a);
    std::string name = a.substr(a[1] == '-' ? 2 : 1), value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "stun-plain") {
      o.stun_plain = true;
      continue;
    }
    if (name == "watch-stdin") {
      watch_stdin = true;
      continue;
    }
    if (name == "h" || name == "help") Usage("help");
    if (!has_value) {
      if (i + 1 >= argc) Usage("flag -" + name + " needs a value");
      value = argv[++i];
    }
    if (name == "stun-port1" || name == "stun-port2" || name == "parent") {
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || v < 0) Usage("-" + name + " needs a number");
      if (name == "parent") {
        parent = v;
      } else {
        (name == "stun-port1" ? o.listen.stun_port1 : o.listen.stun_port2) = static_cast<int>(v);
      }
      continue;
    }
    auto it = text.find(name);
    if (it == text.end()) Usage("unknown flag -" + name);
    *it->second = value;
  }
  // The parent may have died before the death signal was armed.
  if (parent != 0 && getppid() != parent) return 1;
  if (o.identity_dir.empty() && (!o.listen.peer.empty() || !o.listen.disc.empty() || !o.listen.gdisc.empty())) {
    Usage("-identity is required for the peer server and the discovery service");
  }

  // Signals are taken through a descriptor so that the main task can wait
  // on them and on standard input together (they are blocked since the
  // program started).
  sigset_t set = HandledSignals();
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  auto cloud = std::make_unique<Cloud>(o);
  if (!seed_file.empty()) {
    json seed = json::parse(quillora::tests::fakecloud::ReadFile(seed_file), nullptr, false);
    if (seed.is_discarded()) {
      std::cerr << "fakecloud: seed " << seed_file << " is not JSON\n";
      return 1;
    }
    if (auto s = cloud->SeedFromJson(seed); !s) {
      std::cerr << "fakecloud: " << s.error().Text() << "\n";
      return 1;
    }
  }
  auto addrs = cloud->Start();
  if (!addrs) {
    std::cerr << "fakecloud: " << addrs.error().Text() << "\n";
    return 1;
  }
  std::string line = addrs->dump();
  if (!addr_file.empty()) {
    std::string tmp = addr_file + ".tmp";
    std::ofstream(tmp) << line << "\n";
    std::rename(tmp.c_str(), addr_file.c_str());
  }
  std::cout << line << std::endl;

  pollfd p[2] = {{sfd, POLLIN, 0}, {watch_stdin ? 0 : -1, POLLIN, 0}};
  while (true) {
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (p[0].revents) {
      signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) == sizeof si && si.ssi_signo == SIGPIPE) continue;
      break;
    }
    if (p[1].revents) {
      char buf[256];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) break;  // the test that started us is gone
    }
  }
  // Everything a test needed is answered; leave at once rather than wait
  // for connections that peers hold open.
  std::fflush(nullptr);
  _exit(0);
}
