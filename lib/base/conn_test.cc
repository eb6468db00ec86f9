#include "lib/base/conn.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/connfd.h"

namespace quillora::base {
namespace {

using namespace std::chrono_literals;

// A connected pair of each kind the product builds on.
struct Pair {
  ConnPtr a, b;
  ListenerPtr l;
};

Pair TcpPair() {
  auto l = Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().Text();
  auto fut = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto a = Dial("tcp", (*l)->ListenAddr().address, 5s);
  EXPECT_TRUE(a) << a.error().Text();
  auto b = fut.get();
  EXPECT_TRUE(b);
  return {*a, *b, *l};
}

Pair UnixPair() {
  std::string path = "/tmp/qbase-" + std::to_string(getpid()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".sock";
  auto l = Listen("unix", path);
  EXPECT_TRUE(l) << l.error().Text();
  auto fut = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto a = Dial("unix", path, 5s);
  EXPECT_TRUE(a) << a.error().Text();
  auto b = fut.get();
  EXPECT_TRUE(b);
  return {*a, *b, *l};
}

Pair InProcessPair() {
  auto [a, b] = ConnPair();
  return {a, b, nullptr};
}

class ConnKinds : public ::testing::TestWithParam<Pair (*)()> {};

TEST_P(ConnKinds, DataFlowsAndEndOfStreamReadsZero) {
  Pair p = GetParam()();
  ASSERT_TRUE(WriteAll(*p.a, "hello"));
  char buf[5];
  ASSERT_TRUE(ReadFull(*p.b, buf));
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_TRUE(p.a->CloseWrite());
  auto n = p.b->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // The half-closed side still reads.
  ASSERT_TRUE(WriteAll(*p.b, "back"));
  ASSERT_TRUE(ReadFull(*p.a, std::span(buf, 4)));
  EXPECT_EQ(std::string(buf, 4), "back");
}

// Pieces larger than the socket buffers, empty pieces, and more pieces than
// one gather call takes: the reader gets them joined, in order.
TEST_P(ConnKinds, WriteBuffersJoinsThePieces) {
  Pair p = GetParam()();
  std::vector<std::string> pieces;
  std::string want;
  for (int i = 0; i < 150; ++i) {
    size_t n = i % 7 == 0 ? 0 : (i % 5 == 0 ? 300000 : 10 + i);
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>(k * 31 + i);
    want += s;
    pieces.push_back(std::move(s));
  }
  std::vector<std::string_view> views(pieces.begin(), pieces.end());
  auto fut = std::async(std::launch::async, [&] { return p.a->WriteBuffers(views); });
  std::string got(want.size(), '\0');
  ASSERT_TRUE(ReadFull(*p.b, got));
  auto n = fut.get();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, want.size());
  EXPECT_TRUE(got == want);
}

TEST_P(ConnKinds, DeadlineWakesBlockedRead) {
  Pair p = GetParam()();
  auto fut = std::async(std::launch::async, [&] {
    char buf[8];
    return p.b->Read(buf);
  });
  // Set while the read is already blocked, without a deadline at first.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(p.b->SetReadDeadline(RealClock().Now() + 50ms));
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  // A passed deadline fails later calls at once; clearing it makes reads work.
  char buf[1];
  EXPECT_FALSE(p.b->Read(buf));
  ASSERT_TRUE(p.b->SetReadDeadline(TimePoint{}));
  ASSERT_TRUE(WriteAll(*p.a, "x"));
  EXPECT_TRUE(p.b->Read(buf));
}

TEST_P(ConnKinds, CloseWakesBlockedRead) {
  Pair p = GetParam()();
  auto fut = std::async(std::launch::async, [&] {
    char buf[8];
    return p.b->Read(buf);
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(p.b->Close());
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed())) << r.error().Text();
  EXPECT_TRUE(p.b->Close());  // twice is harmless
}

// Deadlines set while another task closes the connection (the thread
// checker sees a wake-up written to a released descriptor).
TEST_P(ConnKinds, DeadlinesWhileClosing) {
  for (int i = 0; i < 50; ++i) {
    Pair p = GetParam()();
    std::atomic<bool> stop{false};
    std::thread t([&] {
      while (!stop.load()) {
        (void)p.b->SetReadDeadline(RealClock().Now() + 1s);
        (void)p.b->SetWriteDeadline(RealClock().Now() + 1s);
      }
    });
    EXPECT_TRUE(p.b->Close());
    stop = true;
    t.join();
  }
}

TEST_P(ConnKinds, WriteDeadlineWhenPeerDoesNotRead) {
  Pair p = GetParam()();
  ASSERT_TRUE(p.a->SetWriteDeadline(RealClock().Now() + 100ms));
  std::string big(64 << 20, 'x');
  auto r = p.a->Write(big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
}

INSTANTIATE_TEST_SUITE_P(All, ConnKinds, ::testing::Values(&TcpPair, &UnixPair, &InProcessPair),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "Tcp" : info.index == 1 ? "Unix" : "InProcess");
                         });

TEST(Listener, CloseWakesBlockedAccept) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto fut = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*l)->Close());
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed())) << r.error().Text();
}

