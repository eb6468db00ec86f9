/*
 * Looks up devices at an HTTP discovery server and announces our own addresses to it. NewGlobal
 * splits the options from the server's URL, prepares one client for announcements and one for
 * lookups, wraps both in an identity check when the URL names a device ID, and hands them to a
 * globalClient. Lookup makes a single query per call and stores nothing. Serve runs a loop fed by
 * one mailbox, where timer firings and address changes meet, so its announcements go out one at a
 * time. Each announcement sets the delay to the next and records its outcome for Error.
 */
#include "talvorine/lib/discover/global.h"

#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/base/json.h"
#include "lib/base/queue.h"
#include "lib/httpserver/url.h"
#include "talvorine/lib/dialer/dialer.h"
#include "talvorine/lib/util/url.h"

namespace talvorine::discover {

namespace {

namespace httpserver = quillora::httpserver;

constexpr auto kAnnounceInitialDelay = std::chrono::seconds(5);
constexpr auto kAnnounceChangeDelay = std::chrono::seconds(2);
constexpr auto kAnnounceErrorRetry = std::chrono::minutes(5);
constexpr auto kReannounceInterval = std::chrono::minutes(30);
constexpr auto kLookupsNotSupported = std::chrono::hours(1);
constexpr int kFlipFlopChanges = 10;

// A parameter sets its option when present with any value but "false".
bool queryBool(const httpserver::QueryValues& q, std::string_view key) {
  // The value is compared with "false" alone, so "insecure=0" and "insecure=" both turn the option
  // on.
  if (!q.Has(key)) return false;
  return q.Get(key) != "false";
}

// The HTTP client of one kind of request: the dial, our certificate (for
// announcements) and whether the server's chain is checked.
class contextClient final : public httpClient {
 public:
  contextClient(dialer::HTTPDialFunc dial, tlsconn::CertificatePtr cert, bool insecure)
      : dial_(std::move(dial)), cert_(std::move(cert)), insecure_(insecure) {}

  base::Result<dialer::HTTPResponse> Get(const base::ContextPtr& ctx, const std::string& url) override {
    dialer::HTTPRequest r;
    r.url = url;
    return Do(ctx, std::move(r), true);
  }
  base::Result<dialer::HTTPResponse> Post(const base::ContextPtr& ctx, const std::string& url,
                                          const std::string& contentType, const std::string& body) override {
    dialer::HTTPRequest r;
    r.method = "POST";
    r.url = url;
    r.contentType = contentType;
    r.body = body;
    // The answer's body means nothing to an announcement.
    return Do(ctx, std::move(r), false);
  }

 private:
  // Both methods end here, so the dial, the certificate, the time limit and the body bound are the
  // same for lookups and announcements; only the reading of the body differs.
  base::Result<dialer::HTTPResponse> Do(const base::ContextPtr& ctx, dialer::HTTPRequest r, bool readBody) {
    r.dial = dial_;
    r.clientCert = cert_;
    r.insecureSkipVerify = insecure_;
    dialer::HTTPOptions o;
    o.timeout = kRequestTimeout;
    o.maxBody = kMaxAnswerBody;
    o.readBody = readBody;
    return dialer::HTTPDo(ctx, r, o);
  }

  dialer::HTTPDialFunc dial_;
  tlsconn::CertificatePtr cert_;
  bool insecure_;
};

// The messages carry no data: the addresses are fetched when an announcement is sent, so several
// changes in a row collapse into one up-to-date announcement.
struct timerFired {};
struct addressesChanged {};
using loopMsg = std::variant<timerFired, addressesChanged>;

// A timer that only remembers the delay it was set to.
class recordingTimer final : public base::Timer {
 public:
  bool Stop() override { return false; }
  // Nothing is scheduled. This lets sendAnnouncement run once outside the loop, and announceOnce
  // then returns the delay it chose.
  bool Reset(base::Duration d) override {
    last = d;
    return false;
  }
  base::Duration last{};
};

class globalClient final : public FinderService {
 public:
  globalClient(std::string server, AddressListerPtr lister, httpClientPtr announce, httpClientPtr query,
               serverOptions opts, events::LoggerPtr evLogger, base::Clock& clock)
      : server_(std::move(server)),
        addrList_(std::move(lister)),
        announceClient_(std::move(announce)),
        queryClient_(std::move(query)),
        noAnnounce_(opts.noAnnounce),
        noLookup_(opts.noLookup),
        evLogger_(std::move(evLogger)),
        clock_(clock) {
    // Until the first announcement has been tried, Error reports this. A client that does not
    // announce starts with no error.
    if (!noAnnounce_) setError(base::Error("not announced"));
  }

