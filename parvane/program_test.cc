// The verbs over a scripted service manager, and the program itself for
// the verbs that touch nothing.
#include "parvane/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/service/command.h"
#include "platform/service/service_testing.h"

namespace parvane {
namespace {

namespace base = quillora::base;
namespace svc = quillora::platform::service;
namespace st = quillora::platform::service::testing;

// A service manager that answers as scripted and records the calls.
class FakeService final : public svc::Service {
 public:
  // A fresh fake counts as not installed, which sends installAndStart down its install path unless
  // a case sets another status.
  base::Result<svc::Status> status = base::Fail(svc::ErrNotInstalled());
  // A default Status is a success, so a case scripts just the calls that must fail.
  base::Status install, uninstall, start, stop, restart, run;
  std::vector<std::string> calls;

  base::Status Install() override { return Call("install", install); }
  base::Status Uninstall() override { return Call("uninstall", uninstall); }
  base::Status Start() override { return Call("start", start); }
  base::Status Stop() override { return Call("stop", stop); }
  base::Status Restart() override { return Call("restart", restart); }
  base::Result<svc::Status> GetStatus() override {
    // Recorded here and not through Call, because the answer carries a status value that Call's
    // return type cannot hold.
    calls.push_back("status");
    return status;
  }
  base::Status Run() override { return Call("run", run); }
  std::string Kind() const override { return "fake"; }
  const svc::Config& GetConfig() const override { return config_; }

