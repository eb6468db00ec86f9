/*
 * Exercises the global discovery client without a network: option parsing, header delays, the
 * announcement loop, lookups and the certificate check. Recording HTTP clients replace the real
 * ones and give whichever answer was set last, while a manual clock drives the loop, which runs on
 * its own thread. The schedule tests depend on order: set the next answer, advance the clock,
 * receive the recorded request, then wait until the timer is armed again before reading the
 * client's error or setting another answer. Announcements and lookups use separate fakes, so each
 * kind can be counted alone.
 */
#include "talvorine/lib/discover/global.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/queue.h"

namespace talvorine::discover {
namespace {

using namespace std::chrono_literals;

// Fills the whole ID with one byte, so different arguments give different, repeatable IDs.
DeviceID Dev(uint8_t b) {
  std::array<uint8_t, DeviceID::kLen> a{};
  a.fill(b);
  return DeviceID(a);
}

// The table shows that insecure reads its value, so insecure=false leaves it off, while noannounce
// and nolookup count by presence: noannounce=0 and an empty nolookup= both turn the option on. A
// plain http URL with neither option is reported for the lack of insecure first.
TEST(GlobalOptions, Table) {
  struct Case {
    std::string url;
    std::string err;  // empty: accepted
    // In field order: id, insecure, noAnnounce, noLookup. Error cases leave this and server at
    // their defaults, as neither is compared then.
    serverOptions want{};
    std::string server{};
  } cases[] = {
      {"https://disc.example:8443/?noannounce&nolookup", "", {"", false, true, true}, "https://disc.example:8443/"},
      {"https://disc.example/v2/?insecure", "", {"", true, false, false}, "https://disc.example/v2/"},
      {"https://disc.example/?insecure=false&noannounce=0&nolookup=", "", {"", false, true, true},
       "https://disc.example/"},
      {"https://disc.example/?id=X", "", {"X", true, false, false}, "https://disc.example/"},
      {"http://disc.example/", "http without insecure not supported"},
      {"http://disc.example/?insecure", "http without noannounce not supported"},
      {"http://disc.example/?noannounce", "http without insecure not supported"},
      {"http://disc.example/?insecure&noannounce", "", {"", true, true, false}, "http://disc.example/"},
      {"ftp://disc.example/", "unsupported scheme ftp"},
  };
  for (const auto& c : cases) {
    auto r = parseOptions(c.url);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().Text(), c.err) << c.url;
      // The constructor must refuse what the parser refuses, before it needs a certificate or
      // lister.
      EXPECT_FALSE(NewGlobal(c.url, nullptr, nullptr, nullptr)) << c.url;
      continue;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error().Text();
    EXPECT_EQ(r->first, c.server) << c.url;
    EXPECT_EQ(r->second.id, c.want.id) << c.url;
    EXPECT_EQ(r->second.insecure, c.want.insecure) << c.url;
    EXPECT_EQ(r->second.noAnnounce, c.want.noAnnounce) << c.url;
    EXPECT_EQ(r->second.noLookup, c.want.noLookup) << c.url;
  }
  // An id must be a device ID.
  EXPECT_FALSE(NewGlobal("https://disc.example/?id=X", nullptr, nullptr, nullptr));
  // parseOptions keeps the id as plain text, which is why id=X passes in the table; NewGlobal is
  // where it has to parse as a device ID.
  EXPECT_TRUE(NewGlobal("https://disc.example/?id=" + Dev(7).String(), nullptr, nullptr, nullptr));
}

// Zero is refused because the delay must be positive. 86401 comes down to 86400 s, one day, and
// the 26-digit number, far beyond 64 bits, must also give a day and not count as malformed.
TEST(GlobalHeaders, SecondsAreClampedAndOnlyIntegersCount) {
  struct Case {
    const char* value;
    std::optional<base::Duration> want;
  } cases[] = {
      {"120", 120s},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"12s", std::nullopt},
      {"86400", 24h},
      {"86401", 24h},
      {"99999999999999999999999999", 24h},
  };
  for (const auto& c : cases) {
    base::Headers h;
    // The empty value stands for a header that is absent, not for one set to an empty string.
    if (*c.value) h.Set("Retry-After", c.value);
    EXPECT_EQ(HeaderSeconds(h, "Retry-After"), c.want) << c.value;
  }
}

