/*
 * Checks proxy names from the key up to the full cycle of registering an address, parsing it and
 * moving it to another target. Each test builds its own Table, so entries and the latest session
 * do not carry over between tests. Expected addresses are put together from keyOf, which calls the
 * same hash and key functions as the table; two separate tests pin those functions to fixed keys
 * and to a hash computed in place. Failure cases compare the exact error text, which shows at
 * which step the input was refused.
 */
#include "app/webproxy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillora::app {
namespace {

constexpr std::string_view kDomain = "dev.example.test";
constexpr std::string_view kPort = "8896";

// The table keeps a reference to the lock, so mu stands first: it is constructed before t and
// destroyed after it.
struct Table {
  sync::RWMutex mu;
  appWebProxy t{mu, std::string(kDomain)};
};

std::string keyOf(std::string_view server, std::string_view kind, std::string_view host,
                  const LanReverse* rv = nullptr) {
  return webProxyKey(webProxyHash(server, kind, host, rv));
}

// Covers both sides of 0x100000, the smallest hash with six digits. Below it zeros are put in
// front; above it surplus digits fall off the end, so 0x1234567 gives "123456".
TEST(WebProxyKey, SixDigitsAlways) {
  struct Case {
    uint32_t hash;
    const char* key;
  } cases[] = {
      {0x0, "000000"},      {0xabcde, "0abcde"},    {0xfffff, "0fffff"},      // padded below 0x100000
      {0x100000, "100000"}, {0xabcdef, "abcdef"},   {0x1234567, "123456"},
      {0x89abcdef, "89abcd"}, {0xffffffff, "ffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(webProxyKey(c.hash), c.key) << std::hex << c.hash;
}

TEST(WebProxyKey, HashIsFnv1aOverTheFieldsInOrder) {
  // FNV-1a 32 of "quillora" + "D1" + "p0" + "10.0.0.2", worked out apart.
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : std::string_view("quilloraD1p010.0.0.2")) h = (h ^ c) * 16777619u;
  EXPECT_EQ(webProxyHash("D1", "p0", "10.0.0.2", nullptr), h);
  LanReverse rv{"203.0.113.7", "192.168.1.1", 80};
  // Continues from h because LocalIP is hashed last. The public address and port of rv do not
  // enter the expected value, so a hash that included them would fail here.
  uint32_t hr = h;
  for (unsigned char c : std::string_view("192.168.1.1")) hr = (hr ^ c) * 16777619u;
  EXPECT_EQ(webProxyHash("D1", "p0", "10.0.0.2", &rv), hr);
}

TEST(WebProxyTable, AddressesOfTargets) {
  struct Case {
    const char* target;
    const char* label_port;  // port length "-" key-less tail
    const char* tail;
  } cases[] = {
      {"http://10.0.0.2:8080/admin?x=1#top", "4-{}8080", "/admin?x=1#top"},
      {"https://10.0.0.2/", "3-{}443", "/"},
      {"http://10.0.0.2/", "2-{}80", "/"},
      {"ws://10.0.0.2/a", "3-{}443", "/a"},  // any scheme but http defaults to 443
      {"http://[fd00::2]:81/x", "2-{}81", "/x"},
  };
  for (const auto& c : cases) {
    Table tb;
    auto a = tb.t.Register("p0", "D1", "S1", "U1", c.target, nullptr, kPort);
    ASSERT_TRUE(a) << c.target << ": " << a.error().Text();
    // Yields the host as Register hashes it: "[fd00::2]" must lose its brackets, or keyOf would
    // give another key.
    auto u = ParseProxyURL(c.target);
    ASSERT_TRUE(u);
    // The pattern is joined at run time, which fmt accepts only through fmt::runtime. "4-{}8080"
    // becomes "p0-0-4-<key>8080".
    std::string label = fmt::format(fmt::runtime(std::string("p0-0-") + c.label_port), keyOf("D1", "p0", u->host));
    EXPECT_EQ(*a, fmt::format("{}://{}.{}:{}{}", u->scheme, label, kDomain, kPort, c.tail)) << c.target;
  }
}

TEST(WebProxyTable, SameTargetTwiceIsOneEntry) {
  Table tb;
  auto a = tb.t.Register("p0", "D1", "S1", "U1", "http://10.0.0.2/", nullptr, kPort);
  // Only path and session differ from the first call. Neither is hashed, so the key is the same
  // and the second registration replaces the first.
  auto b = tb.t.Register("p0", "D1", "S2", "U1", "http://10.0.0.2/other", nullptr, kPort);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(tb.t.Size(), 1u);
  EXPECT_EQ(tb.t.LatestSession(), "S2");
  // Another kind or device is another key.
  ASSERT_TRUE(tb.t.Register("p1", "D1", "S1", "U1", "http://10.0.0.2/", nullptr, kPort));
  ASSERT_TRUE(tb.t.Register("p0", "D2", "S1", "U1", "http://10.0.0.2/", nullptr, kPort));
  EXPECT_EQ(tb.t.Size(), 3u);
}

TEST(WebProxyTable, EachEntryKeepsItsOwnSessionAndUser) {
  Table tb;
  auto a = tb.t.Register("p0", "D1", "SA", "UA", "http://10.0.0.2/", nullptr, kPort);
  auto b = tb.t.Register("p0", "D1", "SB", "UB", "http://10.0.0.3/", nullptr, kPort);
  ASSERT_TRUE(a && b);
  // Parsing after both registrations shows that the later one leaves the session and user of the
  // first entry alone, although LatestSession has moved on to "SB".
  auto pa = tb.t.Parse(*a);
  auto pb = tb.t.Parse(*b);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->sessionId, "SA");
  EXPECT_EQ(pa->item.user, "UA");
  EXPECT_EQ(pb->sessionId, "SB");
  EXPECT_EQ(pb->item.user, "UB");
  EXPECT_EQ(tb.t.LatestSession(), "SB");
}

TEST(WebProxyTable, ParseBackIntoTheEntry) {
  Table tb;
  LanReverse rv{"203.0.113.7", "192.168.1.20", 8896};
  auto a = tb.t.Register("r0", "D1", "S1", "U1", "http://192.168.1.1:8080/", &rv, kPort);
  ASSERT_TRUE(a);
  // The reverse has to be passed here too: its LocalIP is part of the hash, and without it the key
  // would not be found.
  std::string key = keyOf("D1", "r0", "192.168.1.1", &rv);
  // The whole address, the host with its port and the bare host parse alike.
  for (std::string text : {*a, fmt::format("r0-0-4-{}8080.{}:8896", key, kDomain),
                           fmt::format("r0-0-4-{}8080.{}", key, kDomain)}) {
    auto p = tb.t.Parse(text);
    ASSERT_TRUE(p) << text << ": " << p.error().Text();
    EXPECT_EQ(p->kind, "r0");
    EXPECT_EQ(p->key, key);
    EXPECT_EQ(p->host, "192.168.1.1");
    EXPECT_EQ(p->port, 8080);
    EXPECT_EQ(p->item.serverDeviceId, "D1");
    ASSERT_TRUE(p->item.reverse);
    EXPECT_EQ(p->item.reverse->LocalIP, "192.168.1.20");
  }
  // An encoded host part wins over the entry's host, dashes made dots.
  auto p = tb.t.Parse(fmt::format("r0-8-2-{}10-0-0-981.{}", key, kDomain));
  // The label declares 8 host characters and 2 port digits, so "10-0-0-981" splits into "10-0-0-9"
  // and "81". The key still selects the entry, which supplies everything but host and port.
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->host, "10.0.0.9");
  EXPECT_EQ(p->port, 81);
}

