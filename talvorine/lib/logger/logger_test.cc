// Line layouts, facilities and TVTRACE, handlers, the recorder and the
// switchable output.
#include "talvorine/lib/logger/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "talvorine/lib/logger/recorder.h"

namespace talvorine::logger {
namespace {

using namespace std::chrono_literals;

// Each write is kept as its own element, so a test can count writes as well as compare text. The
// bytes are copied because the view belongs to the caller.
class Capture final : public Writer {
 public:
  base::Result<size_t> Write(std::string_view b) override {
    writes.emplace_back(b);
    return b.size();
  }
  std::string All() const {
    std::string s;
    for (auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
};

class LoggerTest : public ::testing::Test {
 protected:
  // Line headers show local time, so the zone is fixed to UTC before a test logs anything; tzset
  // makes the C library take up the changed variable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2023-11-14 22:13:20.123456789 UTC
  base::ManualClock clock{base::TimePoint(std::chrono::nanoseconds(1700000000123456789LL))};
  Capture out;
};

TEST_F(LoggerTest, DefaultLayoutIsTimeOfDayAndLevelPrefix) {
  auto l = NewLogger(&out, "", clock);
  l->Infoln("hello", 42, "x");
  l->Warnf("disk {} is {}", "a", "full");
  // This message brings its own line feed and the Warnf above does not, yet both must come out
  // with exactly one.
  l->Verbosef("v\n");
  l->Debugln("always written by the shared logger");
  ASSERT_EQ(out.writes.size(), 4u);  // one write per line
  EXPECT_EQ(out.writes[0], "22:13:20 INFO: hello 42 x\n");
  EXPECT_EQ(out.writes[1], "22:13:20 WARNING: disk a is full\n");
  EXPECT_EQ(out.writes[2], "22:13:20 VERBOSE: v\n");
  EXPECT_EQ(out.writes[3], "22:13:20 DEBUG: always written by the shared logger\n");
}

TEST_F(LoggerTest, DebugLayoutWhileAnyFacilityDebugs) {
  auto l = NewLogger(&out, "", clock);
  auto model = l->NewFacility("model", "The model");
  // The facility's debug switch is off here, so DebugEnabled() ends the call before anything is
  // formatted.
  model->Debugln("hidden");
  EXPECT_TRUE(out.writes.empty());

  l->SetPrefix("[start] ");
  l->SetDebug("model", true);
  // Both statements must stay on one line: __LINE__ has to equal the line that source_location
  // records for the Debugf call.
  model->Debugf("n={}", 3); int line = __LINE__;
  l->Infoln("info too");
  ASSERT_EQ(out.writes.size(), 2u);
  EXPECT_EQ(out.writes[0], fmt::format("[start] 2023/11/14 22:13:20.123456 logger_test.cc:{}: DEBUG: n=3\n", line));
  // The 35 characters are the prefix (8), the date and a blank (11) and the time with microseconds
  // and a blank (16). The shared logger's own lines take the long header too while a facility
  // debugs.
  EXPECT_EQ(out.writes[1].substr(0, 35), "[start] 2023/11/14 22:13:20.123456 ");

  l->SetDebug("model", false);
  l->Infoln("back");
  EXPECT_EQ(out.writes.back(), "[start] 22:13:20 INFO: back\n");
}

// "walkfs" also switches on fs, whose name is contained in it. "all" counts when it is the whole
// text, but not as a list item: with "all,model" events stays off.
TEST_F(LoggerTest, TraceSelection) {
  struct Case {
    const char* traces;
    std::vector<std::pair<const char*, bool>> facilities;
  } cases[] = {
      {"model,scanner", {{"model", true}, {"scanner", true}, {"fs", false}}},
      {"walkfs", {{"walkfs", true}, {"fs", true}, {"model", false}}},
      {"all", {{"model", true}, {"events", true}}},
      {"all,model", {{"model", true}, {"events", false}}},
      {"", {{"model", false}}},
  };
  for (const auto& c : cases) {
    auto l = NewLogger(&out, c.traces, clock);
    for (auto [name, want] : c.facilities) {
      l->NewFacility(name, "d");
      EXPECT_EQ(l->ShouldDebug(name), want) << c.traces << " " << name;
    }
  }
}

// A repeated registration takes the switch from the trace text again and drops what SetDebug had
// set: sync, named there, goes from off to on, and events goes from on to off.
TEST_F(LoggerTest, RegisteringAgainResetsSwitchAndDescription) {
  auto l = NewLogger(&out, "sync", clock);
  l->NewFacility("sync", "Mutexes");
  l->NewFacility("events", "Event generation");
  l->SetDebug("sync", false);
  l->SetDebug("events", true);
  l->NewFacility("sync", "Locks");
  l->NewFacility("events", "Event generation and logging");
  EXPECT_TRUE(l->ShouldDebug("sync"));
  EXPECT_FALSE(l->ShouldDebug("events"));
  auto f = l->Facilities();
  EXPECT_EQ(f["sync"], "Locks");
  EXPECT_EQ(f["events"], "Event generation and logging");
  EXPECT_EQ(l->FacilityDebugging(), std::vector<std::string>{"sync"});
}

TEST_F(LoggerTest, HandlersGetTheirLevelAndAbove) {
  auto l = NewLogger(&out, "", clock);
  std::vector<std::pair<LogLevel, std::string>> got;
  l->AddHandler(LevelInfo, [&](LogLevel lvl, const std::string& m) { got.push_back({lvl, m}); });
  l->Debugln("d");
  l->Verboseln("v");
  l->Infoln("  i  ");
  l->Warnf("w {}\n", 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(LevelInfo, std::string("i")));
  EXPECT_EQ(got[1], std::make_pair(LevelWarn, std::string("w 1")));
}

TEST_F(LoggerTest, RecorderKeepsFirstLinesMarkerAndLatest) {
  auto l = NewLogger(&Discard(), "", clock);
  auto r = NewRecorder(*l, LevelDebug, 250, 10, clock);
  for (int i = 1; i <= 300; i++) {
    // The step of 1 ms gives each line a time of its own, which the Since checks below depend on.
    clock.Advance(1ms);
    l->Infoln(i);
  }
  auto lines = r->Since(base::TimePoint{});
  ASSERT_EQ(lines.size(), 250u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(lines[i].Message, std::to_string(i + 1));
  EXPECT_EQ(lines[10].Message, "...");
  EXPECT_EQ(lines[11].Message, "62");
  EXPECT_EQ(lines.back().Message, "300");

  EXPECT_TRUE(r->Since(clock.Now()).empty());
  auto last = r->Since(clock.Now() - 2ms);  // strictly after
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].Message, "299");

  r->Clear();
  EXPECT_TRUE(r->Since(base::TimePoint{}).empty());
  for (int i = 1; i <= 11; i++) l->Infoln(i);
  lines = r->Since(base::TimePoint{});
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[10].Message, "...");
  EXPECT_EQ(lines[11].Message, "11");
}

// With no first lines there is no marker and all 5 places shift, so 8 warnings leave 4 to 8. The
// info lines are below the handler's level and take up no room.
TEST_F(LoggerTest, WarningRecorderHoldsLatestOnly) {
  auto l = NewLogger(&Discard(), "", clock);
  auto r = NewRecorder(*l, LevelWarn, 5, 0, clock);
  for (int i = 1; i <= 8; i++) {
    clock.Advance(1ms);
    l->Infoln("info", i);
    l->Warnln(i);
  }
  auto lines = r->Since(base::TimePoint{});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.front().Message, "4");
  EXPECT_EQ(lines.back().Message, "8");
  EXPECT_EQ(lines.back().Level, LevelWarn);
}

TEST_F(LoggerTest, LineJSON) {
  Line line{clock.Now(), "a<b", LevelInfo};
  EXPECT_EQ(line.MarshalJSON(),
            "{\"when\":\"2023-11-14T22:13:20.123456789Z\",\"message\":\"a\\u003cb\",\"level\":2}");
}

TEST(DefaultLogger, DiscardWritesNothingButHandlersStillGetLines) {
  Capture screen;
  DefaultSetup d = NewDefault("1", "", &screen);
  EXPECT_EQ(d.sw, nullptr);
  std::vector<std::string> got;
  d.logger->AddHandler(LevelDebug, [&](LogLevel, const std::string& m) { got.push_back(m); });
  d.logger->Infoln("a");
  d.logger->Debugln("b");
  EXPECT_TRUE(screen.writes.empty());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  DefaultSetup shown = NewDefault("", "model", &screen);
  ASSERT_NE(shown.sw, nullptr);
  auto model = shown.logger->NewFacility("model", "The model");
  EXPECT_TRUE(shown.logger->ShouldDebug("model"));
  shown.logger->Infoln("tab\there");
  ASSERT_EQ(screen.writes.size(), 1u);
  // The header depends on the real clock, so just the end of the line is compared. The tab became
  // a blank in the ControlStripper.
  EXPECT_NE(screen.writes[0].find("INFO: tab here\n"), std::string::npos);
}

// The stripper stands before the first slot only: bytes 0x07 and 0x09 become blanks on the screen
// but reach file1 unchanged.
TEST(SwitchWriter, StripsOnlyStandardOutputAndSwitchesOnce) {
  Capture screen, file1, file2;
  ControlStripper strip(&screen);
  SwitchWriter sw(&strip);
  ASSERT_TRUE(sw.Write(std::string_view("a\x07\x09\n\rb", 6)).has_value());
  EXPECT_EQ(screen.All(), "a  \n\rb");

  EXPECT_TRUE(sw.Switch(&file1));
  (void)sw.Write(std::string_view("\x07\x09\n", 3));
  EXPECT_EQ(file1.All(), std::string("\x07\x09\n", 3));

  // The refused switch leaves file1 as the target, so the next write still lands there.
  EXPECT_FALSE(sw.Switch(&file2));
  (void)sw.Write("x");
  EXPECT_EQ(file1.All(), std::string("\x07\x09\nx", 4));
  EXPECT_TRUE(file2.writes.empty());

  EXPECT_TRUE(sw.Switch(nullptr));
  (void)sw.Write("y");
  EXPECT_EQ(screen.All(), "a  \n\rby");
}

}  // namespace
}  // namespace talvorine::logger
