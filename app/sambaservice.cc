/*
 * Shares the device's folders over Samba, from picking the package to stopping the server. User
 * records become root entries in DescribeDeviceRoots, and GetSortShares turns those into accounts
 * and shares, while CheckRootAndUser resolves a root through the same description. One
 * SambaManager, built on first use and handed this object, does the server work. ReloadIfNeed
 * reloads an existing configuration or schedules a single delayed install on a background thread.
 * The mutex guards the manager pointer, the timer, the thread and the closing flags, and Close
 * joins that thread before it looks at the manager.
 */
#include "app/sambaservice.h"

#include <charconv>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>


#include "app/api/errors.h"
#include "app/api/pathresolver.h"
#include "app/log.h"
#include "lib/base/io.h"
#include "lib/httpclient/client.h"
#include "samba/config.h"
#include "samba/package.h"
#include "utils/realpath.h"
#include "utils/sambainstall.h"

namespace quillora::app {
namespace {

namespace stdfs = std::filesystem;
namespace msg = sdkbase::message;

// Strips spaces only; tabs and other white space stay. A string of nothing but spaces comes back
// empty.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

// Makes one level only, so callers create parents first. A folder that already exists keeps its
// mode, and any other failure is logged but not returned, so it shows up later when the folder is
// used.
void MakeDir(const std::string& p, unsigned mode) {
  if (mkdir(p.c_str(), mode) != 0 && errno != EEXIST) Log().Warnln("samba mkdir", p, "failed:", strerror(errno));
}

// The account name of a user: nickname "7" gives "u7". GetSortShares and CheckRootAndUser also
// build this form by hand from NickName, so the prefix must change in all three places together.
std::string SmbName(const msg::DeviceUser& u) { return "u" + u.Nickname; }

// One folder on its way to becoming a share. The set keeps each account once and in sorted order,
// however many roots lead to the folder.
struct ShareBuild {
  std::string name, path;
  std::set<std::string> users;
};

}  // namespace

// Falls back to the built-in base as a whole when the setting is empty, has blanks or control
// characters, does not parse, or uses a scheme other than https. Plain http is accepted for the
// loopback names only.
std::string SambaDownloadBaseSetting(std::string_view setting) {
  std::string server(setting);
  while (server.ends_with("/")) server.pop_back();
  if (server.empty()) return kSambaDownloadBase;
  if (std::any_of(server.begin(), server.end(), [](char c) { return uint8_t(c) <= 0x20 || c == 0x7f; })) {
    return kSambaDownloadBase;
  }
  auto url = httpclient::ParseURL(server);
  if (!url) return kSambaDownloadBase;
  const bool local = url->host == "127.0.0.1" || url->host == "::1" || url->host == "localhost";
  if (url->scheme != "https" && !(url->scheme == "http" && local)) return kSambaDownloadBase;
  return server + kSambaDownloadPath;
}

// Takes the pair only as a whole: "1445,1139" gives those two ports, while a missing comma, one
// bad number or two equal ports gives the role's defaults for both.
std::pair<int, int> SmbPortsSetting(std::string_view role, std::string_view setting) {
  const std::pair<int, int> dflt = role == "client" ? std::pair{kClientSmbPort445, kClientSmbPort139}
                                                     : std::pair{kSmbPort445, kSmbPort139};
  auto port = [](std::string_view t) {
    int v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Zero marks a refused value. The end check turns down trailing text, so "80x" fails, as does
    // a setting with a second comma, whose rest "2,3" is not one number. A leading space fails
    // too, since from_chars skips none.
    return ec == std::errc() && end == t.data() + t.size() && v > 0 && v <= 65535 ? v : 0;
  };
  size_t comma = setting.find(',');
  if (comma == std::string_view::npos) return dflt;
  int a = port(setting.substr(0, comma)), b = port(setting.substr(comma + 1));
  if (a == 0 || b == 0 || a == b) return dflt;
  return {a, b};
}

std::string normalShareName(std::string_view name) {
  std::string s = Trim(name);
  while (!s.empty() && s.back() == ':') s.pop_back();
  // The cast keeps bytes above 0x7f from reaching tolower as negative values, which would be
  // undefined behaviour.
  for (char& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

// Takes the users by value, so sorting them here leaves the caller's order alone. The sort by
// UserId makes the result independent of the order in which users arrive, which matters because
// the first "share" root found wins.
DeviceRootDescription DescribeDeviceRoots(std::vector<msg::DeviceUser> users, api::AppPathResolver& resolver) {
  std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.UserId < b.UserId; });
  DeviceRootDescription d;
  d.DefaultSharePath = resolver.DefaultDeviceRootPath("", "share").abs_path;
  for (const auto& u : users) {
    SambaUserRoots ur{u.Nickname, u.UserId, {}};
    auto add = [&](const std::string& name, const std::string& display, const std::string& abs, bool search) {
      SambaRootEntry e{name, abs, display.empty() ? name : display, search, u.UserId};
      // The shared folder exists once per device: the first one in UserId order is kept and later
      // ones are dropped, never added to a user's private roots.
      if (name == "share") {
        if (!d.ShareRoot) d.ShareRoot = e;
        return;
      }
      if (name == "private") {
        // The main private root goes to the front, whatever its place in the user's map; the
        // others follow in map order.
        ur.PrivateRoots.insert(ur.PrivateRoots.begin(), e);
      } else {
        ur.PrivateRoots.push_back(e);
      }
    };
    // A user without any recorded roots gets the resolver's defaults, and a default with an empty
    // path is left out.
    if (u.RootPaths.empty()) {
      for (const char* name : {"private", "share"}) {
        auto rp = resolver.DefaultDeviceRootPath(u.UserToken, name);
        if (!rp.abs_path.empty()) add(name, rp.display_name, rp.abs_path, false);
      }
    }
    for (const auto& [_, box] : u.RootPaths) {
      const msg::DeviceRoot* root = box.get();
      if (root == nullptr) continue;
      add(root->Name, root->DisplayName, root->AbsPath, root->SearchSupported);
    }
    d.UserRoots.push_back(std::move(ur));
  }
  return d;
}

SambaService::SambaService(SambaOwner& owner, SambaServiceOptions opts) : owner_(owner), opts_(std::move(opts)) {
  if (opts_.clock == nullptr) opts_.clock = &base::RealClock();
}

// Close joins the background thread, which uses this object; destroying a thread that is still
// joinable would end the process.
SambaService::~SambaService() { (void)Close(); }

// Not a plain getter: each call also makes the folders, parents before children because MakeDir
// makes one level at a time.
samba::SambaPaths SambaService::GetSambaPaths() {
  const std::string root = owner_.PathResolver().BisyncRoot() + "/samba";
  MakeDir(owner_.PathResolver().BisyncRoot(), 0700);
  MakeDir(root, 0700);
  samba::SambaPaths p;
  p.bin_dir = owner_.SambaBinary().empty() ? root + "/bin" : owner_.SambaBinary();
  p.conf_dir = root + "/conf";
  MakeDir(p.conf_dir, 0700);
  // Each instance has a configuration of its own in a folder only this
  // user may use, so the two instances never overwrite each other's shares.
  if (!opts_.runtime_dir.empty()) {
    p.conf_file = opts_.runtime_dir + "/quillora-" + opts_.role + "/smb.conf";
  } else {
    p.conf_file = p.conf_dir + "/smb.conf";
  }
  return p;
}

bool SambaService::NeedInstall() { return owner_.SambaBinary().empty(); }

// The manager is built outside the lock, so two first callers may each build one. The second check
// keeps whichever was stored first, and both callers get that one. The mutex is taken here, so no
// caller may hold it.
samba::SambaManager& SambaService::Manager() {
  {
    std::lock_guard l(mu_);
    if (mgr_) return *mgr_;
  }
  samba::SmbConfig cfg;
  std::string ip = owner_.LocalIpv4();
  // Loopback is listed in either case; the local address joins it when there is one. It is read
  // when the manager is built.
  cfg.Interface = ip.empty() ? "127.0.0.1" : "127.0.0.1 " + ip;
  cfg.DisableSendFile = "#";
  cfg.Hiddens = ".quillora_data/.quillora_recycle";
  cfg.Port1 = opts_.port445;
  cfg.Port2 = opts_.port139;
  cfg.LogLevel = 1;
  auto m = std::make_unique<samba::SambaManager>(this, std::move(cfg));
  std::lock_guard l(mu_);
  if (!mgr_) mgr_ = std::move(m);
  return *mgr_;
}

// Works in three steps: collect the valid accounts, merge roots by real path, then give each
// remaining folder a unique name. The accounts and the folders are both sorted, so equal input
// gives equal output.
base::Result<samba::SortShares> SambaService::GetSortShares() {
  auto users = owner_.DeviceUsers();
  if (!users) return base::Fail(users.error());
  DeviceRootDescription desc = DescribeDeviceRoots(*users, owner_.PathResolver());
  samba::SortShares out;
  for (const auto& u : *users) {
    std::string n = SmbName(u);
    // A nickname the files cannot carry gets no account.
    if (!samba::ValidSmbUserName(n)) {
      Log().Warnln("samba user skipped:", samba::ErrInvalidUserName().Text());
      continue;
    }
    out.users.push_back(n);
  }
  std::sort(out.users.begin(), out.users.end());
  std::set<std::string> valid(out.users.begin(), out.users.end());

  std::map<std::string, ShareBuild> by_path;  // sorted by path
  auto add = [&](const SambaRootEntry& root, const std::vector<std::string>& names) {
    // The normalized path is both what gets checked and the key for merging, so two spellings of
    // one folder end up in one share.
    std::string path = utils::RealPathNormalize(root.AbsPath, "");
    if (!samba::SafeSharePath(path)) {
      Log().Warnln("samba share left out:", samba::ErrPathNotFound().Text());
      return;
    }
    // The first root to reach a path names the share; later ones only add accounts. If two users
    // both have /data/x as a private root, one share results with both as members.
    auto [it, fresh] = by_path.try_emplace(path);
    if (fresh) {
      it->second.path = path;
      it->second.name = normalShareName(root.DisplayName.empty() ? root.Name : root.DisplayName);
    }
    for (const auto& n : names) {
      // Leaves out users whose nickname was refused above, so no share names an account that does
      // not exist.
      if (valid.contains(n)) it->second.users.insert(n);
    }
  };
  for (const auto& ur : desc.UserRoots) {
    for (const auto& r : ur.PrivateRoots) add(r, {"u" + ur.NickName});
  }
  // Added last and open to all accounts. If the same folder is already some user's private root,
  // it keeps that earlier name but gains every account.
  if (desc.ShareRoot) add(*desc.ShareRoot, out.users);

  std::set<std::string> taken;
  for (auto& [path, b] : by_path) {
    // An empty "valid users" would let every account in: a folder no
    // device user with an account may see is not shared at all.
    if (b.users.empty()) continue;
    std::string name = b.name;
    if (name.empty()) name = normalShareName(stdfs::path(path).filename().string());
    // Trimmed again because removing colons can uncover a space: "Docs :" was normalized to "docs
    // ", which would otherwise become "docs_".
    name = Trim(name);
    std::replace(name.begin(), name.end(), ' ', '_');
    name = samba::SafeShareName(normalShareName(name));
    std::string unique = name;
    // Folders are visited in path order, so of two that are both called "photos" the one with the
    // lower path keeps the name and the next becomes "photos_2".
    for (int i = 2; taken.contains(unique) && i <= 31; i++) unique = name + "_" + std::to_string(i);
    taken.insert(unique);
    std::vector<std::string> members(b.users.begin(), b.users.end());
    std::vector<std::string> others;
    for (const auto& n : out.users) {
      if (!b.users.contains(n)) others.push_back(n);
    }
    std::string list = samba::SmbUserList(members);
    out.shares.push_back(samba::SmbShare{unique, path, list, samba::SmbUserList(others), list});
  }
  return out;
}

// Reads version.json for the version and hash, then streams the archive to disk while hashing it.
// The file stays in cache_dir only if the digest matches; the version is returned for the caller
// to report.
base::Result<std::string> SambaService::Download(const base::ContextPtr&, const std::string& cache_dir) {
  const std::string arch = utils::kSambaArch;
  const auto& client = owner_.HttpClient();
  auto desc = client.Get(opts_.download_base + "/version.json", 1 << 20);
  if (!desc) return base::Fail(desc.error());
  if (desc->status != 200) return base::Fail("version.json: status " + std::to_string(desc->status));
  auto descriptor = samba::ParsePackageDescriptor(desc->body, arch);
  if (!descriptor) return base::Fail(descriptor.error());
  const std::string& ver = descriptor->version;
  const std::string& hash = descriptor->hash;
  auto resp = client.Open(httpclient::Request{"GET", opts_.download_base + "/" + arch + ".zip", {}, {}});
  if (!resp) return base::Fail(resp.error());
  if ((*resp)->status != 200) return base::Fail(arch + ".zip: status " + std::to_string((*resp)->status));
  MakeDir(cache_dir, 0700);
  const std::string file = cache_dir + "/" + arch + ".zip";
  // A leftover from an earlier run would make O_EXCL fail, so it is removed first. O_EXCL and
  // O_NOFOLLOW then make sure the data goes into a new file and not through a link.
  unlink(file.c_str());
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + file, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  size_t total = 0;
  base::Status st = base::Ok();
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = (*resp)->Body().Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (!n.error().Is(base::ErrEOF())) st = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;  // end of the body
    total += *n;
    // Checked before the chunk is written, so the file on disk never grows past the limit; a
    // package of exactly the limit passes.
    if (total > opts_.package_limit) {
      st = base::Fail("package larger than " + std::to_string(opts_.package_limit) + " bytes");
      break;
    }
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    if (write(fd, buf.data(), *n) != ssize_t(*n)) {
      st = base::Fail(base::ErrnoError("write " + file, errno));
      break;
    }
  }
  // Closing can report a write error that came late, so it counts as a failure, but it does not
  // replace an earlier cause.
  if (close(fd) != 0 && st) st = base::Fail(base::ErrnoError("close " + file, errno));
  if (st) {
    unsigned char d[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), d, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // High half first: byte 0xaf becomes "af". The digits are lower case, which is why the
    // expected hash is lowered before comparing.
    for (unsigned i = 0; i < len; i++) hex += {kHex[d[i] >> 4], kHex[d[i] & 15]};
    std::string want = hash;
    for (char& c : want) c = char(std::tolower(uint8_t(c)));
    if (want != hex) st = base::Fail("hash not matched");
  }
  if (!st) {
    unlink(file.c_str());
    return base::Fail(st.error());
  }
  return ver;
}

