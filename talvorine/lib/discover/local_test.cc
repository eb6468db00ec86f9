/*
 * Checks the announcement encoding byte by byte, the address rewriting as a table, and a whole
 * finder running on a fake beacon and a manual clock. In the fixture the test plays the network:
 * it queues datagrams for the finder's receiver and takes what its sender puts out. Finder and
 * event logger run on their own threads, so a test waits for an event, a packet or a cache state
 * before it checks or moves the clock. Expiry and ticks follow the manual clock, while the limits
 * on those waits are real time.
 */
#include "talvorine/lib/discover/local.h"

#include <arpa/inet.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/queue.h"

namespace talvorine::discover {
namespace {

using namespace std::chrono_literals;

// Repeats one byte through the whole ID, so different arguments give different devices.
DeviceID Dev(uint8_t b) {
  std::array<uint8_t, DeviceID::kLen> a{};
  a.fill(b);
  return DeviceID(a);
}

std::string Hex(std::string_view s) {
  std::string out;
  // Goes through unsigned char so that bytes from 0x80 up print as 80 to ff.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Announce, ExactBytes) {
  Announce a{Dev(0xAB), {"tcp://0.0.0.0:22000", "quil2://e.x.0"}, 300};
  std::string want = "0a20" + std::string(64, 'a');
  // Overwrites the 64 placeholder digits, which start after the four digits of key and length,
  // with 32 times ab.
  for (size_t i = 0; i < 32; ++i) want.replace(4 + 2 * i, 2, "ab");
  // The lengths are 19 (0x13) and 13 (0x0d) bytes, and 300 is the varint ac 02.
  want += "12" "13" + Hex("tcp://0.0.0.0:22000") + "12" "0d" + Hex("quil2://e.x.0") + "18" "ac02";
  EXPECT_EQ(Hex(a.Marshal()), want);
  // MarshalTo uses ProtoSize only to reserve space, so a wrong size would not show in the bytes;
  // hence its own check.
  EXPECT_EQ(a.ProtoSize(), a.Marshal().size());
  // An all-zero ID is still written; a zero instance ID is not.
  EXPECT_EQ(Hex(Announce{}.Marshal()), "0a20" + std::string(64, '0'));
  // A negative instance ID takes ten bytes.
  EXPECT_EQ((Announce{Dev(1), {}, -1}.Marshal().size()), 34u + 1 + 10);

  Announce back;
  ASSERT_TRUE(back.Unmarshal(a.Marshal()));
  EXPECT_EQ(back.ID, a.ID);
  EXPECT_EQ(back.Addresses, a.Addresses);
  EXPECT_EQ(back.InstanceID, 300);
}

TEST(Announce, DecodingErrors) {
  const std::string id32 = "\x0a\x20" + std::string(32, 'i');
  // Data holding zero bytes is built with an explicit length, since a plain literal would end at
  // the first one. In the skipped fields, 20 01 is a varint, 29 starts eight fixed bytes, 32 02 a
  // two-byte value, 3b to 3c a group and 45 four fixed bytes. The negative length is nine ff bytes
  // and 01, which sets all 64 bits and reads as -1.
  struct Case {
    const char* name;
    std::string data;
    std::string err;  // empty: decodes
  } cases[] = {
      {"31-byte ID", "\x0a\x1f" + std::string(31, 'i'), "\"" + std::string(31, 'i') + "\": not enough data"},
      {"33-byte ID", "\x0a\x21" + std::string(32, 'i') + "x", ""},
      {"no ID field", std::string("\x18\x05", 2), ""},
      {"unknown fields skipped",
       id32 + std::string("\x20\x01\x29", 3) + std::string(8, 'z') + "\x32\x02zz" + std::string("\x3b\x40\x01\x3c", 4) +
           std::string("\x45", 1) + std::string(4, 'z'),
       ""},
      {"varint too long", std::string("\x18") + std::string(10, '\xff') + "\x01", "proto: integer overflow"},
      {"truncated varint", std::string("\x18\xff", 2), "unexpected EOF"},
      {"truncated value", std::string("\x12\x05", 2) + "abc", "unexpected EOF"},
      {"negative length", std::string("\x12") + std::string(9, '\xff') + "\x01", "proto: negative length found during unmarshaling"},
      {"end group", std::string("\x0c", 1), "proto: Announce: wiretype end group for non-group"},
      {"field 0", std::string("\x00\x00", 2), "proto: Announce: illegal tag 0 (wire type 0)"},
      {"ID as varint", std::string("\x08\x01", 2), "proto: wrong wireType = 0 for field ID"},
      {"addresses as fixed32", std::string("\x15") + std::string(4, 'z'), "proto: wrong wireType = 5 for field Addresses"},
      {"instance as bytes", std::string("\x1a\x00", 2), "proto: wrong wireType = 2 for field InstanceID"},
      {"wire type 6", std::string("\x26", 1), "proto: illegal wireType 6"},
      {"a group skipped, then an end without a start", std::string("\x23\x24\x24", 3),
       "proto: Announce: wiretype end group for non-group"},
      {"unfinished group", std::string("\x23\x20\x01", 3), "unexpected EOF"},
      {"unknown field past the end", std::string("\x21\x01", 2), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Announce a;
    auto s = a.Unmarshal(c.data);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else {
      // Must stop here if decoding succeeded, as the next line reads the error.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.err) << c.name;
    }
  }
  Announce a;
  // The value is 33 bytes long; its last byte, x, is dropped and the first 32 make the ID.
  ASSERT_TRUE(a.Unmarshal("\x0a\x21" + std::string(32, 'i') + "x"));
  EXPECT_EQ(a.ID.View(), std::string(32, 'i'));
}

TEST(LocalAddresses, Table) {
  // The source port 21027 must not turn up in a result, since only the source's host is used. The
  // zone's percent sign comes out as %25 because the result is a URL again.
  struct Case {
    const char* name;
    std::string announced, src;
    std::vector<std::string> want;
  } cases[] = {
      {"unspecified from IPv4", "tcp://0.0.0.0:22000", "192.0.2.7:21027", {"tcp://192.0.2.7:22000"}},
      {"unspecified from IPv6", "tcp://0.0.0.0:22000", "[2001:db8::7]:21027", {"tcp://[2001:db8::7]:22000"}},
      {"empty host", "tcp://:22000", "192.0.2.7:21027", {"tcp://192.0.2.7:22000"}},
      {"IPv6 unspecified", "tcp://[::]:22000", "[fe80::1%eth0]:21027", {"tcp://[fe80::1%25eth0]:22000"}},
      {"tcp4 from IPv6 dropped", "tcp4://0.0.0.0:22000", "[2001:db8::7]:21027", {}},
      {"tcp6 from IPv4 dropped", "tcp6://[::]:22000", "192.0.2.7:21027", {}},
      {"tcp6 from mapped IPv4 dropped", "tcp6://[::]:22000", "[::ffff:192.0.2.7]:21027", {}},
      {"tcp4 from IPv4", "tcp4://0.0.0.0:22000", "192.0.2.7:21027", {"tcp4://192.0.2.7:22000"}},
      {"concrete IP kept", "tcp://198.51.100.3:22001", "192.0.2.7:21027", {"tcp://198.51.100.3:22001"}},
      {"quil2 name kept, never looked up", "quil2://endpoint.dev.0:0", "192.0.2.7:21027",
       {"quil2://endpoint.dev.0:0"}},
      {"a name kept as announced", "tcp://nas.invalid:22000", "192.0.2.7:21027", {"tcp://nas.invalid:22000"}},
      {"no port skipped", "tcp://198.51.100.3", "192.0.2.7:21027", {}},
      {"bad port skipped", "tcp://198.51.100.3:http", "192.0.2.7:21027", {}},
      {"not a URL", "tcp://[::1", "192.0.2.7:21027", {}},
      {"invalid UTF-8 kept, nothing thrown", "tcp://h\xff:1", "192.0.2.7:21027", {"tcp://h\xff:1"}},
  };
  for (const auto& c : cases) {
    // One address goes in at a time, so an empty result means that this one was dropped.
    EXPECT_EQ(keptAddresses({c.announced}, c.src), c.want) << c.name;
  }
}

// A beacon the test feeds and reads.
class FakeBeacon final : public beacon::Interface {
 public:
  std::optional<base::Error> Error() override { return std::nullopt; }
  std::optional<beacon::recv> Recv() override {
    // Waits for a datagram from the test or for the stop. An empty result tells the finder's
    // receiver that the beacon has ended.
    auto r = in.Receive(*stopped);
    if (!r) return std::nullopt;
    return *r;
  }
  // The queue has no buffer, so the finder's sender stays here until the test takes the packet or
  // the beacon stops.
  void Send(std::string data) override { (void)out.Send(std::move(data), *stopped); }
  base::Status Serve(const base::ContextPtr& ctx) override {
    ctx->Done().Wait();
    // Releases a Recv or Send that is still waiting; without it the finder's tasks could hang and
    // TearDown would never finish its join.
    stop();
    return base::Ok();
  }
  std::string String() const override { return "fakeBeacon"; }

  base::Queue<beacon::recv> in{100};
  base::Queue<std::string> out{0};
  // Recv and Send get no context of their own, so this one ends their waits.
  base::ContextPtr stopped;
  base::CancelFunc stop;
  FakeBeacon() {
    auto [c, s] = base::WithCancel(base::Background());
    stopped = c;
    stop = s;
  }
};

class Lister final : public AddressLister {
 public:
  std::vector<std::string> AllAddresses() override {
    // The finder's sender reads the list on its own thread.
    std::lock_guard lk(mu);
    return addrs;
  }
  std::vector<std::string> ExternalAddresses() override { return {}; }
  std::mutex mu;
  std::vector<std::string> addrs{"tcp://0.0.0.0:22000"};
};

// The magic can be replaced to build foreign or older packets; the body stays a normal
// announcement.
std::string Packet(const Announce& a, uint32_t magic = Magic) {
  std::string p(4, '\0');
  uint32_t m = htonl(magic);
  std::memcpy(p.data(), &m, 4);
  return p + a.Marshal();
}

// Warning lines of the engine logger.
class Warnings {
 public:
  Warnings() {
    // The handler is not removed afterwards, so it holds the shared state rather than this and may
    // still run once the Warnings object is gone.
    logger::Default().AddHandler(logger::LevelWarn, [st = st_](logger::LogLevel, const std::string& m) {
      std::lock_guard lk(st->mu);
      st->lines.push_back(m);
    });
  }
  int Count(const std::string& part) {
    std::lock_guard lk(st_->mu);
    int n = 0;
    for (const auto& l : st_->lines) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

class LocalTest : public ::testing::Test {
 protected:
  void Start(size_t maxDevices = kDefaultMaxLocalDevices) {
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx = c;
    stop = cancel;
    evServe = std::thread([this, c = c] { (void)ev->Serve(c); });
    // Subscribed before the finder starts, so that no discovery is missed.
    sub = ev->Subscribe(events::DeviceDiscovered);
    LocalOptions o;
    o.clock = &clock;
    o.newBeacon = [this](bool, const std::string&, int) { return fake; };
    o.maxDevices = maxDevices;
    // A fixed instance ID makes the sent announcement predictable.
    o.instanceID = [] { return int64_t{42}; };
    auto l = NewLocal(Dev(1), ":21027", lister, ev, o);
    ASSERT_TRUE(l) << l.error().Text();
    finder = *l;
    EXPECT_EQ(finder->String(), "IPv4 local");
    task = std::thread([this, c = c] { (void)finder->Serve(c); });
  }
  void TearDown() override {
    // One cancel ends both Serve calls. The guards cover a Start that stopped early, and a thread
    // left unjoined would end the process when destroyed.
    if (stop) stop();
    if (task.joinable()) task.join();
    if (sub) sub->Unsubscribe();
    if (evServe.joinable()) evServe.join();
  }
  // The next announcement this finder sends, within a limit.
  std::optional<Announce> Sent(base::Duration limit = 10s) {
    auto p = fake->out.ReceiveFor(limit);
    if (!p) return std::nullopt;
    // Compared as written bytes, not through the constant, so that a wrong byte order would show.
    EXPECT_EQ(Hex(p->substr(0, 4)), "2ea7d90b");
    Announce a;
    EXPECT_TRUE(a.Unmarshal(p->substr(4)));
    return a;
  }
  void Hear(const Announce& a, const std::string& src = "192.0.2.7:21027") {
    // Only queues the datagram. The receiver handles it later on its own thread, so callers wait
    // for an event or a cache state before they check.
    ASSERT_TRUE(fake->in.Send(beacon::recv{Packet(a), base::Addr{"udp", src}}));
  }
  // The next DeviceDiscovered event's device, within a limit.
  std::optional<std::string> Discovered(base::Duration limit = 10s) {
    auto e = sub->Poll(limit);
    if (!e) return std::nullopt;
    // Gives the whole event as JSON; callers search it for the device and its addresses.
    return e->MarshalJSON();
  }
  // Waits until the cache holds what pred wants.
  bool CacheHas(const std::function<bool(const std::map<DeviceID, CacheEntry>&)>& pred) {
    // Up to 1000 rounds of 10 ms, about ten seconds of real time.
    for (int i = 0; i < 1000; ++i) {
      if (pred(finder->Cache())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared before the finder and so destroyed after it, as the finder keeps a reference to this
  // clock.
  base::ManualClock clock;
  events::LoggerPtr ev = events::NewLogger();
  events::SubscriptionPtr sub;
  std::shared_ptr<FakeBeacon> fake = std::make_shared<FakeBeacon>();
  std::shared_ptr<Lister> lister = std::make_shared<Lister>();
  FinderServicePtr finder;
  base::ContextPtr ctx;
  base::CancelFunc stop;
  std::thread task, evServe;
};

TEST_F(LocalTest, AnnouncesAtStartThenEveryThirtySeconds) {
  Start();
  auto a = Sent();
  ASSERT_TRUE(a) << "no announcement at start";
  EXPECT_EQ(a->ID, Dev(1));
  EXPECT_EQ(a->Addresses, std::vector<std::string>{"tcp://0.0.0.0:22000"});
  EXPECT_EQ(a->InstanceID, 42);
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  // One second short of the interval, so nothing may come yet; the second step reaches exactly 30
  // s.
  clock.Advance(29s);
  EXPECT_FALSE(Sent(100ms));
  clock.Advance(1s);
  EXPECT_TRUE(Sent()) << "no announcement after 30 s";
}

TEST_F(LocalTest, NothingSentWithoutAddressesButReceptionGoesOn) {
  // No lock is needed, as no other thread runs before Start.
  lister->addrs.clear();
  Start();
  // No packet shows here that the sender is up, so wait for its timer; moving the clock earlier
  // would leave the tick 30 s after the new time.
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  clock.Advance(30s);
  EXPECT_FALSE(Sent(200ms));
  Hear(Announce{Dev(2), {"tcp://0.0.0.0:22000"}, 7});
  ASSERT_TRUE(Discovered());
  auto r = finder->Lookup(base::Background(), Dev(2));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"tcp://192.0.2.7:22000"});
}

TEST_F(LocalTest, RegistrationEventsAndAnswers) {
  Start();
  // Must be taken, or the sender stays in the fake's Send and can't answer.
  ASSERT_TRUE(Sent());  // the one at start
  // A new device: cached, an event, an announcement in return.
  Hear(Announce{Dev(2), {"tcp://0.0.0.0:22000", "tcp://198.51.100.3:22001"}, 7});
  auto e = Discovered();
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("\"device\":\"" + Dev(2).String() + "\""), std::string::npos) << *e;
  EXPECT_NE(e->find("\"addrs\":[\"tcp://192.0.2.7:22000\",\"tcp://198.51.100.3:22001\"]"), std::string::npos) << *e;
  // The return is offered without waiting and dropped unless the sender
  // is idle, which it may not be yet so soon after its first send: another
  // new device asks again.
  bool answered = Sent(2s).has_value();
  for (uint8_t d = 10; d < 20 && !answered; d++) {
    Hear(Announce{Dev(d), {"tcp://0.0.0.0:22000"}, 7});
    ASSERT_TRUE(Discovered());
    answered = Sent(2s).has_value();
  }
  EXPECT_TRUE(answered) << "no announcement in return";

  // Heard again with the same instance within 90 s: nothing new.
  clock.Advance(60s);  // also the 30 s ticks
  // Takes out the ticks' announcements, so that one seen below could only be an answer to the
  // repeated datagram.
  while (Sent(200ms)) {
  }
  Hear(Announce{Dev(2), {"tcp://0.0.0.0:22000"}, 7});
  // Same instance, heard 60 s ago: neither condition for news holds.
  EXPECT_FALSE(Discovered(300ms));
  EXPECT_FALSE(Sent(300ms));
  // The answer is the latest announcement's.
  ASSERT_TRUE(CacheHas([](auto& m) { return m.at(Dev(2)).Addresses.size() == 1; }));
  EXPECT_EQ(*finder->Lookup(base::Background(), Dev(2)), std::vector<std::string>{"tcp://192.0.2.7:22000"});

  // A restart (a new instance ID) is news again.
  Hear(Announce{Dev(2), {"tcp://0.0.0.0:22000"}, 8});
  EXPECT_TRUE(Discovered());

  // After 90 s of silence, no answer, but the dump keeps it; hearing it
  // again is news.
  clock.Advance(91s);
  // 91 s is past the 90 s limit, so Lookup hides the entry that Cache still shows.
  EXPECT_TRUE(finder->Lookup(base::Background(), Dev(2))->empty());
  EXPECT_EQ(finder->Cache().count(Dev(2)), 1u);
  Hear(Announce{Dev(2), {"tcp://0.0.0.0:22000"}, 8});
  // The instance ID is unchanged, so only the silence makes this one news.
  EXPECT_TRUE(Discovered());
}

TEST_F(LocalTest, OwnIDIgnoredAndEmptyListsCached) {
  Start();
  Hear(Announce{Dev(1), {"tcp://0.0.0.0:22000"}, 99});
  Hear(Announce{Dev(3), {}, 5});
  // Datagrams are handled in order, so an event for the finder's own ID would have come first.
  auto e = Discovered();
  ASSERT_TRUE(e);
  EXPECT_NE(e->find(Dev(3).String()), std::string::npos);
  EXPECT_NE(e->find("\"addrs\":[]"), std::string::npos) << *e;
  auto c = finder->Cache();
  EXPECT_EQ(c.count(Dev(1)), 0u) << "our own announcement was cached";
  ASSERT_EQ(c.count(Dev(3)), 1u);
  // A device that announced no addresses is still recorded as found.
  EXPECT_TRUE(c.at(Dev(3)).Addresses.empty());
  EXPECT_TRUE(c.at(Dev(3)).found);
}

TEST_F(LocalTest, ForeignAndOlderPackets) {
  Warnings w;
  Start();
  auto raw = [&](std::string data, const std::string& src) {
    ASSERT_TRUE(fake->in.Send(beacon::recv{std::move(data), base::Addr{"udp", src}}));
  };
  std::string old = Packet(Announce{Dev(4), {}, 0}, v13Magic);
  raw(old, "192.0.2.8:21027");
  raw(old, "192.0.2.8:21027");
  raw(old, "192.0.2.9:21027");
  // Three bytes are too few for the magic. The next packet has an unknown magic, and the last
  // keeps 16 bytes after it, which ends inside the 32-byte ID.
  raw("abc", "192.0.2.8:21027");
  raw(Packet(Announce{Dev(5), {}, 0}, 0x12345678), "192.0.2.8:21027");
  raw(Packet(Announce{}).substr(0, 20), "192.0.2.8:21027");
  // A good one afterwards still counts.
  Hear(Announce{Dev(6), {}, 1});
  // One task handles the datagrams in order, so after this event the earlier ones are done and the
  // counts can be read.
  ASSERT_TRUE(Discovered());
  EXPECT_EQ(w.Count("Incompatible (v0.13) local discovery packet from 192.0.2.8:21027"), 1);
  EXPECT_EQ(w.Count("Incompatible (v0.13) local discovery packet from 192.0.2.9:21027"), 1);
  auto c = finder->Cache();
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.count(Dev(6)), 1u);
}

TEST_F(LocalTest, TheCacheIsBounded) {
  Start(3);
  for (uint8_t d = 10; d < 13; ++d) {
    Hear(Announce{Dev(d), {}, 1});
    // Waiting here makes sure the entry got its time before the clock moves: the three are heard
    // at 0, 10 and 20 s.
    ASSERT_TRUE(Discovered());
    clock.Advance(10s);
  }
  // Full: the oldest goes for a new device.
  Hear(Announce{Dev(13), {}, 1});
  ASSERT_TRUE(Discovered());
  auto c = finder->Cache();
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.count(Dev(10)), 0u);
  // Entries older than 90 s go first, all of them.
  clock.Advance(95s);
  // At 125 s all three entries are over 90 s old. This one is renewed first, so room for device 14
  // is made by dropping 11 and 12, which leaves two.
  Hear(Announce{Dev(13), {}, 1});  // refreshed, still 3
  Hear(Announce{Dev(14), {}, 1});
  // This may be the event of the renewed device 13, so the cache is polled for 14 as well.
  ASSERT_TRUE(Discovered());
  ASSERT_TRUE(CacheHas([](auto& m) { return m.count(Dev(14)) == 1; }));
  c = finder->Cache();
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.count(Dev(13)), 1u);
}

TEST(NewLocal, Addresses) {
  // Without a colon there is no port to split off.
  EXPECT_FALSE(NewLocal(Dev(1), "21027", nullptr, nullptr));
  auto bad = NewLocal(Dev(1), ":port", nullptr, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid port \"port\"");
  // The finder is only built, never served. A null lister and a null logger are accepted.
  auto v6 = NewLocal(Dev(1), "[ff12::8384]:21027", nullptr, nullptr);
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->String(), "IPv6 local");
  EXPECT_FALSE((*v6)->Error());
}

}  // namespace
}  // namespace talvorine::discover
