/*
 * Checks reading and writing of HTTP/1.x messages, plus the URL and cookie helpers, without a
 * network. Feed plays the connection: reads hand out a fixed string in steps of a chosen size, and
 * writes collect in out. Varying that step and the caller's buffer moves the points where a read
 * cuts a message. Round trips give the out of one Feed to a second one, since written bytes never
 * come back from Read.
 */
#include "lib/httpserver/wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/httpserver/response.h"
#include "lib/httpserver/url.h"

namespace quillora::httpserver {
namespace {

// A connection that yields the given bytes, a few at a time.
class Feed final : public base::Conn {
 public:
  // The default step of 3 splits field names and chunk lines across reads, so parsing can't count
  // on a whole line arriving at once.
  explicit Feed(std::string data, size_t step = 3) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // At the end of the data the minimum is 0, which means end of stream: 10 bytes with step 3
    // read as 3, 3, 3, 1, 0.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override {
    out += d;
    return d.size();
  }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {"pipe", "local"}; }
  base::Addr RemoteAddr() const override { return {"pipe", "remote"}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  std::string out;

 private:
  std::string data_;
  size_t pos_ = 0, step_;
};

// An absolute target wins over the Host field: other:8 is expected, not h. The chunk extension
// ;ext=1 must not reach the body.
TEST(WireTest, ReadRequestForms) {
  struct Case {
    std::string name, bytes;
    std::string method, path, raw_query, host, body;
    bool close;
  } cases[] = {
      {"plain", "GET /a%20b/c?x=1&y HTTP/1.1\r\nHost: h:1\r\n\r\n", "GET", "/a b/c", "x=1&y", "h:1", "", false},
      {"length body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST", "/p", "", "h",
       "hello", false},
      {"chunked body", "PUT /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
       "PUT", "/p", "", "h", "abcde", false},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "", "", "", true},
      {"absolute target", "GET http://other:8/x?q HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "GET", "/x", "q",
       "other:8", "", true},
  };
  for (const auto& c : cases) {
    auto r = ReadRequest(std::make_shared<Feed>(c.bytes));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->method, c.method) << c.name;
    EXPECT_EQ(r->path, c.path) << c.name;
    EXPECT_EQ(r->raw_query, c.raw_query) << c.name;
    EXPECT_EQ(r->host, c.host) << c.name;
    EXPECT_EQ(r->close, c.close) << c.name;
    EXPECT_EQ(r->remote_addr, "remote");
    auto body = base::ReadAll(r->Body());
    ASSERT_TRUE(body.has_value()) << c.name;
    EXPECT_EQ(*body, c.body) << c.name;
  }
}

// A negative status marks a stream that ends inside a message (ErrUnexpectedEOF), which must be
// told apart from a clean end before one (ErrEOF).
TEST(WireTest, ReadRequestFailures) {
  struct Case {
    std::string name, bytes;
    int status;  // 0: end of stream
  } cases[] = {
      {"empty stream", "", 0},
      {"cut header", "GET / HTTP/1.1\r\nHost:", -1},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"space in field name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto r = ReadRequest(std::make_shared<Feed>(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.status == 0) {
      EXPECT_TRUE(r.error().Is(base::ErrEOF())) << c.name << ": " << r.error().Text();
    } else if (c.status < 0) {
      EXPECT_TRUE(r.error().Is(base::ErrUnexpectedEOF())) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_EQ(ReadErrorCode(r.error()), c.status) << c.name << ": " << r.error().Text();
    }
  }
}

// Letters step by 7 (a, h, o) and shift by one more every 4093 bytes, so lost or reordered blocks
// tend to show, which a constant fill would hide.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

