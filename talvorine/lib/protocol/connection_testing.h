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

// An LZ4 frame of type t whose body is prefix followed by n copies of unit
// (2 or 3 bytes), written by hand as one literal run, one long match and a
// closing run of literals: about one byte per 255 of body, the way a
// hostile peer makes a small frame stand for a huge message.
inline std::string RepeatingLz4Frame(MessageType t, std::string_view prefix, std::string_view unit, uint64_t n) {
  const uint64_t closing = unit.size() == 2 ? 3 : 2;  // at least 5 literal bytes end a block
  std::string block;
  std::string lits = std::string(prefix) + std::string(unit);
  uint64_t match = (n - 1 - closing) * unit.size();
  block += static_cast<char>(lits.size() << 4 | 15);
  block += lits;
  block += static_cast<char>(unit.size());
  block += '\0';
  uint64_t ext = match - 4 - 15;
  block.append(ext / 255, '\xff');
  block += static_cast<char>(ext % 255);
  std::string tail;
  for (uint64_t i = 0; i < closing; i++) tail += unit;
  block += static_cast<char>(tail.size() << 4);
  block += tail;
  uint64_t body = prefix.size() + n * unit.size();
  std::string payload;
  for (int i = 3; i >= 0; i--) payload += static_cast<char>(body >> (8 * i));
  payload += block;
  Header h;
  h.Type = t;
  h.Compression = MessageCompressionLZ4;
  std::string hb = h.Marshal();
  std::string frame;
  frame += static_cast<char>(hb.size() >> 8);
  frame += static_cast<char>(hb.size());
  frame += hb;
  for (int i = 3; i >= 0; i--) frame += static_cast<char>(payload.size() >> (8 * i));
  return frame + payload;
}

// An index whose body is n empty file records (two bytes each).
inline std::string EmptyRecordsFrame(uint64_t n) { return RepeatingLz4Frame(MessageTypeIndex, "", std::string("\x12\x00", 2), n); }
// An index of one file record holding n empty blocks (three bytes each).
inline std::string EmptyBlocksFrame(uint64_t n) {
  std::string prefix = "\x12";
  for (uint64_t l = 3 * n; ; l >>= 7) {
    if (l < 0x80) {
      prefix += static_cast<char>(l);
      break;
    }
    prefix += static_cast<char>((l & 0x7f) | 0x80);
  }
  return RepeatingLz4Frame(MessageTypeIndex, prefix, std::string("\x82\x01\x00", 3), n);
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
