#include "talvorine/lib/connections/limiter.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "talvorine/lib/connections/log.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/logger/logger.h"

namespace talvorine::connections {
namespace {

using namespace std::chrono_literals;

// The ids differ in their first byte only, so Dev(1), Dev(2) and Dev(3) are distinct and the same
// on every run.
DeviceID Dev(uint8_t b) {
  std::array<uint8_t, DeviceID::kLen> a{};
  a[0] = b;
  a[31] = 1;
  return DeviceID(a);
}

const DeviceID kMe = Dev(1);
const DeviceID kPeer = Dev(2);

// The connection facility's lines, debug included, from the moment the
// capture is made.
class LogCapture {
 public:
  LogCapture() {
    // The statics outlive each capture: the handler is added once for the whole process and writes
    // to whichever capture sink points at, so a second capture does not record its lines twice.
    static std::vector<std::string>* sink = nullptr;
    static std::mutex mu;
    static bool added = false;
    std::lock_guard lk(mu);
    if (!added) {
      logger::Default().AddHandler(logger::LevelDebug, [](logger::LogLevel, const std::string& m) {
        std::lock_guard lk(mu);
        // Lines logged while no capture is alive are dropped here.
        if (sink) sink->push_back(m);
      });
      added = true;
    }
    Log();
    logger::Default().SetDebug("connections", true);
    lines_.clear();
    sink = &lines_;
    sink_ = &sink;
    mu_ = &mu;
  }
  ~LogCapture() {
    // Clearing the sink under the lock keeps the handler from appending to lines_ after this
    // object is gone.
    std::lock_guard lk(*mu_);
    *sink_ = nullptr;
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(*mu_);
    // Leaves the list empty, so the next Take returns just the lines logged since this one.
    return std::exchange(lines_, {});
  }

