#include "lib/swapsmux/swap.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "smux/smux_test_util.h"

namespace quillora::swapsmux {
namespace {

using namespace std::chrono_literals;
using smux::testing::TimersArmed;

std::string Sha256(std::string_view d) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::pair<base::ConnPtr, base::ConnPtr> TcpPair(const base::ListenerPtr& l) {
  base::ConnPtr server;
  std::thread t([&] { server = *l->Accept(); });
  auto c = base::Dial("tcp", l->ListenAddr().address);
  t.join();
  return {*c, server};
}

// Direct connections to the peer: a loopback listener whose accepting side
// reads a 4-byte stream id and hands the connection to the server listener.
struct Processor : SwapConnProcessor {
  std::string addr;
  std::atomic<bool> fail_client{false};
  void OnClientConnected(const std::string&, const std::string&) override {}
  base::Result<base::ConnPtr> OpenClientSwapConn(const std::string&) override {
    if (fail_client) return base::Fail("no direct path");
    return base::Dial("tcp", addr);
  }
  base::Result<base::ConnPtr> OpenDirectSwapConn(const std::string&) override { return base::Fail("no direct path"); }
};

base::Status WriteSwapRequest(uint32_t id, const base::ConnPtr& c) {
  char b[4];
  std::memcpy(b, &id, 4);
  auto r = c->Write(std::string_view(b, 4));
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Relay: a multiplexer session pair over loopback TCP, each end under a
// listener; direct path: a second loopback listener.
struct Fixture {
  base::ManualClock clock;
  base::ListenerPtr relay_l = *base::Listen("tcp", "127.0.0.1:0");
  base::ListenerPtr direct_l = *base::Listen("tcp", "127.0.0.1:0");
  std::shared_ptr<Processor> proc = std::make_shared<Processor>();
  std::shared_ptr<SwapListener> client, server;
  std::thread direct_acceptor;
  // Runs on the serving side between reading a swap request and recording
  // the swap.
  std::function<void()> before_record = [] {};

  Fixture() {
    auto [c, s] = TcpPair(relay_l);
    client = SwapListener::New("k", true, std::make_shared<smuxSwapSession>(*smux::Session::Client(c)), proc, clock);
    server = SwapListener::New("k", true, std::make_shared<smuxSwapSession>(*smux::Session::Server(s)), proc, clock);
    proc->addr = direct_l->ListenAddr().address;
    direct_acceptor = std::thread([this] {
      while (true) {
        auto c = direct_l->Accept();
        if (!c) return;
        char b[4];
        if (!base::ReadFull(**c, b)) continue;
        uint32_t id;
        std::memcpy(&id, b, 4);
        before_record();
        EXPECT_TRUE(server->SwapServerConn("k", id, *c).has_value());
      }
    });
  }
  ~Fixture() {
    direct_l->Close();
    direct_acceptor.join();
    client->Close();
    server->Close();
  }
};

// Moves `n` bytes each way at once. Both writers stop halfway until
// `during` has run, which starts once the server has received `at` bytes;
// so bytes pass both before and after it.
void Transfer(SwapConnPtr cs, SwapConnPtr ss, size_t n, size_t at, const std::function<void()>& during) {
  const std::string up = Pattern(n, 1), down = Pattern(n, 2);
  std::string got_up, got_down;
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;
  bool gate = false;
  auto writer = [&](const SwapConnPtr& c, const std::string& d) {
    for (size_t off = 0; off < d.size(); off += 10007) {
      if (off >= d.size() / 2) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return gate; });
      }
      auto w = c->Write(std::string_view(d).substr(off, std::min<size_t>(10007, d.size() - off)));
      ASSERT_TRUE(w.has_value()) << w.error().Text();
    }
  };
  auto reader = [&](const SwapConnPtr& c, std::string* out, bool count) {
    (void)c->SetReadDeadline(base::RealClock().Now() + 60s);
    std::vector<char> buf(65536);
    while (out->size() < n) {
      auto r = c->Read(buf);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      ASSERT_GT(*r, 0u);
      out->append(buf.data(), *r);
      if (count) {
        std::lock_guard lk(mu);
        received = out->size();
        cv.notify_all();
      }
    }
  };
  std::thread t1(writer, cs, std::cref(up)), t2(writer, ss, std::cref(down));
  std::thread t3(reader, ss, &got_up, true), t4(reader, cs, &got_down, false);
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return received >= at || ::testing::Test::HasFailure(); }))
        << "received " << received << " of " << at;
  }
  during();
  {
    std::lock_guard lk(mu);
    gate = true;
    cv.notify_all();
  }
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_EQ(got_up.size(), n);
  EXPECT_EQ(Sha256(got_up), Sha256(up));
  EXPECT_EQ(Sha256(got_down), Sha256(down));
}

