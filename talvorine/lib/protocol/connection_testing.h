// Fixtures of the connection tests: device IDs, file records, transports
// (an in-process pair, loopback TCP, a multiplexed stream over loopback
// TCP), a far end that speaks frames directly (the hostile peer), and a
// started connection with a fake model behind it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "smux/session.h"
#include "talvorine/lib/protocol/connection.h"
#include "talvorine/lib/protocol/framing.h"
#include "tests/fakemodel/fakemodel.h"

namespace talvorine::protocol::testing {

using namespace std::chrono_literals;
using quillora::tests::fakemodel::Call;
using quillora::tests::fakemodel::FakeConnectionInfo;
using quillora::tests::fakemodel::FakeModel;
using Link = std::pair<base::ConnPtr, base::ConnPtr>;

inline DeviceID Dev(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return DeviceID(a);
}

// A regular file record of n blocks of 128 KiB (the last one `last` bytes).
inline FileInfo FileRec(const std::string& name, int n = 1, int64_t last = 128 << 10) {
  FileInfo f;
  f.Name = name;
  f.ModifiedS = 1700000000;
  f.Permissions = 0644;
  f.Sequence = 1;
  Counter& c = f.Version.Counters.emplace_back();
  c.ID = Dev(1).Short();
  c.Value = 3;
  for (int i = 0; i < n; i++) {
    BlockInfo& b = f.Blocks.emplace_back();
    b.Offset = f.Size;
    b.Size = i == n - 1 ? last : 128 << 10;
    b.Hash = std::string(32, static_cast<char>('a' + i));
    f.Size += b.Size;
  }
  return f;
}

inline Link TcpLink() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l) << l.error().Text();
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = base::Dial("tcp", (*l)->ListenAddr().address);
  EXPECT_TRUE(c) << c.error().Text();
  auto s = accepted.get();
  EXPECT_TRUE(s) << s.error().Text();
  (void)(*l)->Close();
  return {*c, *s};
}

// One stream of a multiplexer session over loopback TCP, as the peer
// transport carries engine connections; the sessions live as long as the
// link's ends.
inline Link SmuxLink() {
  Link tcp = TcpLink();
  auto client = quillora::smux::Session::Client(tcp.first);
  auto server = quillora::smux::Session::Server(tcp.second);
  EXPECT_TRUE(client && server);
  auto opened = (*client)->Open();
  EXPECT_TRUE(opened) << opened.error().Text();
  // The acceptor sees a stream once its first frame arrives.
  EXPECT_TRUE((*opened)->Write("s"));
  auto accepted = (*server)->Accept();
  EXPECT_TRUE(accepted) << accepted.error().Text();
  char b;
  EXPECT_TRUE((*accepted)->Read(std::span<char>(&b, 1)));
  // Closing a stream's end closes its session.
  struct Holding final : base::ConnWrapper {
    Holding(base::ConnPtr c, std::shared_ptr<quillora::smux::Session> s) : ConnWrapper(std::move(c)), s_(std::move(s)) {}
    ~Holding() override { (void)s_->Close(); }
    base::Status Close() override {
      auto st = conn_->Close();
      (void)s_->Close();
      return st;
    }
    std::shared_ptr<quillora::smux::Session> s_;
  };
  return {std::make_shared<Holding>(*opened, *client), std::make_shared<Holding>(*accepted, *server)};
}

// The far end, speaking frames directly: what a hostile or scripted peer
// sends, and what the connection under test puts on the wire.
class RawPeer {
 public:
  explicit RawPeer(base::ConnPtr c) : c_(std::move(c)) {}
  void Send(const Message& m, Compression comp = CompressionNever) {
    auto st = WriteMessage(*c_, m, comp);
    ASSERT_TRUE(st) << st.error().Text();
  }
  void SendBytes(std::string_view b) { ASSERT_TRUE(base::WriteAll(*c_, b)); }
  // The next frame within bound (unknown frame types are returned as errors).
  base::Result<Message> Next(std::chrono::milliseconds bound = 10s) {
    (void)c_->SetReadDeadline(base::RealClock().Now() + bound);
    auto m = ReadMessage(*c_, scratch_);
    (void)c_->SetReadDeadline(base::TimePoint{});
    return m;
  }
  // The next frame, which must be of type T.
  template <typename T>
  T Expect(std::chrono::milliseconds bound = 10s) {
    auto m = Next(bound);
    EXPECT_TRUE(m) << "no frame: " << (m ? "" : m.error().Text());
    if (!m) return T();
    EXPECT_TRUE(std::holds_alternative<T>(*m)) << "got " << MessageContext(*m);
    if (!std::holds_alternative<T>(*m)) return T();
    return std::get<T>(std::move(*m));
  }
  base::Conn& Conn() { return *c_; }
  void Close() { (void)c_->Close(); }

 private:
  base::ConnPtr c_;
  std::array<char, 4> scratch_{};
};

// A started connection to the peer Dev(2) with a fake model, over link's
// first end; the raw peer holds the second.
struct Subject {
  explicit Subject(Link link, ConnectionOptions opts = {}, std::map<std::string, std::string> passwords = {},
                   bool start = true)
      : peer(link.second) {
    conn = NewConnection(Dev(2), link.first, model, std::make_shared<FakeConnectionInfo>(), CompressionMetadata,
                         passwords, opts);
    if (start) conn->Start();
  }
  ~Subject() { conn.reset(); }

  // Both sides send their cluster configuration; the peer reads ours.
  void Handshake() {
    conn->ClusterConfig(protocol::ClusterConfig());
    peer.Expect<protocol::ClusterConfig>();
    peer.Send(protocol::ClusterConfig());
    ASSERT_TRUE(model.WaitCount(Call::kClusterConfig, 1)) << "the peer's cluster configuration was not delivered";
  }
  // The reason the model was given, once the connection closed (bounded).
  std::string ClosedReason() {
    if (!model.WaitCount(Call::kClosed, 1)) return "<not closed within 10 s>";
    return model.CallsOf(Call::kClosed).front().reason;
  }

  FakeModel model;
  RawPeer peer;
  ConnectionPtr conn;
};

// Two real connections over one link; both start and exchange cluster
// configurations.
struct Pair {
  Pair(Link link, const DeviceID& left, std::map<std::string, std::string> leftPw, const DeviceID& right,
       std::map<std::string, std::string> rightPw, const std::string& leftRoot = "")
      : ma(leftRoot.empty() ? std::make_unique<FakeModel>() : std::make_unique<FakeModel>(leftRoot)),
        mb(std::make_unique<FakeModel>()) {
    // Each side's connection names the other device.
    a = NewConnection(right, link.first, *ma, std::make_shared<FakeConnectionInfo>(), CompressionMetadata, leftPw);
    b = NewConnection(left, link.second, *mb, std::make_shared<FakeConnectionInfo>(), CompressionMetadata, rightPw);
    a->Start();
    b->Start();
    a->ClusterConfig(protocol::ClusterConfig());
    b->ClusterConfig(protocol::ClusterConfig());
    EXPECT_TRUE(ma->WaitCount(Call::kClusterConfig, 1) && mb->WaitCount(Call::kClusterConfig, 1));
  }
  ~Pair() {
    a.reset();
    b.reset();
  }
  std::unique_ptr<FakeModel> ma, mb;
  ConnectionPtr a, b;
};

// Runs fn on a task and gives its future; the test bounds its wait.
template <typename F>
auto Async(F fn) {
  return std::async(std::launch::async, std::move(fn));
}

}  // namespace talvorine::protocol::testing
