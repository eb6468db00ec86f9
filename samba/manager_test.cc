/*
 * Runs SambaManager against a shell script in the place of the server executable, inside a
 * temporary directory made afresh for the fixture's tests. The script appends each call with part
 * of its environment to a calls file and keeps its state in another, so the tests judge the
 * manager by the calls it made, the files it wrote and their modes. FakeApp supplies the paths,
 * users, shares and installations, and can hold an installation open while the test makes further
 * calls. The package parsers and RunExact are also fed directly, without a manager.
 */
#include "samba/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "samba/exec.h"
#include "samba/md4.h"
#include "samba/package.h"

namespace quillora::samba {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a calls log that was never created
// compares equal to one without calls.
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The mask keeps the set-user-ID, set-group-ID and sticky bits beside the permissions, so an
// unexpected special bit fails a comparison too.
unsigned Mode(const std::string& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A stand-in executable: a shell script that logs every call (with the
// environment it sees) and keeps "up" or "down" in a state file.
std::string FakeScript(const std::string& dir, const std::string& version_line) {
  // A log line reads arguments|SMB_CONF_PATH|IS_SMB_CONTROL|QUILLORA_LEAK. A start has no
  // arguments, so its line begins with the bar, and Count("|") counts starts. The last field is
  // "none" only when the variable is unset. A ping of a server that is down still exits with 0, so
  // the missing PONG is the only sign. The start logs rundir-left when the run directory exists at
  // that moment.
  return "#!/bin/sh\n"
         "D=" + dir + "\n"
         "echo \"$*|$SMB_CONF_PATH|${IS_SMB_CONTROL-}|${QUILLORA_LEAK-none}\" >> $D/calls\n"
         "st=down; [ -f $D/state ] && read st < $D/state\n"
         "case \"$*\" in\n"
         "  -V) echo '" + version_line + "';;\n"
         "  'smbd ping') [ $st = up ] && echo 'PONG from 1';;\n"
         "  'smbd reload-config') [ $st = up ] || exit 1;;\n"
         "  'smbd shutdown') echo down > $D/state;;\n"
         "  '') [ -d $D/conf/var/run/samba ] && echo rundir-left >> $D/calls; echo up > $D/state;;\n"
         "esac\n"
         "exit 0\n";
}

// The fields are set by a test before or between manager calls. GetSortShares builds its answer
// from them on each call, so a changed user list takes effect at the next query.
struct FakeApp : SambaApp {
  std::string dir;
  bool need_install = false;
  std::vector<std::string> users{"ualice", "ubob"};
  std::vector<SmbShare> shares;
  std::atomic<int> installs{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = true;  // false holds an installation until set
  std::string install_version = "1.0.5";

  SambaPaths GetSambaPaths() override { return {dir + "/app/bin", dir + "/conf", dir + "/etc/smb.conf"}; }
  base::Result<SortShares> GetSortShares() override { return SortShares{users, shares}; }
  InstallResult InstallSamba(const base::ContextPtr&, const std::string& cache, const std::string& bin) override {
    // Counted before the wait, so an installation that is being held already shows in the number.
    installs++;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    EXPECT_EQ(cache, dir + "/conf/cache");
    // Leaves a working executable behind whatever install_version says, so a test can report an
    // empty version while the file itself is in place.
    WriteScript(bin, "Version 4.17.12");
    return {install_version, base::Ok()};
  }
  bool NeedInstall() override { return need_install; }

  void WriteScript(const std::string& bin, const std::string& version_line) {
    stdfs::create_directories(bin);
    // Set by chmod because the umask would otherwise decide the mode, and the manager refuses a
    // folder or executable that others may write to.
    chmod(bin.c_str(), 0755);
    std::ofstream(bin + "/sarquell_bin") << FakeScript(dir, version_line);
    chmod((bin + "/sarquell_bin").c_str(), 0755);
  }
  std::string Calls() { return Slurp(dir + "/calls"); }
  // Matches the start of a line. The bar that ends the arguments belongs in the pattern, so that a
  // longer command with the same beginning is not counted.
  int Count(const std::string& what) {
    std::istringstream in(Calls());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with(what) ? 1 : 0;
    return n;
  }
};

struct Fixture : ::testing::Test {
  FakeApp app;
  SmbConfig settings;
  void SetUp() override {
    char tmpl[] = "/tmp/h69-samba-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, which is why the array can be copied into
    // app.dir afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    app.dir = tmpl;
    stdfs::create_directories(app.dir + "/conf");
    app.WriteScript(app.dir + "/app/bin", "Version 4.17.12");
    // Exactly kMinVersion, so the installation is accepted as it stands. Tests that want a new
    // installation overwrite this file with a lower version.
    std::ofstream(app.dir + "/app/ver.json") << "{\"ver\":\"1.0.2\"}\n";
    app.shares = {{"share", "/srv/share", "ualice ubob", "", "ualice ubob"},
                  {"photos", "/srv/alice/Photos", "ualice", "ubob", "ualice"}};
    settings.Interface = "127.0.0.1";
    settings.Port1 = 10045;
    settings.Port2 = 10039;
    settings.LogLevel = 1;
  }
  void TearDown() override { stdfs::remove_all(app.dir); }
};

// The first Reload gets no PONG and starts the server; the second gets one and sends reload-config
// instead. QUILLORA_LEAK is put into the test's own environment to show that the executable does
// not inherit it.
TEST_F(Fixture, ReloadStartsTheServerOnceThenOnlyReloads) {
  setenv("QUILLORA_LEAK", "1", 1);
  SambaManager m(&app, settings);
  ASSERT_TRUE(m.Reload());
  ASSERT_TRUE(m.Reload());
  unsetenv("QUILLORA_LEAK");
  EXPECT_EQ(app.Count("|"), 1) << app.Calls();  // one start (empty arguments)
  EXPECT_EQ(app.Count("smbd reload-config|"), 1) << app.Calls();
  // Exactly our environment reaches the executable.
  EXPECT_NE(app.Calls().find("smbd ping|" + app.dir + "/etc/smb.conf|YES|none"), std::string::npos) << app.Calls();
  // The empty third field shows that a start runs without IS_SMB_CONTROL, while the ping above
  // carries YES.
  EXPECT_NE(app.Calls().find("|" + app.dir + "/etc/smb.conf||none"), std::string::npos) << app.Calls();
  // In NTLM the NT hash serves as well as the password, hence a file and folder closed to everyone
  // but the owner, while smb.conf may be read by others.
  EXPECT_EQ(Mode(app.dir + "/conf/etc/samba/smbpasswd"), 0600u);
  EXPECT_EQ(Mode(app.dir + "/conf/etc/samba"), 0700u);
  EXPECT_EQ(Mode(app.dir + "/etc/smb.conf"), 0755u);
  EXPECT_NE(Slurp(app.dir + "/etc/smb.conf").find("[photos]\n        path = /srv/alice/Photos\n"), std::string::npos);
  EXPECT_NE(Slurp(app.dir + "/etc/smb.conf").find("smb passwd file = " + app.dir + "/conf/etc/samba/smbpasswd"),
            std::string::npos);
}

TEST_F(Fixture, ASilentServerLosesItsRunDirBeforeTheStart) {
  SambaManager m(&app, settings);
  stdfs::create_directories(app.dir + "/conf/var/run/samba/stale");
  ASSERT_TRUE(m.Reload());
  EXPECT_EQ(app.Calls().find("rundir-left"), std::string::npos) << app.Calls();
  // Imitates a server that died after a good start: the next RestartIfNeed has to start it again,
  // which makes two starts in all.
  std::ofstream(app.dir + "/state") << "down\n";
  ASSERT_TRUE(m.RestartIfNeed());
  EXPECT_EQ(app.Count("|"), 2);
  ASSERT_TRUE(m.RestartIfNeed());
  EXPECT_EQ(app.Count("|"), 2) << "a running server is left alone";
}

// The first password given for an unknown user is stored, and later ones are compared with its
// hash. A mismatch is not an error result: the call succeeds with CheckStatus set and no share
// name.
TEST_F(Fixture, FirstCheckRegistersThePasswordThenOtherPasswordsDoNotMatch) {
  SambaManager m(&app, settings);
  auto c = m.CheckPathAndUser("/srv/alice/Photos", "ualice", "pw1");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ShareName, "photos");
  // Port1 of the settings is answered as the port for 445 and Port2 as the one for 139, so
  // swapping the two settings would show here.
  EXPECT_EQ(c->SmbPort445, 10045);
  EXPECT_EQ(c->SmbPort139, 10039);
  EXPECT_EQ(c->CheckStatus, "");
  // The third field is the place of the LAN Manager hash. It is filled with 32 X because only the
  // NT hash in the fourth field is stored.
  EXPECT_NE(Slurp(app.dir + "/conf/etc/samba/smbpasswd").find("ualice:0:" + std::string(32, 'X') + ":" + NtHash("pw1")),
            std::string::npos);
  auto again = m.CheckPathAndUser("/srv/alice/Photos", "ualice", "other");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CheckStatus, "PasswordNotMatched");
  EXPECT_EQ(again->ShareName, "");
  // A new manager reads the user back from the password file.
  SambaManager m2(&app, settings);
  auto back = m2.CheckPathAndUser("/srv/share", "ualice", "pw1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ShareName, "share");
  // The empty checkStatus and shareTunIp drop out through kOmitEmpty, so a successful check is
  // recognised by the absence of checkStatus.
  EXPECT_EQ(base::ToJson(*back), R"({"shareName":"share","smbPort139":10039,"smbPort445":10045})");
}

TEST_F(Fixture, UnknownPathAnswersPathNotFoundAfterOneReload) {
  SambaManager m(&app, settings);
  ASSERT_TRUE(m.CheckPathAndUser("/srv/share", "ualice", "pw"));
  // A reload pings the server once, so the difference in pings is the number of reloads that the
  // failed lookup caused.
  int before = app.Count("smbd ping|");
  auto c = m.CheckPathAndUser("/srv/none", "ualice", "pw");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error() == ErrPathNotFound());
  EXPECT_EQ(app.Count("smbd ping|"), before + 1) << "one reload";
}

// A line break or colon in a name would break the password file, which has one user per line and
// colons between fields, and a percent sign begins a substitution in smb.conf. AddUser and
// CheckPathAndUser must refuse the same input with the same text.
TEST_F(Fixture, RefusedChecksRegisterNothing) {
  SambaManager m(&app, settings);
  struct Case {
    std::string user, password, want;
  } cases[] = {
      {"ualice", "", "password should not be empty!"},
      {"ua\nuevil", "pw", "invalid smb user name"},
      {"ua:b", "pw", "invalid smb user name"},
      {"u%U", "pw", "invalid smb user name"},
  };
  for (const auto& c : cases) {
    auto r = m.CheckPathAndUser("/srv/share", c.user, c.password);
    ASSERT_FALSE(r) << c.user;
    EXPECT_EQ(r.error().Text(), c.want);
    auto a = m.AddUser(c.user, c.password, true);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), c.want);
  }
  // Neither the configuration in memory nor the file on disk may keep a trace of a refused user.
  EXPECT_TRUE(m.Config().Users.empty());
  EXPECT_FALSE(stdfs::exists(app.dir + "/conf/etc/samba/smbpasswd"));
}