 private:
  std::vector<std::string> lines_;
  std::vector<std::string>** sink_;
  std::mutex* mu_;
};

config::DeviceConfiguration Device(const DeviceID& id, int64_t send, int64_t recv) {
  config::DeviceConfiguration d;
  d.DeviceID = id;
  d.MaxSendKbps = send;
  d.MaxRecvKbps = recv;
  return d;
}

config::Configuration Cfg(int64_t send, int64_t recv, bool lan, std::vector<config::DeviceConfiguration> devs = {}) {
  config::Configuration c;
  c.Options.MaxSendKbps = send;
  c.Options.MaxRecvKbps = recv;
  c.Options.LimitBandwidthInLan = lan;
  for (auto& d : devs) c.Devices.push_back(d);
  return c;
}

config::WrapperPtr Wrapper(const config::Configuration& c) {
  return config::Wrap("/nonexistent/config.xml", c, kMe, events::NewLogger());
}

// Construction commits against a starting point of -1 for both rates. A configured 0 differs from
// that and is logged, -1 with LAN limiting off is not, and -1 with it on gets the overall line but
// no LAN line, because neither rate is above zero.
TEST(Limiter, LinesAndRatesAtCreation) {
  struct Case {
    int64_t send, recv;
    bool lan;
    std::vector<std::string> lines;
    double readRate, writeRate;
  } cases[] = {
      {0, 0, false, {"Overall send rate is unlimited, receive rate is unlimited"}, kUnlimited, kUnlimited},
      {0,
       100,
       false,
       {"Overall send rate is unlimited, receive rate limit is 100 KiB/s", "Rate limits do not apply to LAN connections"},
       102400,
       kUnlimited},
      {20, 0, true, {"Overall send rate limit is 20 KiB/s, receive rate is unlimited", "Rate limits apply to LAN connections"},
       kUnlimited, 20480},
      {-1, -1, false, {}, kUnlimited, kUnlimited},  // as the starting point: nothing to say
      {-1, -1, true, {"Overall send rate is unlimited, receive rate is unlimited"}, kUnlimited, kUnlimited},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    // Declared after the capture, so it is destroyed first and the capture also covers its
    // construction.
    limiter l(kMe, Wrapper(Cfg(c.send, c.recv, c.lan)));
    EXPECT_EQ(cap.Take(), c.lines) << c.send << "/" << c.recv;
    EXPECT_EQ(l.readLimit(), c.readRate);
    EXPECT_EQ(l.writeLimit(), c.writeRate);
  }
}

TEST(Limiter, DeviceCommits) {
  LogCapture cap;
  // The own device carries rates of 10 to show that they are ignored: it gets neither buckets nor
  // a line.
  auto first = Cfg(0, 0, false, {Device(kMe, 10, 10), Device(kPeer, 0, 0), Device(Dev(3), 0, 0)});
  limiter l(kMe, Wrapper(first));
  // Rates of 0 give unlimited buckets and no line; the own device none.
  auto [r, w] = l.deviceBuckets(kPeer);
  ASSERT_TRUE(r && w);
  EXPECT_EQ(r->Limit(), kUnlimited);
  EXPECT_EQ(l.deviceBuckets(kMe).first, nullptr);
  EXPECT_EQ(cap.Take(), std::vector<std::string>{"Overall send rate is unlimited, receive rate is unlimited"});

  // Only the device that changed is logged; the own device listed in
  // `from` is named as removed at every commit; a device gone loses its
  // buckets.
  auto second = Cfg(0, 0, false, {Device(kMe, 10, 10), Device(kPeer, 50, 0)});
  // Called directly, not through the wrapper, so the test chooses both sides of the change. The
  // overall options are equal in both, which is why no overall line is expected.
  EXPECT_TRUE(l.CommitConfiguration(first, second));
  EXPECT_EQ(cap.Take(), (std::vector<std::string>{
                            "Device " + kPeer.String() + " send rate limit is 50 KiB/s, receive rate is unlimited",
                            "deviceID: " + kMe.String() + " should be removed",
                            "deviceID: " + Dev(3).String() + " should be removed",
                        }));
  // The pair is read bucket first, write bucket second; a send rate of 50 KiB/s is 50 * 1024 =
  // 51200 bytes per second on the second.
  EXPECT_EQ(l.deviceBuckets(kPeer).second->Limit(), 51200);
  EXPECT_EQ(l.deviceBuckets(Dev(3)).first, nullptr);
}

// A waiter that records what it is asked and never waits.
class recordingWaiter final : public waiter {
 public:
  // Any value other than kUnlimited will do: it makes waiterHolder::unlimited() false, so that the
  // calls reach WaitN.
  double Limit() const override { return 1024; }
  base::Status WaitN(int64_t n, const base::StopSignal*) override {
    calls.push_back(n);
    return base::Ok();
  }
  std::vector<int64_t> calls;
};

class recordingStream final : public base::Reader, public base::Writer {
 public:
  // Reports a size without filling the buffer, as the tests look at counts and not at content.
  base::Result<size_t> Read(std::span<char> buf) override { return std::min(buf.size(), readSize); }
  base::Result<size_t> Write(std::string_view d) override {
    writes.push_back(d.size());
    return d.size();
  }
  size_t readSize = 0;
  std::vector<size_t> writes;
};

TEST(Limiter, WritesInPiecesAndReadsInBurstSizedWaits) {
  std::atomic<bool> lanLimited{false};
  auto w = std::make_shared<recordingWaiter>();
  auto s = std::make_shared<recordingStream>();
  // Not a LAN connection, so the switch is not consulted. The null signal is passed on to a waiter
  // that ignores it.
  waiterHolder h{w, &lanLimited, false, nullptr};
  limitedWriter lw(s, h);
  auto n = lw.Write(std::string(20000, 'x'));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 20000u);
  // Waits and writes must match one for one: 20000 = 8192 + 8192 + 3616.
  EXPECT_EQ(w->calls, (std::vector<int64_t>{8192, 8192, 3616}));
  EXPECT_EQ(s->writes, (std::vector<size_t>{8192, 8192, 3616}));

