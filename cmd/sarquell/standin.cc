/*
 * Turns the application's SMB configuration into the one smbd reads, then starts smbd or passes it
 * a control command. Main reads SMB_CONF_PATH and lets Prepare write the account files and the
 * derived configuration into the state tree, and both programs are run through Spawn with the
 * environment of ServerEnv. The socket folder is what a start and the later commands share: a
 * start makes and records it, a command reads the record, and a shutdown removes it after the
 * server has ended. Prepare has to come first, because the other steps use the files it writes.
 */
#include "cmd/sarquell/standin.h"

#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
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

// A file that cannot be opened gives an empty string, which callers treat like an empty file: no
// recorded folder, no users, no configuration.
std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Written beside and renamed, so a running server never reads half a file.
bool Put(const std::string& path, const std::string& text, unsigned mode) {
  // The temporary file is in the target's own folder, so the rename stays within one file system
  // and replaces the target in one step.
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode given to open is cut by the umask and ignored when the file already exists; fchmod
  // sets it exactly.
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fchmod(fd, mode) == 0;
  // close comes first in the expression, so the descriptor is released even after a failed write.
  ok = close(fd) == 0 && ok;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// Returns the trimmed value of the first line with this key, in whatever section it stands, or an
// empty string. "  private directory = /s/conf/etc/samba" gives "/s/conf/etc/samba".
std::string Param(const std::string& conf, const std::string& key) {
  std::istringstream in(conf);
  for (std::string line; std::getline(in, line);) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.compare(i, key.size(), key) != 0) continue;
    size_t eq = line.find('=', i + key.size());
    // Only blanks may stand between the key and the "=", so a longer key that begins with the same
    // words does not match.
    if (eq == std::string::npos || line.find_first_not_of(" \t", i + key.size()) != eq) continue;
    std::string v = line.substr(eq + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t\r") + 1);
    return v;
  }
  return {};
}

// The result points into a string of this thread that the next call overwrites, so a caller has to
// copy it first, as ServerEnv does.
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
  // The name stays "root" when the user id has no passwd entry.
  Account a{"root", getuid(), getgid()};
  if (passwd* pw = getpwuid(getuid())) a.name = pw->pw_name;
  return a;
}

struct Env {
  std::vector<std::string> entries;
};

