/*
 * Keeps the SMB server's executable, files and process in line with the app's shares and users.
 * Reload is the main path: Prelude checks the executable and may start an install on a background
 * thread, then both files are written, the new configuration is published, and the server is told
 * to reload or is started. The configuration is a shared pointer to a const object under mu_; a
 * change copies it, edits the copy and swaps the pointer. Users accepted by AddUser or PathCheck
 * live in memory until a Reload writes them.
 */
#include "samba/manager.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/fs/install.h"
#include "lib/logger/plainlog.h"
#include "samba/exec.h"
#include "samba/md4.h"
#include "samba/package.h"

namespace quillora::samba {
namespace {

namespace stdfs = std::filesystem;

struct VerFile {
  std::string ver;
  static constexpr auto JsonFields() { return std::tuple(base::JsonField("ver", &VerFile::ver)); }
};

base::Status StatDir(const std::string& path, const char* not_dir_text) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(not_dir_text);
  return base::Ok();
}

// Creates path (and its parents) with mode 0700 when missing.
base::Status MakeDirs(const std::string& path) {
  // Existing folders keep their mode; 0700 goes only to those made here. For "/data/x" the loop
  // tries "/data" and then "/data/x", and EEXIST is no error, so another process may create a part
  // at the same moment.
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) return base::Ok();
  std::string cur;
  for (const auto& part : stdfs::path(path)) {
    cur = (stdfs::path(cur) / part).string();
    if (cur == "/") continue;
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError("mkdir " + cur, errno));
  }
  return base::Ok();
}

// The file is published whole: written beside its name and renamed.
base::Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  auto f = fs::PendingFile::CreateBeside(path, mode);
  if (!f) return base::Fail(f.error());
  if (auto w = f->Write(data); !w) return base::Fail(w.error());
  // The mode stays exact whatever the process mask.
  if (fchmod(f->Fd(), mode) != 0) return base::Fail(base::ErrnoError("chmod " + path, errno));
  return f->Install(fs::Replace::kYes);
}

// The executable runs only from a folder, and as a file, that belong to
// this user or to root and that no one else may write.
base::Status Trusted(const std::string& path) {
  // lstat judges the entry itself, not what a link points to; on Linux a symbolic link shows mode
  // 0777 and is refused. 022 covers the write bits of group and others: 0755 passes, 0775 does
  // not.
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0) {
    return base::Fail("untrusted executable path " + path);
  }
  return base::Ok();
}

// "/a/bin" gives "/a", but "/a/bin/" gives "/a/bin", so bin_dir must come without a trailing slash
// for ver.json to be found beside it.
std::string Parent(const std::string& p) { return stdfs::path(p).parent_path().string(); }

}  // namespace

const base::Error& ErrInstalling() {
  static const base::Error e("Installing");
  return e;
}
const base::Error& ErrPasswordNotFound() {
  static const base::Error e("PasswordNotFound");
  return e;
}
const base::Error& ErrPasswordNotMatched() {
  static const base::Error e("PasswordNotMatched");
  return e;
}
const base::Error& ErrPathNotFound() {
  static const base::Error e("PathNotFound");
  return e;
}

// The path and users in cfg are overwritten. Users read from the password file carry a hash and no
// plain password.
SambaManager::SambaManager(SambaApp* app, SmbConfig cfg) : app_(app) {
  auto paths = app_->GetSambaPaths();
  cfg.ConfigPath = paths.conf_dir;
  cfg.Users = LoadSmbPasswd(paths.conf_dir + "/etc/samba/smbpasswd");
  cfg_ = std::make_shared<const SmbConfig>(std::move(cfg));
}

SambaManager::~SambaManager() { Close(); }

// The thread is moved out under the lock but joined after it is released: the install task takes
// mu_ to clear installing_, so joining under the lock would deadlock. A second call finds nothing
// to join, which lets the destructor call it again.
void SambaManager::Close() {
  std::thread t;
  {
    std::lock_guard l(mu_);
    if (cancel_) cancel_();
    t = std::move(install_task_);
  }
  if (t.joinable()) t.join();
}