  // Covers both sides of the burst size. Exactly 524288 stays one wait, one byte more adds a wait
  // for 1, and an empty read must not wait at all.
  struct Case {
    size_t read;
    std::vector<int64_t> waits;
  } cases[] = {
      {1048576, {524288, 524288}},
      {1000, {1000}},
      {524288, {524288}},
      {524289, {524288, 1}},
      {0, {}},
  };
  for (const auto& c : cases) {
    w->calls.clear();
    s->readSize = c.read;
    limitedReader lr(s, h);
    // 2 MiB is larger than any size in the table, so the stream's min() returns readSize
    // unchanged.
    std::string buf(2 << 20, '\0');
    ASSERT_TRUE(lr.Read(buf));
    EXPECT_EQ(w->calls, c.waits) << c.read;
  }
}

// Runs fn on a task while the manual clock moves in small steps; the
// clock time it took.
base::Duration TimeOnManualClock(base::ManualClock& clock, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  auto start = clock.Now();
  std::thread t([&] {
    fn();
    done = true;
  });
  // Advances only when the work has a timer pending, so work that never waits is measured as zero.
  // The loop is bounded at 100000 steps, or 1000 s of clock time at most.
  for (int i = 0; i < 100000 && !done; i++) {
    if (clock.WaitForTimers(1, 20ms)) clock.Advance(10ms);
  }
  t.join();
  EXPECT_TRUE(done.load()) << "the work never finished";
  return clock.Now() - start;
}

// A connection that swallows writes.
class sinkConn final : public base::Conn {
 public:
  // Claims a full buffer at once, so time measured on the manual clock comes from the limiter and
  // not from the connection.
  base::Result<size_t> Read(std::span<char> buf) override { return buf.size(); }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
};

TEST(Limiter, LanConnectionsAreExemptUntilACommitSaysOtherwise) {
  base::ManualClock clock;
  auto cfg = Cfg(10, 10, false);
  limiter l(kMe, Wrapper(cfg), clock);
  // The peer is not in the configuration, so its own buckets are unlimited and the global 10 KiB/s
  // is the one rate in play.
  auto conn = l.newLimitedConn(kPeer, std::make_shared<sinkConn>(), true);
  std::string mib(1 << 20, 'x');
  // Twice the burst at 10 KiB/s would take 51 s; a LAN connection does
  // not wait at all.
  EXPECT_EQ(TimeOnManualClock(clock, [&] { ASSERT_TRUE(conn->Write(mib)); }), base::Duration::zero());
  // The connection made before the commit is used again on purpose: it must notice the switch
  // without being rebuilt. The exempt write paid nothing, so the burst is still full.
  l.CommitConfiguration(cfg, Cfg(10, 10, true));
  // Now limited: the burst goes at once, the rest at 10 KiB/s.
  auto took = TimeOnManualClock(clock, [&] { ASSERT_TRUE(conn->Write(std::string(524288 + 10240, 'x'))); });
  // 10240 bytes past the burst at 10240 bytes per second is 1 s, with a margin for the 10 ms
  // steps.
  EXPECT_GE(took, 990ms);
  EXPECT_LE(took, 1100ms);
}

TEST(Limiter, DeviceAndGlobalRatesBothApply) {
  base::ManualClock clock;
  limiter l(kMe, Wrapper(Cfg(10, 0, false, {Device(kPeer, 50, 0)})), clock);
  auto conn = l.newLimitedConn(kPeer, std::make_shared<sinkConn>(), false);
  // 20 KiB past the burst: 2 s at the global 10 KiB/s, though the device
  // alone would allow it in 0.4 s.
  auto took = TimeOnManualClock(clock, [&] { ASSERT_TRUE(conn->Write(std::string(524288 + 20480, 'x'))); });
  EXPECT_GE(took, 1990ms);
  // Also shows that the two waits overlap: added up they would take 2.4 s.
  EXPECT_LE(took, 2100ms);

  // And a device limit below the global one rules too.
  limiter l2(kMe, Wrapper(Cfg(100, 0, false, {Device(kPeer, 10, 0)})), clock);
  auto conn2 = l2.newLimitedConn(kPeer, std::make_shared<sinkConn>(), false);
  // Now the device's 10 KiB/s is the slower one: 10240 bytes past the burst take 1 s, against 0.1
  // s at the global rate.
  took = TimeOnManualClock(clock, [&] { ASSERT_TRUE(conn2->Write(std::string(524288 + 10240, 'x'))); });
  EXPECT_GE(took, 990ms);
  EXPECT_LE(took, 1100ms);
}

TEST(Bucket, WaitsAndLimits) {
  base::ManualClock clock;
  tokenBucket b(1024, kLimiterBurstSize, clock);
  // A request above the burst fails instead of waiting, which is why waiterHolder::take splits
  // larger amounts.
  EXPECT_FALSE(b.WaitN(kLimiterBurstSize + 1));
  EXPECT_TRUE(b.WaitN(kLimiterBurstSize));  // full at the start
  EXPECT_EQ(b.Paid(), kLimiterBurstSize);
  // Waits of a closed connection end at once and give their tokens back.
  base::StopSignal closed;
  closed.Close();
  auto s = b.WaitN(1024, &closed);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrClosed()));
  // The total is unchanged from before the cancelled wait, so its 1024 bytes were not counted.
  EXPECT_EQ(b.Paid(), kLimiterBurstSize);
  // The bucket is empty and refills at 1024 bytes per second, hence exactly 1 s. Had the cancelled
  // wait kept its tokens, this would take longer.
  EXPECT_EQ(TimeOnManualClock(clock, [&] { ASSERT_TRUE(b.WaitN(1024)); }), 1s);
  EXPECT_EQ(b.Paid(), kLimiterBurstSize + 1024);

  // The largest configured rates stay finite and do not wait.
  double r = rateFromKbps(std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(std::isfinite(r));
  EXPECT_GT(r, 0);
  tokenBucket fast(r, kLimiterBurstSize, clock);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(fast.WaitN(kLimiterBurstSize));
  // A century of refill at that rate must not break the bucket's arithmetic either.
  clock.Advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(TimeOnManualClock(clock, [&] { ASSERT_TRUE(fast.WaitN(kLimiterBurstSize)); }), base::Duration::zero());

  tokenBucket unlimited(kUnlimited, kLimiterBurstSize, clock);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(unlimited.WaitN(kLimiterBurstSize));
  // An unlimited bucket sets no timer and counts nothing as paid.
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_EQ(unlimited.Paid(), 0);
}

