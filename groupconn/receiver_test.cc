// The receiving half against a scripted sender over in-process pairs, on a
// manual clock.
#include "groupconn/receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "groupconn/errors.h"
#include "groupconn/frame.h"
#include "groupconn/stats.h"
#include "groupconn/testing.h"
#include "lib/logger/logger.h"
#include "sdkbase/message/groupframe.h"

namespace quillora::groupconn {
namespace {

using namespace std::chrono_literals;
using sdkbase::message::GroupConnAckMessage;

using testing::Eventually;
using testing::FixedRand;
using testing::kBound;
using testing::LogCapture;

// A member connection whose reads can be made to fail as a reset would.
class ResettableConn final : public connDieChecker {
 public:
  // Shares ownership of the wrapped end c, so the pair stays alive as long as either the test or
  // the receiver still holds this object.
  explicit ResettableConn(base::ConnPtr c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The wrapped read runs first and the flag is looked at afterwards. A read that was already
    // waiting when Reset is called therefore still reports the reset and not a plain end of
    // stream. Bytes that arrived with that read are dropped in favour of the error.
    auto r = c_->Read(buf);
    if (reset_) return base::Fail("read: connection reset by peer");
    return r;
  }
  base::Result<size_t> Write(std::string_view d) override { return c_->Write(d); }
  // Fires the die signal after closing the wrapped end, and reports success whatever that close
  // returned. Tests wait on this signal to learn that the receiver has let go of a member.
  base::Status Close() override {
    (void)c_->Close();
    die_.Close();
    return base::Ok();
  }
  base::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }
  const base::StopSignal& GetDieCh() override { return die_; }
  // The flag must be set before the close; the other way round, a read ended by the close could
  // return before the flag is up and look like an ordinary end. The die signal is left alone, so
  // the receiver has to find out from the failed read.
  void Reset() {
    reset_ = true;
    (void)c_->Close();
  }

 private:
  base::ConnPtr c_;
  // Atomic because the test thread sets it while the member's read task checks it.
  std::atomic<bool> reset_{false};
  base::StopSignal die_;
};

// The sender's end of one member connection.
struct Member {
  // The end the test writes frames to and reads acknowledgements from.
  base::ConnPtr far;
  // The end handed to the receiver. It keeps its concrete type so that a test can call Reset and
  // watch the die signal.
  std::shared_ptr<ResettableConn> near;

  // The default of 1 MiB lets a script write its frames without waiting for the receiver to read
  // them; the bound test passes 4096 so that a sender is held back early.
  static Member Make(size_t buffer = 1 << 20) {
    auto [a, b] = base::ConnPair(buffer);
    return Member{b, std::make_shared<ResettableConn>(a)};
  }
  bool Raw(std::string_view bytes) const { return far->Write(bytes).has_value(); }
  // Header and payload leave in one write. The length goes into a 16-bit field, so a payload must
  // stay below 65536 bytes. Frame(1, "abc") sends a header with size 3, sequence 1 and echo 0,
  // followed by the three bytes.
  bool Frame(uint32_t seq, std::string_view payload, uint32_t echo = 0) const {
    std::string f(kFrameHeaderSize, '\0');
    PutFrameHeader(f.data(), FrameHeader{static_cast<uint16_t>(payload.size()), seq, echo});
    f += payload;
    return Raw(f);
  }
  // The next acknowledgement the receiver wrote on this member.
  base::Result<GroupConnAckMessage> NextAck(base::Duration within = kBound) const {
    (void)far->SetReadDeadline(base::RealClock().Now() + within);
    GroupConnAckMessage m;
    // The deadline around this read is on the real clock, because the pair knows nothing of the
    // manual clock the receiver runs on. It is cleared before the result is looked at, so a
    // timed-out wait does not spoil later reads on the same end.
    auto t = sdkbase::message::ReadGroupFrameInto(*far, m);
    (void)far->SetReadDeadline(base::TimePoint{});
    if (!t) return base::Fail(t.error());
    // Another type of control message counts as a failure and is not skipped, so a test notices
    // anything unexpected on the member.
    if (*t != sdkbase::message::kGroupFrameAck) return base::Fail("control message of type " + std::to_string(*t));
    return m;
  }
  // True for a timeout alone: an acknowledgement, a closed connection or another message type all
  // give false, so a broken member cannot pass for a silent one. The wait takes real time and
  // leaves the manual clock where it is.
  bool NoAckWithin(base::Duration d) const {
    auto a = NextAck(d);
    return !a && a.error().Timeout();
  }
};

// Stands in for the manager by accepting every property, recording closes and dial times, and
// refusing every dial. Its methods are called from the receiver's tasks while the test reads the
// records, hence the lock.
class FakeManager final : public GroupStreamManager {
 public:
  explicit FakeManager(base::Clock& clock, bool dialer) : clock_(clock), dialer_(dialer) {}
  bool CheckConnProperty(uint32_t, const GroupConnProperty&) override { return true; }
  void CloseStreamFrom(uint32_t streamId, bool fromSender) override {
    std::lock_guard lk(mu_);
    closes_.emplace_back(streamId, fromSender);
  }
  bool IsDialer() override { return dialer_; }
  base::Result<StandbyStream> OpenStandbyStream(uint32_t, uint32_t connId, int, int, bool sender,
                                                const GroupConnProperty&) override {
    std::lock_guard lk(mu_);
    // Taken from the manual clock, so the redial test can compare the gaps to the exact second.
    dials_.push_back(clock_.Now());
    EXPECT_FALSE(sender);
    // The dialing test has two members and member 0 is given at creation, so 1 is the one id that
    // may be dialed.
    EXPECT_EQ(connId, 1u);
    // A refusal keeps the member without a connection, which is what makes the receiver try again
    // later.
    return base::Fail("refused");
  }
  // Returns a copy made under the lock, so the caller can walk it while tasks go on appending.
  std::vector<std::pair<uint32_t, bool>> Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }
  std::vector<base::TimePoint> Dials() {
    std::lock_guard lk(mu_);
    return dials_;
  }