  std::string String() const override { return "global@" + server_; }
  std::map<DeviceID, CacheEntry> Cache() override { return {}; }
  std::optional<base::Error> Error() override {
    std::lock_guard lk(mu_);
    return err_;
  }

  base::Result<std::vector<std::string>> Lookup(const base::ContextPtr& ctx, const DeviceID& device) override {
    // The refusal is permanent for this client, so it carries an hour's validity to keep callers
    // from asking again soon.
    if (noLookup_) return base::Fail(NewCachedError("lookups not supported", kLookupsNotSupported));
    // parseOptions has removed the query from the server's URL, so "?device=" can be appended
    // directly.
    std::string url = server_ + "?device=" + httpserver::QueryEscape(device.String());
    auto resp = queryClient_->Get(ctx, url);
    if (!resp) {
      Log().Debugln("globalClient.Lookup", url, resp.error().Text());
      return base::Fail(resp.error());
    }
    if (resp->status != 200) {
      Log().Debugln("globalClient.Lookup", url, Printable(resp->StatusText()));
      std::string text = resp->StatusText();
      // When the server says how long to wait, the delay travels with the error; otherwise a plain
      // error is returned and the caller has no duration to go by.
      if (auto d = HeaderSeconds(resp->header, "Retry-After")) return base::Fail(NewCachedError(text, *d));
      return base::Fail(text);
    }
    // Invalid UTF-8 in the answer's texts becomes U+FFFD, as a JSON decoder
    // that reads bytes would do; the parse itself never throws.
    auto j = nlohmann::json::parse(Printable(resp->body), nullptr, false);
    // With exceptions turned off, malformed input shows up as a discarded value and must be tested
    // before anything else.
    if (j.is_discarded()) return base::Fail("invalid character in the answer: not JSON");
    std::vector<std::string> addrs;
    // A null answer, a missing "addresses" and a null "addresses" all mean no addresses, which is
    // a success with an empty list.
    if (j.is_null()) return addrs;
    if (!j.is_object()) return base::Fail("json: cannot unmarshal the answer: not an object");
    auto it = j.find("addresses");
    if (it == j.end() || it->is_null()) return addrs;
    if (!it->is_array()) return base::Fail("json: cannot unmarshal \"addresses\": not an array");
    for (const auto& a : *it) {
      // One element of the wrong type fails the whole answer; addresses already collected are not
      // returned.
      if (!a.is_string()) return base::Fail("json: cannot unmarshal \"addresses\": not a string");
      addrs.push_back(a.get<std::string>());
    }
    return addrs;
  }

  base::Status Serve(const base::ContextPtr& ctx) override {
    // The call still blocks until the context ends, so a caller can run it like an announcing one.
    if (noAnnounce_) {
      ctx->Done().Wait();
      return base::Fail(*ctx->Err());
    }
    base::Queue<loopMsg> mailbox(64);
    // The timer is created once and only reset afterwards, so each announcement made by this loop
    // begins with a timerFired message.
    auto timer = clock_.AfterFunc(kAnnounceInitialDelay, [&mailbox] { (void)mailbox.TrySend(timerFired{}); });
    events::SubscriptionPtr sub;
    std::thread forward;
    if (evLogger_) {
      sub = evLogger_->Subscribe(events::ListenAddressesChanged);
      // The loop waits on the mailbox alone, so a thread carries the events over. Both of its
      // waits take the context, which is how it ends.
      forward = std::thread([&] {
        while (sub->C().Receive(*ctx)) {
          if (!mailbox.Send(addressesChanged{}, *ctx)) break;
        }
      });
    }
    int timerResetCount = 0;
    base::Status out;
    while (true) {
      auto m = mailbox.Receive(*ctx);
      if (!m) {
        out = base::Fail(m.error());
        break;
      }
      if (std::holds_alternative<timerFired>(*m)) {
        timerResetCount = 0;
        sendAnnouncement(ctx, *timer);
        continue;
      }
      // Each of the first 10 changes since the last firing moves the announcement to 2 seconds
      // later, so a burst yields one request. The eleventh records an error and sets 5 minutes;
      // further ones leave the timer alone, so constant changes cannot postpone it forever. When
      // it fires, the count starts again at 0.
      if (timerResetCount < kFlipFlopChanges) {
        timer->Reset(kAnnounceChangeDelay);
      } else if (timerResetCount == kFlipFlopChanges) {
        Log().Warnln("Detected a flip-flopping listener");
        setError(base::Error("flip flopping listener"));
        timer->Reset(kAnnounceErrorRetry);
      }
      timerResetCount++;
    }
    timer->Stop();
    // The thread uses both the subscription and the mailbox by reference, so it must be joined
    // before the one is given up and the other goes out of scope.
    if (forward.joinable()) forward.join();
    if (sub) sub->Unsubscribe();
    return out;
  }