TEST(WireTest, ResponsesWrittenAndReadBack) {
  struct Case {
    std::string name;
    int status;
    int64_t length;
    int minor;
    std::string body, method;
    std::string want_head;
  } cases[] = {
      {"known length", 200, 5, 1, "hello", "GET", "Content-Length: 5\r\n"},
      // Larger than one piece of the writer: the head goes with the first,
      // the rest follow in order.
      {"known length, several pieces", 200, 600001, 1, Pattern(600001), "GET", "Content-Length: 600001\r\n"},
      {"chunked", 201, -1, 1, std::string(40000, 'c'), "GET", "Transfer-Encoding: chunked\r\n"},
      {"until the end (HTTP/1.0)", 200, -1, 0, "tail", "GET", "Connection: close\r\n"},
      {"no body for 204", 204, -1, 1, "", "GET", ""},
  };
  for (const auto& c : cases) {
    Response resp;
    resp.status = c.status;
    resp.proto_minor = c.minor;
    resp.content_length = c.length;
    // The value holds a line break; written as is, it would begin a field of its own, which the
    // search for Injected below rules out.
    resp.header.Set("X-Test", "a\r\nInjected: yes");
    resp.body = BodyFromString(c.body);
    Feed out("");
    ASSERT_TRUE(WriteResponse(out, resp).has_value()) << c.name;
    EXPECT_NE(out.out.find(c.want_head), std::string::npos) << c.name << "\n" << out.out;
    EXPECT_EQ(out.out.find("\r\nInjected"), std::string::npos) << c.name;
    auto back = ReadResponse(std::make_shared<Feed>(out.out, 7), c.method);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().Text();
    EXPECT_EQ(back->status, c.status);
    // Compared whole, not printed: a body may be large.
    const std::string got = *base::ReadAll(*back->body);
    EXPECT_EQ(got.size(), c.body.size()) << c.name;
    EXPECT_TRUE(got == c.body) << c.name;
  }
}

TEST(WireTest, HeadReplyHasNoBody) {
  // The length in a HEAD reply describes a body that isn't sent. Taking 5 bytes for it would
  // swallow the "HTTP/" of the second reply, and the 204 would not parse.
  auto feed = std::make_shared<Feed>("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n");
  MessageReader rd(feed);
  auto head = rd.ReadResponse("HEAD");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->content_length, 5);
  EXPECT_EQ(*base::ReadAll(*head->body), "");
  auto next = rd.ReadResponse("GET");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 204);
}

TEST(WireTest, BodyLongerThanItsLengthIsRefused) {
  Response resp;
  resp.status = 200;
  // Five bytes against a promised 2: a peer would take the last three for the start of the next
  // message, so the write has to fail.
  resp.content_length = 2;
  resp.body = BodyFromString("three");
  Feed out("");
  EXPECT_FALSE(WriteResponse(out, resp).has_value());
}

TEST(WireTest, ReaderKeepsBytesPastTheMessage) {
  // A step of 100 covers all 40 bytes, so the read that brings the head can also bring the 13
  // bytes after it; Detach must replay those.
  auto feed = std::make_shared<Feed>("GET / HTTP/1.1\r\nHost: h\r\n\r\nNEXT-PROTOCOL", 100);
  MessageReader rd(feed);
  ASSERT_TRUE(rd.ReadRequest().has_value());
  auto rest = base::ReadAll(*rd.Detach());
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "NEXT-PROTOCOL");
}

