/*
 * Exercises unit text, the systemd manager and the keeper through the public Service interface.
 * The systemd test puts a recording shell script named systemctl first on PATH and compares the
 * full list of calls at the end, so the order of its steps matters. The keeper tests start real
 * detached processes and follow them through the pid, child and output files in the state folder.
 * Since those processes outlive the call that started them, the fixture makes the test process
 * their reaper and clears up after each case.
 */
#include "platform/service/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/service/service_testing.h"

namespace quillora::platform::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The shared valid record; tests change single fields of it, so a refusal can be traced to the
// field that was changed.
Config Record(const std::string& exe) {
  Config c;
  c.Name = "com.quillora.test";
  c.DisplayName = "Test service";
  c.Description = "Test service";
  c.Executable = exe;
  c.Arguments = {"run"};
  c.LimitNOFILE = 4096;
  return c;
}

// PATH with one folder of stand-in tools in front.
class PathFront {
 public:
  // The old value is copied before setenv, because setenv may invalidate the pointer that getenv
  // returned. The destructor puts the copy back.
  explicit PathFront(const std::string& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathFront() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Covers each escaping rule at once: the argument a$b"c becomes "a$$b\"c", and % is doubled in the
// description. The condition path stays unquoted despite its space. Environment lines follow the
// map's key order, so PARVANE_CALLERS comes before TMPDIR.
TEST(UnitText, RecordQuotedForSystemd) {
  Config c = Record("/opt/Quill ora/Parvane");
  c.Description = "100% link";
  c.Arguments = {"run", "a$b\"c"};
  c.Env = {{"PARVANE_CALLERS", "1000,alice"}, {"TMPDIR", "/tmp/a b"}};
  c.LimitNOFILE = 1048576;
  auto t = UnitText(c);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t,
            "[Unit]\n"
            "Description=100%% link\n"
            "ConditionFileIsExecutable=/opt/Quill ora/Parvane\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n[Service]\n"
            "ExecStart=\"/opt/Quill ora/Parvane\" \"run\" \"a$$b\\\"c\"\n"
            "Restart=always\n"
            "RestartSec=1\n"
            "LimitNOFILE=1048576\n"
            "Environment=\"PARVANE_CALLERS=1000,alice\"\n"
            "Environment=\"TMPDIR=/tmp/a b\"\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  c.Env = {{"X", "two\nlines"}};
  EXPECT_FALSE(UnitText(c)) << "a line break would start a directive of its own";
}

// Every action through a recording systemctl on PATH; the unit goes to the
// test's folder.
TEST(Systemd, CallsThroughSystemctl) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "units");
  std::string calls = dir / "bin/systemctl.calls";
  // is-active answers what the state file says, with systemctl's exit codes.
  testing::WriteRecorder(dir / "bin/systemctl",
                         "if [ \"$1\" = is-active ]; then s=$(cat \"" + (dir / "state") +
                             "\" 2>/dev/null || echo inactive); echo $s; [ \"$s\" = active ] && exit 0; exit 3; fi\n"
                             "if [ \"$1\" = start ] && [ -e \"" + (dir / "fail") + "\" ]; then echo 'Job failed.' >&2; exit 1; fi\n"
                             "exit 0\n");
  // Declared after dir, so PATH is restored before the folder it points into is removed.
  PathFront path(dir / "bin");
  // A null program is enough here because the test never calls Run, the one method that uses it.
  auto svc = New(nullptr, Record("/usr/bin/Parvane"), {.kind = "systemd", .unit_dir = dir / "units"});
  ASSERT_TRUE(svc) << svc.error().Text();
  EXPECT_EQ((*svc)->Kind(), "systemd");

  EXPECT_EQ((*svc)->GetStatus().error(), ErrNotInstalled());
  EXPECT_EQ((*svc)->Start().error(), ErrNotInstalled());
  EXPECT_FALSE(fs::exists(calls)) << "nothing is asked before a unit exists";

  ASSERT_TRUE((*svc)->Install());
  std::string unit = testing::ReadFile(dir / "units/com.quillora.test.service");
  EXPECT_NE(unit.find("ExecStart=\"/usr/bin/Parvane\" \"run\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=always\n"), std::string::npos);
  EXPECT_NE(unit.find("LimitNOFILE=4096\n"), std::string::npos);
  EXPECT_EQ((*svc)->Install().error(), ErrAlreadyInstalled());

