// TVTRACE naming "http" switches on the request log of the facility "api"
// when the process starts: each case runs this test program again with the
// environment of the case, and the child tells what it found.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "talvorine/lib/logger/logger.h"

namespace talvorine::api {
namespace {

constexpr char kChildEnv[] = "TVAPI_TRACE_CHILD";

TEST(TraceHTTPChild, TellsTheAPISwitch) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "run by TraceHTTP with an environment of its own";
  std::printf("api debug: %s\n", logger::Default().ShouldDebug("api") ? "on" : "off");
}

TEST(TraceHTTP, TheEnvironmentTurnsOnTheAPIDebugAtStart) {
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  struct tc {
    const char* trace;  // nullptr: unset
    bool on;
  };
  for (const tc& c : {tc{"http", true}, tc{"model,http", true}, tc{"all", true}, tc{"model", false},
                      tc{"", false}, tc{nullptr, false}}) {
    std::string cmd = "env -u TVTRACE -u TVDEBUG ";
    if (c.trace != nullptr) cmd += "TVTRACE='" + std::string(c.trace) + "' ";
    cmd += std::string(kChildEnv) + "=1 " + exe + " --gtest_filter=TraceHTTPChild.TellsTheAPISwitch 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    const std::string label = c.trace ? c.trace : "(unset)";
    EXPECT_NE(out.find(c.on ? "api debug: on" : "api debug: off"), std::string::npos) << label << ": " << out;
  }
}

}  // namespace
}  // namespace talvorine::api