TEST_F(Fixture, AddUser) {
  SambaManager m(&app, settings);
  // The steps share one manager and depend on their order: "a" is stored and repeated, "b" is
  // refused, then forced over "a", and last accepted as the current password. A true result means
  // that the stored hash changed.
  struct Step {
    std::string password;
    bool override_password;
    std::string want;  // "changed", "same" or an error text
  } steps[] = {
      {"a", false, "changed"}, {"a", false, "same"}, {"b", false, "password not matched"},
      {"b", true, "changed"},  {"b", false, "same"},
  };
  for (const auto& s : steps) {
    auto r = m.AddUser("ualice", s.password, s.override_password);
    std::string got = r ? (*r ? "changed" : "same") : r.error().Text();
    EXPECT_EQ(got, s.want) << s.password << " " << s.override_password;
  }
  ASSERT_EQ(m.Config().Users.size(), 1u);
  EXPECT_EQ(m.Config().Users[0].HashPasswd, NtHash("b"));
  EXPECT_EQ(app.Calls(), "") << "nothing ran: the caller reloads";
}

// The application's user list decides who stays in the password file, even for a user whom AddUser
// stored. The first Reload proves that ubob was written, so his later absence is a removal.
TEST_F(Fixture, ADroppedUserLeavesThePasswordFile) {
  SambaManager m(&app, settings);
  ASSERT_TRUE(m.AddUser("ubob", "b", false));
  ASSERT_TRUE(m.AddUser("ualice", "a", false));
  ASSERT_TRUE(m.Reload());
  EXPECT_NE(Slurp(app.dir + "/conf/etc/samba/smbpasswd").find("ubob:"), std::string::npos);
  app.users = {"ualice"};
  ASSERT_TRUE(m.Reload());
  EXPECT_EQ(Slurp(app.dir + "/conf/etc/samba/smbpasswd").find("ubob:"), std::string::npos);
}