 private:
  base::Clock& clock_;
  const bool dialer_;
  std::mutex mu_;
  std::vector<std::pair<uint32_t, bool>> closes_;  // guarded by mu_
  std::vector<base::TimePoint> dials_;             // guarded by mu_
};

// What one Read gave. The data is filled on success alone and is empty for both an error and a
// read of 0 bytes, so r has to be checked to tell them apart.
struct Outcome {
  base::Result<size_t> r = size_t{0};
  std::string data;
};

// Every test leaves the receiving side with as many buffers returned as
// taken once its receivers are gone.
class ReceiverTest : public ::testing::Test {
 protected:
  // The log texts that some tests count contain this number as "streamId= 77"; changing it here
  // means changing them too.
  static constexpr uint32_t kStream = 77;

  // Creates a far and a near end for each of the n members but hands just member 0 to the
  // receiver. The others stay idle until a test installs them with Put. The empty property list
  // gives every member the default.
  void Make(int n, int seqFeatureMax, int seqMustRecv, bool dialer = false, size_t buffer = 1 << 20) {
    mgr_ = std::make_shared<FakeManager>(clock_, dialer);
    members_.clear();
    for (int i = 0; i < n; i++) members_.push_back(Member::Make(buffer));
    auto r = NewGroupReceiver(kStream, n, seqFeatureMax, seqMustRecv, {}, members_[0].near, 0, mgr_, clock_,
                              std::make_shared<FixedRand>());
    ASSERT_TRUE(r) << r.error().Text();
    r_ = *r;
  }
  // Installs member i as the listener would, with generation `unique`.
  base::Status Put(int i, uint32_t unique) {
    GroupConnRequest req;
    req.StreamId = kStream;
    req.ConnId = static_cast<uint32_t>(i);
    req.Unique = unique;
    // The index serves as member id and as position in members_. A test that wants another
    // connection under the same id replaces members_[i] first and then calls Put again.
    return r_->putConnFromListener(req, members_[i].near);
  }
  void TearDown() override {
    // A test may have closed the receiver already, in which case this gives "die"; the result is
    // of no interest here.
    if (r_) (void)r_->Close();
    r_.reset();
    members_.clear();
    // Read after Close has joined the receiver's tasks and the fixture has dropped its reference.
    // Taken earlier, buffers still in the ring and loops still running would show up as
    // differences.
    auto stats = GetStats();
    EXPECT_EQ(stats[4], stats[5]) << "receiver buffers taken and returned";
    EXPECT_EQ(stats[6], stats[7]) << "receiver loops started and ended";
  }

  std::future<Outcome> StartRead(size_t n) {
    // The task keeps its own reference, so the receiver outlives the read even if the fixture
    // replaces or drops r_ meanwhile.
    auto r = r_;
    // The launch policy matters: a deferred task would not start until get, and the waits on the
    // future would never see it ready.
    return std::async(std::launch::async, [r, n] {
      Outcome o;
      std::string buf(n, '\0');
      o.r = r->Read(buf);
      if (o.r) o.data = buf.substr(0, *o.r);
      return o;
    });
  }
  // A read that does not return within the real-time limit is recorded as a failure, and the
  // receiver is closed to release it. Without that close, the get below would hang the whole test
  // run.
  Outcome Await(std::future<Outcome>& f) {
    if (f.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "Read did not return";
      (void)r_->Close();
    }
    return f.get();
  }
  // Runs the read on another thread although the caller waits for it, so that a read with nothing
  // to return becomes a test failure and not a hang. The manual clock stands still meanwhile.
  Outcome ReadNow(size_t n) {
    auto f = StartRead(n);
    return Await(f);
  }
  // A read with a deadline 1 s ahead that nothing satisfies: the clock is
  // moved on until the read returns (other timers may be armed meanwhile,
  // so the read's own one is not told apart).
  Outcome ReadUntilDeadline(size_t n) {
    (void)r_->SetReadDeadline(clock_.Now() + 1s);
    auto f = StartRead(n);
    auto until = std::chrono::steady_clock::now() + kBound;
    // Each 5 ms of real time without a result moves the manual clock on by one second. The clock
    // may thus end more than a second later than it began, and other timers of the receiver may
    // fire on the way.
    while (f.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
      clock_.Advance(1s);
    }
    Outcome o = Await(f);
    (void)r_->SetReadDeadline(base::TimePoint{});
    return o;
  }

  // Declared ahead of the manager and the receiver because both keep a reference to it; members
  // are destroyed in reverse order, so the clock goes last.
  base::ManualClock clock_;
  std::shared_ptr<FakeManager> mgr_;
  std::vector<Member> members_;
  GroupReceiverPtr r_;
};

// ---- The edge list as one table of scripts ----

struct Step {
  // One kind of action or expectation; the fields below are shared, and each kind uses those named
  // beside it. The step helpers fill the first five fields by position, so their order must not
  // change.
  enum Kind {
    kFrame,     // member, seq, data, echo
    kRaw,       // member, data: bytes as they are
    kReset,     // member: reads fail as after a reset
    kEof,       // member: the sender closes its end
    kRead,      // n: expect data, or the end (want_end), or the error want_err
    kTimedOut,  // n: a read with a deadline that passes gives "i/o timeout"
    kHeld,      // n: the receiving side holds n pool buffers (frames taken in)
    kClose,     // Close gives want_err ("" for no error)
    kWrite,     // Write gives want_err
    kTold,      // the manager was told n times that the receiving half ended
  } kind;
  int member = 0;
  uint32_t seq = 0;
  std::string data;
  uint32_t echo = 0;
  size_t n = 0;
  // The runner looks at want_err first, then at this flag, and compares data when neither is set.
  bool want_end = false;
  std::string want_err;
};

