/*
 * Checks the transport tables and the lookup over them without opening a connection. Lookups go
 * from a URL and a configuration to either a factory or an error, and the tests compare the error
 * text as well as its kind. The remaining tests read the fixed properties of the dialer factories
 * and make dialers from options to see which option ends up in which field.
 */
#include "talvorine/lib/connections/transports.h"

#include <gtest/gtest.h>

namespace talvorine::connections {
namespace {

// A helper that returns a value cannot use ASSERT, so a bad URL is reported with its text and the
// test goes on with an empty URL.
util::URL URL(const std::string& s) {
  auto u = util::ParseURL(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u ? *u : util::URL{};
}

config::Configuration WithRelays(bool on) {
  config::Configuration c;
  c.Options.RelaysEnabled = on;
  return c;
}

// The tables are ordered maps, so the loops give the schemes sorted and the expected lists must be
// sorted too. A scheme added to a table has to be added here at its sorted place.
TEST(Transports, TablesHoldEveryScheme) {
  std::vector<std::string> dialers, listeners;
  for (const auto& [k, v] : dialerFactories()) dialers.push_back(k);
  for (const auto& [k, v] : listenerFactories()) listeners.push_back(k);
  EXPECT_EQ(dialers, (std::vector<std::string>{"kcp", "kcp4", "kcp6", "quic", "quic4", "quic6", "quil2", "relay", "tcp",
                                               "tcp4", "tcp6"}));
  EXPECT_EQ(listeners, (std::vector<std::string>{"dynamic+http", "dynamic+https", "kcp", "kcp4", "kcp6", "quic",
                                                 "quic4", "quic6", "quil2", "relay"}));
}

TEST(Transports, LookupByScheme) {
  struct Case {
    std::string url;
    bool relays;
    bool listener;
    std::string want;  // a factory's String, "listener", or an error text
    // True when the error must also match errSchemeUnsupported; an unknown scheme is an error too
    // but must not match.
    bool unsupported = false;
  } cases[] = {
      {"tcp://192.0.2.1:22000", false, false, "TCP Dialer"},
      {"tcp4://192.0.2.1:22000", false, false, "TCP Dialer"},
      {"tcp6://[2001:db8::1]:22000", false, false, "TCP Dialer"},
      {"quil2://endpoint.DEV.0", false, false, "Quillora Dialer"},
      {"relay://192.0.2.1:22067", true, false, "Relay Dialer"},
      {"relay://192.0.2.1:22067", false, false, "unsupported protocol: disabled by configuration", true},
      {"kcp6://192.0.2.1:22020", false, false, "unsupported protocol: deprecated", true},
      {"quic://192.0.2.1:22000", false, false, "unsupported protocol: disabled at build time", true},
      {"dynamic+https://relays.example/endpoint", true, false, "unknown address scheme \"dynamic+https\""},
      {"http://192.0.2.1", false, false, "unknown address scheme \"http\""},
      // No TCP listener: the scheme is unknown, not unsupported.
      {"tcp://0.0.0.0:22000", false, true, "unknown address scheme \"tcp\""},
      {"quil2://endpoint.DEV.0", false, true, "listener"},
      {"relay://192.0.2.1:22067", false, true, "unsupported protocol: disabled by configuration", true},
      {"dynamic+http://relays.example/endpoint", false, true, "unsupported protocol: disabled by configuration", true},
      {"dynamic+https://relays.example/endpoint", true, true, "listener"},
      {"kcp://0.0.0.0:22020", false, true, "unsupported protocol: deprecated", true},
      {"quic6://[::]:22000", false, true, "unsupported protocol: disabled at build time", true},
  };
  for (const auto& c : cases) {
    // The same relay URL appears with relays on and off, so the configuration is built anew for
    // each case.
    config::Configuration cfg = WithRelays(c.relays);
    std::optional<base::Error> err;
    std::string got;
    if (c.listener) {
      auto f = getListenerFactory(cfg, URL(c.url));
      if (f) got = "listener";
      else err = f.error();
    } else {
      auto f = getDialerFactory(cfg, URL(c.url));
      if (f) got = (*f)->String();
      else err = f.error();
    }
    // An error text replaces the factory name, so one string comparison covers both outcomes.
    if (err) got = err->Text();
    EXPECT_EQ(got, c.want) << c.url;
    // The texts carry a reason after "unsupported protocol", so the kind is tested with Is and not
    // by equality.
    EXPECT_EQ(err && err->Is(errSchemeUnsupported()), c.unsupported) << c.url;
  }
}

TEST(Transports, FactoryProperties) {
  struct Case {
    std::string scheme;
    int priority;
    bool alwaysWAN;
    std::string name;
  } cases[] = {
      {"tcp", 10, false, "TCP Dialer"},
      {"relay", 200, true, "Relay Dialer"},
      {"quil2", 10, false, "Quillora Dialer"},
  };
  for (const auto& c : cases) {
    const auto& f = dialerFactories().at(c.scheme);
    EXPECT_EQ(f->Priority(), c.priority) << c.scheme;
    EXPECT_EQ(f->AlwaysWAN(), c.alwaysWAN) << c.scheme;
    EXPECT_EQ(f->String(), c.name) << c.scheme;
  }
  // One shared factory for the three TCP schemes.
  EXPECT_EQ(dialerFactories().at("tcp"), dialerFactories().at("tcp6"));
  // Comparing shared pointers compares addresses, so this demands one and the same factory object,
  // not two alike.
  EXPECT_EQ(listenerFactories().at("relay"), listenerFactories().at("dynamic+http"));
}

// With no error given, both kinds must fall back to errSchemeUnsupported itself, hence equality
// here. The ASSERTs come first because error() is only meaningful on a failed status.
TEST(Transports, InvalidEntriesWithoutErrorAnswerUnsupported) {
  invalidDialer d(std::nullopt);
  invalidListener l(std::nullopt);
  auto a = d.Valid({});
  auto b = l.Valid({});
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error(), errSchemeUnsupported());
  EXPECT_EQ(b.error(), errSchemeUnsupported());
}

// The two intervals have different units and values, 60 seconds and 10 minutes, so a dialer that
// took the wrong one would show. Each cast is asserted before use, since a factory making another
// type would give null.
TEST(Transports, DialersTakeTheirFieldsFromTheOptions) {
  config::OptionsConfiguration opts;
  opts.TrafficClass = 46;
  opts.ReconnectIntervalS = 60;
  opts.RelayReconnectIntervalM = 10;
  opts.RawListenAddresses = {"quil2://endpoint.DEV.0", "quil2://endpoint.DEV.1"};
  auto tls = std::make_shared<const tlsconn::Config>();

  auto tcp = std::dynamic_pointer_cast<tcpDialer>(dialerFactories().at("tcp")->New(opts, tls));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->common.trafficClass, 46);
  EXPECT_EQ(tcp->RedialFrequency(), std::chrono::seconds(60));
  EXPECT_EQ(tcp->common.tlsCfg, tls);

  auto relay = std::dynamic_pointer_cast<relayDialer>(dialerFactories().at("relay")->New(opts, tls));
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->common.trafficClass, 46);
  EXPECT_EQ(relay->RedialFrequency(), std::chrono::minutes(10));

  auto quil = std::dynamic_pointer_cast<quilloraDialer>(dialerFactories().at("quil2")->New(opts, tls));
  ASSERT_TRUE(quil);
  EXPECT_EQ(quil->RedialFrequency(), std::chrono::seconds(60));
  // Of the two listen addresses the first one is taken.
  EXPECT_EQ(quil->localAddr, "quil2://endpoint.DEV.0");
}

}  // namespace
}  // namespace talvorine::connections