SmbConfig SambaManager::Config() {
  std::lock_guard l(mu_);
  return *cfg_;
}

bool SambaManager::Installing() {
  std::lock_guard l(mu_);
  return installing_;
}

// Both ownership checks run before every start, since the folder may have changed in between. The
// paths are a parameter so that CheckBinaryPath can try a folder other than the configured one.
base::Result<std::string> SambaManager::Run(const SambaPaths& paths, const std::vector<std::string>& args,
                                            bool control) {
  const std::string bin = paths.bin_dir + "/" + kBinaryName;
  if (auto s = Trusted(paths.bin_dir); !s) return base::Fail(s.error());
  if (auto s = Trusted(bin); !s) return base::Fail(s.error());
  std::vector<std::string> env{"SMB_CONF_PATH=" + paths.conf_file};
  if (control) env.push_back("IS_SMB_CONTROL=YES");
  return RunExact(bin, args, env);
}

base::Status SambaManager::Ping(const SambaPaths& paths) {
  auto out = Run(paths, {"smbd", "ping"}, true);
  if (!out) return base::Fail(out.error());
  if (out->size() <= 3 || !out->starts_with("PONG")) return base::Fail("error pong");
  return base::Ok();
}

// Run waits for the program to exit and its output pipes to close. Starting therefore succeeds
// only when the executable returns 0 within the limit, leaving no process that holds those pipes.
base::Status SambaManager::Start() {
  auto out = Run(app_->GetSambaPaths(), {}, false);
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

base::Status SambaManager::Control(const std::string& command) {
  auto out = Run(app_->GetSambaPaths(), {"smbd", command}, true);
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

base::Status SambaManager::Stop() { return Control("shutdown"); }

base::Status SambaManager::CheckBinaryPath(const std::string& bin_dir) {
  if (auto s = StatDir(bin_dir, "binary path is not dir"); !s) return s;
  struct stat st{};
  const std::string bin = bin_dir + "/" + kBinaryName;
  if (stat(bin.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + bin, errno));
  SambaPaths paths = app_->GetSambaPaths();
  paths.bin_dir = bin_dir;
  auto out = Run(paths, {"-V"}, false);
  if (!out || out->size() <= 7 || !out->starts_with("Version ")) return base::Fail("version error");
  std::ifstream f(Parent(bin_dir) + "/ver.json");
  if (!f) return base::Fail(base::ErrnoError("open ver.json", ENOENT));
  std::stringstream ss;
  ss << f.rdbuf();
  return CheckInstalledVersion(ss.str(), kMinVersion);
}

// Returns ErrInstalling both while an install runs and when it has just started one, so the caller
// has to come back later. When the app needs no install, the executable is not checked at all.
base::Status SambaManager::Prelude(bool* started) {
  const bool need = app_->NeedInstall();
  if (need && Installing()) return base::Fail(ErrInstalling());
  auto paths = app_->GetSambaPaths();
  if (auto s = StatDir(paths.conf_dir, "config path is not dir"); !s) return s;
  if (auto s = MakeDirs(paths.conf_dir + "/cache"); !s) return s;
  if (need) {
    if (auto s = CheckBinaryPath(paths.bin_dir); !s) {
      StartInstall();
      if (started) *started = true;
      return base::Fail(ErrInstalling());
    }
  }
  return base::Ok();
}

base::Status SambaManager::TryInstall() { return Prelude(nullptr); }

void SambaManager::StartInstall() {
  std::lock_guard l(mu_);
  // Tested and set under one lock, so two callers cannot both start a task.
  if (installing_) return;
  installing_ = true;
  if (install_task_.joinable()) install_task_.join();  // finished: installing_ was clear
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_ = cancel;
  // The task uses this object, so Close must join it before the object goes away.
  install_task_ = std::thread([this, ctx = ctx, cancel = cancel] {
    auto paths = app_->GetSambaPaths();
    StopOwnServer(paths);
    auto res = app_->InstallSamba(ctx, paths.conf_dir + "/cache", paths.bin_dir);
    if (!res.status) logger::PlainPrintln("install samba failed, err=" + res.status.error().Text());
    // Written also after a failure: an empty version makes the next check
    // install again.
    VerFile v{res.version};
    if (auto s = WriteFile(Parent(paths.bin_dir) + "/ver.json", base::ToJson(v) + "\n", 0755); !s) {
      logger::PlainPrintln("write ver.json failed, err=" + s.error().Text());
    }
    {
      // Cleared only after ver.json is written, so a caller that sees no install running finds the
      // new version file.
      std::lock_guard l2(mu_);
      installing_ = false;
    }
    cancel();
  });
}

// Stops the server this instance runs before its executable is replaced:
// the shutdown command, then the process of its own pid file when it is
// ours and names this configuration. No other process is touched.
void SambaManager::StopOwnServer(const SambaPaths& paths) {
  (void)Control("shutdown");  // a server that is not running is the usual case
  const std::string lock_dir = paths.conf_dir + "/var/lock";
  DIR* d = opendir(lock_dir.c_str());
  // Without a lock folder there is no pid file to follow.
  if (d == nullptr) return;
  std::vector<std::string> pidfiles;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.starts_with("smbd") && n.ends_with(".pid")) pidfiles.push_back(lock_dir + "/" + n);
  }
  closedir(d);
  for (const auto& pf : pidfiles) {
    std::ifstream f(pf);
    long pid = 0;
    // To kill, 0 and negative numbers mean process groups, and 1 is the init process.
    if (!(f >> pid) || pid <= 1) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool ours = false;
    while (std::getline(status, line)) {
      // The first number on this line is the real user id, the one getuid returns.
      if (line.starts_with("Uid:")) {
        std::istringstream ls(line.substr(4));
        unsigned real = 0;
        ours = (ls >> real) && real == getuid();
        break;
      }
    }
    std::ifstream cl("/proc/" + std::to_string(pid) + "/cmdline");
    std::stringstream cs;
    cs << cl.rdbuf();
    // The "/" at the end keeps "/data/conf" from matching a server that runs on "/data/conf2".
    if (ours && cs.str().find(paths.conf_dir + "/") != std::string::npos) kill(pid_t(pid), SIGKILL);
  }
}

