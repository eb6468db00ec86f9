/*
 * Checks naming, port completion, network filtering, address notification and scheme errors
 * without a network peer. A fake TLS connection with fixed addresses and state sits under
 * internalConn, so the texts made from them can be compared exactly and the calls made on closing
 * can be read back in order. The table tests walk their rows in one loop and put the row's name or
 * input into the failure message, since the failing line is the same for all rows.
 */
#include "talvorine/lib/connections/structs.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/connections/transports.h"

namespace talvorine::connections {
namespace {

using namespace std::chrono_literals;

// A connection with fixed addresses and TLS state that records its calls.
class fakeTLSConn final : public tlsConn {
 public:
  // Version and suite are raw TLS code points, such as 0x0304 for TLS 1.3, so a row can also
  // describe states that no handshake here would give, like 0 and 0 for no TLS at all.
  fakeTLSConn(std::string local, std::string remote, uint16_t version, uint16_t suite)
      : local_(std::move(local)), remote_(std::move(remote)) {
    st_.Version = version;
    st_.CipherSuite = suite;
  }
  // Reports zero bytes at once, and Write below accepts the whole input, so neither can block a
  // test.
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Status Close() override {
    calls.push_back("close");
    return base::Ok();
  }
  base::Addr LocalAddr() const override { return {"tcp", local_}; }
  base::Addr RemoteAddr() const override { return {"tcp", remote_}; }
  // Recorded although no test expects it: a read deadline set during a close adds an entry to
  // calls and fails the exact comparison there.
  base::Status SetReadDeadline(base::TimePoint) override {
    calls.push_back("read-deadline");
    return base::Ok();
  }
  // Keeps the time as well as the call, because the close test checks the deadline's value against
  // the clock.
  base::Status SetWriteDeadline(base::TimePoint t) override {
    calls.push_back("write-deadline");
    write_deadline = t;
    return base::Ok();
  }
  TLSConnectionState ConnectionState() const override { return st_; }

  // Calls in the order they came. The test holds its own shared pointer to the fake, so it can
  // still read them after the internalConn above it was closed.
  std::vector<std::string> calls;
  base::TimePoint write_deadline{};