TEST_F(Fixture, InstallationChecks) {
  struct Case {
    std::string name, ver_json, version_line;
    bool remove_bin;
    bool installs;
  } cases[] = {
      {"good", "{\"ver\":\"1.0.2\"}", "Version 4.17", false, false},
      {"old", "{\"ver\":\"1.0.1\"}", "Version 4.17", false, true},
      {"garbled version output", "{\"ver\":\"1.0.3\"}", "4.17", false, true},
      {"no ver.json", "", "Version 4.17", false, true},
      {"empty version", "{\"ver\":\"\"}", "Version 4.17", false, true},
      {"no executable", "{\"ver\":\"1.0.3\"}", "Version 4.17", true, true},
  };
  app.need_install = true;
  for (const auto& c : cases) {
    // An installation in the case before left version 1.0.5 here, which would hide the missing
    // file that an empty ver_json asks for.
    stdfs::remove(app.dir + "/app/ver.json");
    if (!c.ver_json.empty()) std::ofstream(app.dir + "/app/ver.json") << c.ver_json;
    app.WriteScript(app.dir + "/app/bin", c.version_line);
    if (c.remove_bin) stdfs::remove(app.dir + "/app/bin/sarquell_bin");
    app.installs = 0;
    SambaManager m(&app, settings);
    auto r = m.Reload();
    // The installation runs on its own thread and Reload answers at once, so the files and the
    // counter may be examined only after Close has waited for it.
    m.Close();
    if (c.installs) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error() == ErrInstalling()) << c.name;
      EXPECT_EQ(app.installs, 1) << c.name;
      // FakeApp does not write ver.json; the manager does, from the version that InstallSamba
      // returned.
      EXPECT_EQ(Slurp(app.dir + "/app/ver.json"), "{\"ver\":\"1.0.5\"}\n") << c.name;
      EXPECT_EQ(Mode(app.dir + "/app/ver.json"), 0755u);
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(app.installs, 0) << c.name;
    }
  }
}