TEST(Listener, AddressesOfAcceptedConnection) {
  Pair p = TcpPair();
  EXPECT_EQ(p.a->RemoteAddr().address, p.l->ListenAddr().address);
  EXPECT_EQ(p.b->RemoteAddr().address, p.a->LocalAddr().address);
  EXPECT_EQ(p.a->LocalAddr().network, "tcp");
}

TEST(Dial, RefusedAndTimedOut) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->ListenAddr().address;
  (*l)->Close();
  auto r = Dial("tcp", addr, 2s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("dial tcp " + addr), std::string::npos) << r.error().Text();
}

TEST(PacketConn, RoundTripAndReadDeadline) {
  auto a = ListenPacket("udp", "127.0.0.1:0");
  auto b = ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->WriteTo("ping", (*b)->LocalAddr()));
  char buf[16];
  auto pkt = (*b)->ReadFrom(buf);
  ASSERT_TRUE(pkt) << pkt.error().Text();
  EXPECT_EQ(std::string(buf, pkt->size), "ping");
  EXPECT_EQ(pkt->from.address, (*a)->LocalAddr().address);
  ASSERT_TRUE((*b)->SetReadDeadline(RealClock().Now() + 30ms));
  auto r = (*b)->ReadFrom(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
}

TEST(HostPort, SplitTable) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", true}, {"[::1]:53", "::1", "53", true}, {":8896", "", "8896", true},
      {"host", "", "", false},                   {"::1:53", "", "", false},      {"[::1]53", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
      EXPECT_EQ(JoinHostPort(c.host, c.port), c.in);
    }
  }
}