samba::InstallResult SambaService::InstallSamba(const base::ContextPtr& ctx, const std::string& cache_dir,
                                                const std::string& bin_dir) {
  auto ver = Download(ctx, cache_dir);
  if (!ver) return {"", base::Fail(ver.error())};
  MakeDir(cache_dir, 0755);
  MakeDir(stdfs::path(bin_dir).parent_path().string(), 0755);
  // The version is returned next to the install status even when the install fails.
  return {*ver, utils::InstallSambaBinary(ctx, cache_dir, bin_dir)};
}

// Without a configuration file, the first call schedules an install and later calls do nothing. Ok
// then means no more than that: the outcome of the install is only logged.
base::Status SambaService::ReloadIfNeed() {
  auto paths = GetSambaPaths();
  if (access(paths.conf_file.c_str(), F_OK) == 0) return Manager().Reload();
  int zero = 0;
  if (!try_install_once_.compare_exchange_strong(zero, 1)) return base::Ok();
  // Held until both timer and thread are stored, so Close either finds both or has already set
  // closed_ and nothing is started.
  std::lock_guard l(mu_);
  if (closed_) return base::Ok();
  timer_ = opts_.clock->AfterFunc(opts_.install_delay, [this] {
    std::lock_guard l2(mu_);
    fired_ = true;
    cv_.notify_all();
  });
  // The timer only sets a flag; the install runs on this thread, which Close can join. The inner
  // scope must end before Manager() is called, because that takes the same mutex.
  delayed_ = std::thread([this] {
    {
      std::unique_lock l2(mu_);
      // The condition also covers a timer that fired before the wait began. When both flags are
      // set, closing wins and no install starts.
      cv_.wait(l2, [this] { return fired_ || closed_; });
      if (closed_) return;
    }
    auto s = Manager().TryInstall();
    Log().Debugln("samba.TryInstall err=", s ? std::string("<nil>") : s.error().Text());
  });
  return base::Ok();
}