TEST_F(Fixture, OneInstallationAtATimeAndChecksAnswerInstalling) {
  app.need_install = true;
  std::ofstream(app.dir + "/app/ver.json") << "{\"ver\":\"1.0.0\"}";
  // Has to be set before the first Reload, so that the installation is still waiting in
  // InstallSamba during the calls that follow.
  app.release = false;
  SambaManager m(&app, settings);
  auto r1 = m.Reload();
  auto r2 = m.Reload();
  auto r3 = m.TryInstall();
  auto c = m.CheckPathAndUser("/srv/share", "ualice", "pw");
  for (auto* r : {&r1, &r2, &r3}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error() == ErrInstalling());
  }
  ASSERT_TRUE(c) << c.error().Text();
  // Here the running installation is reported as a status in a successful answer, where Reload and
  // TryInstall return the ErrInstalling error.
  EXPECT_EQ(c->CheckStatus, "Installing");
  {
    // The flag changes under the mutex of the condition variable, so the installation cannot miss
    // the wake-up between testing it and going to sleep. Without the release, Close would wait
    // forever.
    std::lock_guard l(app.mu);
    app.release = true;
  }
  app.cv.notify_all();
  m.Close();
  EXPECT_EQ(app.installs, 1);
  EXPECT_EQ(app.Count("smbd shutdown|"), 1) << "the own server is stopped before the files change";
  // Installed: the next check goes through and answers the share.
  auto done = m.CheckPathAndUser("/srv/share", "ualice", "pw");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->ShareName, "share");
}