  // No state file exists yet, so the script prints "inactive" and exits with 3. The result must
  // still be kStopped and not an error, which shows that the printed word decides.
  EXPECT_EQ((*svc)->GetStatus().value(), Status::kStopped);
  ASSERT_TRUE((*svc)->Start());
  // The script's start changes no state, so the test writes the state file itself before asking
  // again.
  testing::WriteFile(dir / "state", "active\n");
  EXPECT_EQ((*svc)->GetStatus().value(), Status::kRunning);
  ASSERT_TRUE((*svc)->Restart());
  testing::WriteFile(dir / "state", "failed\n");
  EXPECT_EQ((*svc)->GetStatus().value(), Status::kStopped);
  ASSERT_TRUE((*svc)->Stop());
  // From here on the script's start exits with 1 and prints to standard error; both must show up
  // in the text that Control builds.
  testing::WriteFile(dir / "fail", "");
  auto failed = Control(**svc, "start");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "Failed to start Test service: exit status 1: Job failed.");
  ASSERT_TRUE((*svc)->Uninstall());
  EXPECT_FALSE(fs::exists(dir / "units/com.quillora.test.service"));
  EXPECT_EQ((*svc)->Uninstall().error(), ErrNotInstalled());

  // The calls refused for a missing or an existing unit leave no line here. Install gives the
  // first two lines and Uninstall the last two. The second "start" is the failing one made through
  // Control, and the third "is-active" is the query that read "failed".
  EXPECT_EQ(testing::ReadFile(calls),
            "daemon-reload\n"
            "enable com.quillora.test.service\n"
            "is-active com.quillora.test.service\n"
            "start com.quillora.test.service\n"
            "is-active com.quillora.test.service\n"
            "restart com.quillora.test.service\n"
            "is-active com.quillora.test.service\n"
            "stop com.quillora.test.service\n"
            "start com.quillora.test.service\n"
            "disable com.quillora.test.service\n"
            "daemon-reload\n");
}