// A large body read in small pieces and in large ones, from reads that run
// past its end into the next request: the body is whole and the next
// request intact.
TEST(WireTest, LargeBodyReadInLargePiecesLeavesTheNextRequest) {
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 29 + i / 251) & 0xff);
  std::string chunked;
  // 1048576 bytes give ten chunks of 100000 (186a0 in hex) and a last one of 48576 (bdc0).
  for (size_t at = 0; at < body.size(); at += 100000) {
    std::string piece = body.substr(at, 100000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string next = "POST /next HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\ntail";
  const std::string forms[] = {
      "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      "POST /big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
  };
  for (const std::string& first : forms) {
    // The steps lie below the reader's default 16 KiB buffer, above it, and above the whole
    // stream; the pieces lie on both sides of that buffer too.
    for (size_t step : {size_t{3000}, size_t{300000}, size_t{4} << 20}) {
      for (size_t piece : {size_t{1000}, size_t{512} << 10}) {
        SCOPED_TRACE(testing::Message() << "step " << step << " piece " << piece);
        MessageReader rd(std::make_shared<Feed>(first + next, step));
        auto r = rd.ReadRequest();
        ASSERT_TRUE(r.has_value());
        std::string got;
        std::vector<char> buf(piece);
        while (true) {
          auto n = r->body->Read(buf);
          ASSERT_TRUE(n.has_value()) << n.error().Text();
          if (*n == 0) break;
          got.append(buf.data(), *n);
        }
        EXPECT_TRUE(got == body) << got.size();
        auto r2 = rd.ReadRequest();
        ASSERT_TRUE(r2.has_value());
        EXPECT_EQ(r2->path, "/next");
        auto tail = base::ReadAll(*r2->body);
        ASSERT_TRUE(tail.has_value());
        EXPECT_EQ(*tail, "tail");
      }
    }
  }
}

// A stream that ends inside a body of a known length fails the body's
// read, whatever the read sizes; it never reads as a shorter body.
TEST(WireTest, BodyCutShortOfItsLengthIsAnError) {
  // The head promises 100000 bytes and the stream holds 99999, so just the last byte is missing.
  const std::string head = "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n";
  for (size_t step : {size_t{7}, size_t{40000}, size_t{1} << 20}) {
    for (size_t piece : {size_t{1000}, size_t{64} << 10}) {
      SCOPED_TRACE(testing::Message() << "step " << step << " piece " << piece);
      MessageReader rd(std::make_shared<Feed>(head + std::string(99999, 'x'), step));
      auto r = rd.ReadRequest();
      ASSERT_TRUE(r.has_value());
      std::vector<char> buf(piece);
      size_t got = 0;
      // Declared outside the loop so that its last value tells how the loop ended: with an error,
      // or with a zero that would pass the cut body off as complete.
      base::Result<size_t> n = size_t{0};
      while ((n = r->body->Read(buf)) && *n > 0) got += *n;
      ASSERT_FALSE(n.has_value()) << "ended well after " << got << " bytes";
      EXPECT_TRUE(n.error().Is(base::ErrUnexpectedEOF())) << n.error().Text();
      // The bytes that did arrive are delivered before the error.
      EXPECT_EQ(got, 99999u);
    }
  }
}

// A trailing slash survives cleaning (/a/c/), a trailing .. leaves none (/a), and .. can't climb
// above the root.
TEST(UrlTest, CleanPathAndQueries) {
  struct Clean {
    std::string in, want;
  } cleans[] = {{"", "/"}, {"a/b", "/a/b"}, {"//a/./b/../c/", "/a/c/"}, {"/../..", "/"}, {"/a/b/..", "/a"}};
  for (const auto& c : cleans) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  // Starts with a known text, so a change proves that ParseQuery reported bad=%zz; the pairs after
  // it are still parsed.
  base::Error err("none");
  QueryValues q = ParseQuery("a=1&b=x+y&a=%41&bad=%zz&&c", &err);
  EXPECT_EQ(*q.Values("a"), (std::vector<std::string>{"1", "A"}));
  EXPECT_EQ(q.Get("b"), "x y");
  EXPECT_TRUE(q.Has("c"));
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_NE(err.Text(), "none");
  EXPECT_EQ(q.Encode(), "a=1&a=A&b=x+y&c=");
  // In a path + stays a plus, unlike in a query, where x+y gave "x y".
  EXPECT_EQ(*PathUnescape("a+b%2Fc"), "a+b/c");
  EXPECT_EQ(EscapePath("/a b/c?"), "/a%20b/c%3F");
}

// Quotes around a value are removed, and with sessionid in two Cookie fields the first one wins.
TEST(UrlTest, Cookies) {
  Request r;
  r.header.Add("Cookie", "a=1; sessionid=\"abc\"");
  r.header.Add("Cookie", "sessionid=second");
  EXPECT_EQ(r.Cookie("sessionid"), "abc");
  EXPECT_EQ(r.Cookie("a"), "1");
  EXPECT_FALSE(r.Cookie("none").has_value());
}

}  // namespace
}  // namespace quillora::httpserver