TEST(SwapTest, SwapInTheMiddleOfATransferKeepsEveryByte) {
  Fixture f;
  auto oc = f.client->OpenStream();
  ASSERT_TRUE(oc.has_value());
  auto cs = std::dynamic_pointer_cast<SwapConn>(*oc);
  ASSERT_TRUE(cs);
  auto ss = f.server->AcceptStream();
  ASSERT_TRUE(ss.has_value());
  Transfer(cs, *ss, 8 << 20, 2 << 20, [&] {
    std::thread swapper([&] { EXPECT_TRUE(f.client->SwapClientConns(WriteSwapRequest).has_value()); });
    ASSERT_TRUE(TimersArmed(f.clock, 1));
    f.clock.Advance(2s);
    swapper.join();
  });
  EXPECT_TRUE(cs->IsSwapped());
  EXPECT_TRUE((*ss)->IsSwapped());
  EXPECT_TRUE(f.client->Swapped());
  EXPECT_EQ(f.client->NumConns(), 0u);
  cs->Close();
  (*ss)->Close();
}

TEST(SwapTest, FailedSwapRestoresTheOldPath) {
  Fixture f;
  f.proc->fail_client = true;
  auto oc = f.client->OpenStream();
  ASSERT_TRUE(oc.has_value());
  auto cs = std::dynamic_pointer_cast<SwapConn>(*oc);
  auto ss = f.server->AcceptStream();
  ASSERT_TRUE(ss.has_value());
  Transfer(cs, *ss, 4 << 20, 1 << 20, [&] {
    std::thread swapper([&] {
      auto s = f.client->SwapClientConns(WriteSwapRequest);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), "no direct path");
    });
    ASSERT_TRUE(TimersArmed(f.clock, 1));
    f.clock.Advance(2s);
    swapper.join();
  });
  EXPECT_FALSE(cs->IsSwapped());
  EXPECT_FALSE(f.client->Swapped());
  EXPECT_EQ(f.client->NumConns(), 1u);
}

TEST(SwapTest, ServerSwapUnknownAndRepeated) {
  Fixture f;
  auto oc = f.client->OpenStream();
  ASSERT_TRUE(oc.has_value());
  auto ss = f.server->AcceptStream();
  ASSERT_TRUE(ss.has_value());
  auto [a1, b1] = base::ConnPair();
  auto [a2, b2] = base::ConnPair();
  auto unknown = f.server->SwapServerConn("k", 999, a1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "not find conn to swap");
  uint32_t id = (*ss)->ID();
  EXPECT_TRUE(f.server->SwapServerConn("k", id, a1).has_value());
  auto again = f.server->SwapServerConn("k", id, a2);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "already swapped");
  // The replaced connection is closed, not leaked; the stream goes on with
  // the second one.
  char c;
  auto r = b1->Read(std::span<char>(&c, 1));
  EXPECT_TRUE(!r.has_value() || *r == 0);
  ASSERT_TRUE((*ss)->Write("x").has_value());
  ASSERT_TRUE(b2->Read(std::span<char>(&c, 1)).has_value());
  EXPECT_EQ(c, 'x');
  // A second Close is harmless and leaves the table alone.
  EXPECT_TRUE((*ss)->Close().has_value());
  EXPECT_TRUE((*ss)->Close().has_value());
  EXPECT_EQ(f.server->NumConns(), 0u);
}

TEST(SwapTest, SwapWithoutStreamsThenDirectOpenFallsBack) {
  Fixture f;
  std::thread swapper([&] { EXPECT_TRUE(f.client->SwapClientConns(WriteSwapRequest).has_value()); });
  ASSERT_TRUE(TimersArmed(f.clock, 1));
  f.clock.Advance(2s);
  swapper.join();
  EXPECT_TRUE(f.client->Swapped());
  // No direct connection: a stream on the session, and the mark is cleared.
  auto oc = f.client->OpenStream();
  ASSERT_TRUE(oc.has_value());
  EXPECT_TRUE(std::dynamic_pointer_cast<SwapConn>(*oc));
  EXPECT_FALSE(f.client->Swapped());
}

