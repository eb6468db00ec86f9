/*
 * Checks the derived accounts and configuration as plain text, the socket folder on the real file
 * system, and the whole executable with a real smbd. The text and folder cases call the functions
 * directly. The RealSmbd cases copy the built program into a temporary tree, let a SambaManager
 * drive it through App, and look at the result from outside with smbclient, the pid file and
 * /proc. They need root, smbd and smbclient, and are skipped otherwise.
 */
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

// A missing file reads as an empty string, so the comparison that uses it fails with a readable
// message.
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Derive, AccountsOfTheServerOnly) {
  Account runner{"quill", 1000, 1000};
  // "quill" is dropped because the runner already has that name, and "u:x" because a colon
  // separates the fields of the file. "u bob" with its blank stays and gets the next id, 61001.
  std::string pw = PasswdFile({"ualice", "u bob", "quill", "u:x"}, runner);
  EXPECT_EQ(pw,
            "quill:x:1000:1000:quill:/nonexistent:/bin/false\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n"
            "ualice:x:61000:65534:ualice:/nonexistent:/bin/false\n"
            "u bob:x:61001:65534:u bob:/nonexistent:/bin/false\n");
  std::string conf = "[global]\n        private directory = /s/conf/etc/samba\n\n[a]\n        path = /a\n";
  ASSERT_TRUE(StateDir(conf));
  EXPECT_EQ(*StateDir(conf), "/s/conf");
  // Without a "private directory" there is nothing to derive the state tree from, so the result is
  // an error and not an empty path.
  EXPECT_FALSE(StateDir("[global]\n"));
  std::string d = DeriveConfig(conf, runner);
  EXPECT_TRUE(d.starts_with("[global]\n        server role = standalone server\n")) << d;
  EXPECT_NE(d.find("        force user = quill\n"), std::string::npos);
  EXPECT_TRUE(d.ends_with("[a]\n        path = /a\n"));
  // The text comes from the application's own writer, so this also checks that its format can be
  // read back in the same order.
  auto users = PasswdUsers(samba::GenSmbPasswd({{"ualice", "a", ""}, {"ubob", "b", ""}}));
  EXPECT_EQ(users, (std::vector<std::string>{"ualice", "ubob"}));
}

