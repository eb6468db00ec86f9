/*
 * Checks the reply bodies byte by byte, including key order, escapes and the closing line feed,
 * and the table lookups behind them. The error cases go through Reply, which also checks the
 * status and content type. The fixture sets the display language that cases with an empty lang
 * rely on; the lookup tests name their language themselves and need no fixture.
 */
#include "sdkbase/message/reply.h"

#include <gtest/gtest.h>

#include "sdkbase/errscope/errscope.h"

namespace quillora::sdkbase::message {
namespace {

using base::Error;
using base::ResponseRecorder;

std::string Reply(int64_t code, std::string_view scope, std::string_view lang, const Error& e) {
  ResponseRecorder w;
  RespError(code, scope, lang, e, w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_headers().Get("content-type"), "application/json");
  return w.body();
}

class ReplyTest : public ::testing::Test {
 protected:
  // The language can be set once per process, so it is fixed before the first test of the suite
  // runs.
  static void SetUpTestSuite() { SetDefaultLangIfEmpty("zh_CN"); }
};

TEST_F(ReplyTest, ScopeErrTable) {
  SetDefaultLangIfEmpty("en");  // already set: stays zh_CN
  EXPECT_EQ(DisplayLanguage(), "zh_CN");
  // The scope sits below a wrapping error, so RespError has to walk down one level to find it,
  // while the detail still shows the whole text, "list: " included.
  Error e = base::Wrap("list", errscope::NewScopeErr(Error("no root <x>"), -1000, "filebasic"));
  // code and scope are the caller's defaults. The code -10000 survives just in the "plain" case,
  // whose error carries no scope.
  struct Case {
    int64_t code;
    std::string scope, lang;
    Error err;
    std::string body;
  } cases[] = {
      {-10000, "device", "", e,
       "{\"error\":\"主目录不存在\",\"scope\":\"filebasic\",\"success\":-1000,\"detail\":\"list: no root \\u003cx\\u003e\"}\n"},
      {-10000, "device", "en", e,
       "{\"error\":\"list: no root \\u003cx\\u003e\",\"scope\":\"filebasic\",\"success\":-1000}\n"},
      {-10000, "device", "", errscope::NewScopeErr(Error("bound"), -1013, "device"),
       "{\"error\":\"bound\",\"scope\":\"device\",\"success\":-1013}\n"},
      {-10000, "device", "", Error("plain"), "{\"error\":\"plain\",\"scope\":\"device\",\"success\":-10000}\n"},
      {-10000, "filebasic", "", errscope::NewScopeErr(Error("x"), -1006, ""),
       "{\"error\":\"目标已存在\",\"scope\":\"filebasic\",\"success\":-1006,\"detail\":\"x\"}\n"},
      {-10000, "device", "", errscope::NewScopeErr(NewSDKError("E", "D"), 1003, "server"),
       "{\"error\":\"E\",\"scope\":\"server\",\"success\":1003,\"detail\":\"D\"}\n"},
      {-10000, "device", "", errscope::NewScopeErr(NewSDKError("E", ""), 1003, ""),
       "{\"error\":\"E\",\"success\":1003}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reply(c.code, c.scope, c.lang, c.err), c.body) << c.err.Text();
}

TEST_F(ReplyTest, PlainTextSuccessAndJson) {
  ResponseRecorder w;
  // The explicit string_view selects the overload that takes plain text, not the one taking an
  // Error.
  RespError(-10000, "device", "", std::string_view("bad <input>"), w);
  EXPECT_EQ(w.body(), "{\"error\":\"bad \\u003cinput\\u003e\",\"scope\":\"device\",\"success\":-10000}\n");
  ResponseRecorder s;
  RespSuccess(s);
  EXPECT_EQ(s.body(), "{}\n");
  EXPECT_EQ(s.status(), 200);
  ResponseRecorder j;
  RespJson(0, "[1]", j);
  EXPECT_EQ(j.status(), 200);
  EXPECT_EQ(j.body(), "[1]\n");
}

TEST(ScopeMessageTest, Lookups) {
  EXPECT_EQ(ScopeMessage("server", "zh_CN", 1013), "输入的验证码无效");
  EXPECT_EQ(ScopeMessage("user", "zh_CN", -1), "用户找不到或者会话过期");
  // The table holds 403, not -403, so the sign alone makes this lookup fail.
  EXPECT_EQ(ScopeMessage("device", "zh_CN", -403), std::nullopt);
  EXPECT_EQ(ScopeMessage("other", "zh_CN", 1000), std::nullopt);
  EXPECT_EQ(ScopeMessage("server", "en", 1000), std::nullopt);
  EXPECT_EQ(NewSDKError("E", "D").Text(), "D");
  EXPECT_EQ(NewSDKError("E", "").Text(), "E");
}

}  // namespace
}  // namespace quillora::sdkbase::message
