// A peer and local callers that hold what they can against the storage B
// in its own process: thousands of silent streams over one peer link, group
// members naming devices never seen, an oversized header and a thousand
// half-sent requests on its port. B stays up, keeps to its task
// budgets and serves a well-behaved caller meanwhile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/api/transport.h"
#include "app/api/user.h"
#include "conn/pack.h"
#include "groupconn/setup.h"
#include "lib/httpclient/client.h"
#include "sdkbase/message/request.h"
#include "tests/appnode/node.h"
#include "tests/appnode/pair.h"
#include "tests/appnode/process.h"
#include "transport/group.h"

namespace quillora::tests::appnode {
namespace {

namespace api = app::api;
using nlohmann::json;
using namespace std::chrono_literals;

// A field of /proc/<pid>/status ("Threads", "VmRSS" in kB); -1 when the
// process is gone.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

struct Hostile : ::testing::Test {
  void SetUp() override {
    auto p = StartPair();
    ASSERT_TRUE(p) << p.error().Text();
    pair = std::move(*p);
    pid = pair->b->program->Pid();
    auto t = pair->a->app->GetUserService()->GetDeviceToken(kPairSession, kPairStorage);
    ASSERT_TRUE(t) << t.error().Text();
    token = *t;
    // The link up and used once, so that the threads counted before are
    // those of a process with a link.
    ASSERT_TRUE(ForwardedServed()) << pair->b->program->Output();
    std::this_thread::sleep_for(1s);
    threads0 = StatusField(pid, "Threads");
    ASSERT_GT(threads0, 0);
  }
  // A request straight to B's port with a device token of A's: the
  // well-behaved caller.
  ::testing::AssertionResult BServes() {
    base::Headers h;
    h.Set("DEVICETOKEN", token);
    auto r = http.Do(httpclient::Request{"GET", pair->BUrl("/api/appnode/headers/"), h, {}});
    if (!r) return ::testing::AssertionFailure() << r.error().Text();
    if (r->status == 200 && json::parse(r->body, nullptr, false).value("device", "") == kPairStorage) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << r->status << " " << r->body;
  }
  // The same through A, forwarded over the peer link.
  bool ForwardedServed() {
    base::Headers h;
    h.Set("SESSIONID", kPairSession);
    auto r = http.Do(httpclient::Request{"GET", pair->AUrl("/api/appnode/headers/?deviceId=" + kPairStorage), h, {}});
    return r && r->status == 200 && json::parse(r->body, nullptr, false).value("device", "") == kPairStorage;
  }
  bool Eventually(const std::function<bool()>& f, base::Duration limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return f();
  }
  std::unique_ptr<Pair> pair;
  pid_t pid = -1;
  long threads0 = 0;
  std::string token;
  httpclient::Client http{httpclient::Options{.timeout = 20s}};
};

// 5,000 streams opened to B and never written to. Over the pair's LAN link
// A dials each stream as a TCP connection of its own to B's port, so B
// serves at most the port's budget of own-protocol connections (1,024) at
// once and closes the rest unread; each served one ends at the 10-s read
// deadline. (Streams of one multiplexed session meet the link's budget of
// 512 instead; the peer stream server's own tests hold those.) B lives on
// with its threads and memory bounded, and its port and the link serve
// again once the silent streams are gone. A caller on B's port is served
// while A still holds them: what peers hold draws on a share of B's tasks
// of its own, their connections leave the port's places to local callers,
// and the port sorts fresh connections without a task each (those past the
// budget are closed unread), so the caller's never queues behind the
// peer's thousands for long. The wait is a bound for a loaded machine; the
// time it took is printed.
TEST_F(Hostile, FiveThousandSilentStreams) {
  const long rss0 = StatusField(pid, "VmRSS");

  const auto opening = std::chrono::steady_clock::now();
  constexpr int kStreams = 5000;
  std::vector<base::ConnPtr> streams;
  streams.reserve(kStreams);
  long most_threads = threads0;
  for (int i = 0; i < kStreams; i++) {
    auto s = pair->a->app->GetTransport()->OpenStream(base::Background(), kPairUser, kPairStorage,
                                                      api::DeviceType::DeviceTypeShare, api::kAllPaths);
    ASSERT_TRUE(s) << i << ": " << s.error().Text();
    streams.push_back(*s);
    if (i % 250 == 0) most_threads = std::max(most_threads, StatusField(pid, "Threads"));
  }
  std::cout << "streams opened after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opening).count()
            << " ms\n";
  for (int i = 0; i < 20; i++) {
    most_threads = std::max(most_threads, StatusField(pid, "Threads"));
    std::this_thread::sleep_for(100ms);
  }
  const long rss1 = StatusField(pid, "VmRSS");
  ASSERT_GT(rss1, 0) << "B died\n" << pair->b->program->Output();
  // Meanwhile, with every silent stream still held by A, a caller on B's
  // port is served.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return bool(BServes()); }, 60s)) << "while the streams are held: " << BServes();
  std::cout << "caller served after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
            << " ms\n";
  // The port's tasks for own-protocol connections, and room for B's own;
  // far below the process's budget of 4,096.
  constexpr long kPortConns = 1024;
  EXPECT_LE(most_threads, threads0 + kPortConns + 64) << "threads before: " << threads0;
  EXPECT_LE(rss1 - rss0, 512L << 10) << "kB of memory taken by the silent streams";

  // Past the port's budget a stream is closed at once: A sees most of them
  // end without waiting for their deadline.
  size_t ended = 0;
  for (const auto& s : streams) {
    (void)s->SetReadDeadline(base::RealClock().Now() + 1ms);
    char c;
    auto n = s->Read(std::span<char>(&c, 1));
    if (n ? *n == 0 : !n.error().Is(base::ErrTimeout())) ended++;
  }
  EXPECT_GE(ended, size_t{kStreams - kPortConns - 64}) << "streams past the budget were not closed";

  // The served ones end at their read deadline; the port and the link
  // serve again.
  auto phase = std::chrono::steady_clock::now();
  auto took = [&](const char* what) {
    const auto now = std::chrono::steady_clock::now();
    std::cout << what << " after " << std::chrono::duration_cast<std::chrono::milliseconds>(now - phase).count()
              << " ms\n";
    phase = now;
  };
  EXPECT_TRUE(Eventually([&] { return bool(BServes()); }, 40s)) << BServes();
  took("port serves again");
  EXPECT_TRUE(Eventually([&] { return ForwardedServed(); }, 40s)) << pair->b->program->Output();
  took("link serves again");
  for (auto& s : streams) (void)s->Close();
  EXPECT_TRUE(Eventually([&] { return StatusField(pid, "Threads") <= threads0 + 64; }, 30s))
      << "threads now " << StatusField(pid, "Threads") << ", before " << threads0;
  took("threads back");
}

// A thousand connections to B's port that send half a request line and
// stop: each holds a task for the 10-s header deadline at most, B answers
// a well-behaved caller meanwhile and lets them all go afterwards.
TEST_F(Hostile, AThousandHalfSentRequestsOnThePort) {
  // A header field past the request reader's 64 KiB used to end the
  // process: it is answered 431 and the connection closed.
  {
    auto c = base::Dial("tcp", pair->b->port, 10s);
    ASSERT_TRUE(c) << c.error().Text();
    (void)(*c)->SetDeadline(base::RealClock().Now() + 20s);
    (void)base::WriteAll(**c, "GET /api/appnode/headers/ HTTP/1.1\r\nHost: b\r\nX-Big: " +
                                  std::string(70 << 10, 'x') + "\r\n\r\n");
    std::string got;
    char buf[512];
    for (;;) {
      auto n = (*c)->Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431")) << got.substr(0, 200);
    ASSERT_TRUE(BServes()) << "B died\n" << pair->b->program->Output();
  }
  constexpr int kConns = 1000;
  std::vector<base::ConnPtr> conns;
  for (int i = 0; i < kConns; i++) {
    auto c = base::Dial("tcp", pair->b->port, 10s);
    ASSERT_TRUE(c) << i << ": " << c.error().Text();
    ASSERT_TRUE((*c)->Write("GET /api/appnode/headers/ HTTP/1.1\r\nHost: b\r\nX-Slow: "));
    conns.push_back(*c);
  }
  EXPECT_TRUE(BServes()) << "B answers a caller meanwhile";
  long threads1 = StatusField(pid, "Threads");
  ASSERT_GT(threads1, 0) << "B died\n" << pair->b->program->Output();
  EXPECT_LE(threads1, threads0 + kConns + 64);

  // Every half-sent request is dropped at its header deadline. One wait
  // bounds them all: a server that holds them fails the test within it
  // instead of after a wait per connection.
  size_t closed = 0;
  const auto all_closed_by = base::RealClock().Now() + 40s;
  for (auto& c : conns) {
    (void)c->SetReadDeadline(all_closed_by);
    char buf[512];
    for (;;) {
      auto n = c->Read(std::span<char>(buf, sizeof buf));
      if (!n) break;
      if (*n == 0) {
        closed++;
        break;
      }
    }
    (void)c->Close();
  }
  EXPECT_EQ(closed, size_t{kConns}) << "half-sent requests still held after 40 s";
  EXPECT_TRUE(Eventually([&] { return StatusField(pid, "Threads") <= threads0 + 64; }, 30s))
      << "threads now " << StatusField(pid, "Threads") << ", before " << threads0;
  EXPECT_TRUE(BServes());
}

// Group members over one link, each naming a device never seen: each
// member's listener ends with it (the member is refused, so the listener
// never holds a stream), where every such member used to leave a listener
// and two tasks until the transport closed.
TEST_F(Hostile, GroupMembersNamingNewDevices) {
  constexpr int kMembers = 300;
  int answered = 0, closed = 0;
  for (int i = 0; i < kMembers; i++) {
    auto s = pair->a->app->GetTransport()->OpenStream(base::Background(), kPairUser, kPairStorage,
                                                      api::DeviceType::DeviceTypeShare, api::kAllPaths);
    ASSERT_TRUE(s) << i << ": " << s.error().Text();
    base::ConnPtr c = *s;
    (void)c->SetDeadline(base::RealClock().Now() + 20s);
    auto m = sdkbase::message::PrepareMessage(std::string(api::kVersion), std::string(transport::kGroupConnPath),
                                              "POST", kPairUser);
    m.Extra["deviceId"] = "HOSTILE" + std::to_string(i);
    groupconn::GroupConnRequest req;
    req.StreamId = 7;
    req.ConnId = 1;
    req.ConnSize = 2;
    req.Unique = 1000 + i;
    ASSERT_TRUE(conn::PackConnMessage(*c, m));
    ASSERT_TRUE(groupconn::WriteSetupMessage(*c, req));
    groupconn::GroupConnResponse resp;
    if (groupconn::ReadSetupMessage(*c, resp)) {
      answered++;
    } else {
      closed++;
    }
    (void)c->Close();
  }
  // None holds a listener once answered, so none meets the listeners' budget.
  EXPECT_EQ(answered, kMembers) << closed << " closed";
  ASSERT_GT(StatusField(pid, "Threads"), 0) << "B died\n" << pair->b->program->Output();
  EXPECT_TRUE(Eventually([&] { return StatusField(pid, "Threads") <= threads0 + 16; }, 10s))
      << "threads now " << StatusField(pid, "Threads") << ", before " << threads0;
  EXPECT_TRUE(BServes());
  EXPECT_TRUE(ForwardedServed());
}

}  // namespace
}  // namespace quillora::tests::appnode