// Root "share" means the device's shared folder; any other name is looked up among the user's own
// private roots, so another user's root is not found.
base::Result<samba::SarquellCheck> SambaService::CheckRootAndUser(std::string_view user_token,
                                                                  const std::string& password, std::string_view,
                                                                  std::string_view root) {
  auto& m = Manager();
  auto users = owner_.DeviceUsers();
  if (!users) return base::Fail(users.error());
  DeviceRootDescription desc = DescribeDeviceRoots(*users, owner_.PathResolver());
  const msg::DeviceUser* me = nullptr;
  for (const auto& u : *users) {
    // Points into the users list, which therefore has to outlive it.
    if (u.UserToken == user_token) me = &u;
  }
  if (me == nullptr) return base::Fail("user not found");
  const std::string name = SmbName(*me);
  std::string path;
  if (root == "share") {
    if (!desc.ShareRoot) return base::Fail("path not found");
    path = utils::RealPathNormalize(desc.ShareRoot->AbsPath, "");
  } else {
    const SambaUserRoots* entry = nullptr;
    for (const auto& ur : desc.UserRoots) {
      if ("u" + ur.NickName == name) entry = &ur;
    }
    if (entry == nullptr) return base::Fail(api::ErrUserNotFound());
    const SambaRootEntry* found = nullptr;
    for (const auto& r : entry->PrivateRoots) {
      if (r.Name == root) found = &r;
    }
    if (found == nullptr) return base::Fail(api::ErrEmptyPath());
    path = utils::RealPathNormalize(found->AbsPath, "");
  }
  auto ans = m.CheckPathAndUser(path, name, password);
  // A failed check or a non-empty CheckStatus goes straight back to the caller; the server is
  // restarted if needed only after a check that passed.
  if (!ans || !ans->CheckStatus.empty()) return ans;
  if (auto s = m.RestartIfNeed(); !s) return base::Fail(s.error());
  return ans;
}

