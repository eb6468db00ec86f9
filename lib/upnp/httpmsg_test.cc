/*
 * Runs Exchange against a small local server that sends canned bytes, to check how the body is
 * delimited, capped and rejected. RawServer serves a single connection on its own thread, so each
 * table row creates a new one. The scheme check is tested without a server.
 */
#include "lib/upnp/httpmsg.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/base/conn.h"

namespace quillora::upnp {
namespace {

using std::chrono::seconds;

// Answers one request with `reply` written as it is, then closes.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    // Listening starts before the thread, so At has an address and a client can connect as soon as
    // the constructor returns. Port 0 lets the system pick a free one.
    listener_ = *base::Listen("tcp", "127.0.0.1:0");
    thread_ = std::thread([this] {
      auto c = listener_->Accept();
      if (!c) return;
      (*c)->SetDeadline(base::RealClock().Now() + seconds(10));
      std::string in;
      char buf[4096];
      // The request head is read in full before replying, because closing a socket with unread
      // input can reset the connection and lose the reply.
      while (in.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) return;
        in.append(buf, *n);
      }
      (void)(*c)->Write(reply_);
      (*c)->Close();
    });
  }
  ~RawServer() {
    // Closing comes before the join, since the thread may still be waiting in Accept when no
    // request was made.
    listener_->Close();
    thread_.join();
  }
  Url At(const std::string& path) { return *ParseUrl("http://" + listener_->ListenAddr().address + path); }

 private:
  std::string reply_;
  base::ListenerPtr listener_;
  std::thread thread_;
};

// The row with length 101 sends no body, so it must fail on the header alone. The chunked row over
// the cap sends 64 + 64 = 128 bytes against 100, so only the second chunk breaks the limit.
TEST(HttpMsgTest, BodyForms) {
  struct Case {
    const char* name;
    std::string reply;
    size_t cap;
    std::string body;   // wanted body
    std::string error;  // or this error
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 100, "hello", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n", 100,
       "hello world", ""},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it", 100, "all of it", ""},
      {"length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", 100, "", "exceeds 100 bytes"},
      {"chunks over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
           "\r\n40\r\n" + std::string(64, 'a') + "\r\n0\r\n\r\n",
       100, "", "exceeds 100 bytes"},
      {"close-delimited over the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(300, 'a'), 100, "", "exceeds 100 bytes"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", 100, "", "unexpected EOF"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 100, "", "malformed chunked"},
      {"no head at all", "", 100, "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer s(c.reply);
    Request req;
    req.url = s.At("/d.xml");
    auto r = Exchange(req, base::RealClock().Now() + seconds(5), c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(r->head.code, 200);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    }
  }
}

// The scheme is refused before dialling, so nothing has to listen at this address.
TEST(HttpMsgTest, OnlyHttp) {
  Request req;
  req.url = *ParseUrl("https://192.168.1.1:443/d.xml");
  auto r = Exchange(req, base::RealClock().Now() + seconds(1), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unsupported protocol scheme \"https\"");
}

}  // namespace
}  // namespace quillora::upnp