// Scripted answers of the server; every request is recorded.
class FakeHTTP final : public httpClient {
 public:
  struct Call {
    std::string method, url, contentType, body;
  };
  base::Result<dialer::HTTPResponse> Get(const base::ContextPtr&, const std::string& url) override {
    return Answer({"GET", url, "", ""});
  }
  base::Result<dialer::HTTPResponse> Post(const base::ContextPtr&, const std::string& url,
                                          const std::string& contentType, const std::string& body) override {
    return Answer({"POST", url, contentType, body});
  }
  // The answer stays in force for every later request until it is replaced. The lock is needed
  // because the test sets it while the loop's thread may be reading it.
  void Next(base::Result<dialer::HTTPResponse> r) {
    std::lock_guard lk(mu_);
    next_ = std::move(r);
  }
  // The next request, waiting up to a limit.
  std::optional<Call> Wait(base::Duration limit = 10s) {
    // The limit is real time, not the manual clock's, so a request that never comes ends in
    // nullopt and not in a hang.
    auto c = calls_.ReceiveFor(limit);
    if (!c) return std::nullopt;
    return *c;
  }
  // Counts requests recorded but not yet taken by Wait; tests that expect silence must have taken
  // the earlier ones first.
  size_t Pending() { return calls_.Size(); }

 private:
  // The call is recorded before the answer is read. A test that has just returned from Wait must
  // therefore see the timer armed before it calls Next, or the new answer could go to the old
  // request.
  base::Result<dialer::HTTPResponse> Answer(Call c) {
    (void)calls_.Send(c);
    std::lock_guard lk(mu_);
    return next_;
  }
  std::mutex mu_;
  // Until Next is called each request succeeds with a 204 that has no headers.
  base::Result<dialer::HTTPResponse> next_ = dialer::HTTPResponse{204, "No Content"};
  base::Queue<Call> calls_{1000};
};

// Leaves the TLS flag and the peer certificates at their defaults, so such an answer counts as
// plain HTTP in the id check.
dialer::HTTPResponse Resp(int status, std::string reason, std::map<std::string, std::string> headers = {},
                          std::string body = "") {
  dialer::HTTPResponse r;
  r.status = status;
  r.reason = std::move(reason);
  for (auto& [k, v] : headers) r.header.Set(k, v);
  r.body = std::move(body);
  return r;
}

class Lister final : public AddressLister {
 public:
  // Must not take mu itself: ExternalAddresses locks it, and a std::mutex cannot be locked twice
  // by one thread.
  std::vector<std::string> AllAddresses() override { return ExternalAddresses(); }
  std::vector<std::string> ExternalAddresses() override {
    std::lock_guard lk(mu);
    return addrs;
  }
  // Guards addrs once the loop runs, since the loop's thread reads the list while a test may
  // change it.
  std::mutex mu;
  std::vector<std::string> addrs{"quil2://endpoint.dev.0"};
};