// The first two cases name a valid manager, so only the record can be the cause: one path does not
// begin with a slash, and "../x" holds a slash and begins with a dot. The last record is valid, so
// its failure comes from the kind.
TEST(New, RefusesBadRecordsAndManagers) {
  EXPECT_FALSE(New(nullptr, Record("relative/Parvane"), {.kind = "keeper"}));
  Config c = Record("/usr/bin/Parvane");
  c.Name = "../x";
  EXPECT_FALSE(New(nullptr, c, {.kind = "keeper"}));
  auto bad = New(nullptr, Record("/usr/bin/Parvane"), {.kind = "launchd"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown service manager \"launchd\"");
}

// The keeper runs the body as a detached process, starts it again when it
// dies, and stops it with the service. The test reaps whatever it leaves.
class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BecomeSubreaper();
    fs::create_directories(dir / "bin");
    // The body records its pid, an environment value and its descriptor
    // limit, then waits to be stopped.
    testing::WriteScript(dir / "bin/body", "echo \"$$ $KEEPER_VALUE $(ulimit -n)\" >> \"" + (dir / "runs") +
                                               "\"\nexec sleep 600\n");
    // The script ends in exec, so the pid it logged is also that of the sleeping process. PATH is
    // set in the record so that the script can find sleep, and the short restart delay keeps the
    // restart test quick.
    Config c = Record(dir / "bin/body");
    c.Env = {{"KEEPER_VALUE", "kept value"}, {"PATH", "/usr/bin:/bin"}};
    auto s = New(nullptr, c, {.kind = "keeper", .state_dir = dir / "state", .stop_limit = 5s, .restart_delay = 100ms});
    ASSERT_TRUE(s) << s.error().Text();
    svc = std::move(*s);
  }
  void TearDown() override {
    // svc is still null when SetUp failed early. The result is dropped because a test may end with
    // nothing installed.
    if (svc) (void)svc->Stop();
    for (const char* f : {"state/com.quillora.test.pid", "state/com.quillora.test.child"}) {
      // A missing file reads as empty text and gives pid 0, which ProcessAlive rejects; without
      // that check kill(0) would hit the test's own process group. The keeper's file comes first
      // in the list, so the keeper is killed before it could start another body.
      pid_t p = std::atoi(testing::ReadFile(dir / f).c_str());
      if (testing::ProcessAlive(p)) ::kill(p, SIGKILL);
    }
    // The condition never holds on purpose: this reaps ended children again and again for the full
    // 200 ms.
    testing::WaitFor([] {
      testing::ReapChildren();
      return false;
    }, 200ms);
  }
  std::vector<std::string> Runs() {
    std::vector<std::string> out;
    std::istringstream in(testing::ReadFile(dir / "runs"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Reads the file on each call, because the pid changes whenever the body is started again; 0
  // means there is no file.
  pid_t Child() { return std::atoi(testing::ReadFile(dir / "state/com.quillora.test.child").c_str()); }
  pid_t Keeper() { return std::atoi(testing::ReadFile(dir / "state/com.quillora.test.pid").c_str()); }

  TempDir dir{"keeper"};
  std::unique_ptr<Service> svc;
};

TEST_F(KeeperTest, LifecycleRestartsAndStops) {
  EXPECT_EQ(svc->GetStatus().error(), ErrNotInstalled());
  EXPECT_EQ(svc->Stop().error(), ErrNotInstalled());
  ASSERT_TRUE(svc->Install());
  EXPECT_EQ(svc->Install().error(), ErrAlreadyInstalled());
  std::string def = testing::ReadFile(dir / "state/com.quillora.test.json");
  EXPECT_NE(def.find("\"executable\":\"" + (dir / "bin/body") + "\",\"arguments\":[\"run\"]"), std::string::npos) << def;
  EXPECT_NE(def.find("\"KEEPER_VALUE\":\"kept value\""), std::string::npos) << def;
  struct stat st{};
  ASSERT_EQ(::stat((dir / "state/com.quillora.test.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(svc->GetStatus().value(), Status::kStopped);

  ASSERT_TRUE(svc->Start());
  EXPECT_EQ(svc->GetStatus().value(), Status::kRunning);
  // Start can return before the script has written its line, so the test waits for the line before
  // it reads the pids.
  ASSERT_TRUE(testing::WaitFor([&] { return Runs().size() == 1; }, 10s));
  // Cuts off the pid: "1234 kept value 4096" leaves "kept value 4096", the value from Env and the
  // limit from LimitNOFILE.
  EXPECT_EQ(Runs()[0].substr(Runs()[0].find(' ') + 1), "kept value 4096");
  pid_t keeper = Keeper(), first = Child();
  EXPECT_TRUE(testing::ProcessAlive(keeper));
  EXPECT_NE(::getsid(keeper), ::getsid(0)) << "the keeper left the caller's session";
  ASSERT_TRUE(svc->Start()) << "starting a running service changes nothing";
  EXPECT_EQ(Keeper(), keeper);

  ::kill(first, SIGKILL);
  // Waits for both signs of the restart. The new line in runs and the new pid in the child file
  // come from different writers, and second is read from that file below.
  ASSERT_TRUE(testing::WaitFor([&] { return Runs().size() == 2 && Child() != first; }, 10s)) << "a killed body comes back";
  std::string out = testing::ReadFile(dir / "state/com.quillora.test.out");
  EXPECT_NE(out.find("killed signal=9"), std::string::npos) << out;

  pid_t second = Child();
  ASSERT_TRUE(svc->Stop());
  EXPECT_EQ(svc->GetStatus().value(), Status::kStopped);
  // The keeper and the body may end as children of the test process, so they are reaped while
  // waiting. ProcessAlive already counts a zombie as gone.
  EXPECT_TRUE(testing::WaitFor([&] {
    testing::ReapChildren();
    return !testing::ProcessAlive(keeper) && !testing::ProcessAlive(second);
  }, 10s));
  ASSERT_TRUE(svc->Restart());
  EXPECT_EQ(svc->GetStatus().value(), Status::kRunning);
  ASSERT_TRUE(svc->Uninstall()) << "uninstall stops a running service first";
  EXPECT_EQ(svc->GetStatus().error(), ErrNotInstalled());
  EXPECT_FALSE(fs::exists(dir / "state/com.quillora.test.json"));
}

// A definition names what runs as root: in a folder others may write, or
// written by someone else, it does not count.
TEST_F(KeeperTest, UntrustedDefinitionDoesNotCount) {
  // Each half loosens one mode and leaves the other strict: first the folder is 0777, then it is
  // 0755 again and the file is 0666. The file exists throughout, yet the answer is
  // ErrNotInstalled, and the absent runs file shows that the body never ran.
  ASSERT_TRUE(svc->Install());
  ::chmod((dir / "state").c_str(), 0777);
  EXPECT_EQ(svc->GetStatus().error(), ErrNotInstalled());
  EXPECT_EQ(svc->Start().error(), ErrNotInstalled());
  ::chmod((dir / "state").c_str(), 0755);
  ::chmod((dir / "state/com.quillora.test.json").c_str(), 0666);
  EXPECT_EQ(svc->Start().error(), ErrNotInstalled());
  EXPECT_FALSE(fs::exists(dir / "runs"));
}

}  // namespace
}  // namespace quillora::platform::service
