/*
 * Runs the idle-deadline connection over a connected pair and checks the header copy against a
 * reply writer that keeps only its headers.
 */
#include "utils/idleconn.h"

#include <gtest/gtest.h>

namespace quillora::utils {
namespace {

TEST(IdleConn, ReadIdleDeadlineFiresAndDataPasses) {
  auto [a, b] = base::ConnPair();
  // Write idle 0 sets no write deadline; only the 1-second read deadline is in play.
  auto idle = NewIdleConn(0, 1, b);
  ASSERT_TRUE(base::WriteAll(*a, "hi"));
  char buf[2];
  ASSERT_TRUE(base::ReadFull(*idle, buf));
  EXPECT_EQ(std::string(buf, 2), "hi");
  auto r = idle->Read(buf);  // nothing comes: the 1-second idle deadline ends it
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
}

TEST(CopyResponseHeader, SkipsHopByHop) {
  base::Headers up;
  up.Add("content-type", "text/html");
  up.Add("Set-Cookie", "a=1");
  up.Add("Set-Cookie", "b=2");
  up.Add("Connection", "close");
  up.Add("transfer-encoding", "chunked");
  up.Add("Content-Length", "10");
  discardResposeWriter w;
  // Present before the copy, so it shows that copying appends instead of replacing: old=0 must
  // stay first.
  w.Header().Add("Set-Cookie", "old=0");
  CopyResponseHeader(w, up);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html");
  EXPECT_EQ(*w.Header().Values("Set-Cookie"), (std::vector<std::string>{"old=0", "a=1", "b=2"}));
  EXPECT_FALSE(w.Header().Has("Connection"));
  EXPECT_FALSE(w.Header().Has("Transfer-Encoding"));
  // Dropped too, though HTTP does not class it as hop-by-hop.
  EXPECT_FALSE(w.Header().Has("Content-Length"));
  EXPECT_EQ(*w.Write("12345"), 5u);
}

}  // namespace
}  // namespace quillora::utils
