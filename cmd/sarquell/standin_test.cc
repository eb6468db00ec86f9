#include "cmd/sarquell/standin.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "samba/manager.h"
#include "samba/md4.h"

namespace quillora::sarquell {
namespace {

namespace stdfs = std::filesystem;

std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Derive, AccountsOfTheServerOnly) {
  Account runner{"quill", 1000, 1000};
  std::string pw = PasswdFile({"ualice", "u bob", "quill", "u:x"}, runner);
  EXPECT_EQ(pw,
            "quill:x:1000:1000:quill:/nonexistent:/bin/false\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n"
            "ualice:x:61000:65534:ualice:/nonexistent:/bin/false\n"
            "u bob:x:61001:65534:u bob:/nonexistent:/bin/false\n");
  std::string conf = "[global]\n        private directory = /s/conf/etc/samba\n\n[a]\n        path = /a\n";
  ASSERT_TRUE(StateDir(conf));
  EXPECT_EQ(*StateDir(conf), "/s/conf");
  EXPECT_FALSE(StateDir("[global]\n"));
  std::string d = DeriveConfig(conf, runner);
  EXPECT_TRUE(d.starts_with("[global]\n        server role = standalone server\n")) << d;
  EXPECT_NE(d.find("        force user = quill\n"), std::string::npos);
  EXPECT_TRUE(d.ends_with("[a]\n        path = /a\n"));
  auto users = PasswdUsers(samba::GenSmbPasswd({{"ualice", "a", ""}, {"ubob", "b", ""}}));
  EXPECT_EQ(users, (std::vector<std::string>{"ualice", "ubob"}));
}

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

struct App : samba::SambaApp {
  std::string dir;
  std::vector<std::string> users{"ualice", "ubob"};
  std::vector<samba::SmbShare> shares;
  samba::SambaPaths GetSambaPaths() override { return {dir + "/bin", dir + "/conf", dir + "/run/smb.conf"}; }
  base::Result<samba::SortShares> GetSortShares() override { return samba::SortShares{users, shares}; }
  samba::InstallResult InstallSamba(const base::ContextPtr&, const std::string&, const std::string&) override {
    return {"", base::Fail("not here")};
  }
  bool NeedInstall() override { return false; }
};

struct Smbclient {
  int rc;
  std::string out;
};

Smbclient RunSmbclient(int port, const std::string& share, const std::string& user, const std::string& password,
                       const std::string& cmds, const std::string& cwd) {
  std::string cmd = "cd '" + cwd + "' && timeout 120 smbclient -s /dev/null -p " + std::to_string(port) +
                    " '//127.0.0.1/" + share + "' -U '" + user + "%" + password + "' -c '" + cmds + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  return {rc, out};
}

// The real server through the stand-in, driven by the manager.
TEST(RealSmbd, SharesPasswordsAndReloads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: smbd runs as root (CI runs as root)";
  if (access(kSmbd, X_OK) != 0 || system("command -v smbclient >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs smbd and smbclient (scripts/packages/samba.txt)";
  }
  char tmpl[] = "/tmp/h69-smbd-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  App app;
  app.dir = tmpl;
  for (const char* d : {"/bin", "/conf", "/share", "/alice", "/work"}) stdfs::create_directories(app.dir + d);
  chmod((app.dir + "/bin").c_str(), 0755);
  stdfs::copy_file(SARQUELL_BINARY, app.dir + "/bin/sarquell_bin");
  chmod((app.dir + "/bin/sarquell_bin").c_str(), 0755);
  app.shares = {{"share", app.dir + "/share", "ualice ubob", "", "ualice ubob"},
                {"alicepriv", app.dir + "/alice", "ualice", "ubob", "ualice"}};
  samba::SmbConfig settings;
  settings.Interface = "127.0.0.1";
  settings.DisableSendFile = "#";
  settings.Port1 = FreePort();
  settings.Port2 = FreePort();
  settings.LogLevel = 1;
  const int port = settings.Port1;
  {
    samba::SambaManager m(&app, settings);
    ASSERT_TRUE(m.AddUser("ualice", "alice-pw", false));
    ASSERT_TRUE(m.AddUser("ubob", "bob-pw", false));
    auto r = m.Reload();
    ASSERT_TRUE(r) << r.error().Text() << "\n" << Slurp(app.dir + "/conf/var/log/smbd.log");
    std::string pidfile;
    for (const auto& e : stdfs::directory_iterator(app.dir + "/conf/var/lock")) {
      if (e.path().extension() == ".pid") pidfile = e.path().string();
    }
    ASSERT_FALSE(pidfile.empty());
    std::string pid = Slurp(pidfile);

    std::ofstream(app.dir + "/work/up.txt") << "hello over smb\n";
    auto put = RunSmbclient(port, "alicepriv", "ualice", "alice-pw", "put up.txt; get up.txt down.txt; ls",
                            app.dir + "/work");
    EXPECT_EQ(put.rc, 0) << put.out;
    EXPECT_EQ(Slurp(app.dir + "/alice/up.txt"), "hello over smb\n");
    EXPECT_EQ(Slurp(app.dir + "/work/down.txt"), "hello over smb\n");
    struct stat st{};
    ASSERT_EQ(stat((app.dir + "/alice/up.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid()) << "files are written as the account the application runs as";

    auto list = RunSmbclient(port, "share", "ubob", "bob-pw", "ls", app.dir + "/work");
    EXPECT_EQ(list.rc, 0) << list.out;
    auto other = RunSmbclient(port, "alicepriv", "ubob", "bob-pw", "ls", app.dir + "/work");
    EXPECT_NE(other.rc, 0) << other.out;
    auto wrong = RunSmbclient(port, "share", "ualice", "nope", "ls", app.dir + "/work");
    EXPECT_NE(wrong.rc, 0);
    EXPECT_NE(wrong.out.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << wrong.out;

    // Bob leaves the device: the next reload takes his access away, and a
    // reload of a running server starts no second one.
    app.users = {"ualice"};
    app.shares[0].ValidUsers = app.shares[0].Writers = "ualice";
    ASSERT_TRUE(m.Reload());
    EXPECT_EQ(Slurp(pidfile), pid);
    auto gone = RunSmbclient(port, "share", "ubob", "bob-pw", "ls", app.dir + "/work");
    EXPECT_NE(gone.rc, 0) << gone.out;
    EXPECT_NE(gone.out.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << gone.out;
    auto still = RunSmbclient(port, "share", "ualice", "alice-pw", "ls", app.dir + "/work");
    EXPECT_EQ(still.rc, 0) << still.out;

    ASSERT_TRUE(m.Stop());
    std::string proc = "/proc/" + std::to_string(std::stol(pid));
    for (int i = 0; i < 300 && stdfs::exists(proc); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stdfs::exists(proc)) << "the server stopped on shutdown";
  }
  stdfs::remove_all(app.dir);
}

}  // namespace
}  // namespace quillora::sarquell
