/*
 * Sends two lines to a writer in memory and checks the date header and the text of both. The clock
 * is the real one, so the header is compared by shape, not by value.
 */
#include "lib/logger/plainlog.h"

#include <gtest/gtest.h>

#include <string>

namespace quillora::logger {
namespace {

class Capture final : public Writer {
 public:
  std::string got;
  base::Result<size_t> Write(std::string_view p) override {
    got.append(p);
    return p.size();
  }
};

TEST(PlainLogTest, WritesDatedLinesToTheChosenWriter) {
  auto cap = std::make_shared<Capture>();
  auto prev = SetPlainOutput(cap);
  PlainPrintln("not equal break key= abc");
  PlainPrintln("ends\n");
  SetPlainOutput(prev);
  PlainPrintln("elsewhere");
  // "2006/01/02 15:04:05 " is 20 bytes.
  auto dated = [](std::string_view l) {
    if (l.size() < 20 || l[4] != '/' || l[7] != '/' || l[10] != ' ' || l[13] != ':' || l[16] != ':' || l[19] != ' ') {
      return false;
    }
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
      if (l[i] < '0' || l[i] > '9') return false;
    }
    return true;
  };
  std::string_view got = cap->got;
  size_t nl = got.find('\n');
  ASSERT_NE(nl, std::string_view::npos);
  // second runs to the end of the capture. Comparing it with "ends\n" therefore also shows that no
  // extra line feed was added and that "elsewhere" went to the restored writer.
  std::string_view first = got.substr(0, nl), second = got.substr(nl + 1);
  EXPECT_TRUE(dated(first)) << got;
  EXPECT_EQ(first.substr(20), "not equal break key= abc");
  EXPECT_TRUE(dated(second)) << got;
  EXPECT_EQ(second.substr(20), "ends\n");
}

}  // namespace
}  // namespace quillora::logger