// This is the whole environment of the child, as Spawn passes on nothing of ours. Without root
// both wrappers are preloaded, uid_wrapper in front: "<uid_wrapper>:<nss_wrapper>". A library that
// is not found is left out.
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
// nowhere), standard error to err_fd (or nowhere). Returns the exit status
// (127 when it does not start).
int Spawn(const char* path, const std::vector<std::string>& args, const Env& env, int out_fd, int err_fd = -1) {
  // The pointer arrays refer to the strings of args and env, which therefore must stay unchanged
  // until posix_spawn returns.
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
  if (err_fd >= 0) {
    // The child's copy made by dup2 survives the exec even when the caller opened err_fd with
    // O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int rc = posix_spawn(&pid, path, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 127;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as a shell does it: signal 9 gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

constexpr const char* kSocketBase = "/tmp/quillora-smb-";

// A socket folder this program made: named by kSocketBase, a real folder
// (no link), owned by this account and closed to everyone else.
bool OwnSocketDir(const std::string& dir) {
  // No further slash may follow the prefix, so "/tmp/quillora-smb-../etc" is refused and the name
  // stays directly under /tmp.
  if (!dir.starts_with(kSocketBase) || dir.find('/', std::string_view(kSocketBase).size()) != std::string::npos) {
    return false;
  }
  struct stat st{};
  // lstat looks at the entry itself, so a link to a proper folder fails the directory check.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // 0700 leaves no bits under 077; 0755 leaves 055 and is refused.
  return st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// The record is checked anew on every read, because its folder may be handed to remove_all.
std::string RecordedSocketDir(const std::string& state) {
  std::string dir = Slurp(state + "/var/sockdir");
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
  return OwnSocketDir(dir) ? dir : std::string();
}

// The pids of the pid files smbd keeps in the state tree.
std::vector<pid_t> ServerPids(const std::string& state) {
  std::vector<pid_t> pids;
  std::error_code ec;
  // With ec a missing lock folder gives an empty list of pids instead of an exception.
  for (const auto& e : stdfs::directory_iterator(state + "/var/lock", ec)) {
    std::string n = e.path().filename().string();
    if (!n.starts_with("smbd") || !n.ends_with(".pid")) continue;
    long pid = 0;
    std::ifstream f(e.path());
    // Zero and negative numbers would address process groups in kill, and 1 is the init process.
    if (f >> pid && pid > 1) pids.push_back(pid_t(pid));
  }
  return pids;
}

// True when pid no longer runs (gone, or a zombie waiting for its parent).
bool Ended(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. Other errors, such as a
  // refused permission, still mean that it does.
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold blanks or parentheses, so the last ")" counts. In "12 (smbd)
  // Z 1" it is at 8 and the state letter at 10.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The last bytes of a file, for a report on standard error.
std::string Tail(const std::string& path, size_t n) {
  std::string text = Slurp(path);
  if (text.size() > n) text = text.substr(text.size() - n);
  return text;
}

// Derives smbd's files from ours; the path of the derived configuration,
// or empty on failure. fresh_sockets: the server is about to start and
// gets a new socket folder.
std::string Prepare(const std::string& conf_path, std::string* state, bool fresh_sockets, bool* running = nullptr) {
  std::string conf = Slurp(conf_path);
  auto st = StateDir(conf);
  if (!st) return {};
  *state = *st;
  for (const char* d : {"/var", "/var/log", "/var/lock", "/var/run/samba", "/var/nss", "/cache", "/etc/samba"}) {
    stdfs::create_directories(*state + d);
    // create_directories leaves the mode to the umask and does not touch existing folders, so both
    // cases are narrowed here.
    chmod((*state + d).c_str(), 0700);
  }
  Account runner = Runner();
  // The accounts are rebuilt on every run that prepares, control commands included, so a reload
  // can see users who were added or removed since the start.
  auto users = PasswdUsers(Slurp(*state + "/etc/samba/smbpasswd"));
  if (!Put(*state + "/var/nss/passwd", PasswdFile(users, runner), 0600)) return {};
  if (!Put(*state + "/var/nss/group", GroupFile(runner), 0600)) return {};
  // A start while a server of this tree still runs keeps that server's
  // folder (smbd then refuses to start a second one).
  if (fresh_sockets) {
    bool alive = false;
    for (pid_t p : ServerPids(*state)) alive = alive || !Ended(p);
    // A live server whose record is not usable gets no such protection: fresh_sockets stays true
    // and a new folder is made.
    if (alive && !RecordedSocketDir(*state).empty()) fresh_sockets = false;
    if (running) *running = alive;
  }
  // For a control command the result may be empty; DeriveConfig then leaves the configuration's
  // own socket folders in place.
  std::string sockets = SocketDir(*state, fresh_sockets);
  if (fresh_sockets && sockets.empty()) {
    std::fprintf(stderr, "cannot make a socket folder under /tmp\n");
    return {};
  }
  std::string derived = *state + "/var/smbd.conf";
  if (!Put(derived, DeriveConfig(conf, runner, sockets), 0600)) return {};
  return derived;
}

// smbcontrol has to read the same derived configuration as the server, since the lock directory
// named there leads to its messaging sockets. Its output goes to our own standard output and
// error.
int Control(const std::string& derived, const std::string& state, const std::vector<std::string>& args) {
  std::vector<std::string> a{"--configfile=" + derived};
  a.insert(a.end(), args.begin(), args.end());
  return Spawn(kSmbcontrol, a, ServerEnv(state), 1, 2);
}

}  // namespace

base::Result<std::string> StateDir(const std::string& conf_text) {
  std::string priv = Param(conf_text, "private directory");
  const std::string suffix = "/etc/samba";
  // The value must be longer than the suffix: a plain "/etc/samba" would leave an empty state
  // path, and the tree would then start at the root of the file system.
  if (priv.size() <= suffix.size() || !priv.ends_with(suffix) || priv[0] != '/') {
    return base::Fail("no private directory in the configuration");
  }
  return priv.substr(0, priv.size() - suffix.size());
}

std::string SocketDir(const std::string& state, bool fresh) {
  std::string old = RecordedSocketDir(state);
  if (!fresh) return old;
  std::error_code ec;
  if (!old.empty()) stdfs::remove_all(old, ec);
  // The template has 24 bytes. "/lock/msg.sock/" and a pid of ten digits add 25, so a socket path
  // takes 49 of the 107 bytes.
  std::string tmpl = std::string(kSocketBase) + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  for (const char* d : {"/lock", "/ncalrpc"}) {
    if (mkdir((tmpl + d).c_str(), 0700) != 0) {
      stdfs::remove_all(tmpl, ec);
      return {};
    }
  }
  // Later runs find the folder only through this record, so a folder that cannot be recorded is
  // deleted again.
  if (!Put(state + "/var/sockdir", tmpl + "\n", 0600)) {
    stdfs::remove_all(tmpl, ec);
    return {};
  }
  return tmpl;
}

void RemoveSocketDir(const std::string& state) {
  std::string dir = RecordedSocketDir(state);
  std::error_code ec;
  if (!dir.empty()) stdfs::remove_all(dir, ec);
  // The record goes even when it names a folder that is not ours; that folder itself is left
  // alone.
  stdfs::remove(state + "/var/sockdir", ec);
}

std::string DeriveConfig(const std::string& conf_text, const Account& runner, const std::string& socket_dir) {
  std::string extra =
      "        server role = standalone server\n"
      "        map to guest = Never\n"
      "        force user = " + runner.name + "\n"
      "        guest account = nobody\n"
      "        server min protocol = SMB2_02\n";
  std::string out = conf_text;
  if (!socket_dir.empty()) {
    // Our two socket folders replace the configuration's in the global
    // section; the pid files stay in the state tree, where the application
    // looks for its own server.
    extra += "        lock directory = " + socket_dir + "/lock\n"
             "        ncalrpc dir = " + socket_dir + "/ncalrpc\n";
    std::istringstream in(conf_text);
    out.clear();
    bool global = false;
    for (std::string line; std::getline(in, line);) {
      // Each header switches the flag, so lines of the shares, and lines before the first header,
      // pass through unchanged.
      if (line.starts_with("[")) global = line == "[global]";
      if (global) {
        size_t i = line.find_first_not_of(" \t");
        std::string_view key = i == std::string::npos ? std::string_view() : std::string_view(line).substr(i);
        // Left in, these lines would give smbd the same key twice with different folders.
        if (key.starts_with("lock directory") || key.starts_with("ncalrpc dir")) continue;
      }
      out += line + "\n";
    }
  }
  size_t g = out.find("[global]\n");
  if (g == std::string::npos) return "[global]\n" + extra + out;
  // 9 is the length of "[global]" with its newline, which puts the added lines directly below the
  // header. A configuration without that section gets one in front.
  out.insert(g + 9, extra);
  return out;
}

std::string PasswdFile(const std::vector<std::string>& users, const Account& runner) {
  std::string out = runner.name + ":x:" + std::to_string(runner.uid) + ":" + std::to_string(runner.gid) + ":" +
                    runner.name + ":/nonexistent:/bin/false\n";
  // A runner with the id 65534 already holds it, and a second entry would give one id two names.
  if (runner.uid != 65534) out += "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n";
  // Ids follow the order of the accepted names, as a skipped name uses none up. They can shift
  // when a user leaves, which is why ownership of files rests on "force user" and not on them.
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
  // The accounts in PasswdFile have the group 65534, so it needs an entry unless the runner's own
  // group is that one.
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
  // Answered before the configuration is looked at, so asking for the version works without
  // SMB_CONF_PATH.
  if (!args.empty() && args[0] == "-V") {
    return Spawn(kSmbd, {"-V"}, Env{{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}}, 1);
  }
  if (conf_path == nullptr || *conf_path == 0) {
    std::fprintf(stderr, "SMB_CONF_PATH is not set\n");
    return 2;
  }
  std::string state;
  bool running = false;
  // Only a start, which has no arguments, asks for a new socket folder; a control command has to
  // reach the one in use.
  std::string derived = Prepare(conf_path, &state, args.empty(), &running);
  if (derived.empty()) {
    std::fprintf(stderr, "cannot prepare the server configuration from %s\n", conf_path);
    return 1;
  }
  if (args.empty()) {
    // What smbd says before it has its log goes to a file: a daemon must
    // not hold the pipe of whoever runs us.
    const std::string errors = state + "/var/log/smbd.stderr";
    // When the file cannot be opened, err_fd is -1 and Spawn sends the messages to /dev/null.
    int err_fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    int rc = Spawn(kSmbd, {"-D", "--configfile=" + derived}, ServerEnv(state), -1, err_fd);
    if (err_fd >= 0) close(err_fd);
    if (rc != 0) {
      // Prepare may have kept the folder of a server that is still running, and this failed second
      // start must not take it away.
      if (!running) RemoveSocketDir(state);
      std::fprintf(stderr, "smbd did not start (exit status %d): %s%s\n", rc, Tail(errors, 512).c_str(),
                   Tail(state + "/var/log/smbd.log", 1024).c_str());
      return rc;
    }
    // Up means answering: wait for the first pong (bounded).
    for (int i = 0; i < 100; i++) {
      // Status 0 of the start only says that smbd went to the background. The pauses add up to 20
      // seconds, and each ping may wait up to 2 seconds more.
      if (Control(derived, state, {"-t", "2", "smbd", "ping"}) == 0) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fprintf(stderr, "smbd does not answer: %s\n", Tail(state + "/var/log/smbd.log", 1024).c_str());
    return 1;
  }
  if (args[0] == "smbd" && args.size() == 2) {
    // A control command reaches only the server of this configuration.
    if (args[1] != "shutdown") return Control(derived, state, {"-t", "10", "smbd", args[1]});
    // The socket folder goes once the server has ended (bounded wait; a
    // server that stays keeps it).
    std::vector<pid_t> pids = ServerPids(state);
    int rc = Control(derived, state, {"-t", "10", "smbd", "shutdown"});
    if (rc != 0) return rc;
    // Up to 100 waits of 100 ms, so about 10 seconds. The result is 0 even if the server is still
    // there, as the command itself was accepted.
    for (int i = 0; i < 100; i++) {
      bool ended = true;
      for (pid_t p : pids) ended = ended && Ended(p);
      if (ended) {
        RemoveSocketDir(state);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }
  std::fprintf(stderr, "usage: sarquell_bin [-V | smbd ping|reload-config|shutdown]\n");
  return 2;
}

}  // namespace quillora::sarquell