Step F(uint32_t seq, std::string data, uint32_t echo = 0) { return {Step::kFrame, 0, seq, std::move(data), echo}; }
Step Raw(std::string bytes) { return {Step::kRaw, 0, 0, std::move(bytes)}; }
// An empty want matches any successful read of 0 bytes, so it suits a zero-length buffer as well
// as a read after the stream is over.
Step Read(size_t n, std::string want) {
  Step s{Step::kRead};
  s.n = n;
  s.data = std::move(want);
  return s;
}
// Asks for 100 bytes on purpose: a zero-length buffer gives 0 on an open stream too and would
// prove nothing about the end.
Step ReadEnd() {
  Step s{Step::kRead};
  s.n = 100;
  s.want_end = true;
  return s;
}
Step ReadErr(size_t n, std::string err) {
  Step s{Step::kRead};
  s.n = n;
  s.want_err = std::move(err);
  return s;
}
Step TimedOut() { return {Step::kTimedOut}; }
// The count is relative to what was held before the first step. Besides checking, it makes the
// script wait until the frames written so far have been taken in, for example before a reset that
// could otherwise overtake them.
Step Held(size_t n) {
  Step s{Step::kHeld};
  s.n = n;
  return s;
}
Step CloseGives(std::string err) {
  Step s{Step::kClose};
  s.want_err = std::move(err);
  return s;
}
Step Told(size_t n) {
  Step s{Step::kTold};
  s.n = n;
  return s;
}
Step Of(Step::Kind k) { return {k}; }

// The eight close bytes as an ordinary payload, so that a script can pair them with any sequence
// number and echo. With echo 0 they end the stream; with echo 5 they are data.
std::string Notice() { return std::string(reinterpret_cast<const char*>(kCloseNoticeBytes.data()), 8); }
// A header on its own, which lets a script announce a size that no valid frame has, such as 0 or
// 8193.
std::string Header(uint16_t size, uint32_t seq, uint32_t echo) {
  std::string h(kFrameHeaderSize, '\0');
  PutFrameHeader(h.data(), FrameHeader{size, seq, echo});
  return h;
}

// One scripted run over a single member. The name also becomes the test name, so it must stay
// unique after its punctuation has been replaced.
struct Script {
  const char* name;
  int seqFeatureMax;
  std::vector<Step> steps;
};

// Found by the test framework through its name and argument types; failures then show the script's
// name in place of a dump of its bytes.
void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

class ReceiverScript : public ReceiverTest, public ::testing::WithParamInterface<Script> {};

TEST_P(ReceiverScript, Runs) {
  const Script& s = GetParam();
  Make(1, s.seqFeatureMax, 32);
  // Pool buffers held before any frame: the acknowledgement task's one.
  ASSERT_TRUE(Eventually([] { return ReceiverBuffers().held >= 1; }));
  // Baseline for the kHeld steps. It has to be taken after the wait above, or the acknowledgement
  // task's buffer would be counted as a frame.
  const int64_t base_held = ReceiverBuffers().held;
  int i = 0;
  for (const Step& st : s.steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    const Member& m = members_[st.member];
    switch (st.kind) {
      case Step::kFrame: ASSERT_TRUE(m.Frame(st.seq, st.data, st.echo)); break;
      case Step::kRaw: ASSERT_TRUE(m.Raw(st.data)); break;
      case Step::kReset: m.near->Reset(); break;
      // Closes the writing direction alone, so the receiver sees a clean end of this member and
      // not a failed read.
      case Step::kEof: (void)m.far->CloseWrite(); break;
      case Step::kRead: {
        Outcome o = ReadNow(st.n);
        if (!st.want_err.empty()) {
          ASSERT_FALSE(o.r) << "got " << o.data.size() << " bytes";
          EXPECT_EQ(o.r.error().Text(), st.want_err);
        } else {
          ASSERT_TRUE(o.r) << o.r.error().Text();
          if (st.want_end) {
            EXPECT_EQ(*o.r, 0u) << "not the end: " << o.data;
          } else {
            EXPECT_EQ(o.data, st.data);
          }
        }
        break;
      }
      case Step::kTimedOut: {
        // The size is fixed at 100 bytes; the step's n is not used.
        Outcome o = ReadUntilDeadline(100);
        ASSERT_FALSE(o.r) << "got " << o.data;
        EXPECT_EQ(o.r.error().Text(), "i/o timeout");
        EXPECT_TRUE(o.r.error().Timeout());
        // A timeout has to count as temporary because the stream goes on after it: scripts write
        // and read more frames following such a step.
        EXPECT_TRUE(Temporary(o.r.error()));
        break;
      }
      case Step::kHeld:
        // Frames are placed on the member's own task some time after the write, hence the wait. A
        // partly read frame still counts as one buffer, and a dropped frame counts as none.
        EXPECT_TRUE(Eventually([&] { return ReceiverBuffers().held == base_held + static_cast<int64_t>(st.n); }))
            << "held " << ReceiverBuffers().held - base_held;
        break;
      case Step::kClose: {
        auto c = r_->Close();
        if (st.want_err.empty()) {
          EXPECT_TRUE(c) << c.error().Text();
        } else {
          ASSERT_FALSE(c);
          EXPECT_EQ(c.error().Text(), st.want_err);
        }
        break;
      }
      case Step::kWrite: {
        auto w = r_->Write("x");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().Text(), "not supported");
        break;
      }
      case Step::kTold: {
        auto told = [&] {
          size_t k = 0;
          for (auto& c : mgr_->Closes()) k += c == std::make_pair(kStream, false);
          return k;
        };
        // Waits for at least n notices and then compares exactly, so one too many fails as well.
        // With n = 0 the wait passes at once, and the step says just that no notice has come up to
        // now.
        EXPECT_TRUE(Eventually([&] { return told() >= st.n; }));
        EXPECT_EQ(told(), st.n) << "told the manager";
        // Also rules out notices for another stream or for the sending half, which the filtered
        // count leaves out.
        EXPECT_EQ(mgr_->Closes().size(), st.n);
        break;
      }
    }
    if (HasFatalFailure()) return;
  }
}