// With a socket folder, the lock and RPC socket folders of the global
// section are ours, once each; the pid files stay in the state tree and
// the shares are untouched.
TEST(Derive, SocketFoldersMoveOutOfTheStateTree) {
  Account runner{"quill", 1000, 1000};
  // The share's comment contains "lock directory = " on purpose: only global lines that begin with
  // the key may be dropped.
  std::string conf =
      "[global]\n"
      "        lock directory = /long/conf/var/lock\n"
      "        pid directory = /long/conf/var/lock\n"
      "        private directory = /long/conf/etc/samba\n"
      "        ncalrpc dir = /long/conf/var/run/samba\n"
      "\n[a]\n        path = /a\n        comment = lock directory = kept\n";
  std::string d = DeriveConfig(conf, runner, "/tmp/quillora-smb-abc123");
  // Counts occurrences, not lines, so the text inside the share's comment counts too.
  auto count = [&d](const std::string& what) {
    size_t n = 0;
    for (size_t at = d.find(what); at != std::string::npos; at = d.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("lock directory = "), 2u) << d;  // ours and the share's comment
  EXPECT_EQ(count("        lock directory = /tmp/quillora-smb-abc123/lock\n"), 1u) << d;
  EXPECT_EQ(count("ncalrpc dir = "), 1u) << d;
  EXPECT_EQ(count("        ncalrpc dir = /tmp/quillora-smb-abc123/ncalrpc\n"), 1u) << d;
  EXPECT_EQ(count("        pid directory = /long/conf/var/lock\n"), 1u) << d;
  EXPECT_TRUE(d.ends_with("[a]\n        path = /a\n        comment = lock directory = kept\n")) << d;
  EXPECT_EQ(DeriveConfig(conf, runner, ""), DeriveConfig(conf, runner)) << "no folder: the configuration's own";
  EXPECT_NE(DeriveConfig(conf, runner).find("lock directory = /long/conf/var/lock"), std::string::npos);
}

// lstat reports a link's own mode rather than its target's. A missing path gives 0, which equals
// none of the expected modes.
unsigned ModeOf(const std::string& p) {
  struct stat st{};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each start gets a new private folder in place of the last; a control
// command takes the recorded one only while it is still ours and private.
TEST(SocketFolder, PrivateOnePerStartAndRecorded) {
  char tmpl[] = "/tmp/h69-sock-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string state = tmpl;
  // SocketDir writes its record into "/var" without creating that folder; in a real run Prepare
  // has made it before.
  stdfs::create_directories(state + "/var");
  EXPECT_EQ(SocketDir(state, false), "") << "nothing recorded";

  std::string first = SocketDir(state, true);
  ASSERT_TRUE(first.starts_with("/tmp/quillora-smb-")) << first;
  // 4294967295 is the largest 32-bit number and stands for the longest pid: 24 bytes of folder and
  // 25 of socket name make 49.
  EXPECT_LE(first.size() + std::string("/lock/msg.sock/4294967295").size(), 107u);
  EXPECT_EQ(ModeOf(first), 0700u);
  EXPECT_EQ(ModeOf(first + "/lock"), 0700u);
  EXPECT_EQ(ModeOf(first + "/ncalrpc"), 0700u);
  EXPECT_EQ(ModeOf(state + "/var/sockdir"), 0600u);
  EXPECT_EQ(SocketDir(state, false), first);

  std::string second = SocketDir(state, true);
  EXPECT_NE(second, first);
  EXPECT_FALSE(stdfs::exists(first)) << "the last start's folder is removed";
  EXPECT_EQ(SocketDir(state, false), second);

  // A record that names anything but a private folder of ours is not
  // taken, and removing never follows it.
  char other[] = "/tmp/quillora-smb-XXXXXX";
  // This folder has the right prefix and owner, so after the chmod below only its mode speaks
  // against it.
  ASSERT_NE(mkdtemp(other), nullptr);
  std::ofstream(std::string(other) + "/keep") << "x";
  chmod(other, 0755);
  const std::string link = std::string(other) + "-link";
  // The link points to a folder that would be accepted under its own name, so it must be refused
  // for being a link.
  ASSERT_EQ(symlink(second.c_str(), link.c_str()), 0);
  for (const std::string& bad : {std::string(other), link, std::string("/tmp"), state + "/var",
                                 std::string("/tmp/quillora-smb-../etc")}) {
    // RemoveSocketDir deletes the record in each round, so it is written again for the next name.
    // "/tmp" and the state folder fail on the prefix, the last name on its extra slash.
    std::ofstream(state + "/var/sockdir") << bad << "\n";
    EXPECT_EQ(SocketDir(state, false), "") << bad;
    RemoveSocketDir(state);
    EXPECT_TRUE(stdfs::exists(std::string(other) + "/keep")) << bad;
    EXPECT_TRUE(stdfs::exists(second)) << bad;
  }
  // The same removal with a good record does delete the folder, which shows that the refusals
  // above came from the check.
  std::ofstream(state + "/var/sockdir") << second << "\n";
  RemoveSocketDir(state);
  EXPECT_FALSE(stdfs::exists(second));
  EXPECT_FALSE(stdfs::exists(state + "/var/sockdir"));
  unlink(link.c_str());
  stdfs::remove_all(other);
  stdfs::remove_all(state);
}

// Binding the zeroed port lets the kernel choose a free one, and getsockname reads back which. The
// socket is closed before returning so that smbd can bind the number.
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

// The application as the manager sees it, reduced to fixed paths and lists. Users and shares are
// returned as they are at the moment of the call, so a test changes them and reloads.
struct App : samba::SambaApp {
  std::string dir;
  std::string conf;  // the state tree; empty: dir + "/conf"
  std::vector<std::string> users{"ualice", "ubob"};
  std::vector<samba::SmbShare> shares;
  samba::SambaPaths GetSambaPaths() override {
    return {dir + "/bin", conf.empty() ? dir + "/conf" : conf, dir + "/run/smb.conf"};
  }
  base::Result<samba::SortShares> GetSortShares() override { return samba::SortShares{users, shares}; }
  samba::InstallResult InstallSamba(const base::ContextPtr&, const std::string&, const std::string&) override {
    // NeedInstall says no; a manager that tried to install all the same would get this error.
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
  // The cd makes the file names in put and get relative to cwd, and "-s /dev/null" keeps the
  // host's smb.conf out of the result. Standard error is merged in, because the callers search the
  // output for NT_STATUS codes.
  std::string cmd = "cd '" + cwd + "' && timeout 120 smbclient -s /dev/null -p " + std::to_string(port) +
                    " '//127.0.0.1/" + share + "' -U '" + user + "%" + password + "' -c '" + cmds + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns a wait status and not the exit code: an exit with 1 reads as 256 on Linux.
  // Compare it only with 0.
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
  // create_directories follows the umask; the explicit modes make the folder and the program
  // executable whatever it is.
  chmod((app.dir + "/bin").c_str(), 0755);
  stdfs::copy_file(SARQUELL_BINARY, app.dir + "/bin/sarquell_bin");
  chmod((app.dir + "/bin/sarquell_bin").c_str(), 0755);
  // Bob may use "share" but not "alicepriv", so his refusal there is about the share and not about
  // his password.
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
    // The inner block ends the manager before the tree it works in is removed.
    samba::SambaManager m(&app, settings);
    ASSERT_TRUE(m.AddUser("ualice", "alice-pw", false));
    ASSERT_TRUE(m.AddUser("ubob", "bob-pw", false));
    // No server runs yet, so this reload starts one. The program returns only after the first
    // answered ping, so clients can connect without a further wait.
    auto r = m.Reload();
    ASSERT_TRUE(r) << r.error().Text() << "\n" << Slurp(app.dir + "/conf/var/log/smbd.log");
    std::string pidfile;
    for (const auto& e : stdfs::directory_iterator(app.dir + "/conf/var/lock")) {
      if (e.path().extension() == ".pid") pidfile = e.path().string();
    }
    ASSERT_FALSE(pidfile.empty());
    // Kept as raw text to compare after the reload: the same content means the same process.
    std::string pid = Slurp(pidfile);

    std::ofstream(app.dir + "/work/up.txt") << "hello over smb\n";
    auto put = RunSmbclient(port, "alicepriv", "ualice", "alice-pw", "put up.txt; get up.txt down.txt; ls",
                            app.dir + "/work");
    EXPECT_EQ(put.rc, 0) << put.out;
    // Read directly from the shared folder, which proves the server wrote there; down.txt then
    // proves the way back.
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
    // The status tells a rejected login from other failures, such as a server that cannot be
    // reached.
    EXPECT_NE(wrong.out.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << wrong.out;

    // Bob leaves the device: the next reload takes his access away, and a
    // reload of a running server starts no second one.
    app.users = {"ualice"};
    app.shares[0].ValidUsers = app.shares[0].Writers = "ualice";
    ASSERT_TRUE(m.Reload());
    EXPECT_EQ(Slurp(pidfile), pid);
    auto gone = RunSmbclient(port, "share", "ubob", "bob-pw", "ls", app.dir + "/work");
    EXPECT_NE(gone.rc, 0) << gone.out;
    // A failed login and not just a closed share: Bob's account itself has gone from the server.
    EXPECT_NE(gone.out.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << gone.out;
    auto still = RunSmbclient(port, "share", "ualice", "alice-pw", "ls", app.dir + "/work");
    EXPECT_EQ(still.rc, 0) << still.out;

    ASSERT_TRUE(m.Stop());
    std::string proc = "/proc/" + std::to_string(std::stol(pid));
    // Waits up to 300 times 100 ms, so 30 seconds. stol stops at the newline after the pid.
    for (int i = 0; i < 300 && stdfs::exists(proc); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stdfs::exists(proc)) << "the server stopped on shutdown";
  }
  stdfs::remove_all(app.dir);
}

// Each row's server keeps its sockets in a short private folder of its
// own, whatever the length of the data folder: a home folder such as
// "/Users/<name>/Library/Application Support" used to put smbd's messaging
// sockets past the 107 bytes a socket path may hold. Both servers run at
// once; each stops on shutdown and takes its folder with it.
TEST(RealSmbd, ShortAndLongDataFoldersEachWithTheirOwnSockets) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: smbd runs as root (CI runs as root)";
  if (access(kSmbd, X_OK) != 0 || system("command -v smbclient >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs smbd and smbclient (scripts/packages/samba.txt)";
  }
  // The manager holds a pointer to app, so rows are kept in a plain array and not in a container
  // that could move them. m is declared after app and is therefore destroyed before it.
  struct Row {
    const char* home;
    std::string dir;
    App app;
    int port = 0;
    std::unique_ptr<samba::SambaManager> m;
    std::string sockets;
  };
  Row rows[] = {
      {.home = "/h"},
      {.home = "/Users/somebody-with-a-long-name/Library/Application Support/Quillora"},
  };
  // Whatever fails, no server or folder outlives the test.
  struct Cleanup {
    // cleanup is declared after rows, so it is destroyed first and finds them intact, also when a
    // failed ASSERT returns early. Each manager is stopped and released before its folder is
    // deleted.
    Row (&rows)[2];
    ~Cleanup() {
      for (Row& row : rows) {
        if (row.m) (void)row.m->Stop();  // an error: it was stopped already
        row.m.reset();
        if (!row.dir.empty()) stdfs::remove_all(row.dir);
      }
    }
  } cleanup{rows};
  for (Row& row : rows) {
    char tmpl[] = "/tmp/h69-long-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    row.dir = tmpl;
    row.app.dir = row.dir;
    // Only the state tree lies below the long home; the program, the share and the work folder
    // stay on short paths.
    row.app.conf = row.dir + row.home + "/storage/.quillora_data/samba/conf";
    for (const std::string d : {"/bin", "/work", "/share"}) stdfs::create_directories(row.dir + d);
    stdfs::create_directories(row.app.conf);
    chmod((row.dir + "/bin").c_str(), 0755);
    stdfs::copy_file(SARQUELL_BINARY, row.dir + "/bin/sarquell_bin");
    chmod((row.dir + "/bin/sarquell_bin").c_str(), 0755);
    row.app.users = {"ualice"};
    row.app.shares = {{"share", row.dir + "/share", "ualice", "", "ualice"}};
    samba::SmbConfig settings;
    settings.Interface = "127.0.0.1";
    settings.DisableSendFile = "#";
    // Both servers listen on the loopback address at the same time, so each row needs its own
    // ports.
    settings.Port1 = row.port = FreePort();
    settings.Port2 = FreePort();
    row.m = std::make_unique<samba::SambaManager>(&row.app, settings);
    ASSERT_TRUE(row.m->AddUser("ualice", "alice-pw", false));
    auto r = row.m->Reload();
    ASSERT_TRUE(r) << row.home << ": " << r.error().Text();
    row.sockets = Slurp(row.app.conf + "/var/sockdir");
    while (!row.sockets.empty() && row.sockets.back() == '\n') row.sockets.pop_back();
  }
  // Shows that the old place would have been too long: 20 bytes of temporary folder, 69 of home,
  // 34 down to "conf" and 26 for the socket make 149.
  ASSERT_GT((rows[1].app.conf + "/var/lock/msg.sock/4194304").size(), 107u) << "the long row is long enough";
  EXPECT_NE(rows[0].sockets, rows[1].sockets) << "two instances never share a socket folder";
  for (Row& row : rows) {
    SCOPED_TRACE(row.home);
    ASSERT_TRUE(row.sockets.starts_with("/tmp/quillora-smb-")) << row.sockets;
    EXPECT_EQ(ModeOf(row.sockets), 0700u);
    struct stat st{};
    ASSERT_EQ(lstat(row.sockets.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    // Sockets in the short folder prove that smbd took the derived lock directory and not the one
    // in the state tree.
    EXPECT_FALSE(stdfs::is_empty(row.sockets + "/lock/msg.sock")) << "the server's sockets are there";
    std::string pidfile;
    for (const auto& e : stdfs::directory_iterator(row.app.conf + "/var/lock")) {
      if (e.path().extension() == ".pid") pidfile = e.path().string();
    }
    ASSERT_FALSE(pidfile.empty()) << "the pid file stays in the state tree";
    // The home serves as the content, which differs per row, so a file that reached the other
    // row's server would be noticed.
    std::ofstream(row.dir + "/work/up.txt") << row.home;
    auto put = RunSmbclient(row.port, "share", "ualice", "alice-pw", "put up.txt; ls", row.dir + "/work");
    EXPECT_EQ(put.rc, 0) << put.out;
    EXPECT_EQ(Slurp(row.dir + "/share/up.txt"), row.home);
    ASSERT_TRUE(row.m->Reload()) << "a reload reaches the running server";
    // The record still names the same folder, so the reload neither made a new one nor lost the
    // old.
    EXPECT_EQ(Slurp(row.app.conf + "/var/sockdir"), row.sockets + "\n");

    // The pid is read before the stop, while the pid file is still there.
    std::string proc = "/proc/" + std::to_string(std::stol(Slurp(pidfile)));
    ASSERT_TRUE(row.m->Stop());
    for (int i = 0; i < 300 && stdfs::exists(proc); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stdfs::exists(proc)) << "the server stopped on shutdown";
    // The program deletes the folder only once it has seen the server end, so this is checked
    // after the process has gone.
    EXPECT_FALSE(stdfs::exists(row.sockets)) << "its socket folder went with it";
    EXPECT_FALSE(stdfs::exists(row.app.conf + "/var/sockdir"));
  }
}

}  // namespace
}  // namespace quillora::sarquell