// Reloads the server only when AddUser reports a change, so repeating a call that changes nothing
// leaves it alone.
base::Status SambaService::AddSambaUser(std::string_view user_token, const std::string& password,
                                        bool override_password) {
  auto& m = Manager();
  auto u = owner_.DeviceUser(user_token);
  if (!u) return base::Fail(u.error());
  auto changed = m.AddUser(SmbName(*u), password, override_password);
  if (!changed) return base::Fail(changed.error());
  if (*changed) return m.Reload();
  return base::Ok();
}

base::Status SambaService::Close() {
  std::thread t;
  std::unique_ptr<base::Timer> timer;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    // Moved out under the lock but joined after it is released: the thread needs the mutex to wake
    // up and to reach the manager, so joining while holding it would deadlock.
    t = std::move(delayed_);
    timer = std::move(timer_);
  }
  if (timer) timer->Stop();
  if (t.joinable()) t.join();
  samba::SambaManager* m;
  {
    std::lock_guard l(mu_);
    // Read only after the join, since the delayed install may be what creates the manager.
    // stopped_ lets one call alone stop the server, so the destructor may follow an explicit
    // Close.
    m = stopped_ ? nullptr : mgr_.get();
    stopped_ = true;
  }
  if (m == nullptr) return base::Ok();  // this instance never ran a server, or Close ran before
  m->Close();
  // Only a server this instance configured is asked to stop.
  if (access(GetSambaPaths().conf_file.c_str(), F_OK) != 0) return base::Ok();
  return m->Stop();
}

}  // namespace quillora::app