TEST(WebProxyTable, ParseFailures) {
  Table tb;
  // One real entry is needed so that the bad port cases get past the key lookup, which comes
  // before the port is read.
  ASSERT_TRUE(tb.t.Register("p0", "D1", "S1", "U1", "http://10.0.0.2/", nullptr, kPort));
  std::string key = keyOf("D1", "p0", "10.0.0.2");
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "host error"},
      {".dev.example.test", "host error"},
      {"nodot", "host error"},
      {"p0.dev.example.test", "invalid host"},
      {"p0-0-2.dev.example.test", "invalid host"},
      {"p0-0-2-" + key + "80-x.dev", "invalid host length"},
      {"p0-x-2-" + key + "80.dev", "parsing \"x\": invalid syntax"},
      {"p0-0--" + key + "80.dev", "parsing \"\": invalid syntax"},
      {"p0-0-3-" + key + "80.dev", "invalid host length"},
      {"p0-0-1-" + key + "80.dev", "invalid host length"},
      {"p0-9223372036854775807-9223372036854775807-" + key + "80.dev", "invalid host length"},
      {"p0-0-2-00000080.dev", "proxy name not found"},
      {"p0-0-2-" + key + "8x.dev", "parsing \"8x\": invalid syntax"},
      {"p0-0-5-" + key + "99999.dev", "parsing \"99999\": port out of range"},
  };
  // The cases follow the order of the checks in Parse: dots, dashes, number syntax, lengths, key,
  // port. In the "80-x" case the third part keeps its dash and has 10 characters where 0 + 2 + 6 =
  // 8 are declared. The two largest int64 values must be refused one by one, before they are
  // added.
  for (const auto& c : cases) {
    auto p = tb.t.Parse(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().Text(), c.error) << c.text;
  }
  // The port may be left out of the name.
  auto p = tb.t.Parse("p0-0-0-" + key + ".dev");
  // With port length 0 the tail is the six-digit key alone, and the port keeps its initial 0.
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->port, 0);
}