// An installation may return an Ok status with an empty version. The manager records that version
// in ver.json, where CheckInstalledVersion rejects it, so the next TryInstall begins again
// although an executable is in place.
TEST_F(Fixture, AFailedDownloadInstallsAgainNextTime) {
  app.need_install = true;
  std::ofstream(app.dir + "/app/ver.json") << "{\"ver\":\"1.0.0\"}";
  app.install_version = "";
  SambaManager m(&app, settings);
  EXPECT_FALSE(m.TryInstall());
  m.Close();
  EXPECT_EQ(Slurp(app.dir + "/app/ver.json"), "{\"ver\":\"\"}\n");
  EXPECT_FALSE(m.TryInstall());
  m.Close();
  EXPECT_EQ(app.installs, 2);
}

// Write permission for others on the folder (0777) or on the executable (0757) is enough for a
// refusal. The empty log at the end proves that the script was not run even for its version.
TEST_F(Fixture, TheExecutableRunsOnlyFromATrustedFolder) {
  SambaManager m(&app, settings);
  chmod((app.dir + "/app/bin").c_str(), 0777);
  auto r = m.Reload();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("untrusted"), std::string::npos) << r.error().Text();
  // The folder is put right first, so that the second refusal can come only from the mode of the
  // file.
  chmod((app.dir + "/app/bin").c_str(), 0755);
  chmod((app.dir + "/app/bin/sarquell_bin").c_str(), 0757);
  EXPECT_FALSE(m.Reload());
  EXPECT_EQ(app.Calls(), "");
}

