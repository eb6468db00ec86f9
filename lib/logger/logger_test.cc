// Line layouts, facility filtering, handlers, control stripping, the switch
// writer, and the TVTRACE and LOGGER_DISCARD switches read at start.
#include "lib/logger/logger.h"

#include <gtest/gtest.h>

#include <regex>

#include "lib/logger/subprocess_testing.h"

namespace quillora::logger {
namespace {

using namespace std::chrono_literals;

// Gathers output in memory. The mutex is needed because the concurrency tests write from several
// threads at once.
class StringWriter final : public Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    std::lock_guard lk(mu);
    text.append(p);
    ++writes;
    // Reports the full length, so a caller sees a complete write, not a short one.
    return p.size();
  }
  std::string Take() {
    std::lock_guard lk(mu);
    // Reads and empties the text under one lock. A later expectation therefore sees just what was
    // written since the last Take, and no write can slip in between the copy and the clearing.
    return std::exchange(text, {});
  }
  std::mutex mu;
  std::string text;
  int writes = 0;
};

// 2024-05-13 14:03:07.123456789 UTC
base::TimePoint Fixed() { return base::TimePoint(std::chrono::seconds(1715608987) + 123456789ns); }

// Gives the tests a logger whose clock stands still at Fixed(), so the expected headers can be
// spelled out in full. Members are destroyed in reverse order, so log goes before the clock it was
// given by reference.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected "14:03:07" is 1715608987 s in UTC. tzset must follow setenv, as it is the call
    // that reads TZ; the setting then stays for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    out = std::make_shared<StringWriter>();
    log = NewLogger(out, clock);
  }
  base::ManualClock clock{Fixed()};
  std::shared_ptr<StringWriter> out;
  std::unique_ptr<Logger> log;
};

TEST_F(LoggerTest, LineLayouts) {
  log->Infoln("text");
  EXPECT_EQ(out->Take(), "14:03:07 INFO: text\n");

  // "x" was never registered as a facility. Turning its debug output on still switches the header
  // of the whole logger to the long form.
  log->SetDebug("x", true);
  // Must stay directly above the logging call: FormatAt records the line of that call through its
  // default argument, and the header has to show the same number.
  int line = __LINE__ + 1;
  log->Warnf("disk {} at {}%", "/a", 93);
  EXPECT_EQ(out->Take(), fmt::format("2024/05/13 14:03:07.123456 logger_test.cc:{}: WARNING: disk /a at 93%\n", line));

  log->SetDebug("x", false);
  log->SetPrefix("[p] ");
  log->Verboseln("a", 1, 2.5, std::string("s"));
  // The root logger writes debug lines even with no facility on. The line feed inside the message
  // is kept, and the text after it gets no header of its own.
  log->Debugf("two\nlines");
  EXPECT_EQ(out->Take(), "[p] 14:03:07 VERBOSE: a 1 2.5 s\n[p] 14:03:07 DEBUG: two\nlines\n");
}

TEST_F(LoggerTest, FormatEndingInLineFeedGivesOneLineFeed) {
  log->Infof("done\n");
  // An empty message still produces a line: the header, a blank and one line feed.
  log->Infof("{}", "");
  EXPECT_EQ(out->Take(), "14:03:07 INFO: done\n14:03:07 INFO: \n");
}

TEST_F(LoggerTest, FacilityDebugFollowsSetDebug) {
  Logger& fac = log->NewFacility("fac", "A facility");
  int handled = 0;
  // A handler at LevelDebug (0) is called for written lines of whatever level, so the count shows
  // whether a line got past the facility's filter.
  log->AddHandler(LevelDebug, [&](LogLevel, const std::string&) { ++handled; });

  // Debugln returns at DebugOn(), before Output, so neither the writer nor the handler sees this
  // line.
  fac.Debugln("hidden");
  EXPECT_EQ(out->Take(), "");
  EXPECT_EQ(handled, 0);
  fac.Infoln("shown");
  EXPECT_EQ(out->Take(), "14:03:07 INFO: shown\n");
  EXPECT_EQ(handled, 1);

  // Set through the root logger by name, yet it takes effect on the reference that NewFacility
  // returned earlier.
  log->SetDebug("fac", true);
  int line = __LINE__ + 1;
  fac.Debugf("v={}", 7);
  EXPECT_EQ(out->Take(), fmt::format("2024/05/13 14:03:07.123456 logger_test.cc:{}: DEBUG: v=7\n", line));
  EXPECT_EQ(log->FacilityDebugging(), std::vector<std::string>{"fac"});
  EXPECT_EQ(log->Facilities(), (std::map<std::string, std::string>{{"fac", "A facility"}}));

  // Off again with no other debug facility: back to time only.
  log->SetDebug("fac", false);
  fac.Infoln("x");
  EXPECT_EQ(out->Take(), "14:03:07 INFO: x\n");
  fac.Debugln("hidden again");
  EXPECT_EQ(out->Take(), "");
  EXPECT_FALSE(fac.DebugOn());
}