// The accepted end of a unix socket tells who connected; a wrapper, an
// in-process connection and a closed socket have no descriptor to ask.
TEST(ControlConn, UnixPeerCredentialsAndRefusals) {
  Pair p = UnixPair();
  ucred cred{};
  auto s = ControlConn(*p.b, [&](int fd) -> Status {
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(ErrnoError("getsockopt", errno));
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(cred.uid, geteuid());
  EXPECT_EQ(cred.pid, getpid());

  ConnWrapper wrapped(p.b);
  auto ran = [](int) -> Status { return Ok(); };
  EXPECT_EQ(ControlConn(wrapped, ran).error(), ErrNotSupported());
  auto [x, y] = ConnPair();
  EXPECT_EQ(ControlConn(*x, ran).error(), ErrNotSupported());
  p.b->Close();
  EXPECT_EQ(ControlConn(*p.b, ran).error(), ErrClosed());
}

// A socket waits for bytes, for the peer's end and for its read deadline,
// and leaves the bytes to Read; other connections return at once.
TEST(WaitReadable, SocketsWaitOthersReturnAtOnce) {
  for (auto make : {TcpPair, UnixPair}) {
    Pair p = make();
    auto waiting = std::async(std::launch::async, [&] { return WaitReadable(*p.b); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(p.a->Write("x"));
    auto s = waiting.get();
    ASSERT_TRUE(s) << s.error().Text();
    char c = 0;
    ASSERT_EQ(p.b->Read(std::span<char>(&c, 1)).value_or(0), 1u);
    EXPECT_EQ(c, 'x');

    ASSERT_TRUE(p.b->SetReadDeadline(RealClock().Now() + 20ms));
    auto late = WaitReadable(*p.b);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Timeout());
    ASSERT_TRUE(p.b->SetReadDeadline({}));

    p.a->Close();
    EXPECT_TRUE(WaitReadable(*p.b));  // the end of stream is for Read to tell
    EXPECT_EQ(p.b->Read(std::span<char>(&c, 1)).value_or(1), 0u);
    p.b->Close();
    auto closed = WaitReadable(*p.b);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(ErrClosed())) << closed.error().Text();
  }
  auto [x, y] = ConnPair();
  EXPECT_TRUE(WaitReadable(*x));
  Pair p = TcpPair();
  ConnWrapper wrapped(p.b);
  EXPECT_TRUE(WaitReadable(wrapped));
}

// An unlinked scratch file holding data.
struct ScratchFile {
  int fd = -1;
  explicit ScratchFile(const std::string& data) {
    char name[] = "/tmp/qbase-sendfile-XXXXXX";
    fd = ::mkstemp(name);
    EXPECT_GE(fd, 0) << strerror(errno);
    ::unlink(name);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  ~ScratchFile() { ::close(fd); }
};

// Everything c reads until its peer's end.
std::future<std::string> ReadToEnd(ConnPtr c) {
  return std::async(std::launch::async, [c] {
    (void)c->SetReadDeadline(RealClock().Now() + 60s);
    std::string got;
    char buf[65536];
    while (true) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  });
}

// The head, then the file's bytes from the offset, arrive as written; more
// than the socket buffers hold, so the sender waits for the reader.
TEST(SendFile, TheHeadThenTheFilesBytesFromTheOffset) {
  std::string data(9 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 5);
  ScratchFile f(data);
  for (auto make : {TcpPair, UnixPair}) {
    Pair p = make();
    ASSERT_TRUE(CanSendFile(*p.a, f.fd));
    auto got = ReadToEnd(p.b);
    const int64_t off = 12345, n = static_cast<int64_t>(data.size()) - off - 99;
    auto s = SendFile(*p.a, "HEAD\r\n", f.fd, off, n);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(SendFile(*p.a, "", f.fd, 0, 10));
    ASSERT_TRUE(SendFile(*p.a, "tail", f.fd, 0, 0));
    p.a->Close();
    const std::string want = "HEAD\r\n" + data.substr(off, n) + data.substr(0, 10) + "tail";
    const std::string have = got.get();
    ASSERT_EQ(have.size(), want.size());
    EXPECT_TRUE(have == want);
    EXPECT_EQ(::lseek(f.fd, 0, SEEK_CUR), static_cast<off_t>(data.size()));
  }
}

// A file shorter than asked: what it has is sent, then the call fails.
TEST(SendFile, AFileThatEndsEarlyFailsAfterItsBytes) {
  ScratchFile f("0123456789");
  Pair p = TcpPair();
  auto got = ReadToEnd(p.b);
  auto s = SendFile(*p.a, "h:", f.fd, 4, 100);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrUnexpectedEOF())) << s.error().Text();
  p.a->Close();
  EXPECT_EQ(got.get(), "h:456789");
}

// Only a socket of Dial or Accept and a regular file: anything else is
// refused before a byte is sent.
TEST(SendFile, OtherConnectionsAndDescriptorsAreRefused) {
  ScratchFile f("abc");
  Pair p = TcpPair();
  ConnWrapper wrapped(p.a);
  auto [x, y] = ConnPair();
  EXPECT_FALSE(CanSendFile(wrapped, f.fd));
  EXPECT_FALSE(CanSendFile(*x, f.fd));
  EXPECT_EQ(SendFile(wrapped, "h", f.fd, 0, 3).error(), ErrNotSupported());
  EXPECT_EQ(SendFile(*x, "h", f.fd, 0, 3).error(), ErrNotSupported());
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  EXPECT_FALSE(CanSendFile(*p.a, pipefd[0]));
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  const int dir = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_FALSE(CanSendFile(*p.a, dir));
  ::close(dir);
  EXPECT_FALSE(CanSendFile(*p.a, -1));
  auto got = ReadToEnd(p.b);
  x->Close();
  p.a->Close();
  EXPECT_EQ(got.get(), "");
  char c;
  EXPECT_EQ(y->Read(std::span<char>(&c, 1)).value_or(1), 0u);
}

// A peer that reads nothing: the write deadline ends the call.
TEST(SendFile, WriteDeadlineWhenPeerDoesNotRead) {
  ScratchFile f("");
  ASSERT_EQ(::ftruncate(f.fd, 64 << 20), 0);
  Pair p = TcpPair();
  ASSERT_TRUE(p.a->SetWriteDeadline(RealClock().Now() + 100ms));
  auto s = SendFile(*p.a, "h", f.fd, 0, 64 << 20);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Timeout()) << s.error().Text();
}