TEST(WebProxyHost, NeedProxy) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"p1-0-2-abcdef80.dev.example.test:8896", true},
      {"p0-0-2-abcdef80.dev.example.test", true},
      {"r0-0-2-abcdef80.dev.example.test", true},
      {"r1-0-2-abcdef80.dev.example.test", true},
      {"q1-0-2-abcdef80.dev.example.test", false},
      {"p0x-0-2-abcdef80.dev.example.test", false},
      {"p0-0-2-abcdef80.other.test", false},
      {"p0-0-2-abcdef80.xdev.example.test", false},
      {"dev.example.test", false},
      {"p0.dev.example.test", false},   // no "-": the whole first label is no kind
      {"127.0.0.1:8896", false},        // the local API address itself
      {"", false},
  };
  // The near misses each break one rule: an unknown kind, a kind with a letter too many, a foreign
  // domain, and "xdev", which ends like the domain but not at a label boundary.
  for (const auto& c : cases) EXPECT_EQ(NeedProxyHost(c.host, "127.0.0.1:8896", kDomain), c.want) << c.host;
  // A domain that is itself the API address's host is still not a proxy request.
  EXPECT_FALSE(NeedProxyHost("p0-a.dev.example.test:1", "p0-a.dev.example.test:1", kDomain));
}

TEST(WebProxyTable, ChangeProxyUrl) {
  Table tb;
  auto a = tb.t.Register("p0", "D1", "S1", "U1", "http://10.0.0.2:8080/admin", nullptr, kPort);
  ASSERT_TRUE(a);
  std::string key = keyOf("D1", "p0", "10.0.0.2");
  std::string cur = *a;  // http://p0-0-4-<key>8080.<domain>:8896/admin

  // Errors.
  struct Fail {
    std::string current, next, error;
  } fails[] = {
      {"http://10.0.0.2/", "http://10.0.0.3/", "Not proxy url"},
      {cur, "http://router.lan:8080/", "not lan IP"},
      {cur, "http://10.0.0.2:8080/x", "The same url"},
      {cur, fmt::format("http://p0-0-4-{}8080.{}:8896/admin", key, kDomain), "Target port is local"},
      {cur, fmt::format("http://p0-0-4-{}8080.{}:8080/admin", key, kDomain), "The same url"},
      {cur, fmt::format("http://p0-0-4-00000f8080.{}:9090/", kDomain), "proxy name not found"},
      {"http://nodomain/", fmt::format("http://p0-0-3-{}80.{}:9090/", key, kDomain), "invalid host length"},
  };
  // Port 8896 is refused before the name is parsed, as it equals kPort. The last case has a
  // current address outside the domain and still fails on the next one, whose label declares three
  // port digits but holds two: current is not parsed when the new address is a proxy one.
  for (const auto& f : fails) {
    auto r = tb.t.ChangeProxyUrl(f.current, f.next, kPort);
    ASSERT_FALSE(r) << f.next;
    EXPECT_EQ(r.error().Text(), f.error) << f.next;
  }

  // The port changed in the proxy address: the same host on the new port.
  auto moved = tb.t.ChangeProxyUrl(cur, fmt::format("http://p0-0-4-{}8080.{}:9090/admin?a=b", key, kDomain), kPort);
  ASSERT_TRUE(moved) << moved.error().Text();
  // The key is unchanged, because the port is not hashed; only the digits behind it move from 8080
  // to 9090, and the address returns to local port 8896.
  EXPECT_EQ(*moved, fmt::format("http://p0-0-4-{}9090.{}:8896/admin?a=b", key, kDomain));
  auto pm = tb.t.Parse(*moved);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->port, 9090);
  EXPECT_EQ(pm->item.user, "U1");

  // A plain LAN target: a new entry on the same device, session and user.
  auto lan = tb.t.ChangeProxyUrl(cur, "https://10.0.0.7/setup#x", kPort);
  ASSERT_TRUE(lan) << lan.error().Text();
  std::string lan_key = keyOf("D1", "p0", "10.0.0.7");
  // The target names no port, so https supplies 443 with length 3. The new host gives a new key,
  // while path and fragment are carried over.
  EXPECT_EQ(*lan, fmt::format("https://p0-0-3-{}443.{}:8896/setup#x", lan_key, kDomain));
  auto pl = tb.t.Parse(*lan);
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->item.serverDeviceId, "D1");
  EXPECT_EQ(pl->sessionId, "S1");
  EXPECT_EQ(pl->item.user, "U1");
  EXPECT_EQ(pl->host, "10.0.0.7");
}

}  // namespace
}  // namespace quillora::app