TEST_F(LoggerTest, TurningOffANameNeverOnChangesNothing) {
  log->SetDebug("a", true);
  // This must not undo the long header that "a" still asks for. The file name in the next line is
  // the proof that the header stayed long.
  log->SetDebug("never", false);
  log->Infoln("x");
  EXPECT_NE(out->Take().find("logger_test.cc"), std::string::npos);
  EXPECT_TRUE(log->ShouldDebug("a"));
  EXPECT_FALSE(log->ShouldDebug("never"));
}

TEST_F(LoggerTest, DescriptionReplacedDebugStateKept) {
  // Comes before the first NewFacility: a facility can be switched on before it is registered, and
  // registering it, even twice, keeps that state.
  log->SetDebug("f", true);
  log->NewFacility("f", "one");
  Logger& f = log->NewFacility("f", "two");
  EXPECT_EQ(log->Facilities()["f"], "two");
  EXPECT_TRUE(f.DebugOn());
}

TEST_F(LoggerTest, HandlersGetLevelsUpToTheLinesLevel) {
  std::vector<std::pair<int, LogLevel>> calls;
  for (int l = 0; l < 4; ++l) {
    // Records the handler's own level beside the level of the line. l is captured by value, since
    // the loop variable is gone when the handler runs.
    log->AddHandler(static_cast<LogLevel>(l), [&calls, l](LogLevel lv, const std::string&) { calls.push_back({l, lv}); });
  }
  log->Warnln("w");
  // LevelWarn is 3, so handlers 0 to 3 run. Comparing whole vectors also fixes their order, lowest
  // level first.
  EXPECT_EQ(calls, (std::vector<std::pair<int, LogLevel>>{{0, LevelWarn}, {1, LevelWarn}, {2, LevelWarn}, {3, LevelWarn}}));
  calls.clear();
  log->Debugln("d");
  EXPECT_EQ(calls, (std::vector<std::pair<int, LogLevel>>{{0, LevelDebug}}));
}

TEST_F(LoggerTest, ControlCharactersStrippedOnOutputOnly) {
  auto stripped = std::make_shared<StringWriter>();
  auto l = NewLogger(std::make_shared<ControlStripper>(stripped), clock);
  std::string got;
  l->AddHandler(LevelInfo, [&](LogLevel, const std::string& s) { got = s; });
  l->Infof("  a\tb\x1b[1mc\rd\x7f\x01\n");
  // Tab, escape and \x01 each become a blank, while \r and \x7f pass through. The two leading
  // blanks of the message are kept.
  EXPECT_EQ(stripped->Take(), "14:03:07 INFO:   a b [1mc\rd\x7f \n");
  // The handler gets the control characters untouched, but without the leading blanks and the
  // final line feed.
  EXPECT_EQ(got, "a\tb\x1b[1mc\rd\x7f\x01");
}

TEST(SwitchWriter, SwitchesOnceAndBack) {
  auto a = std::make_shared<StringWriter>();
  auto b = std::make_shared<StringWriter>();
  auto c = std::make_shared<StringWriter>();
  SwitchWriter sw(a);
  (void)sw.Write("0");
  EXPECT_TRUE(sw.Switch(b));
  (void)sw.Write("1");
  // Refused because b is in force, so "2" goes to b as well. Only after Switch(nullptr) has gone
  // back to a can c be accepted.
  EXPECT_FALSE(sw.Switch(c));
  (void)sw.Write("2");
  EXPECT_TRUE(sw.Switch(nullptr));
  (void)sw.Write("3");
  EXPECT_TRUE(sw.Switch(c));
  (void)sw.Write("4");
  EXPECT_EQ(a->Take(), "03");
  EXPECT_EQ(b->Take(), "12");
  EXPECT_EQ(c->Take(), "4");
}

TEST(SwitchWriter, ConcurrentWritesDuringSwitchNeverLost) {
  auto a = std::make_shared<StringWriter>();
  auto b = std::make_shared<StringWriter>();
  SwitchWriter sw(a);
  std::thread t([&] {
    for (int i = 0; i < 2000; ++i) (void)sw.Write("x");
  });
  // Runs while t may still be writing, so the split between a and b depends on timing. The test
  // therefore checks just the sum of both, 2000 bytes.
  EXPECT_TRUE(sw.Switch(b));
  t.join();
  EXPECT_EQ(a->Take().size() + b->Take().size(), 2000u);
}