// A wrapper that passes bytes through as they are, as a server's
// taken-over connection does.
class Through final : public ConnWrapper, public PassThroughConn {
 public:
  using ConnWrapper::ConnWrapper;
  Conn& Underlying() override { return *conn_; }
};

// Between two sockets, under pass-through wrappers too, the kernel moves
// the bytes until the source ends; any other pair is left to a copy.
TEST(SpliceConns, MovesUntilTheSourceEnds) {
  for (auto make : {TcpPair, UnixPair}) {
    Pair in = make(), out = make();
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    auto sender = std::async(std::launch::async, [&] {
      bool ok = WriteAll(*in.a, data).has_value();
      return ok && in.a->CloseWrite().has_value();
    });
    auto received = std::async(std::launch::async, [&] { return ReadAll(*out.b, data.size()); });
    struct CloseAll {  // on an early way out, nothing stays blocked
      Pair &in, &out;
      ~CloseAll() {
        for (const ConnPtr& c : {in.a, in.b, out.a, out.b}) c->Close();
      }
    } close_all{in, out};
    Through src(in.b), dst(out.a);
    auto moved = SpliceConns(dst, src);
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_EQ(*moved, data.size());
    EXPECT_TRUE(sender.get());
    ASSERT_TRUE(out.a->CloseWrite());
    auto got = received.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == data) << "bytes differ";

    // A passed read deadline ends a move that waits for the source.
    Pair idle = make(), sink = make();
    ASSERT_TRUE(idle.b->SetReadDeadline(RealClock().Now() + 20ms));
    auto late = SpliceConns(*sink.a, *idle.b);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Timeout()) << late.error().Text();
  }
  auto [x, y] = ConnPair();
  Pair p = TcpPair();
  ConnWrapper changing(p.b);  // a wrapper of another kind may change the bytes
  for (auto [dst, src] : {std::pair<Conn*, Conn*>{p.a.get(), x.get()}, {x.get(), p.a.get()},
                          {&changing, p.a.get()}, {p.a.get(), p.a.get()}}) {
    auto r = SpliceConns(*dst, *src);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotSupported())) << r.error().Text();
  }
}

// A move with a limit stops at it: what follows stays in the source for
// its next reader, and a source that ends first gives fewer bytes.
TEST(SpliceConns, StopsAtItsLimit) {
  const std::string data = [] {
    std::string d((2 << 20) + 333, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i % 253);
    return d;
  }();
  for (uint64_t max : {uint64_t{0}, uint64_t{1}, uint64_t{300001}, uint64_t{2 << 20}, uint64_t{3 << 20}}) {
    Pair in = TcpPair(), out = TcpPair();
    auto sender = std::async(std::launch::async, [&] {
      bool ok = WriteAll(*in.a, data).has_value();
      return ok && in.a->CloseWrite().has_value();
    });
    const size_t want = static_cast<size_t>(std::min<uint64_t>(max, data.size()));
    auto received = std::async(std::launch::async, [&] { return ReadAll(*out.b, want); });
    struct CloseAll {
      Pair &in, &out;
      ~CloseAll() {
        for (const ConnPtr& c : {in.a, in.b, out.a, out.b}) c->Close();
      }
    } close_all{in, out};
    auto moved = SpliceConns(*out.a, *in.b, max);
    ASSERT_TRUE(moved) << max << ": " << moved.error().Text();
    EXPECT_EQ(*moved, want) << max;
    ASSERT_TRUE(out.a->CloseWrite());
    auto got = received.get();
    ASSERT_TRUE(got) << max << ": " << got.error().Text();
    EXPECT_TRUE(*got == data.substr(0, want)) << max << ": moved bytes differ";
    auto rest = ReadAll(*in.b, data.size());
    ASSERT_TRUE(rest) << max << ": " << rest.error().Text();
    EXPECT_TRUE(*rest == data.substr(want)) << max << ": the rest differs";
    EXPECT_TRUE(sender.get()) << max;
  }
}