 public:
  base::Duration announceOnce(const base::ContextPtr& ctx) {
    recordingTimer t;
    sendAnnouncement(ctx, t);
    return t.last;
  }

 private:
  void setError(std::optional<base::Error> e) {
    std::lock_guard lk(mu_);
    err_ = std::move(e);
  }

  // Every path through here resets the timer exactly once. A path that did not would leave Serve
  // without a next announcement until the addresses change.
  void sendAnnouncement(const base::ContextPtr& ctx, base::Timer& timer) {
    std::vector<std::string> addrs;
    // A missing lister is treated like one that has no addresses.
    if (addrList_) addrs = addrList_->ExternalAddresses();
    if (addrs.empty()) {
      // Looking up without announcing is legitimate.
      setError(std::nullopt);
      timer.Reset(kAnnounceErrorRetry);
      return;
    }
    base::JsonWriter w;
    w.BeginObject().Key("addresses").BeginArray();
    for (const auto& a : addrs) w.String(a);
    w.EndArray().EndObject();
    Log().Debugf("{} Announcement: {{{}}}", String(), Printable(addrs));
    auto resp = announceClient_->Post(ctx, server_, "application/json", w.str());
    if (!resp) {
      Log().Debugln(String(), "announce POST:", resp.error().Text());
      setError(resp.error());
      timer.Reset(kAnnounceErrorRetry);
      return;
    }
    Log().Debugln(String(), "announce POST:", Printable(resp->StatusText()));
    if (resp->status >= 200 && resp->status <= 299) {
      setError(std::nullopt);
      // The server's delay wins over the 30-minute default: "Reannounce-After: 600" means 10
      // minutes. A value of 0 counts as absent and gives the default, so it cannot cause a tight
      // loop.
      if (auto d = HeaderSeconds(resp->header, "Reannounce-After")) {
        Log().Debugln(String(), "announce Reannounce-After:", std::chrono::duration_cast<std::chrono::seconds>(*d).count());
        timer.Reset(*d);
      } else {
        timer.Reset(kReannounceInterval);
      }
      return;
    }
    // An answer outside 200 to 299 becomes the visible error, and the server may set the retry
    // delay here too.
    setError(base::Error(resp->StatusText()));
    if (auto d = HeaderSeconds(resp->header, "Retry-After")) {
      Log().Debugln(String(), "announce Retry-After:", std::chrono::duration_cast<std::chrono::seconds>(*d).count());
      timer.Reset(*d);
    } else {
      timer.Reset(kAnnounceErrorRetry);
    }
  }