base::Status SambaManager::Reload() {
  if (auto s = Prelude(nullptr); !s) return s;
  auto paths = app_->GetSambaPaths();
  const std::string etc = paths.conf_dir + "/etc/samba";
  const std::string run = paths.conf_dir + "/var/run/samba";
  if (auto s = MakeDirs(etc); !s) return s;
  // MakeDirs leaves an existing folder's mode alone, so it is set here for the folder that holds
  // the password file.
  chmod(etc.c_str(), 0700);
  if (auto s = MakeDirs(run); !s) return s;
  auto sorted = app_->GetSortShares();
  if (!sorted) return base::Fail(sorted.error());
  SmbConfig copy;
  {
    // Only the copy is made under the lock; rendering and writing run without it.
    std::lock_guard l(mu_);
    copy = *cfg_;
  }
  copy.Shares = sorted->shares;
  UpdateSambaUsers(copy, sorted->users);
  if (auto s = WriteFile(etc + "/smbpasswd", GenSmbPasswd(copy.Users), 0600); !s) return s;
  if (auto s = MakeDirs(Parent(paths.conf_file)); !s) return s;
  if (auto s = WriteFile(paths.conf_file, GenSmbConfig(copy), 0755); !s) return s;
  {
    // Published after both files are written, so a failed write leaves the configuration in memory
    // as it was.
    std::lock_guard l(mu_);
    cfg_ = std::make_shared<const SmbConfig>(std::move(copy));
  }
  // A server that answers only rereads its files. Otherwise its run folder is emptied before the
  // start; errors from that removal are ignored.
  if (!Ping(paths)) {
    std::error_code ec;
    stdfs::remove_all(run, ec);
    return Start();
  }
  return Control("reload-config");
}

