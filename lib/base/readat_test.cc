#include "lib/base/readat.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quillora::base {
namespace {

// Reading a file in place: the bytes at each offset, a short count only at
// the end, and the file's own position never moved (a server reading
// ranges of one open file must not disturb a reader of the same file).
TEST(ReadFdAt, ReadsAtTheOffsetAndLeavesThePosition) {
  char name[] = "/tmp/readfdat-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);

  struct Case {
    int64_t off;
    size_t want;
  };
  for (const Case c : {Case{0, 100}, Case{123457, 65536}, Case{299990, 10}, Case{0, 300000}}) {
    std::string buf(c.want, '\0');
    auto n = ReadFdAt(fd, std::span<char>(buf.data(), buf.size()), c.off, "f");
    ASSERT_TRUE(n) << c.off;
    EXPECT_EQ(*n, c.want) << c.off;
    EXPECT_EQ(buf, data.substr(static_cast<size_t>(c.off), c.want)) << c.off;
  }
  std::string buf(100, '\0');
  auto short_end = ReadFdAt(fd, std::span<char>(buf.data(), buf.size()), 299950, "f");
  ASSERT_TRUE(short_end);
  EXPECT_EQ(*short_end, 50u);
  auto past = ReadFdAt(fd, std::span<char>(buf.data(), buf.size()), 400000, "f");
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, 0u);
  EXPECT_FALSE(ReadFdAt(fd, std::span<char>(buf.data(), buf.size()), -1, "f"));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
  ::close(fd);
}

// A pipe has no offsets: an error naming the file, never bytes from
// wherever the stream happens to be.
TEST(ReadFdAt, APipeIsAnError) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  char buf[3];
  auto n = ReadFdAt(p[0], std::span<char>(buf, 3), 0, "the pipe");
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Text().find("the pipe"), std::string::npos) << n.error().Text();
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace quillora::base