// A destination whose peer is gone fails the move like any write: the
// process lives on (nothing here ignores SIGPIPE) and no SIGPIPE is left
// pending for a later reader of the signal.
TEST(SpliceConns, APeerThatIsGoneFailsTheMove) {
  for (auto make : {TcpPair, UnixPair}) {
    Pair in = make(), out = make();
    struct CloseAll {
      Pair &in, &out;
      ~CloseAll() {
        for (const ConnPtr& c : {in.a, in.b, out.a, out.b}) c->Close();
      }
    } close_all{in, out};
    out.b->Close();
    auto feeder = std::async(std::launch::async, [&] {
      const std::string data(4 << 20, 'x');
      return WriteAll(*in.a, data).has_value() && in.a->CloseWrite().has_value();
    });
    auto moved = SpliceConns(*out.a, *in.b);
    ASSERT_FALSE(moved) << "moved " << *moved << " bytes to a peer that is gone";
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    in.b->Close();
    (void)feeder.get();
  }
}

// A move that holds bytes for a destination nobody reads: closing the
// source returns without waiting for the destination, and closing the
// destination ends the move.
TEST(SpliceConns, ClosingEitherSideEndsAMoveThatWaits) {
  Pair in = TcpPair(), out = TcpPair();
  // Whatever way the test leaves, nothing stays blocked.
  struct CloseAll {
    Pair &in, &out;
    ~CloseAll() {
      for (const ConnPtr& c : {in.a, in.b, out.a, out.b}) c->Close();
    }
  };
  auto queued = [](Conn& c, unsigned long what) {
    int n = 0;
    (void)ControlConn(c, [&](int fd) {
      if (::ioctl(fd, what, &n) != 0) n = 0;
      return Ok();
    });
    return static_cast<size_t>(n);
  };
  for (const ConnPtr& c : {out.a, out.b}) {
    ASSERT_TRUE(ControlConn(*c, [](int fd) {
      int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      return Ok();
    }));
  }
  const std::string data(256 << 10, 'x');
  auto feeder = std::async(std::launch::async, [&] { return WriteAll(*in.a, data).has_value(); });
  auto moving = std::async(std::launch::async, [&] { return SpliceConns(*out.a, *in.b); });
  std::future<void> closing;
  CloseAll close_all{in, out};
  // The bytes in no socket's queue are in the move's pipe: it then waits
  // for the destination.
  bool held = false;
  size_t in_sockets = 0;
  for (int i = 0; i < 1000 && !held; ++i) {
    in_sockets = queued(*in.a, SIOCOUTQ) + queued(*in.b, SIOCINQ) + queued(*out.a, SIOCOUTQ) + queued(*out.b, SIOCINQ);
    held = in_sockets < data.size();
    if (!held) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(held) << in_sockets << " bytes still in the sockets' queues";
  closing = std::async(std::launch::async, [&] { in.b->Close(); });
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready) << "closing the source waited for the destination";
  out.a->Close();
  ASSERT_EQ(moving.wait_for(10s), std::future_status::ready) << "closing the destination did not end the move";
  auto r = moving.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed())) << r.error().Text();
}

}  // namespace
}  // namespace quillora::base