// Starts the server with the files already on disk; nothing is rendered or installed here.
base::Status SambaManager::RestartIfNeed() {
  auto paths = app_->GetSambaPaths();
  if (Ping(paths)) return base::Ok();
  std::error_code ec;
  stdfs::remove_all(paths.conf_dir + "/var/run/samba", ec);
  return Start();
}

// A wrong password is an Ok result with CheckStatus set, so the caller does not reload for it. A
// known user without a matching share gives ErrPathNotFound. An unknown user is added in memory
// with this password and still gives ErrPasswordNotFound; the next Reload keeps the entry only if
// the app lists that name.
base::Status SambaManager::PathCheck(const std::string& path, const std::string& user, const std::string& password,
                                     SarquellCheck& ans) {
  const std::string hash = NtHash(password);
  std::lock_guard l(mu_);
  for (const auto& u : cfg_->Users) {
    if (u.Name != user) continue;
    if (!HashEqual(hash, u.HashPasswd)) {
      ans.CheckStatus = ErrPasswordNotMatched().Text();
      return base::Ok();
    }
    for (const auto& s : cfg_->Shares) {
      if (s.SharePath != path) continue;
      ans.ShareName = s.ShareName;
      ans.SmbPort445 = cfg_->Port1;
      ans.SmbPort139 = cfg_->Port2;
      return base::Ok();
    }
    return base::Fail(ErrPathNotFound());
  }
  auto next = std::make_shared<SmbConfig>(*cfg_);
  next->Users.push_back(SmbUser{user, password, hash});
  cfg_ = std::move(next);
  return base::Fail(ErrPasswordNotFound());
}

base::Result<SarquellCheck> SambaManager::CheckPathAndUser(const std::string& path, const std::string& user,
                                                          const std::string& password) {
  if (password.empty()) return base::Fail("password should not be empty!");
  if (!ValidSmbUserName(user)) return base::Fail(ErrInvalidUserName());
  SarquellCheck ans;
  if (app_->NeedInstall()) {
    if (auto s = CheckBinaryPath(app_->GetSambaPaths().bin_dir); !s) {
      logger::PlainPrintln("checkBinaryPath err=" + s.error().Text());
      (void)PathCheck(path, user, password, ans);  // may register the user
      // Reload runs Prelude, which repeats the failed check and starts the install. That outcome
      // is reported as a status, not as an error.
      if (auto r = Reload(); !r) {
        if (r.error() == ErrInstalling()) return SarquellCheck{.CheckStatus = ErrInstalling().Text()};
        return base::Fail(r.error());
      }
      // The first PathCheck may have filled in fields, so the second starts from an empty answer.
      ans = SarquellCheck{};
      if (auto c = PathCheck(path, user, password, ans); !c) return base::Fail(c.error());
      return ans;
    }
  }
  auto c = PathCheck(path, user, password, ans);
  // A reload can cure just these two errors, by fetching new shares or by writing the user just
  // added. It is tried once, and the second answer is final.
  if (!c && (c.error() == ErrPathNotFound() || c.error() == ErrPasswordNotFound())) {
    if (auto r = Reload(); !r) return base::Fail(r.error());
    c = PathCheck(path, user, password, ans);
  }
  if (!c) return base::Fail(c.error());
  return ans;
}

// True means the user was stored, false that the same password was already there. Without
// override_password a different password is an error and the old entry stays.
base::Result<bool> SambaManager::AddUser(const std::string& name, const std::string& password, bool override_password) {
  if (password.empty()) return base::Fail("password should not be empty!");
  if (!ValidSmbUserName(name)) return base::Fail(ErrInvalidUserName());
  const std::string hash = NtHash(password);
  std::lock_guard l(mu_);
  auto next = std::make_shared<SmbConfig>(*cfg_);
  for (auto& u : next->Users) {
    if (u.Name != name) continue;
    if (!override_password) {
      if (HashEqual(hash, u.HashPasswd)) return false;
      return base::Fail("password not matched");
    }
    u = SmbUser{name, password, hash};
    cfg_ = std::move(next);
    return true;
  }
  next->Users.push_back(SmbUser{name, password, hash});
  cfg_ = std::move(next);
  return true;
}

}  // namespace quillora::samba
