// The cache policies against a scripted origin: what is fetched, what the
// client gets and what stays in the cache.
#include "httpcache/httpcache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/api/explorer.h"
#include "httpcache/diskcache.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/wire.h"

namespace quillora::httpcache {
namespace {

namespace sfs = std::filesystem;

// A body that gives its bytes, then fails (an answer that ends early).
class Breaking final : public base::Reader {
 public:
  explicit Breaking(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The error comes on the read after the last byte, so the data is delivered first. It isn't
    // ErrEOF, so the copy loops take it for a failure and not for the end.
    if (pos_ >= data_.size()) return base::Fail(base::ErrUnexpectedEOF());
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// size bytes of 'z' without holding them.
class Zeros final : public base::Reader {
 public:
  explicit Zeros(int64_t size) : left_(size) {}
  // Once left_ is 0 each read gives 0 bytes, which the copy loops take as the end. 150 MiB through
  // a 256 KiB buffer takes 600 full reads and one empty one.
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    std::memset(buf.data(), 'z', n);
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
};

// One scripted answer. The opener looks at fail first, then at generated, and only then at body,
// length and breaks. The tests use designated initializers, so the fields must be named in the
// order they are declared here.
struct Answer {
  int status = 200;
  std::string body;
  // Other values pass through as they are: -1 plays an answer of unknown length, and 100 over a
  // 9-byte body plays one cut short.
  int64_t length = -2;  // -2: the body's size
  std::vector<std::pair<std::string, std::string>> headers;
  bool fail = false;        // the fetch fails
  bool breaks = false;      // the body ends early with an error
  int64_t generated = 0;    // a body of this many bytes instead
};

// An origin that answers from a script and records what it was asked.
struct Origin {
  // Used by position: the first request gets the first answer, the second the next. An Origin used
  // in two Do calls goes on where it stopped.
  std::vector<Answer> script;
  std::vector<httpserver::Request> asked;
  // The opener holds a pointer to this Origin, which must outlive it.
  api::RequestOpener Opener() {
    return [this](httpserver::Request& r) -> base::Result<httpserver::Response> {
      // Recorded before anything can fail, so asked counts failed fetches too. Only the fields
      // named here are copied; the rest keep their defaults.
      asked.push_back(httpserver::Request{.method = r.method, .target = r.target, .path = r.path,
                                          .header = r.header});
      // With one answer scripted, a second request makes asked.size() 2 and fails like an origin
      // that is down.
      if (asked.size() > script.size()) return base::Fail("origin: nothing scripted");
      const Answer& a = script[asked.size() - 1];
      if (a.fail) return base::Fail("dial tcp: connection refused");
      httpserver::Response resp;
      resp.status = a.status;
      for (auto& [k, v] : a.headers) resp.header.Add(k, v);
      if (a.generated > 0) {
        resp.content_length = a.generated;
        resp.body = std::make_shared<Zeros>(a.generated);
      } else {
        resp.content_length = a.length == -2 ? static_cast<int64_t>(a.body.size()) : a.length;
        resp.body = a.breaks ? std::shared_ptr<base::Reader>(std::make_shared<Breaking>(a.body))
                             : httpserver::BodyFromString(a.body);
      }
      return resp;
    };
  }
};

class HttpCacheTest : public ::testing::Test {
 protected:
  // mkdtemp writes the real name into t, so each test starts with an empty cache folder of its
  // own.
  void SetUp() override {
    char t[] = "/tmp/httpcache-policy-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    cache_ = NewDiskCache(dir_);
    http_ = NewHttpCache(cache_);
  }
  void TearDown() override { sfs::remove_all(dir_); }

  // What the client saw, with the status that Do returned kept apart from the HTTP code.
  struct Got {
    base::Status status;
    int code = 0;
    std::string body;
    base::Headers header;
  };
  // Sends one request with a fixed path under the fixed key k/thing, which Stored and Store use
  // too. The client's own If-None-Match is there so that tests can see whether a check replaced
  // it.
  Got Do(int policy, Origin& o, std::string method = "GET") {
    httpserver::Request r;
    r.method = method;
    r.target = r.path = r.raw_path = "/api/file/thing.json";
    r.header.Set("If-None-Match", "\"client\"");
    r.body = httpserver::BodyFromString("");
    r.ctx = base::Background();
    httpserver::ResponseRecorder w;
    Got g;
    g.status = http_->Do(policy, "k/thing", o.Opener(), w, r);
    g.code = w.Status();
    g.body = w.Body();
    g.header = w.Header();
    return g;
  }
  std::string Stored() {
    auto f = cache_->Get("k/thing");
    if (!f) return "<none>";
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = (*f)->Read(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  // Goes through Set, Write and Close, as the policies do; without the Close nothing would be
  // stored.
  void Store(const std::string& content) {
    auto w = cache_->Set("k/thing");
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(content));
    ASSERT_TRUE((*w)->Close());
  }

  std::string dir_;
  std::shared_ptr<api::Cache> cache_;
  std::shared_ptr<api::HttpCache> http_;
};

TEST_F(HttpCacheTest, UnknownPolicy) {
  Origin o;
  Got g = Do(5, o);
  ASSERT_FALSE(g.status);
  EXPECT_EQ(g.status.error().Text(), "Not support cache policy");
  // An empty record shows the policy was refused before the origin was asked.
  EXPECT_TRUE(o.asked.empty());
}

TEST_F(HttpCacheTest, PolicyNoneRelays) {
  Origin o{{{.status = 201, .body = "abc", .length = -1, .headers = {{"X-A", "1"}, {"Connection", "close"}}}}};
  Got g = Do(0, o);
  ASSERT_TRUE(g.status);
  EXPECT_EQ(g.code, 201);
  EXPECT_EQ(g.body, "abc");
  // The scripted length of -1 is what makes the answer chunked.
  EXPECT_EQ(g.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(g.header.Get("X-A"), "1");
  // The origin's Connection header is about its own connection and is dropped on the way.
  EXPECT_EQ(g.header.Get("Connection"), "");
  EXPECT_EQ(Stored(), "<none>");
  Origin down{{{.fail = true}}};
  EXPECT_FALSE(Do(0, down).status);
}

TEST_F(HttpCacheTest, PolicyOnErrorStoresEveryAnswerAndStandsIn) {
  Origin down{{{.fail = true}}};
  // Nothing is stored yet, so the fetch's own error has to come back.
  Got none = Do(1, down);
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().Text(), "dial tcp: connection refused");

  Origin up{{{.status = 500, .body = "{\"err\":1}"}}};
  Got first = Do(1, up);
  ASSERT_TRUE(first.status);
  EXPECT_EQ(first.code, 500);
  EXPECT_EQ(first.body, "{\"err\":1}");
  // Policy 1 doesn't look at the status, so even the body of a 500 becomes the entry.
  EXPECT_EQ(Stored(), "{\"err\":1}");

  // The script of down was used up by the first call, so this fetch fails with "nothing scripted";
  // any failed fetch brings out the stored copy.
  Got stand_in = Do(1, down);
  ASSERT_TRUE(stand_in.status);
  // The entry was made from a 500, but a stored copy is served as 200.
  EXPECT_EQ(stand_in.code, 200);
  EXPECT_EQ(stand_in.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(stand_in.header.Get("Content-Length"), "9");
  EXPECT_EQ(stand_in.body, "{\"err\":1}");

  // An answer that ends early: only the stored copy reaches the client,
  // with its own head, and the copy stays.
  Origin early{{{.status = 200, .body = "{\"partial", .length = 100, .breaks = true}}};
  Got cut = Do(1, early);
  // The partial body has 9 bytes, like the stored one, so the comparison of the text and not the
  // length tells them apart.
  ASSERT_TRUE(cut.status);
  EXPECT_EQ(cut.code, 200);
  EXPECT_EQ(cut.body, "{\"err\":1}");
  EXPECT_EQ(cut.header.Get("Content-Length"), "9");
  EXPECT_EQ(Stored(), "{\"err\":1}");
  // So does one whose body ends cleanly but short of its length.
  Origin short_body{{{.status = 200, .body = "{\"partial", .length = 100}}};
  // Here the reader reports no error; comparing 9 bytes with the announced 100 is what rejects the
  // answer.
  EXPECT_EQ(Do(1, short_body).body, "{\"err\":1}");
  EXPECT_EQ(Stored(), "{\"err\":1}");
}

TEST_F(HttpCacheTest, PolicyFileMissStoresGoodAnswersOfKnownLength) {
  struct Case {
    std::string name;
    Answer a;
    std::string stored;
  };
  // One answer here is storable. The others fail on the status, on the length known beforehand, or
  // on what really arrived.
  const Case cases[] = {
      {"ok", {.status = 200, .body = "file bytes"}, "file bytes"},
      {"server error", {.status = 500, .body = "oops"}, "<none>"},
      {"no length", {.status = 200, .body = "file bytes", .length = -1}, "<none>"},
      {"empty", {.status = 200, .body = ""}, "<none>"},
      {"early end", {.status = 200, .body = "fil", .length = 10, .breaks = true}, "<none>"},
      // A body that ends cleanly but short of its length is no copy either.
      {"short", {.status = 200, .body = "fil", .length = 10}, "<none>"},
      // A range the client asked for is only part of the content.
      {"a range", {.status = 206, .body = "ile", .headers = {{"Content-Range", "bytes 1-3/10"}}}, "<none>"},
      {"150 MiB", {.status = 200, .generated = int64_t{150} << 20}, "<none>"},
  };
  for (const Case& c : cases) {
    // Clears what an earlier case stored; otherwise the next one would be a hit and start with a
    // check.
    cache_->Delete("k/thing");
    Origin o{{c.a}};
    Got g = Do(2, o);
    ASSERT_TRUE(g.status) << c.name;
    EXPECT_EQ(g.code, c.a.status) << c.name;
    // A generated body is compared by size alone. All 157286400 bytes must reach the client
    // although that is over the limit for storing.
    if (c.a.generated) {
      EXPECT_EQ(static_cast<int64_t>(g.body.size()), c.a.generated) << c.name;
    } else {
      EXPECT_EQ(g.body, c.a.body) << c.name;
    }
    EXPECT_EQ(Stored(), c.stored) << c.name;
    // A miss needs one fetch, with no HEAD before it.
    EXPECT_EQ(o.asked.size(), 1u) << c.name;
  }
  Origin down{{{.fail = true}}};
  // The last case stored nothing, so no copy can stand in.
  EXPECT_FALSE(Do(3, down).status);
}

TEST_F(HttpCacheTest, PolicyFileHitRevalidates) {
  const std::string copy = "stored copy";
  const std::string lm = "Sun, 06 Nov 1994 08:49:37 GMT";
  // HEAD with the copy's hash, answered 304: the copy, with the origin's time.
  Store(copy);
  Origin not_modified{{{.status = 304, .body = "", .headers = {{"Last-Modified", lm}}}}};
  Got g = Do(2, not_modified);
  ASSERT_TRUE(g.status);
  EXPECT_EQ(g.code, 200);
  EXPECT_EQ(g.body, copy);
  // The time comes from the 304 answer and not from the file on disk.
  EXPECT_EQ(g.header.Get("Last-Modified"), lm);
  ASSERT_EQ(not_modified.asked.size(), 1u);
  EXPECT_EQ(not_modified.asked[0].method, "HEAD");
  const std::string tag = not_modified.asked[0].header.Get("If-None-Match");
  // 32 characters of hash and two quotes.
  EXPECT_EQ(tag.size(), 34u) << tag;

  // HEAD answered 200 with the same tag: the copy.
  Origin same_tag{{{.status = 200, .body = "", .headers = {{"Etag", tag}}}}};
  // The tag taken from the first check still fits, because the stored bytes haven't changed.
  EXPECT_EQ(Do(2, same_tag).body, copy);
  EXPECT_EQ(same_tag.asked.size(), 1u);

  // GET mode: the same length is the same file; the client's headers go as
  // they came.
  Origin same_length{{{.status = 200, .body = "ignored", .headers = {{"Content-Length", "11"}}}}};
  // "stored copy" has 11 characters, equal to the announced length, so the scripted body "ignored"
  // must not show up.
  Got json_copy = Do(4, same_length);
  EXPECT_EQ(json_copy.body, copy);
  EXPECT_EQ(json_copy.header.Get("Content-Type"), "application/json");
  ASSERT_EQ(same_length.asked.size(), 1u);
  EXPECT_EQ(same_length.asked[0].method, "GET");
  EXPECT_EQ(same_length.asked[0].header.Get("If-None-Match"), "\"client\"");

  // Changed: fetched again and stored, whatever its status.
  Origin changed{{{.status = 200, .body = "", .headers = {{"Content-Length", "3"}}}, {.status = 500, .body = "new"}}};
  // The first scripted answer is for the check, where 3 differs from 11; the second is for the
  // full fetch. Its status of 500 doesn't keep "new" from being stored.
  Got fresh = Do(3, changed);
  EXPECT_EQ(fresh.code, 500);
  EXPECT_EQ(fresh.body, "new");
  EXPECT_EQ(Stored(), "new");

  // Changed, and the client asked for a range: the part goes to the client,
  // and stands in for nothing.
  Origin ranged{{{.status = 200, .body = "", .headers = {{"Content-Length", "99"}}},
                 {.status = 206, .body = "ew", .headers = {{"Content-Range", "bytes 1-2/3"}}}}};
  EXPECT_EQ(Do(3, ranged).body, "ew");
  // The old entry was deleted before the new answer was relayed, and a 206 isn't stored, so
  // nothing is left.
  EXPECT_EQ(Stored(), "<none>");
  Store("new");

  // Changed but the new fetch fails: the copy stands in.
  Origin flaky{{{.status = 200, .body = "", .headers = {{"Content-Length", "99"}}}, {.fail = true}}};
  // The fetch fails before the entry is deleted, so the copy is still there to serve.
  EXPECT_EQ(Do(3, flaky).body, "new");

  // Gone at the origin: gone here too.
  Origin gone{{{.status = 404, .body = ""}}};
  Got g404 = Do(2, gone);
  ASSERT_TRUE(g404.status);
  EXPECT_EQ(g404.code, 404);
  EXPECT_EQ(g404.header.Get("Content-Length"), "0");
  EXPECT_EQ(g404.body, "");
  EXPECT_EQ(Stored(), "<none>");
}

TEST_F(HttpCacheTest, EveryFilePolicyTrustsItsOwnSignOfSameness) {
  const std::string copy = "stored copy";
  struct Case {
    int policy;
    Answer check;
    // The method the check is expected to use; the client's own request is a GET in each case.
    std::string method;
  };
  const Case cases[] = {
      {2, {.status = 304, .body = ""}, "HEAD"},
      {3, {.status = 200, .body = "ignored", .headers = {{"Content-Length", "11"}}}, "GET"},
      {4, {.status = 200, .body = "ignored", .headers = {{"Content-Length", "11"}}}, "GET"},
      {3, {.status = 304, .body = ""}, "GET"},
  };
  for (const Case& c : cases) {
    Store(copy);
    Origin o{{c.check}};
    Got g = Do(c.policy, o);
    ASSERT_TRUE(g.status) << c.policy;
    EXPECT_EQ(g.code, 200) << c.policy;
    EXPECT_EQ(g.body, copy) << c.policy;
    // This count is needed beside the body: had the copy been judged changed, the second fetch
    // would fail for want of a script and the same copy would still be served.
    ASSERT_EQ(o.asked.size(), 1u) << "policy " << c.policy << " fetched again";
    EXPECT_EQ(o.asked[0].method, c.method) << c.policy;
    // Serving from the cache must leave the entry as it was.
    EXPECT_EQ(Stored(), copy) << c.policy;
  }
}

TEST_F(HttpCacheTest, GoneAtTheOriginIsGoneFromTheCacheInEveryFilePolicy) {
  // Both ways of checking are covered: policy 2 asks with HEAD, 3 and 4 with GET.
  for (int policy : {2, 3, 4}) {
    Store("stored copy");
    Origin gone{{{.status = 404, .body = "404 page not found\n"}}};
    Got g = Do(policy, gone);
    ASSERT_TRUE(g.status) << policy;
    EXPECT_EQ(g.code, 404) << policy;
    EXPECT_EQ(g.header.Get("Content-Length"), "0") << policy;
    // The origin's 404 text is dropped, in line with the length of 0.
    EXPECT_EQ(g.body, "") << policy;
    EXPECT_EQ(Stored(), "<none>") << policy;
    // A 404 settles the matter at the check; no full fetch follows.
    EXPECT_EQ(gone.asked.size(), 1u) << policy;
  }
}

TEST_F(HttpCacheTest, NoneCacheNeverStores) {
  HttpNoneCache none(http_);
  Origin o{{{.status = 200, .body = "{}"}}};
  httpserver::Request r;
  r.method = "GET";
  r.path = "/x";
  r.body = httpserver::BodyFromString("");
  httpserver::ResponseRecorder w;
  // Policy 4 would store this answer on a miss, so an empty cache afterwards shows that the policy
  // was replaced by 0.
  ASSERT_TRUE(none.Do(4, "k/thing", o.Opener(), w, r));
  EXPECT_EQ(w.Body(), "{}");
  EXPECT_EQ(Stored(), "<none>");
  EXPECT_EQ(none.SetForPath("k/thing"), "");
  // The storing cache passes the path through from the disk cache, while the relaying one gives an
  // empty string.
  EXPECT_EQ(http_->SetForPath("k/thing"), cache_->SetForPath("k/thing"));
}

}  // namespace
}  // namespace quillora::httpcache

namespace quillora::httpcache {
namespace {

// A body whose close fails.
class FailingClose final : public api::ReadCloser {
 public:
  // Ends at once; the test is about closing and needs no data.
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  base::Status Close() override {
    closed = true;
    return base::Fail("close body failed");
  }
  // Public, so that the test can see that Close was reached although its error is dropped.
  bool closed = false;
};

TEST(StreamBody, ClosingEndsThePeerStreamEvenWhenTheBodyFails) {
  auto [mine, peer] = base::ConnPair();
  auto body = std::make_shared<FailingClose>();
  auto s = NewStreamBody(body, mine);
  // Success here is the connection's result; the failure of the body's close must not show.
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(body->closed);
  char buf[4];
  (void)peer->SetDeadline(base::RealClock().Now() + std::chrono::seconds(10));
  auto n = peer->Read(buf);
  EXPECT_TRUE(!n || *n == 0) << "the peer's stream is still open";
}

}  // namespace
}  // namespace quillora::httpcache
