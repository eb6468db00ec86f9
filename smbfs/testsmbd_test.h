// A throwaway Samba server for the drive tests: shares "docs", "media",
// "ADMIN$" (and the automatic "IPC$"), one throwaway user with a password,
// everything below a temporary folder. It runs in a mount namespace of its
// own where temporary copies of /etc/passwd and /etc/shadow (holding the
// user) are bound over the real ones, so the machine is not changed. Needs
// root; Start says why when it cannot run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "lib/base/conn.h"
#include "sftp/testsshd_test.h"

namespace quillora::smbfs::testing {

class TestSmbd {
 public:
  static constexpr uid_t kUid = 64124;
  std::string dir, addr, host = "127.0.0.1", user = "qsmb", password = "pw-s1'\"$x";
  int port = 0;
  pid_t pid = -1;

  // nullptr and *why set when the server cannot run here. listen: the
  // address to bind (127.0.0.1 by default); port 0 picks a free one.
  static std::unique_ptr<TestSmbd> Start(std::string* why, int port = 0, std::string listen = "127.0.0.1") {
    if (::geteuid() != 0) {
      *why = "needs root to run smbd in a mount namespace";
      return nullptr;
    }
    if (::access("/usr/sbin/smbd", X_OK) != 0 || ::access("/usr/bin/smbpasswd", X_OK) != 0) {
      *why = "no /usr/sbin/smbd or smbpasswd";
      return nullptr;
    }
    auto s = std::unique_ptr<TestSmbd>(new TestSmbd());
    s->host = listen;
    char t[] = "/tmp/qsmbd-XXXXXX";
    if (::mkdtemp(t) == nullptr) {
      *why = "mkdtemp failed";
      return nullptr;
    }
    s->dir = t;
    ::chmod(t, 0755);
    for (const char* d : {"docs", "media", "admin", "private", "lock", "state", "cache", "pid", "ncalrpc", "log"}) {
      std::filesystem::create_directories(s->dir + "/" + d);
    }
    for (const char* d : {"docs", "media", "admin"}) {
      if (::chown((s->dir + "/" + d).c_str(), kUid, kUid) != 0) {
        *why = "chown failed";
        return nullptr;
      }
    }
    {
      std::ifstream in("/etc/passwd");
      std::ofstream out(s->dir + "/passwd");
      out << in.rdbuf() << s->user << ":x:" << kUid << ":" << kUid << "::" << s->dir << ":/bin/sh\n";
    }
    {
      std::ifstream in("/etc/shadow");
      std::ofstream out(s->dir + "/shadow");
      out << in.rdbuf() << s->user << ":!:19000:0:99999:7:::\n";
    }
    ::chmod((s->dir + "/shadow").c_str(), 0640);
    s->port = port != 0 ? port : sftp::testing::FreePort();
    s->addr = listen + ":" + std::to_string(s->port);
    const std::string& D = s->dir;
    {
      std::ofstream c(D + "/smb.conf");
      c << "[global]\n  server role = standalone server\n  workgroup = WORKGROUP\n  netbios name = QTESTSMB\n"
        << "  smb ports = " << s->port << "\n  interfaces = " << listen << "\n  bind interfaces only = yes\n"
        << "  private dir = " << D << "/private\n  lock directory = " << D << "/lock\n"
        << "  state directory = " << D << "/state\n  cache directory = " << D << "/cache\n"
        << "  pid directory = " << D << "/pid\n  ncalrpc dir = " << D << "/ncalrpc\n"
        << "  log file = " << D << "/log/log.%m\n  max log size = 0\n  log level = 0\n"
        << "  passdb backend = tdbsam:" << D << "/private/passdb.tdb\n  map to guest = never\n"
        << "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n  disable spoolss = yes\n"
        << "  server min protocol = SMB2_02\n  smb encrypt = off\n  disable netbios = yes\n"
        << "  usershare path =\n  obey pam restrictions = no\n  unix password sync = no\n"
        << "[docs]\n  path = " << D << "/docs\n  read only = no\n  valid users = " << s->user << "\n"
        << "[media]\n  path = " << D << "/media\n  read only = no\n  valid users = " << s->user << "\n"
        << "[ADMIN$]\n  path = " << D << "/admin\n  read only = yes\n";
    }
    const std::string script =
        "mount --bind " + D + "/passwd /etc/passwd && mount --bind " + D + "/shadow /etc/shadow && " +
        "(printf '%s\\n%s\\n' \"$QPW\" \"$QPW\" | smbpasswd -c " + D + "/smb.conf -s -a " + s->user +
        " >/dev/null) && exec /usr/sbin/smbd --foreground --no-process-group -s " + D + "/smb.conf </dev/null >>" + D +
        "/smbd.out 2>&1";
    s->pid = ::fork();
    if (s->pid == 0) {
      // A group of its own: the server signals its whole process group
      // when it stops.
      ::setpgid(0, 0);
      ::setenv("QPW", s->password.c_str(), 1);
      ::execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 600; ++i) {
      if (auto c = base::Dial("tcp", s->addr); c) {
        auto st = (*c)->Close();
        if (st) return s;
      }
      int status = 0;
      if (::waitpid(s->pid, &status, WNOHANG) == s->pid) {
        s->pid = -1;
        std::ifstream log(D + "/smbd.out");
        std::stringstream ss;
        ss << log.rdbuf();
        *why = "smbd did not start: " + ss.str();
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "smbd did not accept within 30 s";
    return nullptr;
  }

  // The server lists its shares through RPC helpers it starts on the first
  // listing; on a loaded machine that start can outlast a client's wait.
  // A listing by smbclient, tried until one succeeds (at most three tries of
  // up to 40 s), has them running before a test lists shares itself.
  bool WarmShareListing() const {
    const std::string service = "//" + host, p = std::to_string(port);
    for (int i = 0; i < 3; ++i) {
      pid_t child = ::fork();
      if (child < 0) return false;
      if (child == 0) {
        // The password goes in the environment, not on the command line.
        ::setenv("PASSWD", password.c_str(), 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("timeout", "timeout", "40", "smbclient", "-L", service.c_str(), "-p", p.c_str(), "-U",
                 user.c_str(), "-m", "SMB3", "-t", "30", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      if (::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    }
    return false;
  }

  // Kills the per-client processes of the server (its children).
  int KillClients() {
    return sftp::testing::KillBelow(pid);
  }

  std::string Path(const std::string& share, const std::string& rel) const { return dir + "/" + share + "/" + rel; }
  void Put(const std::string& share, const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Path(share, rel)).parent_path());
    std::ofstream(Path(share, rel), std::ios::binary | std::ios::trunc) << content;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir + "/" + share)) {
      if (::lchown(e.path().c_str(), kUid, kUid) != 0) continue;
    }
  }
  std::string Get(const std::string& share, const std::string& rel) const {
    std::ifstream in(Path(share, rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  ~TestSmbd() {
    if (pid > 0) {
      sftp::testing::KillBelow(pid);
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      sftp::testing::KillBelow(pid);
    }
    if (!dir.empty()) {
      KillUsing(dir + "/");
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

 private:
  TestSmbd() = default;
  // SIGKILL to every process with an argument naming a file below folder:
  // smbd's RPC helpers leave its process tree and group but are started
  // with the server's configuration file.
  static void KillUsing(const std::string& folder) {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0 || p == ::getpid()) continue;
      std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
      std::string arg;
      while (std::getline(in, arg, '\0')) {
        if (arg.find(folder) != std::string::npos) {
          ::kill(p, SIGKILL);
          break;
        }
      }
    }
    ::closedir(d);
  }
};

}  // namespace quillora::smbfs::testing