// The largest payload a member accepts; the scripts check that one byte more ends the member.
const std::string k8192(8192, 'z');

// Frames 1..n of one byte each ('A', 'B', ...), then one read of them
// all: more frames than a read takes out of the ring to copy them outside
// the lock, so the last ones are copied under it. Frame 1 comes last, so
// that all become ready at once.
std::vector<Step> OneByteFrames(uint32_t n) {
  std::vector<Step> steps;
  std::string all;
  // The letters repeat after 26, so with n = 40 the text is A to Z followed by A to N, and a lost
  // or swapped frame shows in the comparison.
  for (uint32_t s = 1; s <= n; s++) all += static_cast<char>('A' + (s - 1) % 26);
  for (uint32_t s = 2; s <= n; s++) steps.push_back(F(s, all.substr(s - 1, 1)));
  steps.push_back(F(1, all.substr(0, 1)));
  steps.push_back(Held(n));
  // With 40 frames ready, 32 leave the ring whole and are copied outside the lock, and the other 8
  // are copied under it. The size of 100 limits n to 100, since all bytes must fit one read.
  steps.push_back(Read(100, all));
  steps.push_back(Held(0));
  return steps;
}

// Scripts mix writes with expectations, so the order of steps counts. In the read across frames, 3
// bytes are taken first; the read of 15 then gets the 7 left of frame 1, all 6 of frame 2 and 2 of
// frame 3, which leaves frames 3 and 4 held. In the close notice script, Told(0) after the notice
// shows that the manager hears of the end when the reader reaches it, not when the notice arrives.
INSTANTIATE_TEST_SUITE_P(
    EdgeList, ReceiverScript,
    ::testing::Values(
        Script{"frames 2 and 3 before 1, then a duplicate of 2",
               320,
               {F(2, "bb"), F(3, "cc"), TimedOut(), F(1, "aa"), Read(100, "aabbcc"), F(2, "XX"), Held(0),
                F(4, "dd"), Read(100, "dd"), Held(0)}},
        Script{"the window edge at seqFeatureMax",
               8,
               // Nothing placed yet (lastMaxSeqEnd 0): frame 8 is dropped,
               // frame 7 kept.
               {F(8, "h"), F(7, "g"), F(1, "1"), F(2, "2"), F(3, "3"), F(4, "4"), F(5, "5"), F(6, "6"), Held(7),
                Read(100, "123456g"), TimedOut(), F(8, "H"), Read(100, "H"), Held(0)}},
        Script{"3-byte reads of a 10-byte frame",
               320,
               {F(1, "0123456789"), Read(3, "012"), Read(3, "345"), Read(3, "678"), Read(3, "9"), Held(0)}},
        Script{"a close with a partly read frame and an unread one returns every buffer",
               320,
               {F(1, "0123456789"), F(2, "ab"), F(4, "ahead"), Held(3), Read(3, "012"), CloseGives("")}},
        Script{"a close notice after unread frames",
               320,
               {F(1, "a"), F(2, "b"), F(3, Notice()), Held(2), Told(0), Read(1, "a"), Read(1, "b"), ReadEnd(),
                Told(1), CloseGives("die"), Read(0, ""), Told(1)}},
        Script{"an empty stream ends with a notice of sequence 1",
               320,
               {Raw(CloseNoticeFrame(1)), ReadEnd(), Told(1)}},
        Script{"the close bytes with echo 5 are data; with echo 0 the end",
               320,
               {F(1, Notice(), 5), Read(100, Notice()), F(2, Notice(), 0), ReadEnd()}},
        Script{"member 0 reset with 2 frames ready",
               320,
               {F(1, "a"), F(2, "b"), Held(2), Of(Step::kReset), Read(1, "a"), Read(5, "b"),
                ReadErr(5, "broken pipe"), Told(1), ReadErr(0, "broken pipe"), CloseGives("die")}},
        Script{"end of stream on member 0 leaves the stream open",
               320,
               {F(1, "a"), Of(Step::kEof), Read(5, "a"), TimedOut(), Read(0, ""), Told(0), CloseGives(""),
                Told(1), Read(5, "")}},
        Script{"a read from inside a frame over whole frames into part of the next",
               320,
               {F(2, "abcdef"), F(3, "ghij"), F(4, "klmn"), F(1, "0123456789"), Held(4), Read(3, "012"),
                Read(15, "3456789abcdefgh"), Held(2), Read(100, "ijklmn"), Held(0)}},
        Script{"a read over 40 ready frames", 320, OneByteFrames(40)},
        Script{"8192 payload bytes pass",
               320,
               {F(1, k8192), Read(10000, k8192)}},
        Script{"a header announcing 8193 bytes ends member 0 with invalid conn",
               320,
               {F(1, "a"), Held(1), Raw(Header(8193, 2, 0) + std::string(8193, 'q')), Read(5, "a"),
                ReadErr(5, "broken pipe"), Told(1)}},
        Script{"a frame with sequence 0 closes the stream",
               320,
               // The ready byte is discarded with the stream.
               {F(1, "a"), Held(1), F(0, "x"), Told(1), ReadErr(5, "broken pipe")}},
        Script{"an empty frame that is no notice closes the stream",
               320,
               {Raw(Header(0, 1, 0)), ReadErr(5, "broken pipe"), Told(1)}},
        Script{"Write is not supported, a second Close gives die",
               320,
               {Of(Step::kWrite), CloseGives(""), CloseGives("die"), Told(1)}}),
    [](const ::testing::TestParamInfo<Script>& info) {
      std::string n;
      // Test names may hold letters, digits and underscores, so "3-byte reads" becomes
      // "3_byte_reads".
      for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST_F(ReceiverTest, OversizedHeaderIsLoggedAndDropsTheMember) {
  // Counts are taken before the receiver exists and compared as increases, because other tests in
  // the same process may have logged the same lines.
  size_t before = LogCapture::Count("dataSize error, dataSize= 8193");
  size_t ended = LogCapture::Count("receiver main conn read, streamId= 77 err= invalid conn");
  Make(1, 320, 32);
  // No payload follows, so the receiver has to refuse on the header alone and must not wait for
  // the announced 8193 bytes.
  ASSERT_TRUE(members_[0].Raw(Header(8193, 1, 0)));
  EXPECT_TRUE(Eventually([&] { return LogCapture::Count("dataSize error, dataSize= 8193") > before; }));
  EXPECT_TRUE(Eventually([&] {
    return LogCapture::Count("receiver main conn read, streamId= 77 err= invalid conn") > ended;
  })) << "member 0 ends with invalid conn";
  char c;
  (void)members_[0].far->SetReadDeadline(base::RealClock().Now() + kBound);
  auto r = members_[0].far->Read(std::span<char>(&c, 1));
  ASSERT_TRUE(r) << r.error().Text();
  // A successful read of 0 bytes is the end of the stream; a member left open would run into the
  // deadline and give an error.
  EXPECT_EQ(*r, 0u) << "the member connection is closed";
}

// A Read that waits for bytes ends with the stream however it ends.
TEST_F(ReceiverTest, WaitingReadEndsWithTheStream) {
  struct Case {
    const char* name;
    std::function<void()> end;
    const char* want_err;  // nullptr: the clean end
  } cases[] = {
      {"member 0 reset", [this] { members_[0].near->Reset(); }, "broken pipe"},
      {"close notice", [this] { ASSERT_TRUE(members_[0].Raw(CloseNoticeFrame(1))); }, nullptr},
      {"Close", [this] { ASSERT_TRUE(r_->Close()); }, nullptr},
      {"sequence 0", [this] { ASSERT_TRUE(members_[0].Frame(0, "x")); }, "broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(1, 320, 32);
    // The deadline is there to make the waiting read visible: once it waits, it arms a timer and
    // the pending count rises. The clock is not advanced in this test, so the deadline itself does
    // not pass.
    size_t before = clock_.Pending();
    (void)r_->SetReadDeadline(clock_.Now() + 1s);
    auto f = StartRead(10);
    ASSERT_TRUE(Eventually([&] { return clock_.Pending() > before; })) << "the read waits";
    // Must come after the read is known to wait; otherwise the case would test a read that starts
    // on a stream already ended.
    c.end();
    Outcome o = Await(f);
    if (c.want_err) {
      ASSERT_FALSE(o.r);
      EXPECT_EQ(o.r.error().Text(), c.want_err);
    } else {
      ASSERT_TRUE(o.r) << o.r.error().Text();
      EXPECT_EQ(*o.r, 0u);
    }
    (void)r_->Close();
  }
}

// Whether the pieces, each list in its own order, interleave into want.
bool Interleaves(const std::string& want, const std::vector<std::vector<std::string>>& lists) {
  // Positions from which the rest cannot be matched. The offset in want follows from how many
  // pieces of each list are used, so next alone identifies a position, and remembering it keeps
  // the search from repeating dead branches.
  std::set<std::vector<size_t>> dead;
  // Tries each list's next piece at the current offset and backs out when the rest fails. For want
  // "aba" with lists {"a"} and {"ab"}, taking "a" first leaves "ba", which "ab" does not match;
  // after undoing that, "ab" and then "a" fit.
  std::function<bool(std::vector<size_t>&, size_t)> walk = [&](std::vector<size_t>& next, size_t at) {
    if (at == want.size()) {
      for (size_t k = 0; k < lists.size(); k++) {
        // A piece left over means the readers got more than the stream held.
        if (next[k] != lists[k].size()) return false;
      }
      return true;
    }
    if (dead.count(next)) return false;
    for (size_t k = 0; k < lists.size(); k++) {
      if (next[k] == lists[k].size()) continue;
      const std::string& p = lists[k][next[k]];
      if (want.compare(at, p.size(), p) != 0) continue;
      next[k]++;
      bool ok = walk(next, at + p.size());
      // The vector is shared by all levels of the search, so the step is undone before the next
      // list is tried or the position is recorded as dead.
      next[k]--;
      if (ok) return true;
    }
    dead.insert(next);
    return false;
  };
  std::vector<size_t> next(lists.size(), 0);
  return walk(next, 0);
}

// Concurrent readers take consecutive pieces: together they get the
// stream once, each in order.
TEST_F(ReceiverTest, ConcurrentReadsShareTheStream) {
  Make(1, 320, 32);
  // A fixed seed gives the same frames on every run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::string want;
  std::vector<size_t> frame_sizes;
  for (int k = 0; k < 200; k++) {
    // Lengths run from 1 to 50 while the readers' buffers hold 37 bytes, so some reads split a
    // frame and others may span several.
    size_t len = 1 + gen() % 50;
    frame_sizes.push_back(len);
    for (size_t i = 0; i < len; i++) want += static_cast<char>(gen());
  }
  std::vector<std::vector<std::string>> pieces(3);
  std::atomic<size_t> total{0};
  std::vector<std::thread> readers;
  for (auto& mine : pieces) {
    // Each thread gets a pointer to its own list and appends to it without a lock; the lists are
    // looked at after the threads are joined.
    readers.emplace_back([&, r = r_, mine = &mine] {
      std::string buf(37, '\0');
      while (total.load() < want.size()) {
        auto n = r->Read(buf);
        if (!n || *n == 0) return;
        mine->push_back(buf.substr(0, *n));
        // Counted after the piece is stored, so once the total reaches the stream's length every
        // piece is in its list.
        total += *n;
      }
    });
  }
  size_t off = 0;
  for (size_t k = 0; k < frame_sizes.size(); k++) {
    // Sequence numbers start at 1, hence k + 1. The 200 frames stay inside the window of 320 even
    // if the readers take nothing yet.
    ASSERT_TRUE(members_[0].Frame(static_cast<uint32_t>(k + 1), want.substr(off, frame_sizes[k])));
    off += frame_sizes[k];
  }
  EXPECT_TRUE(Eventually([&] { return total.load() == want.size(); })) << total.load() << " of " << want.size();
  (void)r_->Close();
  // A reader may be waiting for bytes that will not come once the stream is used up; the close
  // just before is what lets it return and be joined.
  for (auto& t : readers) t.join();
  EXPECT_TRUE(Interleaves(want, pieces));
}

TEST_F(ReceiverTest, WaitingReadKeepsTheDeadlineItStartedWith) {
  Make(1, 320, 32);
  auto f = StartRead(10);
  // The read must be waiting before the deadline is set (one that starts
  // after it takes it); nothing shows that from outside, so it gets time.
  std::this_thread::sleep_for(200ms);
  (void)r_->SetReadDeadline(clock_.Now() + 1s);
  // Goes one second past the new deadline, so a read that had wrongly picked it up would now time
  // out.
  clock_.Advance(2s);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout) << "the later deadline does not apply";
  ASSERT_TRUE(members_[0].Frame(1, "late"));
  EXPECT_EQ(Await(f).data, "late");
}

// ---- Acknowledgements ----

TEST_F(ReceiverTest, ThirtyThirdNewFrameIsAcknowledgedAtOnce) {
  Make(1, 200, 32);
  const Member& m = members_[0];
  for (uint32_t s = 1; s <= 32; s++) ASSERT_TRUE(m.Frame(s, "x"));
  // The manual clock does not move here, so no timer can cause an acknowledgement and the frame
  // count is the one trigger left.
  EXPECT_TRUE(m.NoAckWithin(300ms));
  ASSERT_TRUE(m.Frame(33, "x"));
  auto a = m.NextAck();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Seq, 2u) << "the first acknowledgement is numbered 2";
  EXPECT_EQ(a->AckSeq, 1u) << "cumulative: what the reader has taken, not what arrived";
  EXPECT_EQ(a->Choose, 0);
  // The highest sequence number that arrived on member 0, whether read or not.
  EXPECT_EQ(a->ConnAckSeqs, std::vector<uint32_t>{33});
  // Payload bytes carried by the member: 33 frames of one byte each.
  EXPECT_EQ(a->Speeds, std::vector<uint32_t>{33});
  // Duplicates are not counted; 32 new frames are not enough, the 33rd is.
  for (uint32_t s = 1; s <= 33; s++) ASSERT_TRUE(m.Frame(s, "x"));
  // Frames 34 to 65 are 32 new ones. Had the 33 repeats above been counted, an acknowledgement
  // would already be due.
  for (uint32_t s = 34; s <= 65; s++) ASSERT_TRUE(m.Frame(s, "x"));
  EXPECT_TRUE(m.NoAckWithin(300ms));
  ASSERT_TRUE(m.Frame(66, "x"));
  a = m.NextAck();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->ConnAckSeqs, std::vector<uint32_t>{66});
}