  // Apart from err_ and its mutex, these members are fixed at construction, so Lookup and Serve
  // read them without a lock.
  const std::string server_;
  const AddressListerPtr addrList_;
  const httpClientPtr announceClient_, queryClient_;
  const bool noAnnounce_, noLookup_;
  const events::LoggerPtr evLogger_;
  base::Clock& clock_;
  std::mutex mu_;
  std::optional<base::Error> err_;  // guarded by mu_
};

}  // namespace

base::Duration AnnounceOnce(FinderService& global, const base::ContextPtr& ctx) {
  // The reference cast throws std::bad_cast when the service is not a globalClient.
  return dynamic_cast<globalClient&>(global).announceOnce(ctx);
}

base::Status idCheckingHTTPClient::check(const dialer::HTTPResponse& r) const {
  if (!r.tls) return base::Fail("security: not TLS");
  // This must precede the comparison, since front() on an empty vector is undefined.
  if (r.peerCertificates.empty()) return base::Fail("security: no certificates");
  // Only the leaf, the first certificate, determines the ID; the rest of the chain plays no part.
  if (protocol::NewDeviceID(r.peerCertificates.front()) != id_) return base::Fail("security: incorrect device id");
  return base::Ok();
}

base::Result<dialer::HTTPResponse> idCheckingHTTPClient::Get(const base::ContextPtr& ctx, const std::string& url) {
  auto r = inner_->Get(ctx, url);
  if (!r) return r;
  // The check needs the completed exchange, because the certificates arrive with the response. On
  // a mismatch the response is withheld and only the error is returned.
  if (auto s = check(*r); !s) return base::Fail(s.error());
  return r;
}

base::Result<dialer::HTTPResponse> idCheckingHTTPClient::Post(const base::ContextPtr& ctx, const std::string& url,
                                                              const std::string& contentType,
                                                              const std::string& body) {
  auto r = inner_->Post(ctx, url, contentType, body);
  if (!r) return r;
  if (auto s = check(*r); !s) return base::Fail(s.error());
  return r;
}

// Returns the URL without its query, and the options taken from it. The query "id=ABC&nolookup"
// gives id "ABC", insecure and noLookup true, and noAnnounce false.
base::Result<std::pair<std::string, serverOptions>> parseOptions(const std::string& dsn) {
  auto u = util::ParseURL(dsn);
  if (!u) return base::Fail(u.error());
  auto q = httpserver::ParseQuery(u->RawQuery);
  serverOptions o;
  o.id = q.Get("id");
  // A given ID also turns off the chain check, because idCheckingHTTPClient then compares the
  // server's certificate with that ID instead.
  o.insecure = !o.id.empty() || queryBool(q, "insecure");
  o.noAnnounce = queryBool(q, "noannounce");
  o.noLookup = queryBool(q, "nolookup");
  if (u->Scheme == "http") {
    // Plain http has to be asked for explicitly and serves lookups only, since announcing
    // identifies us by our TLS certificate.
    if (!o.insecure) return base::Fail("http without insecure not supported");
    if (!o.noAnnounce) return base::Fail("http without noannounce not supported");
  } else if (u->Scheme != "https") {
    return base::Fail("unsupported scheme " + u->Scheme);
  }
  u->RawQuery.clear();
  // Otherwise the rebuilt URL could keep a bare "?" at its end, in front of the one that Lookup
  // adds.
  u->ForceQuery = false;
  return std::pair{u->String(), o};
}

std::optional<base::Duration> HeaderSeconds(const base::Headers& h, std::string_view name) {
  std::string v = h.Get(name);
  // Only plain digits count, so a date, a sign or a fraction is treated as if the header were
  // absent.
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // More digits than any sane delay: a day.
  size_t first = v.find_first_not_of('0');
  if (first == std::string::npos) return std::nullopt;  // zero
  // The length is tested before conversion, which keeps stoll from overflowing. Leading zeros are
  // not counted: "000120" has three significant digits and gives 120 seconds.
  if (v.size() - first > 9) return kMaxHeaderDelay;
  base::Duration d = std::chrono::seconds(std::stoll(v.substr(first)));
  return std::min(d, kMaxHeaderDelay);
}

base::Result<FinderServicePtr> NewGlobal(const std::string& server, tlsconn::CertificatePtr cert,
                                         AddressListerPtr lister, events::LoggerPtr evLogger, GlobalOptions opts) {
  auto parsed = parseOptions(server);
  if (!parsed) return base::Fail(parsed.error());
  auto& [srv, o] = *parsed;
  std::optional<DeviceID> id;
  if (!o.id.empty()) {
    auto d = protocol::DeviceIDFromString(o.id);
    // A malformed ID fails construction, so it does not surface later as a mismatch on every
    // request.
    if (!d) return base::Fail(d.error());
    id = *d;
  }
  httpClientPtr announce = opts.announceClient;
  // A client supplied in the options is used as it is: the certificate and the insecure flag reach
  // only the one built here. The identity check below wraps either kind.
  if (!announce) {
    dialer::HTTPDialFunc dial = opts.announceDial;
    if (!dial) dial = [](const base::ContextPtr& c, std::string_view n, std::string_view a) {
      return dialer::DialContextReusePort(c, n, a);
    };
    announce = std::make_shared<contextClient>(dial, cert, o.insecure);
  }
  httpClientPtr query = opts.queryClient;
  if (!query) {
    dialer::HTTPDialFunc dial = opts.queryDial;
    if (!dial) dial = [](const base::ContextPtr& c, std::string_view n, std::string_view a) {
      return dialer::DialContext(c, n, a);
    };
    // Lookups get no client certificate, so they do not present our identity; announcements do
    // when the server asks.
    query = std::make_shared<contextClient>(dial, nullptr, o.insecure);
  }
  if (id) {
    announce = std::make_shared<idCheckingHTTPClient>(announce, *id);
    query = std::make_shared<idCheckingHTTPClient>(query, *id);
  }
  // The client keeps a reference, so a clock passed in the options must outlive it.
  base::Clock& clock = opts.clock ? *opts.clock : base::RealClock();
  return std::make_shared<globalClient>(srv, std::move(lister), announce, query, o, std::move(evLogger), clock);
}

}  // namespace talvorine::discover
