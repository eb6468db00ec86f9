#include "cmd/sarquell/standin.h"

#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "samba/config.h"

namespace quillora::sarquell {
namespace {

namespace stdfs = std::filesystem;

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Written beside and renamed, so a running server never reads half a file.
bool Put(const std::string& path, const std::string& text, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fchmod(fd, mode) == 0;
  ok = close(fd) == 0 && ok;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

std::string Param(const std::string& conf, const std::string& key) {
  std::istringstream in(conf);
  for (std::string line; std::getline(in, line);) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.compare(i, key.size(), key) != 0) continue;
    size_t eq = line.find('=', i + key.size());
    if (eq == std::string::npos || line.find_first_not_of(" \t", i + key.size()) != eq) continue;
    std::string v = line.substr(eq + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t\r") + 1);
    return v;
  }
  return {};
}

const char* FindLib(const char* name) {
  static const char* dirs[] = {"/usr/lib/x86_64-linux-gnu/", "/usr/lib/aarch64-linux-gnu/", "/usr/lib64/", "/usr/lib/"};
  static thread_local std::string found;
  for (const char* d : dirs) {
    found = std::string(d) + name;
    if (access(found.c_str(), R_OK) == 0) return found.c_str();
  }
  return nullptr;
}

Account Runner() {
  Account a{"root", getuid(), getgid()};
  if (passwd* pw = getpwuid(getuid())) a.name = pw->pw_name;
  return a;
}

struct Env {
  std::vector<std::string> entries;
};

Env ServerEnv(const std::string& state) {
  Env e;
  std::string preload;
  if (const char* nss = FindLib("libnss_wrapper.so")) preload = nss;
  if (getuid() != 0) {
    if (const char* uidw = FindLib("libuid_wrapper.so")) {
      preload = std::string(uidw) + (preload.empty() ? "" : ":" + preload);
      e.entries.push_back("UID_WRAPPER=1");
      e.entries.push_back("UID_WRAPPER_ROOT=1");
    }
  }
  if (!preload.empty()) e.entries.push_back("LD_PRELOAD=" + preload);
  e.entries.push_back("NSS_WRAPPER_PASSWD=" + state + "/var/nss/passwd");
  e.entries.push_back("NSS_WRAPPER_GROUP=" + state + "/var/nss/group");
  e.entries.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  return e;
}

// Runs path with args and env; standard output goes to out_fd (or
// nowhere). Returns the exit status (127 when it does not start).
int Spawn(const char* path, const std::vector<std::string>& args, const Env& env, int out_fd) {
  std::vector<char*> argv{const_cast<char*>(path)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& x : env.entries) envp.push_back(const_cast<char*>(x.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, path, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 127;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Derives smbd's files from ours; the path of the derived configuration,
// or empty on failure.
std::string Prepare(const std::string& conf_path, std::string* state) {
  std::string conf = Slurp(conf_path);
  auto st = StateDir(conf);
  if (!st) return {};
  *state = *st;
  for (const char* d : {"/var", "/var/log", "/var/lock", "/var/run/samba", "/var/nss", "/cache", "/etc/samba"}) {
    stdfs::create_directories(*state + d);
    chmod((*state + d).c_str(), 0700);
  }
  Account runner = Runner();
  auto users = PasswdUsers(Slurp(*state + "/etc/samba/smbpasswd"));
  if (!Put(*state + "/var/nss/passwd", PasswdFile(users, runner), 0600)) return {};
  if (!Put(*state + "/var/nss/group", GroupFile(runner), 0600)) return {};
  std::string derived = *state + "/var/smbd.conf";
  if (!Put(derived, DeriveConfig(conf, runner), 0600)) return {};
  return derived;
}

int Control(const std::string& derived, const std::string& state, const std::vector<std::string>& args) {
  std::vector<std::string> a{"--configfile=" + derived};
  a.insert(a.end(), args.begin(), args.end());
  return Spawn(kSmbcontrol, a, ServerEnv(state), 1);
}

}  // namespace

base::Result<std::string> StateDir(const std::string& conf_text) {
  std::string priv = Param(conf_text, "private directory");
  const std::string suffix = "/etc/samba";
  if (priv.size() <= suffix.size() || !priv.ends_with(suffix) || priv[0] != '/') {
    return base::Fail("no private directory in the configuration");
  }
  return priv.substr(0, priv.size() - suffix.size());
}

std::string DeriveConfig(const std::string& conf_text, const Account& runner) {
  std::string extra =
      "        server role = standalone server\n"
      "        map to guest = Never\n"
      "        force user = " + runner.name + "\n"
      "        guest account = nobody\n"
      "        server min protocol = SMB2_02\n";
  std::string out = conf_text;
  size_t g = out.find("[global]\n");
  if (g == std::string::npos) return "[global]\n" + extra + out;
  out.insert(g + 9, extra);
  return out;
}

std::string PasswdFile(const std::vector<std::string>& users, const Account& runner) {
  std::string out = runner.name + ":x:" + std::to_string(runner.uid) + ":" + std::to_string(runner.gid) + ":" +
                    runner.name + ":/nonexistent:/bin/false\n";
  if (runner.uid != 65534) out += "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n";
  unsigned uid = 61000;
  for (const auto& u : users) {
    if (!samba::ValidSmbUserName(u) || u == runner.name || u == "nobody") continue;
    out += u + ":x:" + std::to_string(uid++) + ":65534:" + u + ":/nonexistent:/bin/false\n";
  }
  return out;
}

std::string GroupFile(const Account& runner) {
  std::string name = runner.name;
  if (group* g = getgrgid(runner.gid)) name = g->gr_name;
  std::string out = name + ":x:" + std::to_string(runner.gid) + ":\n";
  if (runner.gid != 65534) out += "nogroup:x:65534:\n";
  return out;
}

std::vector<std::string> PasswdUsers(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& u : samba::ParseSmbPasswd(text)) out.push_back(u.Name);
  return out;
}

int Main(const std::vector<std::string>& args) {
  const char* conf_path = std::getenv("SMB_CONF_PATH");
  if (!args.empty() && args[0] == "-V") {
    return Spawn(kSmbd, {"-V"}, Env{{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}}, 1);
  }
  if (conf_path == nullptr || *conf_path == 0) {
    std::fprintf(stderr, "SMB_CONF_PATH is not set\n");
    return 2;
  }
  std::string state;
  std::string derived = Prepare(conf_path, &state);
  if (derived.empty()) {
    std::fprintf(stderr, "cannot prepare the server configuration from %s\n", conf_path);
    return 1;
  }
  if (args.empty()) {
    int rc = Spawn(kSmbd, {"-D", "--configfile=" + derived}, ServerEnv(state), -1);
    if (rc != 0) return rc;
    // Up means answering: wait for the first pong (bounded).
    for (int i = 0; i < 100; i++) {
      if (Control(derived, state, {"-t", "2", "smbd", "ping"}) == 0) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 1;
  }
  if (args[0] == "smbd" && args.size() == 2) {
    // A control command reaches only the server of this configuration.
    return Control(derived, state, {"-t", "10", "smbd", args[1]});
  }
  std::fprintf(stderr, "usage: sarquell_bin [-V | smbd ping|reload-config|shutdown]\n");
  return 2;
}

}  // namespace quillora::sarquell