TEST(SwapTest, ListenerCloseClosesConnsOnlyWhenAsked) {
  for (bool close_all : {false, true}) {
    auto l = *base::Listen("tcp", "127.0.0.1:0");
    auto [c, s] = TcpPair(l);
    auto proc = std::make_shared<Processor>();
    auto cl = SwapListener::New("k", close_all, std::make_shared<smuxSwapSession>(*smux::Session::Client(c)), proc);
    auto sl = SwapListener::New("k", close_all, std::make_shared<smuxSwapSession>(*smux::Session::Server(s)), proc);
    auto oc = cl->OpenStream();
    ASSERT_TRUE(oc.has_value());
    auto sc = std::dynamic_pointer_cast<SwapConn>(*oc);
    EXPECT_TRUE(cl->Close().has_value());
    EXPECT_TRUE(cl->Close().has_value());
    EXPECT_EQ(sc->IsClosed(), close_all);
    sl->Close();
  }
}

TEST(TcpSwapStreamTest, CloseWriteHalfClosesOnce) {
  auto l = *base::Listen("tcp", "127.0.0.1:0");
  auto [c, s] = TcpPair(l);
  TcpSwapStream ts(c, 7);
  EXPECT_EQ(ts.ID(), 7u);
  EXPECT_TRUE(ts.CloseWrite().has_value());
  EXPECT_TRUE(ts.GetDieWCh().Closed());
  EXPECT_TRUE(ts.CloseWrite().has_value());
  auto all = base::ReadAll(*s);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "");
  s->Close();
  char b[4];
  auto r = ts.Read(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(ts.GetDieCh().Closed());
  ts.Close();
}

}  // namespace
}  // namespace quillora::swapsmux

namespace quillora::swapsmux {
namespace {

TEST(SwapTest, ClientWriteAfterSwapWaitsForTheOldStreamUntilItsDeadline) {
  Fixture f;
  auto oc = f.client->OpenStream();
  ASSERT_TRUE(oc.has_value());
  auto cs = std::dynamic_pointer_cast<SwapConn>(*oc);
  auto ss = f.server->AcceptStream();
  ASSERT_TRUE(ss.has_value());
  auto [a, b] = base::ConnPair();
  // The peer never records this swap, so its FIN on the old stream never
  // comes.
  ASSERT_TRUE(cs->doClientSwap(a, [](uint32_t, const base::ConnPtr&) { return base::Status(); }).has_value());
  cs->SetWriteDeadline(f.clock.Now() + 1s);
  std::thread w([&] {
    auto r = cs->Write("late");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Timeout());
  });
  ASSERT_TRUE(TimersArmed(f.clock, 1));
  f.clock.Advance(1s);
  w.join();
  // Without a deadline the writer waits 3 s, then goes on over the old
  // stream, which the peer still reads; later writes do not wait again.
  cs->SetWriteDeadline({});
  std::thread w2([&] { EXPECT_TRUE(cs->Write("go").has_value()); });
  ASSERT_TRUE(TimersArmed(f.clock, 1));
  f.clock.Advance(3s);
  w2.join();
  ASSERT_TRUE(cs->Write("on").has_value());
  char buf[4];
  ASSERT_TRUE(base::ReadFull(**ss, buf).has_value());
  EXPECT_EQ(std::string_view(buf, 4), "goon");
  (void)b->SetReadDeadline(base::RealClock().Now() + 50ms);
  EXPECT_FALSE(b->Read(buf).has_value()) << "bytes reached a connection the peer never took";
  cs->Close();
}

// Both directions of one swapped stream, driven step by step: readers run
// all along; the test writes a part each way at a time.
struct TwoWay {
  SwapConnPtr cs, ss;
  std::string up, down, got_up, got_down;
  std::thread ru, rd;
  size_t parts, written = 0;

