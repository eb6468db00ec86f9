// A throwaway OpenSSH server for the drive tests: a fresh host key, password
// login only, one throwaway user whose home is a temporary folder. It runs
// in a mount namespace of its own where temporary copies of /etc/passwd and
// /etc/shadow (holding the user) are bound over the real ones, so the
// machine itself is not changed. Needs root; Start says why when it cannot
// run.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "lib/base/conn.h"

namespace quillora::sftp::testing {

inline std::string RunOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return "";
  return out;
}

// SIGKILL to every process below top (not top itself); the number killed.
inline int KillBelow(pid_t top) {
  std::map<pid_t, pid_t> parent;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 0) continue;
    std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(st, line);
    size_t rp = line.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream rest(line.substr(rp + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[p] = ppid;
  }
  ::closedir(d);
  int killed = 0;
  for (auto [p, pp] : parent) {
    for (pid_t up = pp; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == top) {
        if (::kill(p, SIGKILL) == 0) ++killed;
        break;
      }
    }
  }
  return killed;
}

inline int FreePort() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return 0;
  auto a = (*l)->ListenAddr().String();
  auto st = (*l)->Close();
  if (!st) return 0;
  return std::stoi(a.substr(a.rfind(':') + 1));
}

class TestSshd {
 public:
  static constexpr uid_t kUid = 64123;
  std::string dir, home, addr, user = "qdrive", password = "pw-q1'\"x", fingerprint;
  pid_t pid = -1;

  // nullptr and *why set when the server cannot run here. host is the
  // address it listens on (in the network namespace of the calling thread).
  // extra: configuration lines that take precedence over the defaults.
  static std::unique_ptr<TestSshd> Start(std::string* why, int port = 0, const std::string& host = "127.0.0.1",
                                         const std::string& extra = "") {
    if (::geteuid() != 0) {
      *why = "needs root to run sshd in a mount namespace";
      return nullptr;
    }
    if (::access("/usr/sbin/sshd", X_OK) != 0) {
      *why = "no /usr/sbin/sshd";
      return nullptr;
    }
    auto s = std::unique_ptr<TestSshd>(new TestSshd());
    char t[] = "/tmp/qsshd-XXXXXX";
    if (::mkdtemp(t) == nullptr) {
      *why = "mkdtemp failed";
      return nullptr;
    }
    s->dir = t;
    ::chmod(t, 0755);
    s->home = s->dir + "/home";
    std::filesystem::create_directories(s->home);
    if (::chown(s->home.c_str(), kUid, kUid) != 0) {
      *why = "chown failed";
      return nullptr;
    }
    if (RunOut("ssh-keygen -q -t ed25519 -N '' -f " + s->dir + "/hostkey >/dev/null 2>&1 && echo ok").empty()) {
      *why = "ssh-keygen failed";
      return nullptr;
    }
    std::istringstream fp(RunOut("ssh-keygen -l -E sha256 -f " + s->dir + "/hostkey.pub"));
    std::string bits;
    fp >> bits >> s->fingerprint;
    std::string hash = RunOut("openssl passwd -6 -stdin <<'EOF'\n" + s->password + "\nEOF\n");
    while (!hash.empty() && (hash.back() == '\n')) hash.pop_back();
    if (hash.empty()) {
      *why = "openssl passwd failed";
      return nullptr;
    }
    {
      std::ifstream in("/etc/passwd");
      std::ofstream out(s->dir + "/passwd");
      out << in.rdbuf() << s->user << ":x:" << kUid << ":" << kUid << "::" << s->home << ":/bin/sh\n";
    }
    {
      std::ifstream in("/etc/shadow");
      std::ofstream out(s->dir + "/shadow");
      out << in.rdbuf() << s->user << ":" << hash << ":19000:0:99999:7:::\n";
    }
    ::chmod((s->dir + "/shadow").c_str(), 0640);
    if (port == 0) port = FreePort();
    s->addr = host + ":" + std::to_string(port);
    {
      std::ofstream c(s->dir + "/sshd_config");
      // sshd keeps the first value of each keyword.
      c << extra << "Port " << port << "\nListenAddress " << host << "\nHostKey " << s->dir << "/hostkey\n"
        << "PidFile " << s->dir << "/sshd.pid\nUsePAM no\nPasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication no\nPubkeyAuthentication no\nPermitRootLogin no\n"
        << "AuthorizedKeysFile none\nStrictModes no\nSubsystem sftp internal-sftp\nLogLevel ERROR\n"
        << "MaxSessions 64\nMaxStartups 100\n";
    }
    const std::string script = "mount --bind " + s->dir + "/passwd /etc/passwd && mount --bind " + s->dir +
                               "/shadow /etc/shadow && mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && exec "
                               "/usr/sbin/sshd -D -e -f " + s->dir + "/sshd_config 2>>" + s->dir + "/sshd.log";
    s->pid = ::fork();
    if (s->pid == 0) {
      ::execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts.
    for (int i = 0; i < 400; ++i) {
      if (auto c = base::Dial("tcp", s->addr); c) {
        auto st = (*c)->Close();
        if (st) return s;
      }
      int status = 0;
      if (::waitpid(s->pid, &status, WNOHANG) == s->pid) {
        s->pid = -1;
        std::ifstream log(s->dir + "/sshd.log");
        std::stringstream ss;
        ss << log.rdbuf();
        *why = "sshd did not start: " + ss.str();
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "sshd did not accept within 20 s";
    return nullptr;
  }

  // Kills the per-client processes of the server (everything below it).
  int KillClients() { return KillBelow(pid); }

  std::string Path(const std::string& rel) const { return home + "/" + rel; }
  void Put(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary | std::ios::trunc) << content;
    ChownTree();
  }
  std::string Get(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void ChownTree() const {
    for (auto& e : std::filesystem::recursive_directory_iterator(home)) {
      if (::lchown(e.path().c_str(), kUid, kUid) != 0) continue;
    }
  }

  ~TestSshd() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      KillClients();
    }
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

 private:
  TestSshd() = default;
};

}  // namespace quillora::sftp::testing