 private:
  base::Status Call(const std::string& name, const base::Status& answer) {
    // The name is recorded before the answer is given, so a call that fails still appears in the
    // list.
    calls.push_back(name);
    return answer;
  }
  svc::Config config_{.Name = kServiceName, .DisplayName = kDisplayName};
};

struct Outcome {
  std::string out;
  std::vector<std::string> calls;  // the manager's calls, "sleep 2s", "remove ip", "fatal: ..."
};

// Runs Dispatch with every effect outside the manager replaced by an entry in f.calls. The caller
// scripts f beforehand; its list is copied into the outcome at the end.
Outcome RunVerb(std::vector<std::string> args, FakeService& f) {
  std::ostringstream out;
  Outcome o;
  Verbs v;
  v.svc = &f;
  v.out = &out;
  v.sleep = [&](base::Duration d) {
    // No time passes: the wait is written down in whole seconds, so a two-second wait becomes
    // "sleep 2s".
    f.calls.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s");
  };
  v.remove_ip = [&] { f.calls.push_back("remove ip"); };
  v.fatal = [&](const std::string& text) {
    f.calls.push_back("fatal: " + text);
    // The real fatal never returns, so this one has to leave Dispatch too. Returning normally
    // would let the verb carry on after its failure, which the program never does.
    throw std::runtime_error("fatal");
  };
  // A fatal verb leaves by the exception and skips the exit code check. Catching it here lets the
  // output and calls gathered so far be compared like those of any other case.
  try {
    EXPECT_EQ(Dispatch(args, v), 0);
  } catch (const std::runtime_error&) {
  }
  o.out = out.str();
  o.calls = f.calls;
  return o;
}

const base::Status kOk = base::Ok();
base::Status Err(std::string t) { return base::Fail(std::move(t)); }

// Each case compares the printed text and the exact call list, so an extra, missing or misplaced
// call fails it even when the output is right.
TEST(Verbs, Table) {
  using V = std::vector<std::string>;
  // script sets the fake's answers before the verb runs; an empty one leaves "not installed" and
  // successes. Text given to fatal is expected in calls, not in out.
  struct Case {
    std::string name;
    V args;
    std::function<void(FakeService&)> script;
    std::string out;
    V calls;
  } cases[] = {
      {"status not installed", {}, [](FakeService&) {}, "status: the service is not installed\n", {"status"}},
      {"status running", {}, [](FakeService& f) { f.status = svc::Status::kRunning; }, "status: 1\n", {"status"}},
      {"status stopped", {}, [](FakeService& f) { f.status = svc::Status::kStopped; }, "status: 2\n", {"status"}},
      {"status unknown", {}, [](FakeService& f) { f.status = svc::Status::kUnknown; }, "status: 0\n", {"status"}},
      {"version", {"version"}, [](FakeService&) {}, "1.1.5\n", {}},
      {"unknown verb", {"bogus"}, [](FakeService&) {}, "", {}},
      {"two arguments", {"version", "x"}, [](FakeService&) {}, "", {}},
      {"start", {"start"}, [](FakeService&) {}, "", {"start"}},
      {"stop fails", {"stop"}, [](FakeService& f) { f.stop = Err("the service is not installed"); }, "",
       {"stop", "fatal: Failed to stop QuilloraServer service: the service is not installed"}},
      {"install fails", {"install"}, [](FakeService& f) { f.install = Err("no room"); }, "",
       {"install", "fatal: Failed to install QuilloraServer service: no room"}},
      {"uninstall", {"uninstall"}, [](FakeService&) {}, "", {"uninstall"}},
      {"restart", {"restart"}, [](FakeService&) {}, "", {"restart"}},
      {"run fails", {"run"}, [](FakeService& f) { f.run = Err("listen unix: address in use"); }, "",
       {"run", "fatal: listen unix: address in use"}},
      {"installAndStart fresh", {"installAndStart"}, [](FakeService&) {}, "result: OK\n",
       {"status", "install", "sleep 2s", "start"}},
      {"installAndStart stopped", {"installAndStart"}, [](FakeService& f) { f.status = svc::Status::kStopped; },
       "result: OK\n", {"status", "start"}},
      {"installAndStart running", {"installAndStart"}, [](FakeService& f) { f.status = svc::Status::kRunning; },
       "result: OK\n", {"status"}},
      {"installAndStart install fails", {"installAndStart"}, [](FakeService& f) { f.install = Err("read-only"); },
       "result: read-only\n", {"status", "install"}},
      {"installAndStart start fails", {"installAndStart"}, [](FakeService& f) { f.start = Err("keeper did not start"); },
       "result: keeper did not start\n", {"status", "install", "sleep 2s", "start"}},
      {"installAndStart stopped start fails", {"installAndStart"},
       [](FakeService& f) {
         // A stopped service skips both the install and the wait, so the list goes straight from
         // "status" to "start" and the error printed is Start's.
         f.status = svc::Status::kStopped;
         f.start = Err("busy");
       },
       "result: busy\n", {"status", "start"}},
      {"stopAndRemove", {"stopAndRemove"}, [](FakeService&) {}, "result: OK\n",
       {"stop", "sleep 2s", "uninstall", "remove ip"}},
      {"stopAndRemove both fail", {"stopAndRemove"},
       [](FakeService& f) {
         // The two errors differ by the "(2)", so the expected output proves that stop's text is
         // the one printed, while the call list proves that the later steps still ran.
         f.stop = Err("the service is not installed");
         f.uninstall = Err("the service is not installed (2)");
       },
       "result: the service is not installed\n", {"stop", "sleep 2s", "uninstall", "remove ip"}},
      {"stopAndRemove uninstall fails", {"stopAndRemove"}, [](FakeService& f) { f.uninstall = Err("busy"); },
       "result: busy\n", {"stop", "sleep 2s", "uninstall", "remove ip"}},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps calls and scripted answers from leaking into the next one.
    FakeService f;
    c.script(f);
    Outcome o = RunVerb(c.args, f);
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.calls, c.calls) << c.name;
  }
}

#ifdef PARVANE_BINARY
// The program itself: "version" prints exactly its line and touches
// nothing; two arguments print nothing; the status of a service that was
// never installed.
TEST(Program, VerbsThatTouchNothing) {
  // Runs the built program with its state, socket and temporary directories pointed below a fresh
  // directory, so the checks at the end can tell whether any of them was created.
  st::TempDir dir("pvprog");
  std::map<std::string, std::string> env = {{"PARVANE_STATE_DIR", dir / "state"},
                                            {"PARVANE_SOCKET_DIR", dir / "velkarun"},
                                            {"PARVANE_SERVICE_MANAGER", "keeper"},
                                            {"TMPDIR", dir / "tmp"}};
  auto run = [&](std::vector<std::string> args) {
    // The caller passes just the verb and its arguments; the program's path goes in front as the
    // first word of the command.
    args.insert(args.begin(), PARVANE_BINARY);
    return svc::RunCommand(args, {.limit = std::chrono::seconds(60), .env = env});
  };
  auto v = run({"version"});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->stdout_text, "1.1.5\n");
  // The first argument is a valid verb on purpose: its version line must not appear once a second
  // argument follows.
  auto two = run({"version", "again"});
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(two->stdout_text, "");
  auto other = run({"frobnicate"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->stdout_text, "");
  // Nothing was installed under this state directory, so the status is an error text in place of a
  // number.
  auto status = run({});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->stdout_text, "status: the service is not installed\n");
  // A non-zero exit comes back from RunCommand as an error, so the failed verb is seen as a
  // missing value. The start of the text shows the exit code and its end shows fatal's message;
  // whatever stands between is left unchecked.
  auto stop = run({"stop"});
  ASSERT_FALSE(stop) << "a failing control action is fatal";
  EXPECT_TRUE(stop.error().Text().starts_with("exit status 1: ")) << stop.error().Text();
  EXPECT_TRUE(stop.error().Text().ends_with("Failed to stop QuilloraServer service: the service is not installed"))
      << stop.error().Text();
  // Neither the verbs that print nor the failed stop may leave a directory behind. A change that
  // creates one while building the server or the service object would fail here.
  EXPECT_FALSE(std::filesystem::exists(dir / "state"));
  EXPECT_FALSE(std::filesystem::exists(dir / "velkarun"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tmp"));
}
#endif

}  // namespace
}  // namespace parvane
