#include "conn/kindwait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/connfd.h"

namespace quillora::conn {
namespace {

using namespace std::chrono_literals;

// Long enough for any loaded machine; no outcome below depends on it
// except where a deadline is the point (and then it is short on purpose).
constexpr base::Duration kBound = 60s;

long ProcessThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atol(line.c_str() + 8);
  }
  return -1;
}

// What the waiter handed on, in order.
struct ShownConns {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<base::ConnPtr, ConnKind>> got;  // guarded by mu

  KindWaiter::ShownFunc Func() {
    return [this](base::ConnPtr c, ConnKind kind, base::TimePoint) {
      std::lock_guard lk(mu);
      got.emplace_back(std::move(c), kind);
      cv.notify_all();
    };
  }
  bool WaitCount(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kBound, [&] { return got.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// A connected pair over loopback: the client's end and the accepted end.
struct SocketEnds {
  base::ConnPtr client, server;
};

SocketEnds ConnectEnds(base::Listener& l) {
  auto c = base::Dial("tcp", l.ListenAddr().String(), 10s);
  EXPECT_TRUE(c) << c.error().Text();
  auto s = l.Accept();
  EXPECT_TRUE(s) << s.error().Text();
  (void)(*c)->SetDeadline(base::RealClock().Now() + kBound);
  return {*c, *s};
}

// True when the other end closed c without sending anything.
bool EndedUnanswered(const base::ConnPtr& c) {
  char b[16];
  auto n = c->Read(b);
  return n && *n == 0;
}

class KindWaiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = *l;
  }
  base::TimePoint Later() const { return base::RealClock().Now() + kBound; }
  base::ListenerPtr listener_;
  ShownConns seen_;
};

// Whatever the first seven bytes are, they come as one piece or in several,
// the connection is handed on with its kind and those bytes still unread.
TEST_F(KindWaiterTest, HandsOnEachKindWithItsBytesUnread) {
  struct Case {
    std::vector<std::string> pieces;
    ConnKind kind;
  } cases[] = {
      {{"GET /api/ping/ HTTP/1.1\r\n"}, kConnHttp},
      {{"GE", "T / H", "TTP/1.1\r\n"}, kConnHttp},
      {{std::string("\x16\x03\x01\x00\x3b", 5), std::string(59, 'h')}, kConnTls},
      {{"\x01\x02\x03\x04\x05\x06\x07\x08"}, kConnMsg},
      {{"x", "y", "z", "w", "v", "u", "t"}, kConnMsg},
  };
  KindWaiter w(16, seen_.Func());
  size_t n = 0;
  for (const auto& c : cases) {
    auto p = ConnectEnds(*listener_);
    ASSERT_EQ(w.Add(p.server, Later()), KindWaiter::Added::kWaiting);
    std::string all;
    for (const auto& piece : c.pieces) {
      // Nothing is handed on before the seventh byte.
      if (all.size() < 7) {
        EXPECT_EQ(seen_.Count(), n) << all;
      }
      ASSERT_TRUE(p.client->Write(piece));
      all += piece;
      if (all.size() < 7) {
        // Give the waiter a chance to look at the short piece (which must
        // not hand it on) before the next one.
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(seen_.WaitCount(++n)) << all;
    std::lock_guard lk(seen_.mu);
    EXPECT_EQ(seen_.got.back().second, c.kind) << all;
    base::ConnPtr s = seen_.got.back().first;
    EXPECT_EQ(s, p.server);
    std::string got(all.size(), '\0');
    (void)s->SetReadDeadline(Later());
    ASSERT_TRUE(base::ReadFull(*s, got));
    EXPECT_EQ(got, all);
    EXPECT_EQ(w.Waiting(), 0u);
  }
}

// Waits until at least n bytes can be read from c without reading them.
bool WaitReadable(base::Conn& c, size_t n) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  bool ok = false;
  (void)base::ControlConn(c, [&](int fd) {
    while (std::chrono::steady_clock::now() < end) {
      char b[16];
      if (::recv(fd, b, n, MSG_PEEK | MSG_DONTWAIT) >= static_cast<ssize_t>(n)) {
        ok = true;
        break;
      }
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 100);
      std::this_thread::sleep_for(1ms);
    }
    return base::Ok();
  });
  return ok;
}

// A connection whose first seven bytes came before Add is handed on by
// Add itself, on the caller's task, with those bytes unread; a closed
// waiter leaves it to the caller, open.
TEST_F(KindWaiterTest, BytesAlreadyThereAreHandedOnByAdd) {
  struct Case {
    std::string bytes;
    ConnKind kind;
  } cases[] = {
      {"GET /api/ping/ HTTP/1.1\r\n", kConnHttp},
      {std::string("\x16\x03\x01\x00\x3b\x01\x00", 7), kConnTls},
      {"\x01\x02\x03\x04\x05\x06\x07", kConnMsg},
  };
  std::thread::id ran_on;
  KindWaiter w(16, [&](base::ConnPtr c, ConnKind kind, base::TimePoint d) {
    ran_on = std::this_thread::get_id();
    seen_.Func()(std::move(c), kind, d);
  });
  size_t n = 0;
  for (const auto& c : cases) {
    auto p = ConnectEnds(*listener_);
    ASSERT_TRUE(p.client->Write(c.bytes));
    ASSERT_TRUE(WaitReadable(*p.server, 7)) << c.bytes;
    ASSERT_EQ(w.Add(p.server, Later()), KindWaiter::Added::kShown) << c.bytes;
    ASSERT_EQ(seen_.Count(), ++n) << c.bytes;
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(w.Waiting(), 0u);
    std::lock_guard lk(seen_.mu);
    EXPECT_EQ(seen_.got.back().second, c.kind) << c.bytes;
    EXPECT_EQ(seen_.got.back().first, p.server);
    std::string got(c.bytes.size(), '\0');
    (void)p.server->SetReadDeadline(Later());
    ASSERT_TRUE(base::ReadFull(*p.server, got));
    EXPECT_EQ(got, c.bytes);
  }

  w.Close();
  auto p = ConnectEnds(*listener_);
  ASSERT_TRUE(p.client->Write("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(WaitReadable(*p.server, 7));
  EXPECT_EQ(w.Add(p.server, Later()), KindWaiter::Added::kClosed);
  EXPECT_EQ(seen_.Count(), n);
  ASSERT_TRUE(p.server->Write("still open"));
  std::string got(10, '\0');
  ASSERT_TRUE(base::ReadFull(*p.client, got));
  EXPECT_EQ(got, "still open");
}

// A connection that ends or fails before its seventh byte, or is still
// short of it at its deadline, is closed by the waiter and never handed on.
TEST_F(KindWaiterTest, ClosesWhatEndsOrStaysShort) {
  KindWaiter w(16, seen_.Func());
  {
    auto p = ConnectEnds(*listener_);
    ASSERT_EQ(w.Add(p.server, Later()), KindWaiter::Added::kWaiting);
    ASSERT_TRUE(p.client->Write("GET"));
    ASSERT_TRUE(p.client->CloseWrite());
    EXPECT_TRUE(EndedUnanswered(p.client));
  }
  {
    auto p = ConnectEnds(*listener_);
    ASSERT_EQ(w.Add(p.server, Later()), KindWaiter::Added::kWaiting);
    ASSERT_TRUE(p.client->Close());
    auto end = std::chrono::steady_clock::now() + kBound;
    while (w.Waiting() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(w.Waiting(), 0u);
  }
  {
    // Silent, and half a request: both closed at their deadline, the
    // later-added one with the earlier deadline first.
    auto silent = ConnectEnds(*listener_);
    auto half = ConnectEnds(*listener_);
    ASSERT_EQ(w.Add(silent.server, Later()), KindWaiter::Added::kWaiting);
    ASSERT_TRUE(half.client->Write("GET /"));
    ASSERT_EQ(w.Add(half.server, base::RealClock().Now() + 200ms), KindWaiter::Added::kWaiting);
    EXPECT_TRUE(EndedUnanswered(half.client));
    EXPECT_EQ(w.Waiting(), 1u);
    ASSERT_TRUE(silent.client->Write("GET / HTTP/1.1\r\n"));
    EXPECT_TRUE(seen_.WaitCount(1));
  }
  EXPECT_EQ(seen_.Count(), 1u);
}

// Waiting connections hold no thread each; past the limit the waiter
// refuses, and Close closes those still waiting.
TEST_F(KindWaiterTest, ManyWaitOnOneTaskUpToTheLimit) {
  constexpr size_t kConns = 300;
  auto w = std::make_unique<KindWaiter>(kConns, seen_.Func());
  const long threads0 = ProcessThreads();
  std::vector<SocketEnds> pairs;
  for (size_t i = 0; i < kConns; i++) {
    pairs.push_back(ConnectEnds(*listener_));
    ASSERT_EQ(w->Add(pairs.back().server, Later()), KindWaiter::Added::kWaiting) << i;
  }
  auto extra = ConnectEnds(*listener_);
  EXPECT_EQ(w->Add(extra.server, Later()), KindWaiter::Added::kFull);
  EXPECT_EQ(w->Waiting(), kConns);
  EXPECT_LE(ProcessThreads(), threads0 + 2);
  // The last one to speak is handed on while the rest still wait.
  ASSERT_TRUE(pairs.back().client->Write("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(seen_.WaitCount(1));
  EXPECT_EQ(w->Waiting(), kConns - 1);
  EXPECT_EQ(w->Add(extra.server, Later()), KindWaiter::Added::kWaiting);

  w->Close();
  w->Close();
  EXPECT_EQ(w->Waiting(), 0u);
  EXPECT_EQ(w->Add(ConnectEnds(*listener_).server, Later()), KindWaiter::Added::kClosed);
  for (size_t i = 0; i + 1 < kConns; i++) EXPECT_TRUE(EndedUnanswered(pairs[i].client)) << i;
  EXPECT_TRUE(EndedUnanswered(extra.client));
}

// Only sockets can be watched; anything else stays with its caller.
TEST_F(KindWaiterTest, OtherConnectionsAreLeftToTheCaller) {
  KindWaiter w(4, seen_.Func());
  auto [a, b] = base::ConnPair();
  EXPECT_EQ(w.Add(b, Later()), KindWaiter::Added::kUnsupported);
  ASSERT_TRUE(a->Write("GET / HTTP/1.1\r\n"));
  std::string got(7, '\0');
  (void)b->SetReadDeadline(Later());
  ASSERT_TRUE(base::ReadFull(*b, got));
  EXPECT_EQ(got, "GET / H");
}

}  // namespace
}  // namespace quillora::conn