  TwoWay(SwapConnPtr c, SwapConnPtr s, size_t n, size_t parts)
      : cs(std::move(c)), ss(std::move(s)), up(Pattern(n, 1)), down(Pattern(n, 2)), parts(parts) {
    ru = std::thread(Reader, ss, n, &got_up);
    rd = std::thread(Reader, cs, n, &got_down);
  }
  static void Reader(SwapConnPtr c, size_t n, std::string* out) {
    (void)c->SetReadDeadline(base::RealClock().Now() + 60s);
    std::vector<char> buf(65536);
    while (out->size() < n) {
      auto r = c->Read(buf);
      ASSERT_TRUE(r.has_value()) << r.error().Text() << " after " << out->size() << " bytes";
      ASSERT_GT(*r, 0u) << "end of stream after " << out->size() << " bytes";
      out->append(buf.data(), *r);
    }
  }
  std::string_view Part(const std::string& d) const {
    size_t each = d.size() / parts;
    size_t off = written * each;
    return std::string_view(d).substr(off, written + 1 == parts ? d.size() - off : each);
  }
  // Writes the next part each way, the client's on its own task.
  void WriteNext(const std::function<void()>& while_client_writes = [] {}) {
    std::thread w([&] {
      auto r = cs->Write(Part(up));
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    });
    while_client_writes();
    w.join();
    auto r = ss->Write(Part(down));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ++written;
  }
  void Finish() {
    ru.join();
    rd.join();
    EXPECT_EQ(got_up.size(), up.size());
    EXPECT_EQ(Sha256(got_up), Sha256(up)) << "client to server";
    EXPECT_EQ(Sha256(got_down), Sha256(down)) << "server to client";
  }
};

// The server records the swap only after the client's writer gave up
// waiting for it: the writer goes on over the old stream, and every byte
// arrives once, in order, each way.
TEST(SwapTest, SwapRecordedAfterTheClientsFallbackKeepsEveryByte) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false, record = false;
  f.before_record = [&] {
    std::unique_lock lk(mu);
    requested = true;
    cv.notify_all();
    cv.wait(lk, [&] { return record; });
  };
  auto oc = f.client->OpenStream();
  ASSERT_TRUE(oc.has_value());
  auto cs = std::dynamic_pointer_cast<SwapConn>(*oc);
  auto ss = f.server->AcceptStream();
  ASSERT_TRUE(ss.has_value());
  TwoWay t(cs, *ss, 3 << 20, 3);
  t.WriteNext();

  std::thread swapper([&] { EXPECT_TRUE(f.client->SwapClientConns(WriteSwapRequest).has_value()); });
  ASSERT_TRUE(TimersArmed(f.clock, 1));
  f.clock.Advance(2s);
  swapper.join();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return requested; }));
  }
  // The request is in, not recorded: the client's writer waits 3 s, then
  // goes on over the old stream.
  t.WriteNext([&] {
    ASSERT_TRUE(TimersArmed(f.clock, 1));
    f.clock.Advance(3s);
  });
  {
    std::lock_guard lk(mu);
    record = true;
    cv.notify_all();
  }
  t.WriteNext();
  t.Finish();
  EXPECT_TRUE(cs->IsSwapped());
  EXPECT_TRUE((*ss)->IsSwapped());
  cs->Close();
  (*ss)->Close();
}

// The swap function fails after the stream's writers have written: nothing
// went to the new connection, and the stream goes on over the old one.
TEST(SwapTest, FailedSwapRequestAfterBytesWereWrittenKeepsEveryByte) {
  Fixture f;
  auto oc = f.client->OpenStream();
  ASSERT_TRUE(oc.has_value());
  auto cs = std::dynamic_pointer_cast<SwapConn>(*oc);
  auto ss = f.server->AcceptStream();
  ASSERT_TRUE(ss.has_value());
  TwoWay t(cs, *ss, 4 << 20, 4);
  t.WriteNext();

  std::mutex mu;
  std::condition_variable cv;
  bool in_request = false, fail = false;
  auto failing = [&](uint32_t, const base::ConnPtr&) -> base::Status {
    std::unique_lock lk(mu);
    in_request = true;
    cv.notify_all();
    cv.wait(lk, [&] { return fail; });
    return base::Fail("request refused");
  };
  std::thread swapper([&] {
    auto s = f.client->SwapClientConns(failing);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "request refused");
  });
  ASSERT_TRUE(TimersArmed(f.clock, 1));
  f.clock.Advance(2s);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return in_request; }));
  }
  // Writes while the request is being written; a writer that waits for the
  // peer is let go after its 3 s.
  t.WriteNext([&] {
    base::TimePoint until = base::RealClock().Now() + 200ms;
    while (base::RealClock().Now() < until) {
      if (f.clock.Pending() > 0) {
        f.clock.Advance(3s);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  {
    std::lock_guard lk(mu);
    fail = true;
    cv.notify_all();
  }
  swapper.join();
  EXPECT_FALSE(cs->IsSwapped());
  t.WriteNext();
  t.WriteNext();
  t.Finish();
  cs->Close();
  (*ss)->Close();
}

}  // namespace
}  // namespace quillora::swapsmux