 private:
  std::string local_, remote_;
  TLSConnectionState st_;
};

// The integers are cast to connType, so the table fixes the numeric values together with their
// texts. The rows for 8 and -1 show that a value outside the table's named ones yields a fallback
// text.
TEST(ConnType, TextsAndTransports) {
  struct Case {
    int value;
    std::string text, transport;
  } cases[] = {
      {0, "relay-client", "relay"},       {1, "relay-server", "relay"},       {2, "tcp-client", "tcp"},
      {3, "tcp-server", "tcp"},           {4, "quic-client", "quic"},         {5, "quic-server", "quic"},
      {6, "quillora-client", "quillora"}, {7, "quillora-server", "quillora"}, {8, "unknown-type", "unknown"},
      {-1, "unknown-type", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<connType>(c.value)), c.text) << c.value;
    EXPECT_EQ(Transport(static_cast<connType>(c.value)), c.transport) << c.value;
  }
}

// The 4 or 6 after the transport comes from the local address: the rows whose remote is just "x"
// still give tcp4. A local address without a port, or with a host that is no IP literal, gets no
// digit. Crypto joins version and suite name with a hyphen, and either half stays empty when it
// has no name, so 0 and 0 give a lone "-".
TEST(InternalConn, TextForms) {
  struct Case {
    std::string name, local, remote;
    uint16_t version, suite;
    int type;
    std::string transport, crypto, text;
  } cases[] = {
      {"tcp over IPv4, TLS 1.3", "192.0.2.1:22000", "198.51.100.7:40000", 0x0304, 0x1301, 2, "tcp4",
       "TLS1.3-TLS_AES_128_GCM_SHA256",
       "192.0.2.1:22000-198.51.100.7:40000/tcp-client/TLS1.3-TLS_AES_128_GCM_SHA256"},
      {"relay over IPv6", "[2001:db8::1]:22067", "[2001:db8::2]:1", 0x0303, 0xC02B, 0, "relay6",
       "TLS1.2-TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", ""},
      {"IPv4-mapped IPv6 counts as 4", "[::ffff:192.0.2.1]:22000", "x", 0x0304, 0x1302, 3, "tcp4",
       "TLS1.3-TLS_AES_256_GCM_SHA384", ""},
      {"local address without port", "192.0.2.1", "x", 0x0304, 0x1303, 2, "tcp", "TLS1.3-TLS_CHACHA20_POLY1305_SHA256",
       ""},
      {"host that is no IP", "example.net:22000", "x", 0x0304, 0x1301, 2, "tcp", "TLS1.3-TLS_AES_128_GCM_SHA256", ""},
      {"TLS 1.1 has no version name", "192.0.2.1:1", "x", 0x0302, 0xC013, 2, "tcp4",
       "-TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", ""},
      {"quil2 without TLS", "quil2://a", "quil2://b", 0, 0, 6, "quillora", "-", "quil2://a-quil2://b/quillora-client/-"},
      {"unknown suite", "192.0.2.1:1", "x", 0x0303, 0x00ff, 2, "tcp4", "TLS1.2-", ""},
  };
  for (const auto& c : cases) {
    auto fc = std::make_shared<fakeTLSConn>(c.local, c.remote, c.version, c.suite);
    internalConn ic(fc, static_cast<connType>(c.type), 10, base::TimePoint{});
    EXPECT_EQ(ic.Transport(), c.transport) << c.name;
    EXPECT_EQ(ic.Crypto(), c.crypto) << c.name;
    // An empty text leaves the full form unchecked. The rows that fill it fix the order: local,
    // hyphen, remote, then type and crypto after slashes.
    if (!c.text.empty()) {
      EXPECT_EQ(ic.String(), c.text) << c.name;
    }
  }
}

TEST(InternalConn, EstablishedInWholeSecondsAndCopiesShareTheConnection) {
  // The clock stands at 1700000000.750 s. The expected 1700000000 shows that the fraction is cut
  // off; rounding to the nearest second would give 1700000001.
  base::ManualClock clock(base::TimePoint(std::chrono::milliseconds(1700000000750)));
  auto fc = std::make_shared<fakeTLSConn>("192.0.2.1:1", "192.0.2.2:2", 0, 0);
  internalConn ic = newInternalConn(fc, connTypeQuilloraServer, 10, clock);
  EXPECT_EQ(ic.EstablishedAt(), base::TimePoint(std::chrono::seconds(1700000000)));
  EXPECT_EQ(ic.Priority(), 10);
  EXPECT_EQ(ic.Type(), "quillora-server");

  // Close lets a blocked writer finish for 250 ms, then closes: through a
  // copy, the same connection.
  internalConn copy = ic;
  // Close takes its time from the real clock, not from the manual one above. The test therefore
  // reads the real clock before and after, and the deadline must lie between the two readings plus
  // 250 ms.
  auto before = base::RealClock().Now();
  ASSERT_TRUE(copy.Close());
  // The whole list is compared, so a second close or a swapped order fails too.
  EXPECT_EQ(fc->calls, (std::vector<std::string>{"write-deadline", "close"}));
  EXPECT_GE(fc->write_deadline, before + 250ms);
  EXPECT_LE(fc->write_deadline, base::RealClock().Now() + 250ms);
}

TEST(Notifier, CallbacksInOrderWithAndWithoutAddresses) {
  // Has one LAN and one WAN address, so the counts in the expected texts tell a notification with
  // addresses (1 and 1) from a cleared one (0 and 0).
  class listener final : public genericListener {
   public:
    std::optional<base::Error> Error() const override { return std::nullopt; }
    const listenerFactory* Factory() const override { return nullptr; }
    std::vector<util::URL> LANAddresses() const override { return {*util::ParseURL("tcp://10.0.0.1:1")}; }
    std::vector<util::URL> WANAddresses() const override { return {*util::ParseURL("tcp://192.0.2.9:1")}; }
    std::string NATType() const override { return "unknown"; }
    void OnAddressesChanged(std::function<void(const ListenerAddresses&)>) override {}
    base::Status Serve(const base::ContextPtr&) override { return base::Ok(); }
    std::string String() const override { return "l"; }
    util::URL URI() const override { return *util::ParseURL("tcp://0.0.0.0:1"); }
  } l;
  onAddressesChangedNotifier n;
  std::vector<std::string> seen;
  for (std::string who : {"first", "second"}) {
    // The name is copied into the callback because the loop variable is gone when the callback
    // runs; the vector is captured by reference and outlives the calls below.
    n.OnAddressesChanged([&seen, who](const ListenerAddresses& a) {
      seen.push_back(who + " " + a.URI.String() + " wan=" + std::to_string(a.WANAddresses.size()) +
                     " lan=" + std::to_string(a.LANAddresses.size()));
    });
  }
  // The result is compared right after these two calls without waiting, so each must have run its
  // callbacks, in the order of registration, before it returns.
  n.notifyAddressesChanged(l);
  n.clearAddresses(l);
  EXPECT_EQ(seen, (std::vector<std::string>{"first tcp://0.0.0.0:1 wan=1 lan=1", "second tcp://0.0.0.0:1 wan=1 lan=1",
                                            "first tcp://0.0.0.0:1 wan=0 lan=0",
                                            "second tcp://0.0.0.0:1 wan=0 lan=0"}));
}

// The default is added when the port is missing or empty; a port that is given stays. Brackets
// around an IPv6 literal are kept, so "[2001:db8::1]" becomes "[2001:db8::1]:22000", and an empty
// host becomes ":22000".
TEST(FixupPort, CompletesOnlyAMissingPort) {
  struct Case {
    std::string host, want;
  } cases[] = {
      {"example", "example:22000"},
      {"[2001:db8::1]", "[2001:db8::1]:22000"},
      {"2001:db8::1", "2001:db8::1"},  // too many colons: left alone
      {"example:1234", "example:1234"},
      {"example:", "example:22000"},  // an empty port is completed
      {"[2001:db8::1]:", "[2001:db8::1]:22000"},
      {"", ":22000"},
      // The address is part of the error's text: only the reason counts.
      {"missing port:a:b", "missing port:a:b"},
  };
  for (const auto& c : cases) {
    util::URL u;
    u.Scheme = "tcp";
    u.Host = c.host;
    util::URL got = fixupPort(u, 22000);
    EXPECT_EQ(got.Host, c.want) << c.host;
    EXPECT_EQ(u.Host, c.host) << "the given URL is not changed";
    EXPECT_EQ(got.Scheme, "tcp");
  }
}

TEST(IsAllowedNetwork, FirstContainingNetworkDecides) {
  // Names resolve through a stub: "lan.example" is 10.1.2.3.
  auto resolve = [](const std::string& host) -> std::optional<std::string> {
    if (host == "lan.example") return "10.1.2.3";
    return ResolveIP(host);  // literals only in this table
  };
  struct Case {
    std::string addr;
    std::vector<std::string> nets;
    bool want;
  } cases[] = {
      {"10.1.2.3:22000", {"!10.1.0.0/16", "10.0.0.0/8"}, false},
      {"10.1.2.3:22000", {"10.0.0.0/8", "!10.1.0.0/16"}, true},
      {"10.1.2.3:22000", {"10.0.0.0/33", "10.0.0.0/8"}, true},  // malformed entry skipped
      {"10.1.2.3:22000", {"garbage", "10.0.0.0/8"}, true},
      {"10.1.2.3:22000", {}, false},
      {"10.1.2.3:22000", {"192.168.0.0/16"}, false},
      {"10.1.2.3", {"10.0.0.0/8"}, true},  // no port: the whole text is the host
      {"lan.example:22000", {"10.0.0.0/8"}, true},
      {"unknown.invalid:22000", {"0.0.0.0/0"}, false},  // unresolvable
      {"[2001:db8::5]:22000", {"2001:db8::/32"}, true},
      {"[2001:db8::5]:22000", {"10.0.0.0/8", "::/0"}, true},
      {"[::ffff:10.1.2.3]:22000", {"10.0.0.0/8"}, true},  // mapped IPv4 is IPv4
      {"10.1.2.3:22000", {"::ffff:10.0.0.0/104"}, true},
      {"10.1.2.3:22000", {"2001:db8::/32"}, false},
      {"[fe80::1%eth0]:22000", {"fe80::/10"}, true},
      {"", {"0.0.0.0/0"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedNetwork(c.addr, c.nets, resolve), c.want) << c.addr << " against " << c.nets.size() << " nets";
  }
  // The system resolver is the default.
  EXPECT_TRUE(IsAllowedNetwork("127.0.0.1:1", {"127.0.0.0/8"}));
}

// Is must find the base error through each of the three, so a caller can treat them as one kind
// while the text after the colon still gives the reason.
TEST(SchemeErrors, AllWrapUnsupported) {
  EXPECT_EQ(errSchemeUnsupported().Text(), "unsupported protocol");
  EXPECT_EQ(errSchemeDisabled().Text(), "unsupported protocol: disabled by configuration");
  EXPECT_EQ(errSchemeDeprecated().Text(), "unsupported protocol: deprecated");
  EXPECT_EQ(errSchemeNotBuilt().Text(), "unsupported protocol: disabled at build time");
  for (const auto* e : {&errSchemeDisabled(), &errSchemeDeprecated(), &errSchemeNotBuilt()}) {
    EXPECT_TRUE(e->Is(errSchemeUnsupported())) << e->Text();
  }
}

}  // namespace
}  // namespace talvorine::connections
