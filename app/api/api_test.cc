/*
 * Pins down the path splitting, scoped errors, cloud settings and session lookup that the services
 * share. The tables list inputs with exact results, while the remaining tests check identity,
 * precedence and fall-back. The cloud settings are shared state, so the test that changes them
 * puts the old value back.
 */
#include <gtest/gtest.h>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "app/api/settings.h"
#include "lib/httpserver/request.h"
#include "sdkbase/errscope/errscope.h"
#include "sdkbase/message/reply.h"

namespace quillora::app::api {
namespace {

TEST(SplitDeviceRoot, Table) {
  struct Case {
    std::string path;
    DeviceRootPath want;
  };
  // A bare device gets the root "/", but a trailing slash gives an empty root: "/dev1" yields "/"
  // and "/dev1/" yields "". After the root, the rest keeps its leading slash, so "/dev1/private/"
  // leaves "/".
  const Case cases[] = {
      {"/", {"", "/", ""}},
      {"/dev1", {"dev1", "/", ""}},
      {"/dev1/private", {"dev1", "private", ""}},
      {"/dev1/private/a/b.txt", {"dev1", "private", "/a/b.txt"}},
      {"/dev1/private/", {"dev1", "private", "/"}},
      {"/dev1/", {"dev1", "", ""}},
      // Only the text after the last "-" of the device part counts, and only
      // in the device part.
      {"/VIRTUAL-share-AB12CD34/share/x-y", {"AB12CD34", "share", "/x-y"}},
      {"/abc-/share", {"", "share", ""}},
  };
  for (const Case& c : cases) {
    auto got = SplitDeviceRoot(c.path);
    // Fatal, because the next line dereferences the result, which holds no value on failure.
    ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(SplitDeviceRoot, EmptyOrRelativePathIsTheSharedError) {
  // What the non-empty inputs have in common is the missing leading slash; they fail with the same
  // error as the empty path.
  for (std::string_view p : {"", "dev1/private", "private"}) {
    auto got = SplitDeviceRoot(p);
    ASSERT_FALSE(got) << p;
    EXPECT_TRUE(got.error().Is(ErrEmptyPath())) << p;
  }
}

TEST(ScopeErrors, CodesScopesAndTexts) {
  struct Case {
    const base::Error& err;
    const char* text;
    int64_t code;
    const char* scope;
  };
  // A code alone does not identify an error: -1005 stands for two device errors, and -1002 occurs
  // in both "device" and "filebasic".
  const Case cases[] = {
      {ErrDeviceDeleted(), "device deleted error", -1002, "device"},
      {ErrNotSupported(), "not supported", -1005, "device"},
      {ErrNotFound(), "not found", -1005, "device"},
      {ErrDeviceNotFound(), "device not found", -1006, "device"},
      {ErrNetworkNotReady(), "network not ready", -1001, "device"},
      {ErrDeviceTokenNotFound(), "deviceToken not found", -403, "device"},
      {ErrEmptyPath(), "empty path", -1002, "filebasic"},
      {ErrDeviceNotMatched(), "device not matched", -1003, "filebasic"},
      {ErrForbidden(), "forbidden", -1004, "filebasic"},
      {ErrUserNotFound(), "user not found", -1, "user"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    const auto* se = sdkbase::errscope::FindScopeErr(c.err);
    // Stops the test before the null pointer would be read below.
    ASSERT_NE(se, nullptr) << c.text;
    EXPECT_EQ(se->code, c.code) << c.text;
    EXPECT_EQ(se->scope, c.scope) << c.text;
  }
}

TEST(ScopeErrors, ComparedByIdentityNotText) {
  // Same text, same code: still two values.
  EXPECT_FALSE(ErrNotFound().Is(ErrNotSupported()));
  // A fresh error with the same text does not match, and neither does the base library's error of
  // the same name.
  EXPECT_FALSE(base::Error("not supported").Is(ErrNotSupported()));
  EXPECT_FALSE(base::ErrNotSupported().Is(ErrNotSupported()));
  // Each getter hands out the one value, which survives wrapping.
  EXPECT_TRUE(ErrNotSupported() == ErrNotSupported());
  // Wrapping adds context, yet both Is and FindScopeErr still reach the inner error, so callers
  // may wrap before replying.
  base::Error wrapped = base::Wrap("open drive", ErrNotSupported());
  EXPECT_TRUE(wrapped.Is(ErrNotSupported()));
  const auto* se = sdkbase::errscope::FindScopeErr(wrapped);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, -1005);
}

TEST(ScopeErrors, NegativeDeviceCodesShowTheirOwnTextInReplies) {
  // The device table is keyed by positive codes: the reply carries the
  // error's own text, its code and its scope.
  base::ResponseRecorder w;
  // The code -10000 and scope "filebasic" passed here do not show up in the reply: the scoped
  // error's own -403 and "device" replace them.
  sdkbase::message::RespError(-10000, "filebasic", "zh_CN", ErrDeviceTokenNotFound(), w);
  EXPECT_EQ(w.body(), "{\"error\":\"deviceToken not found\",\"scope\":\"device\",\"success\":-403}\n");
}

TEST(CloudSettings, DefaultsAndOverride) {
  CloudSettings d = GetCloudSettings();
  EXPECT_EQ(d.anonymous_token, "dummy");
  EXPECT_EQ(d.system_user_token.size(), 36u);
  EXPECT_FALSE(d.tunnel_host.empty());
  EXPECT_EQ(d.lookup_path.front(), '/');
  // Works on a copy so that d keeps the defaults for the restore below.
  CloudSettings s = d;
  s.tunnel_host = "peer.example.test";
  SetCloudSettings(s);
  EXPECT_EQ(GetCloudSettings().tunnel_host, "peer.example.test");
  // Later tests in the same process would otherwise see the changed host. The checks before this
  // are non-fatal, so the restore runs even when one fails.
  SetCloudSettings(d);
  EXPECT_EQ(GetCloudSettings().tunnel_host, d.tunnel_host);
}

TEST(FindSessionId, HeaderThenFirstCookie) {
  httpserver::Request r;
  EXPECT_EQ(FindSessionId(r), "");
  // With two cookies of the same name, the earlier one wins.
  r.header.Add("Cookie", "a=1; sessionid=first; sessionid=second");
  EXPECT_EQ(FindSessionId(r), "first");
  // A non-empty header takes precedence over the cookies, which are still present.
  r.header.Set("SESSIONID", "from-header");
  EXPECT_EQ(FindSessionId(r), "from-header");
  r.header.Del("SESSIONID");
  // An empty header value counts as absent, so the lookup falls back to the first cookie instead
  // of returning "".
  r.header.Set("sessionid", "");
  EXPECT_EQ(FindSessionId(r), "first");
}

}  // namespace
}  // namespace quillora::app::api
