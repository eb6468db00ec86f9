/*
 * Checks the classification against a scripted connection that answers each request by table, with
 * a manual clock supplying the time for the deadlines. The Discover helper builds the clock,
 * connection and client, performs one run and hands back the result with the recorded sends and
 * the simulated time it took. StepOf links the two sides: it picks the scripted reply for a
 * request and later tells which step a recorded send belonged to. A step with no entry in the
 * table is met with silence, which is how the blocked and port-restricted cases arise.
 */
#include "stun/client.h"

#include <gtest/gtest.h>

#include <map>

#include "stun/testing_test.h"

namespace quillora::stun {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Datagram;
using testing::H;
using testing::ScriptConn;
using testing::Sent;

const std::string kA = "198.20.0.101:3478";       // the server
const std::string kAPort2 = "198.20.0.101:3479";  // its IP, other port
const std::string kC = "198.20.0.201:3479";       // its changed address
const std::string kCPort1 = "198.20.0.201:3478";  // the changed IP, first port
const std::string kM = "203.0.113.9:40000";       // what the server sees
const std::string kM2 = "203.0.113.9:40077";      // ... from another mapping

// The four requests of a full run, told apart by target and flags.
enum Step { kTest1 = 1, kTest2, kTest1C, kTest3 };

// A target other than kA is taken for the changed address. Each branch looks at one flag only: kA
// with change_ip is Test II, kC with change_port is Test III. The other flag is left for the
// Sequence test to check.
Step StepOf(const Sent& s) {
  if (s.to == kA) return s.change_ip ? kTest2 : kTest1;
  return s.change_port ? kTest3 : kTest1C;
}

// How the server and the path answer one step; every send of it.
struct Reply {
  std::string from;
  Answer answer;
  std::string raw;             // bytes to send instead of the answer
  bool foreign_first = false;  // an answer to another id arrives first
};

struct Run {
  // Declared before conn, and so destroyed after it, because the connection is built on this
  // clock.
  base::ManualClock clock;
  std::shared_ptr<ScriptConn> conn;
  Discovery d;
  std::vector<Sent> sent;
  base::Duration took{};
};

std::unique_ptr<Run> Discover(std::map<Step, Reply> replies, std::string local = "0.0.0.0:40000",
                              std::string server = kA, std::function<void(ScriptConn&)> setup = {},
                              std::function<void(Client&)> client_setup = {}) {
  auto run = std::make_unique<Run>();
  auto respond = [replies](const Sent& s, const std::string& id) {
    std::vector<Datagram> out;
    auto it = replies.find(StepOf(s));
    if (it == replies.end()) return out;
    const Reply& r = it->second;
    if (r.foreign_first) {
      std::string other = id;
      // XOR with a non-zero constant always changes the byte, so this ID can't equal the real one;
      // the index needs an ID of at least 16 bytes.
      other[15] = static_cast<char>(other[15] ^ 0x5A);
      // It goes ahead of the real answer, so the client has to read on within the same wait; a
      // resend would show up in the send count.
      out.push_back({r.answer.For(other), r.from});
    }
    out.push_back({r.raw.empty() ? r.answer.For(id) : r.raw, r.from});
    return out;
  };
  run->conn = std::make_shared<ScriptConn>(run->clock, respond, local);
  if (setup) setup(*run->conn);
  auto c = NewClientWithConnection(run->conn);
  c->SetClock(run->clock);
  c->SetServerAddr(server);
  if (client_setup) client_setup(*c);
  base::TimePoint t0 = run->clock.Now();
  run->d = c->Discover();
  // Measured on the manual clock, so a silent transaction counts as 9.5 s however long the test
  // really takes.
  run->took = run->clock.Now() - t0;
  run->sent = run->conn->sent();
  return run;
}

Reply Ok1() { return Reply{kA, Answer{H(kM), H(kC)}}; }

// The test sequence against a scripted server and path: each type and each
// server error, with the address that travels with the result.
TEST(Discover, Sequence) {
  Answer mapped{H(kM)};
  Answer no_mapped{};
  // The changed address is empty and only the other address is set, which takes the fallback in
  // Client::test.
  Answer other_only{H(kM), std::nullopt, H(kC)};
  // A header, then an attribute whose value runs past the datagram.
  std::string garbage = std::string("\x01\x01\x00\x08", 4) + std::string(16, 'x') + std::string("\x00\x01\x00\x08" "abc", 7);
  struct Case {
    const char* name;
    std::map<Step, Reply> replies;
    std::string local = "0.0.0.0:40000";
    NATType want;
    std::optional<std::string> host;
    std::string error;
    // An answered transaction costs one send and a silent one nine. Port restricted goes answer,
    // silence, answer, silence: 1 + 9 + 1 + 9 = 20; restricted gets its last answer: 1 + 9 + 1 + 1
    // = 12.
    size_t sends;
  } cases[] = {
      {"silent server", {}, "0.0.0.0:40000", NATBlocked, {}, "", 9},
      {"Test I from another port", {{kTest1, {kAPort2, mapped}}}, "0.0.0.0:40000", NATError, kM,
       std::string(kErrResponseAddr), 1},
      {"no changed address", {{kTest1, {kA, mapped}}}, "0.0.0.0:40000", NATError, kM,
       std::string(kErrNoChangedAddr), 1},
      {"other address stands in", {{kTest1, {kA, other_only}}, {kTest2, {kC, mapped}}}, "0.0.0.0:40000", NATFull,
       kM, "", 2},
      {"Test II from the server's IP", {{kTest1, Ok1()}, {kTest2, {kAPort2, mapped}}}, "0.0.0.0:40000", NATError,
       kM, std::string(kErrResponseAddr), 2},
      {"full cone", {{kTest1, Ok1()}, {kTest2, {kC, mapped}}}, "0.0.0.0:40000", NATFull, kM, "", 2},
      {"not behind a NAT", {{kTest1, Ok1()}, {kTest2, {kC, mapped}}}, kM, NATNone, kM, "", 2},
      {"symmetric UDP firewall", {{kTest1, Ok1()}}, kM, NATSymmetricUDPFirewall, kM, "", 10},
      {"changed address silent", {{kTest1, Ok1()}}, "0.0.0.0:40000", NATUnexpected, kM, "", 19},
      {"Test I to C from C's IP, other port", {{kTest1, Ok1()}, {kTest1C, {kCPort1, mapped}}}, "0.0.0.0:40000",
       NATError, kM, std::string(kErrResponseAddr), 11},
      {"symmetric", {{kTest1, Ok1()}, {kTest1C, {kC, Answer{H(kM2)}}}}, "0.0.0.0:40000", NATSymmetric, kM, "", 11},
      {"port restricted", {{kTest1, Ok1()}, {kTest1C, {kC, mapped}}}, "0.0.0.0:40000", NATPortRestricted, kM, "",
       20},
      {"restricted", {{kTest1, Ok1()}, {kTest1C, {kC, mapped}}, {kTest3, {kCPort1, mapped}}}, "0.0.0.0:40000",
       NATRestricted, kM, "", 12},
      {"Test III from another IP", {{kTest1, Ok1()}, {kTest1C, {kC, mapped}}, {kTest3, {kA, mapped}}},
       "0.0.0.0:40000", NATError, kM, std::string(kErrResponseAddr), 12},
      {"Test III from C itself", {{kTest1, Ok1()}, {kTest1C, {kC, mapped}}, {kTest3, {kC, mapped}}},
       "0.0.0.0:40000", NATError, kM, std::string(kErrResponseAddr), 12},
      // No mapped address where two must be compared: a server error, not
      // a crash or a made-up type.
      {"first response without mapped address",
       {{kTest1, {kA, Answer{std::nullopt, H(kC)}}}, {kTest1C, {kC, mapped}}}, "0.0.0.0:40000", NATError, {},
       std::string(kErrNoMappedAddr), 11},
      {"response of C without mapped address", {{kTest1, Ok1()}, {kTest1C, {kC, no_mapped}}}, "0.0.0.0:40000",
       NATError, kM, std::string(kErrNoMappedAddr), 11},
      {"an answer to another id is skipped", {{kTest1, Reply{kA, Answer{H(kM), H(kC)}, "", true}}, {kTest2, {kC, mapped}}},
       "0.0.0.0:40000", NATFull, kM, "", 2},
      {"malformed answer", {{kTest1, Reply{kA, {}, garbage}}},
       "0.0.0.0:40000", NATError, {}, std::string(kErrFormat), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Discover(c.replies, c.local);
    EXPECT_EQ(run->d.type, c.want) << NATTypeText(run->d.type);
    if (c.host) {
      ASSERT_TRUE(run->d.host);
      EXPECT_EQ(run->d.host->TransportAddr(), *c.host);
      EXPECT_EQ(run->d.host->family, kFamilyIPv4);
    } else {
      // The message operand is evaluated only when the check fails, that is, when a host exists,
      // so the dereference is valid.
      EXPECT_FALSE(run->d.host) << run->d.host->TransportAddr();
    }
    EXPECT_EQ(run->d.err ? run->d.err->Text() : "", c.error);
    EXPECT_EQ(run->sent.size(), c.sends);
    // The steps were asked with their flags: Test II both, Test III the port.
    for (const auto& s : run->sent) {
      Step st = StepOf(s);
      // StepOf ignores one flag per target, so these checks still catch a wrong one, such as
      // change_ip set on a request to the changed address.
      EXPECT_EQ(s.change_ip, st == kTest2);
      EXPECT_EQ(s.change_port, st == kTest2 || st == kTest3);
      // A plain request is 20 bytes of header and 24 of attributes; CHANGE-REQUEST adds a 4-byte
      // attribute header and a 4-byte value, giving 52.
      EXPECT_EQ(s.bytes.size(), st == kTest2 || st == kTest3 ? 52u : 44u);
    }
  }
}

// Nine sends at 0, 0.1, 0.3, 0.7, 1.5 s and then every 1.6 s, ending 9.5 s
// after the first: the waits come from the client's clock.
TEST(Discover, RetransmissionSchedule) {
  auto run = Discover({});
  EXPECT_EQ(run->d.type, NATBlocked);
  EXPECT_FALSE(run->d.err);
  ASSERT_EQ(run->sent.size(), 9u);
  std::vector<int64_t> at;
  for (const auto& s : run->sent) {
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(s.at - run->sent[0].at).count());
  }
  EXPECT_EQ(at, (std::vector<int64_t>{0, 100, 300, 700, 1500, 3100, 4700, 6300, 7900}));
  // The last send at 7900 ms is followed by a full 1600 ms wait before the run gives up.
  EXPECT_EQ(run->took, 9500ms);
  // Every send of one transaction repeats the same request.
  for (const auto& s : run->sent) EXPECT_EQ(s.bytes, run->sent[0].bytes);
}

TEST(Discover, TransportErrors) {
  struct Case {
    const char* name;
    std::function<void(ScriptConn&)> setup;
    std::string error;
    // A failed write isn't recorded as a send. The short write and the read error each come with
    // one recorded send and aren't retried, unlike a timeout.
    size_t sends;
  } cases[] = {
      {"send error", [](ScriptConn& c) { c.write_error_ = base::Error("sendto: network is unreachable"); },
       "sendto: network is unreachable", 0},
      {"short send", [](ScriptConn& c) { c.short_write_ = true; }, std::string(kErrShortSend), 1},
      {"read error", [](ScriptConn& c) { c.read_error_ = base::Error("recvfrom: connection refused"); },
       "recvfrom: connection refused", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Discover({{kTest1, Ok1()}}, "0.0.0.0:40000", kA, c.setup);
    EXPECT_EQ(run->d.type, NATError);
    EXPECT_FALSE(run->d.host);
    ASSERT_TRUE(run->d.err);
    EXPECT_EQ(run->d.err->Text(), c.error);
    EXPECT_EQ(run->sent.size(), c.sends);
  }
}

TEST(Discover, ServerAddress) {
  // Empty: the built-in default, a setting on port 3478.
  EXPECT_TRUE(DefaultServerAddr().ends_with(":3478")) << DefaultServerAddr();
  std::string saved = DefaultServerAddr();
  SetDefaultServerAddr(kA);
  auto run = Discover({}, "0.0.0.0:40000", "");
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // process-wide default changed for later tests.
  SetDefaultServerAddr(saved);
  ASSERT_FALSE(run->sent.empty());
  EXPECT_EQ(run->sent[0].to, kA);
  EXPECT_EQ(run->d.type, NATBlocked);

  // An address that does not resolve ends the run before anything is sent.
  for (std::string bad : {"no-port", "198.20.0.101:99999", "name.invalid:3478"}) {
    SCOPED_TRACE(bad);
    auto r = Discover({}, "0.0.0.0:40000", bad);
    EXPECT_EQ(r->d.type, NATError);
    EXPECT_FALSE(r->d.host);
    EXPECT_TRUE(r->d.err);
    EXPECT_TRUE(r->sent.empty());
  }
}

// Collects the log in memory. Both methods lock mu, and Text returns a copy, so the caller's text
// doesn't change under later writes.
class StringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    std::lock_guard lk(mu);
    text.append(p);
    return p.size();
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// The two switches: the steps with debug, hex dumps with info, nothing
// while both are off.
TEST(Discover, LogSwitches) {
  struct Case {
    bool debug, info;
    std::vector<std::string> present, absent;
  } cases[] = {
      {false, false, {}, {"Do Test1", "00000000"}},
      {true, false,
       {"Do Test1\n", "Do Test2\n", "Send To: " + kA + "\n",
        "Received: {packet nil: false, local: " + kM + ", remote: " + kA + ", changed: " + kC +
            ", other: <nil>, identical: false}\n",
        "Received: Nil\n", "Do Test3\n"},
       {"00000000"}},
      {false, true, {"\n00000000  00 01 00 18 21 12 a4 42", "00000010  "}, {"Do Test1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "debug " << c.debug << " info " << c.info);
    auto w = std::make_shared<StringWriter>();
    auto log = logger::NewLogger(w);
    auto run = Discover({{kTest1, Ok1()}, {kTest1C, {kC, Answer{H(kM)}}}},
                        "0.0.0.0:40000", kA, {}, [&](Client& cl) {
                          // The client keeps this raw pointer, so log has to outlive the run; it
                          // is declared ahead of it in the loop body.
                          cl.Log().out = log.get();
                          cl.Log().debug = c.debug;
                          cl.Log().info = c.info;
                        });
    EXPECT_EQ(run->d.type, NATPortRestricted);
    std::string text = w->Text();
    if (!c.debug && !c.info) {
      EXPECT_EQ(text, "");
    }
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  }
}

}  // namespace
}  // namespace quillora::stun