TEST_F(LoggerTest, ConcurrentLinesDoNotInterleave) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 200; ++j) log->Infoln("task", i, "line", j);
    });
  }
  for (auto& t : ts) t.join();
  std::string all = out->Take();
  std::regex line_re(R"(^14:03:07 INFO: task \d line \d+$)");
  std::istringstream in(all);
  int n = 0;
  // A line broken up by another thread fails the full match and ends the test there. The count of
  // 4 threads times 200 lines then shows that none is missing.
  for (std::string l; std::getline(in, l); ++n) ASSERT_TRUE(std::regex_match(l, line_re)) << l;
  EXPECT_EQ(n, 800);
}

TEST(TraceEnabled, SubstringOrExactlyAll) {
  struct Case {
    const char* tvtrace;
    const char* name;
    bool on;
  };
  // "mysyncfolder" turns on "sync" because the name may stand anywhere in the value. "all" counts
  // only as the whole value, so "all,events" leaves "sync" off, and "ALL" does not match since
  // case matters.
  const Case cases[] = {
      {"", "sync", false},          {"sync", "sync", true},        {"fs,sync", "sync", true},
      {"mysyncfolder", "sync", true}, {"all", "events", true},      {"all,events", "events", true},
      {"all,events", "sync", false}, {"ALL", "sync", false},       {"walkfs", "fs", true},
      {"fs", "walkfs", false},       {"events sync", "events", true},
  };
  for (auto& c : cases) EXPECT_EQ(TraceEnabled(c.name, c.tvtrace), c.on) << c.tvtrace << " / " << c.name;
}

// Runs in a child process started by the tests below, with TVTRACE (or
// LOGGER_DISCARD) set before anything reads it.
TEST(LoggerChild, RegisterAndLog) {
  if (!testing::InChild()) GTEST_SKIP() << "runs as a child process";
  Logger& sync = Facility("sync", "Mutexes");
  Logger& events = Facility("events", "Event generation and logging");
  auto on = Default().FacilityDebugging();
  // Sorted so that the parent can compare a fixed text such as "events,sync,", whatever order the
  // logger returns.
  std::sort(on.begin(), on.end());
  std::string list;
  for (auto& n : on) list += n + ",";
  // Reports go to standard error because the logger writes to standard output; the parent can then
  // check the two apart.
  fmt::print(stderr, "debugging=[{}]\n", list);
  sync.Debugln("sync-debug");
  events.Debugln("events-debug");
  sync.Infoln("info-line");
  // Has to come last: a successful switch takes later log lines away from the standard output that
  // the parent reads.
  fmt::print(stderr, "switched={}\n", SwitchDefault(Discard()));
}

TEST(LoggerChild, TvtraceTable) {
  if (testing::InChild()) GTEST_SKIP();
  struct Case {
    const char* tvtrace;  // nullptr: unset
    const char* debugging;
    // long_header holds for the whole process. With "all,events" the facility "sync" has no debug
    // output, yet its info line carries the long header because "events" is on.
    bool sync_debug, events_debug, long_header;
  };
  const Case cases[] = {
      {nullptr, "", false, false, false},
      {"all", "events,sync,", true, true, true},
      {"sync", "sync,", true, false, true},
      {"mysyncfolder", "sync,", true, false, true},
      {"all,events", "events,", false, true, true},
      {"ALL", "", false, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tvtrace ? c.tvtrace : "(unset)");
    std::map<std::string, std::string> env;
    // A LOGGER_DISCARD inherited from the environment would silence the child and leave nothing to
    // match in r.out.
    std::vector<std::string> unset = {"LOGGER_DISCARD"};
    if (c.tvtrace) {
      env["TVTRACE"] = c.tvtrace;
    } else {
      unset.push_back("TVTRACE");
    }
    auto r = testing::RunChildTest("LoggerChild.RegisterAndLog", env, unset);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(fmt::format("debugging=[{}]", c.debugging)), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("DEBUG: sync-debug") != std::string::npos, c.sync_debug) << r.out;
    EXPECT_EQ(r.out.find("DEBUG: events-debug") != std::string::npos, c.events_debug) << r.out;
    // The child's standard output also holds the test framework's own lines, so the pattern is
    // searched for anywhere but tied to the start of a line.
    std::regex short_re(R"((^|\n)\d\d:\d\d:\d\d INFO: info-line\n)");
    std::regex long_re(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} logger_test\.cc:\d+: INFO: info-line\n)");
    EXPECT_TRUE(std::regex_search(r.out, c.long_header ? long_re : short_re)) << r.out;
    EXPECT_NE(r.err.find("switched=true"), std::string::npos);
  }
}

TEST(LoggerChild, DiscardWritesNothingAndCannotSwitch) {
  if (testing::InChild()) GTEST_SKIP();
  // TVTRACE=all would make both facilities write debug lines, so their absence shows that
  // discarding wins over tracing.
  auto r = testing::RunChildTest("LoggerChild.RegisterAndLog", {{"LOGGER_DISCARD", "1"}, {"TVTRACE", "all"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("info-line"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sync-debug"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("switched=false"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quillora::logger