TEST(Limiter, ClosingTheConnectionEndsAPendingWait) {
  base::ManualClock clock;
  limiter l(kMe, Wrapper(Cfg(1, 0, false)), clock);
  auto ln = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  base::ConnPtr far;
  std::thread acceptor([&] {
    auto c = (*ln)->Accept();
    if (c) far = *c;
  });
  auto raw = base::Dial("tcp", (*ln)->ListenAddr().address, 10s);
  ASSERT_TRUE(raw.has_value());
  // The join orders the acceptor's write to far before its use here and in the drain thread.
  acceptor.join();
  // Keeps the far end reading so that the write cannot stall on full socket buffers; what blocks
  // it must be the limiter's wait.
  std::thread drain([&] {
    char buf[65536];
    while (true) {
      auto n = far->Read(buf);
      if (!n || *n == 0) return;
    }
  });

  auto conn = l.newLimitedConn(kPeer, *raw, false);
  // Past the burst at 1 KiB/s the write would wait for hours.
  auto writer = std::async(std::launch::async, [&] { return conn->Write(std::string(2 << 20, 'x')); });
  // The manual clock is never advanced in this test, so once the wait is pending only Close can
  // end it.
  ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the write never reached its wait";
  ASSERT_TRUE(conn->Close());
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << "the wait outlived its connection";
  // The write reports ErrClosed even though the burst had already been sent.
  auto r = writer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrClosed())) << r.error().Text();
  (void)far->Close();
  drain.join();
  (void)(*ln)->Close();
}

}  // namespace
}  // namespace talvorine::connections