TEST_F(ReceiverTest, ReadIsAcknowledgedAfterHalfASecond) {
  Make(1, 320, 32);
  const Member& m = members_[0];
  ASSERT_TRUE(m.Frame(1, "abc"));
  Outcome o = ReadNow(100);
  ASSERT_EQ(o.data, "abc");
  // The clock may move only once the timer exists; a timer armed after the advance would count its
  // half second from the later time.
  ASSERT_TRUE(Eventually([&] { return clock_.Pending() >= 1; })) << "acknowledgement timer armed";
  clock_.Advance(499ms);
  EXPECT_TRUE(m.NoAckWithin(300ms));
  // Completes the 500 ms exactly, so the two advances pin the delay from both sides.
  clock_.Advance(1ms);
  auto a = m.NextAck();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Seq, 2u);
  EXPECT_EQ(a->AckSeq, 1u);
  EXPECT_EQ(a->ConnAckSeqs, std::vector<uint32_t>{1});
}

TEST_F(ReceiverTest, AcknowledgementGoesToTheFastestMemberThatHasNotCarriedIt) {
  Make(2, 320, 0);  // every new frame asks for an acknowledgement
  ASSERT_TRUE(Put(1, 1));
  const Member& m0 = members_[0];
  const Member& m1 = members_[1];
  // Member 1 carried the most bytes: number 2 goes there.
  ASSERT_TRUE(m1.Frame(1, std::string(100, 'x')));
  auto a = m1.NextAck();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Seq, 2u);
  EXPECT_EQ(a->Choose, 1);
  // Member 0 has carried nothing yet and member 1 frame 1, in member order.
  EXPECT_EQ(a->ConnAckSeqs, (std::vector<uint32_t>{0, 1}));
  // The sender has not echoed it: the same number on the member that has
  // not carried it.
  ASSERT_TRUE(m0.Frame(2, "y"));
  a = m0.NextAck();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Seq, 2u);
  EXPECT_EQ(a->Choose, 0);
  // Every live member carried it: a new number on the fastest.
  ASSERT_TRUE(m0.Frame(3, "y"));
  // Member 1 still leads with 100 bytes against 2 on member 0.
  a = m1.NextAck();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Seq, 3u);
  // Echoed: the next number, again on the fastest.
  ASSERT_TRUE(m0.Frame(4, "y", 3));
  a = m1.NextAck();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Seq, 4u);
  // Member 0 last carried frame 4; member 1 still stands at frame 1.
  EXPECT_EQ(a->ConnAckSeqs, (std::vector<uint32_t>{4, 1}));
}

