// Test fixtures: a raw peer that speaks frames by hand, and loopback pairs.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>

#include "lib/base/conn.h"
#include "smux/frame.h"
#include "smux/harness.h"
#include "smux/session.h"
#include "smux/stream.h"

namespace quillora::smux {

using SessionTestPeer = SessionHarness;

}  // namespace quillora::smux

namespace quillora::smux::testing {

using namespace std::chrono_literals;

// How long a test waits for something that should happen at once before
// it fails with a message instead of hanging.
inline constexpr base::Duration kTestBound = 30s;

// Waits until `clock` has at least n timers armed (the tasks under test
// reached their waits).
inline ::testing::AssertionResult TimersArmed(const base::ManualClock& clock, size_t n) {
  base::TimePoint until = base::RealClock().Now() + kTestBound;
  while (clock.Pending() < n) {
    if (base::RealClock().Now() > until) {
      return ::testing::AssertionFailure() << clock.Pending() << " timers armed, waited for " << n;
    }
    std::this_thread::sleep_for(1ms);
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult ClosedWithin(const base::StopSignal& s, base::Duration bound = kTestBound) {
  if (s.WaitFor(bound)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not closed within " << std::chrono::duration<double>(bound).count()
                                       << " s";
}

// The far end of a session's connection, driven frame by frame. Each
// receive fails after kTestBound.
struct RawPeer {
  base::ConnPtr c;
  void Send(uint8_t cmd, uint32_t sid, std::string_view payload = {}, uint8_t ver = kVersion) {
    char h[kHeaderSize];
    EncodeHeader(Header{ver, cmd, static_cast<uint16_t>(payload.size()), sid}, h);
    std::string f(h, kHeaderSize);
    f += payload;
    ASSERT_TRUE(c->Write(f).has_value());
  }
  Header Recv(std::string* payload = nullptr) {
    (void)c->SetReadDeadline(base::RealClock().Now() + kTestBound);
    Header h;
    std::string buf(65536, '\0');
    auto s = ReadFrame(*c, &h, buf);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    if (payload) payload->assign(buf.data(), s ? h.length : 0);
    return h;
  }
  // Skips pings (not their answers).
  Header RecvSkipNop(std::string* payload = nullptr) {
    while (true) {
      Header h = Recv(payload);
      if (h.cmd != cmdNOP) return h;
    }
  }
  // Skips keep-alive frames.
  Header RecvData(std::string* payload = nullptr) {
    while (true) {
      Header h = Recv(payload);
      if (h.cmd != cmdNOP && h.cmd != cmdACK) return h;
    }
  }
};

// Closes a session when the test ends, early or not, before the clock it
// uses goes away.
struct SessionCloser {
  std::shared_ptr<Session> s;
  ~SessionCloser() {
    if (s) s->Close();
  }
};

inline std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Deterministic bytes that differ per stream.
inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

struct TcpPair {
  base::ConnPtr client, server;
};

inline TcpPair LoopbackTcp() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  TcpPair p;
  std::thread t([&] {
    auto c = (*l)->Accept();
    EXPECT_TRUE(c.has_value());
    p.server = *c;
  });
  auto c = base::Dial("tcp", (*l)->ListenAddr().address);
  EXPECT_TRUE(c.has_value());
  p.client = *c;
  t.join();
  (*l)->Close();
  return p;
}

}  // namespace quillora::smux::testing