class GlobalTest : public ::testing::Test {
 protected:
  // The certificate can be null because both clients are replaced and no TLS connection is made.
  // The context is a member because the thread reaches it through this.
  void Start(const std::string& url, events::LoggerPtr ev = nullptr) {
    GlobalOptions o;
    o.clock = &clock;
    o.announceClient = announce;
    o.queryClient = query;
    auto g = NewGlobal(url, nullptr, lister, ev, o);
    ASSERT_TRUE(g) << g.error().Text();
    finder = *g;
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx = c;
    stop = cancel;
    task = std::thread([this] { (void)finder->Serve(ctx); });
  }
  // Cancels before joining so that Serve can return. A test that has already joined the thread
  // leaves it not joinable, and the join is skipped.
  void TearDown() override {
    if (stop) stop();
    if (task.joinable()) task.join();
  }
  // Waits until the loop armed its timer again.
  void Armed() { ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the announcement timer was not armed"; }

  base::ManualClock clock;
  std::shared_ptr<FakeHTTP> announce = std::make_shared<FakeHTTP>(), query = std::make_shared<FakeHTTP>();
  std::shared_ptr<Lister> lister = std::make_shared<Lister>();
  FinderServicePtr finder;
  base::ContextPtr ctx;
  base::CancelFunc stop;
  std::thread task;
};

// Ends in a slash and has no query, which is the form the client keeps after removing the options;
// the expected request URLs are built on it.
const std::string kServer = "https://disc.example:8443/";

TEST_F(GlobalTest, NoAnnounceNoLookupNeverAsks) {
  Start(kServer + "?noannounce&nolookup");
  // With announcing turned off there is no "not announced" state to report.
  EXPECT_FALSE(finder->Error());
  EXPECT_EQ(finder->String(), "global@" + kServer);
  auto r = finder->Lookup(base::Background(), Dev(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "lookups not supported");
  EXPECT_EQ(CacheForOf(r.error()), std::optional<base::Duration>(1h));
  // An hour is well past both the first delay of 5 s and the usual thirty minutes, so a loop that
  // announced would have shown itself.
  clock.Advance(1h);
  EXPECT_EQ(announce->Pending() + query->Pending(), 0u);
}

TEST_F(GlobalTest, AnnouncementSchedule) {
  // Set before Start, so the first announcement cannot meet the default 204.
  announce->Next(Resp(204, "No Content", {{"Reannounce-After", "600"}}));
  Start(kServer);
  EXPECT_EQ(finder->Error()->Text(), "not announced");
  Armed();
  clock.Advance(4s);
  EXPECT_EQ(announce->Pending(), 0u);
  clock.Advance(1s);
  auto c = announce->Wait();
  ASSERT_TRUE(c) << "no announcement after 5 s";
  EXPECT_EQ(c->method, "POST");
  EXPECT_EQ(c->url, kServer);
  EXPECT_EQ(c->contentType, "application/json");
  EXPECT_EQ(c->body, R"({"addresses":["quil2://endpoint.dev.0"]})");
  // The request is recorded before its answer is processed; the timer armed again shows that the
  // error and the next delay are set.
  Armed();
  EXPECT_FALSE(finder->Error());

  // 204 with Reannounce-After 600; then a failure with Retry-After 120.
  announce->Next(Resp(503, "Service Unavailable", {{"Retry-After", "120"}}));
  clock.Advance(599s);
  EXPECT_EQ(announce->Pending(), 0u);
  clock.Advance(1s);
  ASSERT_TRUE(announce->Wait());
  Armed();
  EXPECT_EQ(finder->Error()->Text(), "503 Service Unavailable");

  // A failure without the header: five minutes.
  announce->Next(Resp(500, "Internal Server Error"));
  // The 120 s come from the previous answer's Retry-After. The 500 set just above decides only the
  // delay after this attempt.
  clock.Advance(120s);
  ASSERT_TRUE(announce->Wait());
  Armed();
  EXPECT_EQ(finder->Error()->Text(), "500 Internal Server Error");

  // A transport failure: five minutes too, and it becomes the error.
  announce->Next(base::Fail("dial tcp: connection refused"));
  clock.Advance(299s);
  EXPECT_EQ(announce->Pending(), 0u);
  clock.Advance(1s);
  ASSERT_TRUE(announce->Wait());
  Armed();
  EXPECT_EQ(finder->Error()->Text(), "dial tcp: connection refused");

  // 200 without Reannounce-After: thirty minutes.
  announce->Next(Resp(200, "OK"));
  clock.Advance(300s);
  ASSERT_TRUE(announce->Wait());
  Armed();
  EXPECT_FALSE(finder->Error());
  // 1799 s + 1 s = 1800 s, the thirty minutes used when a success names no delay.
  clock.Advance(1799s);
  EXPECT_EQ(announce->Pending(), 0u);
  clock.Advance(1s);
  ASSERT_TRUE(announce->Wait());
}

TEST_F(GlobalTest, NothingToAnnounceClearsTheError) {
  // No lock is needed yet, as the loop's thread does not exist until Start.
  lister->addrs.clear();
  Start(kServer);
  Armed();
  clock.Advance(5s);
  Armed();
  // An empty list is not a failure: no request is sent, and the initial "not announced" goes away.
  EXPECT_FALSE(finder->Error());
  EXPECT_EQ(announce->Pending(), 0u);
  {
    std::lock_guard lk(lister->mu);
    lister->addrs = {"quil2://endpoint.dev.0"};
  }
  // With nothing to announce the client looks at the list again after five minutes, so the address
  // added above is sent then.
  clock.Advance(300s);
  ASSERT_TRUE(announce->Wait());
}

// The manual clock stands still while the events are logged, so the first 5 s timer cannot expire
// and no announcement can overwrite the error being waited for.
TEST_F(GlobalTest, FlipFloppingListener) {
  auto ev = events::NewLogger();
  auto [evCtx, evCancel] = base::WithCancel(base::Background());
  std::thread evServe([&, c = evCtx] { (void)ev->Serve(c); });
  Start(kServer, ev);
  Armed();
  // The subscription is made when Serve starts; wait for it to be taken.
  for (int i = 0; i < 1000 && finder->Error()->Text() == "not announced"; ++i) {
    ev->Log(events::ListenAddressesChanged, events::Map({{"address", "quil2://x"}}));
    std::this_thread::sleep_for(5ms);
    if (finder->Error()->Text() == "flip flopping listener") break;
  }
  ASSERT_EQ(finder->Error()->Text(), "flip flopping listener");
  // The timer is re-armed for five minutes right after the error is set.
  std::this_thread::sleep_for(100ms);
  Armed();
  clock.Advance(299s);
  EXPECT_EQ(announce->Pending(), 0u) << "announced while the listener flapped";
  clock.Advance(1s);
  EXPECT_TRUE(announce->Wait());
  // The finder's loop is ended before the logger it listens to. evServe refers to the local ev, so
  // it must be joined before this function returns.
  stop();
  task.join();
  evCancel();
  evServe.join();
}

TEST_F(GlobalTest, Lookups) {
  Start(kServer + "?noannounce");
  // Unknown fields such as "seen" are ignored, and a JSON null counts as a success without
  // addresses. The byte 0xFF, invalid in UTF-8, becomes U+FFFD, which is EF BF BD. The year of
  // 31536000 s is cut to 24 h.
  struct Case {
    const char* name;
    base::Result<dialer::HTTPResponse> answer;
    std::string err;  // empty: the addresses
    std::vector<std::string> addrs{};
    std::optional<base::Duration> cacheFor{};
  } cases[] = {
      {"found", Resp(200, "OK", {}, R"({"addresses":["tcp://192.0.2.1:22000"],"seen":"x"})"), "",
       {"tcp://192.0.2.1:22000"}},
      {"invalid UTF-8 replaced", Resp(200, "OK", {}, "{\"addresses\":[\"tcp://h\xff:1\"]}"), "",
       {"tcp://h\xEF\xBF\xBD:1"}},
      {"null", Resp(200, "OK", {}, "null"), "", {}},
      {"not JSON", Resp(200, "OK", {}, "<html>"), "invalid character in the answer: not JSON"},
      {"not a list", Resp(200, "OK", {}, R"({"addresses":"x"})"),
       "json: cannot unmarshal \"addresses\": not an array"},
      {"503 with seconds", Resp(503, "Service Unavailable", {{"Retry-After", "120"}}), "503 Service Unavailable", {},
       120s},
      {"503 with a date", Resp(503, "Service Unavailable", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}),
       "503 Service Unavailable"},
      {"404", Resp(404, "Not Found"), "404 Not Found"},
      {"a year", Resp(429, "Too Many Requests", {{"Retry-After", "31536000"}}), "429 Too Many Requests", {}, 24h},
      {"transport", base::Fail("security: not TLS"), "security: not TLS"},
  };
  for (const auto& c : cases) {
    query->Next(c.answer);
    auto r = finder->Lookup(base::Background(), Dev(2));
    // Lookup has returned by now, so its request is already queued; taking it keeps the next case
    // from reading this one's URL.
    auto call = query->Wait();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->url, kServer + "?device=" + Dev(2).String()) << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, c.addrs) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
    // Malformed answers, transport failures and statuses without a usable Retry-After must carry
    // no cache time.
    EXPECT_EQ(CacheForOf(r.error()), c.cacheFor) << c.name;
  }
  // Lookups never change the client's error.
  EXPECT_FALSE(finder->Error());
}

TEST(IdChecking, Answers) {
  auto inner = std::make_shared<FakeHTTP>();
  // The ID is computed from plain bytes, so short strings can play the certificates.
  idCheckingHTTPClient c(inner, protocol::NewDeviceID("the server's certificate"));
  dialer::HTTPResponse plain = Resp(200, "OK");
  inner->Next(plain);
  // The check is given only the response, so its TLS flag decides, not the scheme in the URL.
  EXPECT_EQ(c.Get(base::Background(), "http://x/").error().Text(), "security: not TLS");
  dialer::HTTPResponse noCert = plain;
  noCert.tls = true;
  inner->Next(noCert);
  EXPECT_EQ(c.Get(base::Background(), "https://x/").error().Text(), "security: no certificates");
  dialer::HTTPResponse other = noCert;
  other.peerCertificates = {"another certificate"};
  inner->Next(other);
  // Goes through Post to show that announcements are checked like lookups.
  EXPECT_EQ(c.Post(base::Background(), "https://x/", "application/json", "{}").error().Text(),
            "security: incorrect device id");
  dialer::HTTPResponse good = noCert;
  // Only the first certificate has to match the ID; the issuer after it does not disturb the
  // result.
  good.peerCertificates = {"the server's certificate", "its issuer"};
  inner->Next(good);
  EXPECT_TRUE(c.Get(base::Background(), "https://x/"));
}

}  // namespace
}  // namespace talvorine::discover