TEST_F(ReceiverTest, NoAcknowledgementWhileMemberZeroIsClosedAttemptEverySecond) {
  Make(2, 320, 32);
  ASSERT_TRUE(Put(1, 1));
  ASSERT_TRUE(members_[0].Frame(1, "a"));
  // The read is what starts the acknowledgement timer that the rest of the test drives.
  ASSERT_EQ(ReadNow(10).data, "a");
  (void)members_[0].far->CloseWrite();  // member 0 ends; the stream stays open
  // The end of member 0 must have been noticed before the timer fires, or the first
  // acknowledgement could still go out on it.
  ASSERT_TRUE(Eventually([&] { return members_[0].near->GetDieCh().Closed(); }));
  size_t before = LogCapture::Count("receiver sendSeq not OK");
  ASSERT_TRUE(Eventually([&] { return clock_.Pending() >= 1; }));
  clock_.Advance(500ms);
  for (size_t k = 1; k <= 3; k++) {
    ASSERT_TRUE(Eventually([&] { return LogCapture::Count("receiver sendSeq not OK") >= before + k; }))
        << "attempt " << k;
    // Waiting for the new timer before advancing keeps attempts and seconds in step; an advance
    // without a timer pending would be lost.
    ASSERT_TRUE(Eventually([&] { return clock_.Pending() >= 1; })) << "retried in a second";
    clock_.Advance(1s);
  }
  EXPECT_TRUE(members_[1].NoAckWithin(300ms)) << "not written on the standby member either";
}