// A number in a pid file may by now belong to some other process. Both files name live processes
// here, and only the one whose command line holds this test's configuration path may be killed.
TEST_F(Fixture, BeforeAnInstallationOnlyOurOwnServerIsKilled) {
  app.need_install = true;
  std::ofstream(app.dir + "/app/ver.json") << "{\"ver\":\"1.0.0\"}";
  stdfs::create_directories(app.dir + "/conf/var/lock");
  // Shells blocked on a read of a pipe we hold, their command lines
  // holding a marker.
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  auto spawn = [&](const std::string& marker) {
    pid_t pid = fork();
    if (pid == 0) {
      // The pipe becomes the shell's standard input. Nothing is written to it and the write end
      // stays open, so the read does not return and the shell lives until it is killed.
      dup2(in[0], 0);
      // The argument after the script becomes $0, so the marker appears in the command line
      // without being run.
      execl("/bin/sh", "sh", "-c", "read x", marker.c_str(), (char*)nullptr);
      _exit(127);
    }
    return pid;
  };
  pid_t ours = spawn(app.dir + "/conf/smb.conf");
  pid_t other = spawn("/elsewhere/conf/smb.conf");
  // The manager tells the shells apart by their command lines: wait until
  // both children have started the shell.
  auto started = [](pid_t pid, const std::string& marker) {
    // Between fork and execl the child still shows the command line of the test program. The wait
    // lasts at most 600 times 50 ms, that is 30 seconds.
    for (int i = 0; i < 600; i++) {
      std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
      std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (cmd.find(marker) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(started(ours, app.dir + "/conf/smb.conf"));
  ASSERT_TRUE(started(other, "/elsewhere/conf/smb.conf"));
  std::ofstream(app.dir + "/conf/var/lock/smbd.pid") << ours << "\n";
  std::ofstream(app.dir + "/conf/var/lock/smbd-other.pid") << other << "\n";
  SambaManager m(&app, settings);
  EXPECT_FALSE(m.TryInstall());
  m.Close();
  int st = 0;
  // The killed shell is a child of the test and stays a zombie until it is collected here, with
  // the signal kept in its status.
  ASSERT_EQ(waitpid(ours, &st, 0), ours);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  // With WNOHANG the answer is 0 while the child is alive, so the check does not block on a
  // process that should go on running.
  EXPECT_EQ(waitpid(other, &st, WNOHANG), 0) << "a process not naming our configuration stays";
  kill(other, SIGKILL);
  waitpid(other, &st, 0);
  close(in[0]);
  close(in[1]);
}

// Only the fields of the requested architecture count, so the amd64 version in the first
// descriptor is ignored. A missing hash, a number in place of text, an array and text that is not
// JSON all fail with the same prefix.
TEST(PackageFiles, DescriptorAndInstalledVersion) {
  struct Case {
    std::string text;
    bool ok;
    std::string version, hash;
  } descriptors[] = {
      {R"({"ver_arm64":"1.0.7","hash_arm64":"AB12","ver_amd64":"2"})", true, "1.0.7", "AB12"},
      {R"({"ver_arm64":"1.0.7"})", false, "", ""},
      {R"({"ver_arm64":7,"hash_arm64":"ab"})", false, "", ""},
      {R"(["ver_arm64","hash_arm64"])", false, "", ""},
      {"<html>not found</html>", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : descriptors) {
    auto d = ParsePackageDescriptor(c.text, "arm64");
    ASSERT_EQ(bool(d), c.ok) << c.text;
    if (!d) {
      EXPECT_TRUE(d.error().Text().starts_with("version.json: ")) << d.error().Text();
      continue;
    }
    EXPECT_EQ(d->version, c.version);
    EXPECT_EQ(d->hash, c.hash);
  }
  struct Installed {
    std::string text;
    std::string error;  // empty: taken
  } installed[] = {
      {R"({"ver":"1.0.2"})", ""},
      {R"({"ver":"1.10.0"})", ""},
      {R"({"ver":"1.0.1"})", "need upgrade"},
      {R"({"ver":""})", "?"},
      {"{}", "?"},
      {"1.0.5", "?"},
  };
  for (const auto& c : installed) {
    auto s = CheckInstalledVersion(c.text, kMinVersion);
    EXPECT_EQ(bool(s), c.error.empty()) << c.text;
    // A question mark stands for any error text, because those cases fail in the parsers; only the
    // answer for an older version is fixed.
    if (!s && c.error != "?") {
      EXPECT_EQ(s.error().Text(), c.error) << c.text;
    }
  }
}

// A server that does not start says why: the end of what the executable
// wrote to its standard error follows the exit status, on one line; a run
// that succeeds answers its standard output whatever it wrote there.
TEST(RunExact, AFailureCarriesTheEndOfStandardError) {
  char tmpl[] = "/tmp/h69-exec-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string script = std::string(tmpl) + "/run";
  struct Case {
    const char* body;
    bool ok;
    std::string text;  // the output, or the error text
  } cases[] = {
      {"echo out; echo noise >&2", true, "out\n"},
      {"exit 3", false, "exit status 3"},
      {"echo out; printf 'messaging failed:\\tFile name too long\\n\\n' >&2; exit 1", false,
       "exit status 1: messaging failed: File name too long"},
      // Only the end of a long report is kept.
      {"i=0; while [ $i -lt 400 ]; do echo line $i >&2; i=$((i+1)); done; echo the end >&2; exit 1", false, ""},
      {"echo dying >&2; kill -9 $$", false, "signal: 9: dying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The stream is a temporary and closes at the end of the statement. Linux refuses to execute a
    // file that is still open for writing, so the script has to be closed before RunExact.
    std::ofstream(script) << "#!/bin/sh\n" << c.body << "\n";
    chmod(script.c_str(), 0700);
    auto r = RunExact(script, {}, {"PATH=/usr/bin:/bin"}, std::chrono::seconds(60));
    ASSERT_EQ(bool(r), c.ok) << (r ? *r : r.error().Text());
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    } else {
      // The case with an empty text writes 3498 bytes to standard error: 10 lines of 7, 90 of 8,
      // 300 of 9 and one of 8. At most 2100 may remain, prefix included, and they must come from
      // the end.
      const std::string& t = r.error().Text();
      EXPECT_TRUE(t.starts_with("exit status 1: ")) << t;
      EXPECT_TRUE(t.ends_with("line 399 the end")) << t;
      EXPECT_LE(t.size(), 2100u);
      EXPECT_EQ(t.find('\n'), std::string::npos);
    }
  }
  stdfs::remove_all(tmpl);
}

TEST_F(Fixture, AServerThatDoesNotStartSaysWhy) {
  // Rewriting the existing file keeps the mode 0755 from SetUp, so no chmod is needed.
  std::ofstream(app.dir + "/app/bin/sarquell_bin")
      << "#!/bin/sh\n"
         "case \"$*\" in\n"
         "  'smbd ping') exit 1;;\n"
         "  '') echo 'smbd did not start: messaging_dgm_ref failed: File name too long' >&2; exit 1;;\n"
         "esac\n";
  SambaManager m(&app, settings);
  // The failed ping only means that no server is running. The error that comes back must be that
  // of the start which follows.
  auto r = m.Reload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exit status 1: smbd did not start: messaging_dgm_ref failed: File name too long");
}

}  // namespace
}  // namespace quillora::samba