// ---- Standby members ----

TEST_F(ReceiverTest, DialingSideRedialsAt4Then8Then16UpToTenMinutes) {
  Make(2, 320, 0, /*dialer=*/true);
  // Taken before the standby signal, so the first dial is expected at offset 0.
  const base::TimePoint t0 = clock_.Now();
  r_->InitStandby();
  ASSERT_TRUE(Eventually([&] { return mgr_->Dials().size() == 1; })) << "standby dialed at the start";
  // Two unread frames: member 0 is ahead of the cumulative acknowledgement,
  // so acknowledgements repeat every second.
  for (uint32_t s = 1; s <= 2; s++) {
    ASSERT_TRUE(members_[0].Frame(s, "a"));
    ASSERT_TRUE(members_[0].NextAck());
  }
  // The member stays without connection (every dial is refused); each
  // acknowledgement re-checks it once its interval has passed.
  const std::vector<int> want = {0, 5, 14, 31, 64, 129, 258, 515, 1028, 1629};
  size_t next = 1;
  for (int t = 1; t <= 1640; t++) {
    // Each advance needs a pending timer, since the acknowledgement it triggers is what leads to
    // the re-check of the standby member.
    ASSERT_TRUE(Eventually([&] { return clock_.Pending() >= 1; })) << "acknowledgement timer at " << t;
    clock_.Advance(1s);
    // Waits for a dial just at the seconds where one is due. A dial at another time is caught by
    // the exact comparison after the loop.
    if (next < want.size() && t == want[next]) {
      ASSERT_TRUE(Eventually([&] { return mgr_->Dials().size() == next + 1; })) << "dial at " << t << " s";
      next++;
    }
  }
  ASSERT_TRUE(Eventually([&] { return clock_.Pending() >= 1; }));
  auto dials = mgr_->Dials();
  ASSERT_EQ(dials.size(), want.size());
  for (size_t k = 0; k < want.size(); k++) {
    EXPECT_EQ(dials[k] - t0, std::chrono::seconds(want[k])) << "dial " << k;
  }
  // Intervals 5, 9, 17, ... never below 4, 8, 16, ..., at most 10 minutes.
  for (size_t k = 2; k < want.size(); k++) EXPECT_GE(want[k] - want[k - 1], want[k - 1] - want[k - 2]);
  EXPECT_EQ(want.back() - want[want.size() - 2], 601);
}

TEST_F(ReceiverTest, ListeningSideNeverDials) {
  Make(2, 320, 0, /*dialer=*/false);
  ASSERT_TRUE(Put(1, 1));
  (void)members_[1].far->Close();
  // Makes sure the receiver has seen member 1 go before time passes, so that it has a member it
  // could want to dial.
  ASSERT_TRUE(Eventually([&] { return members_[1].near->GetDieCh().Closed(); }));
  for (uint32_t s = 1; s <= 2; s++) {
    ASSERT_TRUE(members_[0].Frame(s, "a"));
    ASSERT_TRUE(members_[0].NextAck());
  }
  // 700 seconds exceed the longest re-check interval of 600, so a side that dialed at all would
  // have had reason to do so within the loop.
  for (int k = 0; k < 70; k++) {  // 700 s
    ASSERT_TRUE(Eventually([&] { return clock_.Pending() >= 1; }));
    clock_.Advance(10s);
  }
  ASSERT_TRUE(Eventually([&] { return clock_.Pending() >= 1; }));
  EXPECT_TRUE(mgr_->Dials().empty());
}

TEST_F(ReceiverTest, PutConnFromListenerBoundsAndGenerations) {
  Make(2, 320, 32);
  // Two spare connections beyond the receiver's two members: one for the replacement of member 1,
  // one for the attempt after the close.
  members_.push_back(Member::Make());
  members_.push_back(Member::Make());
  GroupConnRequest req;
  // Valid ids are 0 and 1, so 2 is the first one out of range.
  req.ConnId = 2;  // the size
  auto st = r_->putConnFromListener(req, members_[2].near);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid conn");
  ASSERT_TRUE(Put(1, 5));
  ASSERT_TRUE(members_[1].Frame(1, "from member 1"));
  EXPECT_EQ(ReadNow(100).data, "from member 1");
  // An older generation is refused; a newer one replaces the connection.
  members_[1] = members_[2];
  st = Put(1, 4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid conn");
  // Offers the very connection that was refused with generation 4, so the test also relies on a
  // refusal leaving it open.
  ASSERT_TRUE(Put(1, 6));
  ASSERT_TRUE(members_[1].Frame(2, "newer"));
  EXPECT_EQ(ReadNow(100).data, "newer");
  ASSERT_TRUE(r_->Close());
  members_[1] = members_[3];
  // Generation 7 is newer than 6 and the connection is fresh, so the closed receiver is the one
  // remaining ground for refusing it.
  st = Put(1, 7);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "conn die");
}

TEST_F(ReceiverTest, NewGroupReceiverRefusesSizesAndWindowsOutsideTheLimits) {
  struct Case {
    int n, window;
    bool ok;
  } cases[] = {{0, 320, false}, {17, 320, false}, {32, 320, false}, {16, 320, true}, {1, 4, false},
               {1, 5, true},    {1, 2048, true},  {1, 2049, false}};
  for (const auto& c : cases) {
    auto m = Member::Make();
    // The manager reference is empty, so a receiver must be able to start and close with none.
    auto r = NewGroupReceiver(1, c.n, c.window, 32, {}, m.near, 0, {}, clock_);
    EXPECT_EQ(r.has_value(), c.ok) << c.n << " members, window " << c.window;
    if (r) {
      EXPECT_TRUE((*r)->CloseWithoutManager());
    } else {
      EXPECT_EQ(r.error().Text(), "invalid conn");
    }
  }
}

// Every member waiting for room is let go when the reader makes room, not
// just one: here the one left waiting holds the frame the reader needs.
TEST_F(ReceiverTest, RoomWakesEveryWaitingMember) {
  // Room needs the window less the ready frames to exceed 4: with 3 ready, 8 - 3 = 5 still gives
  // room; with 4 ready, 8 - 4 = 4 does not.
  Make(2, 8, 3);  // members wait once 4 frames are ready
  const Member& m0 = members_[0];
  const Member& m1 = members_[1];
  for (uint32_t s = 1; s <= 4; s++) ASSERT_TRUE(m0.Frame(s, std::to_string(s)));
  auto a = m0.NextAck();  // the 4th frame asks for an acknowledgement: all four are in
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_EQ(a->ConnAckSeqs[0], 4u);
  ASSERT_TRUE(Put(1, 1));  // member 1 starts without room
  ASSERT_TRUE(m1.Frame(5, "5"));
  // Frames 6 to 9 are useless to the reader until frame 5 arrives on member 1. If the read below
  // woke member 0 alone, the stream would stall there.
  for (uint32_t s = 6; s <= 9; s++) ASSERT_TRUE(m0.Frame(s, std::to_string(s)));
  EXPECT_EQ(ReadNow(100).data, "1234");
  // The five frames come over two members and may become ready in portions, so the pieces are
  // gathered until five bytes are in.
  std::string got;
  while (got.size() < 5 && !HasFailure()) got += ReadNow(100).data;
  EXPECT_EQ(got, "56789");
}

// ---- The bound ----

TEST_F(ReceiverTest, SenderThatWithholdsFrameOneIsCutOffAtTheBound) {
  Make(1, 8, 32, false, /*buffer=*/4096);  // bound: 4 x 8 = 32 frames ahead
  // The numbers in this test depend on a factor of 4, which can be changed at run time, so it is
  // checked first.
  ASSERT_EQ(ReceiveBoundFactor(), kDefaultReceiveBoundFactor);
  ASSERT_TRUE(Eventually([] { return ReceiverBuffers().held >= 1; }));
  // The peak is process-wide and may stem from earlier tests; it is reset once the acknowledgement
  // task holds its buffer.
  ResetBufferPeaks();
  const int64_t base_held = ReceiverBuffers().held;
  size_t before = LogCapture::Count("receiver frame beyond the bound");
  auto reader = StartRead(100);
  const std::string payload(100, 'p');
  uint32_t sent = 0;
  // Starts at 2, so nothing becomes ready and readySeqStart stays at 1. Frame 33 is then the first
  // at the bound.
  for (uint32_t s = 2; s < 2000; s++) {
    // A failed write is the expected way out: it shows that the receiver has closed the member.
    if (!members_[0].Frame(s, payload)) break;
    sent = s;
  }
  // After frame 33 the 4096-byte buffer takes about 40 more frames of over 100 bytes, so a sender
  // that is cut off stops well short of 200.
  EXPECT_LT(sent, 200u) << "the sender was cut off";
  Outcome o = Await(reader);
  ASSERT_FALSE(o.r) << o.data;
  EXPECT_EQ(o.r.error().Text(), "broken pipe");
  // Logged once for the stream, however many further frames beyond the bound were already on their
  // way.
  EXPECT_EQ(LogCapture::Count("receiver frame beyond the bound"), before + 1);
  // For one member and a window of 8 the limit is 4 x 8 + 9 x 16 + 16 + 32 + 1 = 225 buffers.
  EXPECT_LE(ReceiverBuffers().peak - base_held, ReceiverBufferLimit(1, 8));
  ASSERT_TRUE(Eventually([&] { return mgr_->Closes().size() == 1; }));
}

TEST_F(ReceiverTest, FramesBeyondTheBoundEndTheStreamAfterTheReadyBytes) {
  Make(1, 8, 32);
  ASSERT_TRUE(members_[0].Frame(1, "ready"));
  ASSERT_TRUE(members_[0].Frame(3, "held"));
  ASSERT_TRUE(members_[0].Frame(33, "beyond"));  // readySeqStart 1 + 32: at the bound
  (void)members_[0].Frame(2, "late");            // never taken, if written at all
  // The violation must be handled before the read. Taking frame 1 first would move readySeqStart
  // to 2 and the bound to 34, and frame 33 would then be within it.
  ASSERT_TRUE(Eventually([&] { return members_[0].near->GetDieCh().Closed(); }));
  EXPECT_EQ(ReadNow(100).data, "ready");
  // Frame 3 was received but stays unreadable, because frame 2 is missing ahead of it; the reader
  // goes straight from the ready bytes to the error.
  Outcome o = ReadNow(100);
  ASSERT_FALSE(o.r) << o.data;
  EXPECT_EQ(o.r.error().Text(), "broken pipe");
}

}  // namespace
}  // namespace quillora::groupconn
