#include "lib/webdav/webdav.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "easyrsync/localfs.h"
#include "easyrsync/wiretest.h"
#include "lib/base/path.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/server.h"
#include "lib/logger/logger.h"
#include "lib/tlsconn/testing_util.h"
#include "lib/webdav/fromnetfs.h"
#include "lib/webdav/headers.h"
#include "lib/webdav/xml.h"

namespace quillora::webdav {
namespace {

using namespace std::chrono_literals;
using easyrsync::wiretest::ReadFile;
using easyrsync::wiretest::TempDir;
using easyrsync::wiretest::WriteFile;
namespace sfs = std::filesystem;

constexpr const char* kPrefix = "/webdav/dev1";

using Recorder = httpserver::ResponseRecorder;

// Records every name the handler hands to the file system.
class Recording final : public FileSystem {
 public:
  explicit Recording(FileSystemPtr fs) : fs_(std::move(fs)) {}
  base::Status Mkdir(const base::ContextPtr& c, const std::string& n, netfs::FileMode p) override {
    note(n);
    return fs_->Mkdir(c, n, p);
  }
  base::Result<FilePtr> OpenFile(const base::ContextPtr& c, const std::string& n, int f, netfs::FileMode p) override {
    note(n);
    return fs_->OpenFile(c, n, f, p);
  }
  base::Status RemoveAll(const base::ContextPtr& c, const std::string& n) override {
    note(n);
    return fs_->RemoveAll(c, n);
  }
  base::Status Rename(const base::ContextPtr& c, const std::string& a, const std::string& b) override {
    note(a);
    note(b);
    return fs_->Rename(c, a, b);
  }
  base::Result<FileInfoPtr> Stat(const base::ContextPtr& c, const std::string& n) override {
    note(n);
    return fs_->Stat(c, n);
  }
  base::Status Install(const base::ContextPtr& c, const std::string& t, const std::string& n) override {
    note(t);
    note(n);
    return fs_->Install(c, t, n);
  }
  base::Status MoveReplacing(const base::ContextPtr& c, const std::string& a, const std::string& b,
                             bool replace) override {
    note(a);
    note(b);
    return fs_->MoveReplacing(c, a, b, replace);
  }
  base::Status CopyReplacing(const base::ContextPtr& c, const std::string& a, const std::string& b,
                             bool replace) override {
    note(a);
    note(b);
    return fs_->CopyReplacing(c, a, b, replace);
  }
  std::set<std::string> Names() {
    std::lock_guard lk(mu_);
    return names_;
  }

 private:
  void note(const std::string& n) {
    std::lock_guard lk(mu_);
    names_.insert(n);
  }
  FileSystemPtr fs_;
  std::mutex mu_;
  std::set<std::string> names_;
};

// A handler over a temporary folder, called directly.
struct Fixture {
  TempDir dir;
  std::shared_ptr<Recording> fs;
  base::ManualClock clock;
  LockSystemPtr ls = NewMemLS(clock);
  std::vector<std::string> log;
  std::unique_ptr<Handler> h;

  Fixture() {
    fs = std::make_shared<Recording>(FromNetFs(easyrsync::NewLocalNetFileSystem(dir.path(), ""), clock));
    h = std::make_unique<Handler>(kPrefix, fs, ls, [this](const httpserver::Request& r, const base::Error& e) {
      log.push_back(r.target + " " + e.Text());
    });
  }

  struct Reply {
    int status;
    std::string body;
    base::Headers header;
  };
  Reply Do(const std::string& method, const std::string& target, std::string body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpserver::Request r;
    r.method = method;
    r.target = target;
    r.raw_path = target;
    r.path = *httpserver::PathUnescape(target);
    r.host = "127.0.0.1";
    for (auto& [k, v] : headers) r.header.Set(k, v);
    r.content_length = static_cast<int64_t>(body.size());
    r.body = httpserver::BodyFromString(std::move(body));
    r.ctx = base::Background();
    Recorder w;
    h->ServeHTTP(w, r);
    return {w.Status(), w.Body(), w.Header()};
  }
  std::string Path(const std::string& rel) const { return dir.path() + "/" + rel; }
};

TEST(WebDavHeaders, If) {
  struct Case {
    std::string in;
    bool ok;
    size_t lists = 0;
    std::string first_token, first_etag, first_resource;
    bool first_negate = false;
  } cases[] = {
      {"(<opaquelocktoken:a>)", true, 1, "opaquelocktoken:a"},
      {" ( Not <DAV:no-lock> [\"e1\"] ) (<t2>)", true, 2, "DAV:no-lock", "", "", true},
      {"([W/\"x\"])", true, 1, "", "W/\"x\""},
      {"<http://h/webdav/dev1/a> (<t1>) (<t2>) </b> ([\"e\"])", true, 3, "t1", "", "http://h/webdav/dev1/a"},
      {"(NOT<t>)", true, 1, "t", "", "", true},
      {"", false},
      {"()", false},
      {"(<t>", false},
      {"(<>)", false},
      {"([])", false},
      {"(t)", false},
      {"<r>", false},
      {"<r> x", false},
      {"(<t>) <r> (<u>)", false},  // tagged and untagged lists mixed
      {"(Not)", false},
      {std::string(5000, '('), false},
  };
  for (const auto& c : cases) {
    auto got = ParseIf(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.lists) << c.in;
    const auto& f = got->front();
    EXPECT_EQ(f.resource, c.first_resource) << c.in;
    EXPECT_EQ(f.conditions.front().token, c.first_token) << c.in;
    EXPECT_EQ(f.conditions.front().etag, c.first_etag) << c.in;
    EXPECT_EQ(f.conditions.front().negate, c.first_negate) << c.in;
  }
}

TEST(WebDavHeaders, DepthAndTimeout) {
  EXPECT_EQ(ParseDepth("", 7), 7);
  EXPECT_EQ(ParseDepth(" 0 ", 7), 0);
  EXPECT_EQ(ParseDepth("1", 7), 1);
  EXPECT_EQ(ParseDepth("Infinity", 7), kDepthInfinity);
  for (const char* bad : {"2", "-1", "01", "infinite", "0,1"}) EXPECT_EQ(ParseDepth(bad, 7), kDepthInvalid) << bad;

  struct Case {
    std::string in;
    std::optional<base::Duration> want;
  } cases[] = {
      {"", 5s},
      {"Second-60", 60s},
      {"second-60", 60s},
      {"Infinite, Second-4100000000", base::Duration::zero()},
      {"Second-x, Second-10", 10s},
      // Values past 2^32-1 (also past 2^64) are capped, not wrapped.
      {"Second-4294967296", std::chrono::seconds(4294967295)},
      {"Second-99999999999999999999999999", std::chrono::seconds(4294967295)},
      {"Second-0", std::nullopt},
      {"Second--5", std::nullopt},
      {"Second-", std::nullopt},
      {"Minute-5", std::nullopt},
      {",,,", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimeout(c.in, 5s), c.want) << c.in;
}

// Destinations are unescaped and cleaned, then must lie below the prefix.
TEST(WebDavHeaders, Destination) {
  struct Case {
    std::string in;
    std::string want;  // the name, or "400" / "502"
  } cases[] = {
      {"http://127.0.0.1:8080/webdav/dev1/b%20c.txt", "/b c.txt"},
      {"https://h/webdav/dev1/a/./b//c/", "/a/b/c"},
      {"/webdav/dev1/a?x=1#f", "/a"},
      {"/webdav/dev1", "/"},
      {"http://h/webdav/dev1/a/../../dev2/x", "502"},
      {"http://h/webdav/dev1/%2e%2e/dev2/x", "502"},
      {"/webdav/dev10/x", "502"},
      {"http://h", "502"},
      {"ftp://h/webdav/dev1/a", "502"},
      {"/other", "502"},
      {"", "400"},
      {"webdav/dev1/a", "400"},
      {"/webdav/dev1/%zz", "400"},
      {"/webdav/dev1/a%00b", "400"},
  };
  for (const auto& c : cases) {
    auto got = ParseDestination(c.in, kPrefix);
    std::string s = got ? *got : got.error().Is(ErrOutsidePrefix()) ? "502" : "400";
    EXPECT_EQ(s, c.want) << c.in;
  }
  // Given the request's host, a URI naming another server is refused: it
  // used to be copied or moved here.
  struct HostCase {
    std::string in, host, want;
  } hosts[] = {
      {"http://127.0.0.1:8080/webdav/dev1/x", "127.0.0.1:8080", "/x"},
      {"http://LOCALHOST:8080/webdav/dev1/x", "localhost:8080", "/x"},
      {"http://user@127.0.0.1:8080/webdav/dev1/x", "127.0.0.1:8080", "/x"},
      {"/webdav/dev1/x", "127.0.0.1:8080", "/x"},
      {"http://other.example:8080/webdav/dev1/x", "127.0.0.1:8080", "502"},
      {"http://127.0.0.1:9090/webdav/dev1/x", "127.0.0.1:8080", "502"},
      {"http://127.0.0.1:8080@evil/webdav/dev1/x", "127.0.0.1:8080", "502"},
  };
  for (const auto& c : hosts) {
    auto got = ParseDestination(c.in, kPrefix, c.host);
    std::string s = got ? *got : got.error().Is(ErrOutsidePrefix()) ? "502" : "400";
    EXPECT_EQ(s, c.want) << c.in << " on " << c.host;
  }
}

TEST(WebDavHeaders, NameBelow) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"/webdav/dev1", "/"},
      {"/webdav/dev1/", "/"},
      {"/webdav/dev1/a/./b//c/", "/a/b/c"},
      {"/webdav/dev1/a/../b", "/b"},
      {"/webdav/dev1/../dev1/x", "/x"},
      {"/webdav/dev1/../../etc/passwd", std::nullopt},
      {"/webdav/dev10", std::nullopt},
      {"/webdav", std::nullopt},
      {std::string("/webdav/dev1/a\0b", 16), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NameBelow(c.path, kPrefix), c.want) << c.path;
}

TEST(WebDavXml, BodiesAndNamespaces) {
  auto pf = ParsePropfind(
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:prop><D:getetag/><z:color/>"
      "<plain xmlns=\"\"/></D:prop></D:propfind>");
  ASSERT_TRUE(pf) << pf.error().Text();
  EXPECT_EQ(pf->kind, Propfind::kProp);
  EXPECT_EQ(pf->props, (std::vector<XName>{{"DAV:", "getetag"}, {"urn:z", "color"}, {"", "plain"}}));
  EXPECT_EQ(ParsePropfind(" \r\n")->kind, Propfind::kAllProp);
  for (const char* bad : {
           "<propfind/>",                                                                   // not DAV:
           "<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>",  // empty prefix
           "<D:propfind xmlns:D=\"DAV:\"><D:prop><q:foo/></D:prop></D:propfind>",           // undeclared prefix
           "<D:propfind xmlns:D=\"DAV:\"><D:prop>",                                         // not well-formed
           "<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:propname/></D:propfind>",
       }) {
    EXPECT_FALSE(ParsePropfind(bad)) << bad;
  }
  // A property value keeps the namespaces it uses, declared on itself.
  auto ops = ParseProppatch(
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:set><D:prop><z:p><z:q>v</z:q></z:p></D:prop></D:set>"
      "<D:remove><D:prop><z:r/></D:prop></D:remove></D:propertyupdate>");
  ASSERT_TRUE(ops) << ops.error().Text();
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].name, (XName{"urn:z", "p"}));
  EXPECT_NE((*ops)[0].xml.find("xmlns:z=\"urn:z\""), std::string::npos) << (*ops)[0].xml;
  EXPECT_TRUE((*ops)[1].remove);
  auto li = ParseLockInfo(
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "<D:owner>me</D:owner></D:lockinfo>");
  ASSERT_TRUE(li);
  EXPECT_TRUE(li->shared);
  EXPECT_NE(li->owner_xml.find(">me<"), std::string::npos);
  EXPECT_FALSE(ParseLockInfo("<D:lockinfo xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype></D:lockinfo>"));
}

// A deeply nested body is refused before its namespaces are looked up
// (each lookup climbs through every element above); a property value of
// ordinary depth is kept.
TEST(WebDavXml, DeepBodiesAreRefused) {
  auto nested = [](int depth) {
    std::string b = "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:set><D:prop>";
    for (int i = 0; i < depth; ++i) b += "<z:a>";
    for (int i = 0; i < depth; ++i) b += "</z:a>";
    return b + "</D:prop></D:set></D:propertyupdate>";
  };
  EXPECT_TRUE(ParseProppatch(nested(40)));
  auto deep = ParseProppatch(nested(5000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "XML nested too deeply");

  Fixture f;
  WriteFile(f.Path("a"), "x");
  EXPECT_EQ(f.Do("PROPPATCH", "/webdav/dev1/a", nested(5000)).status, 400);
  EXPECT_EQ(f.Do("PROPPATCH", "/webdav/dev1/a", nested(40)).status, 207);
}

// Dirty request paths and destinations reach the file system cleaned, and
// nothing outside the prefix is touched.
TEST(WebDavHandler, NamesAreCleanedBeforeTheFileSystem) {
  Fixture f;
  sfs::create_directories(f.Path("a/b"));
  WriteFile(f.Path("a/b/x.txt"), "x");
  struct Case {
    std::string method, target;
    int want;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"GET", "/webdav/dev1/a/./b//x.txt", 200},
      {"GET", "/webdav/dev1/a/b/../b/x.txt", 200},
      {"PROPFIND", "/webdav/dev1//a/", 207, {{"Depth", "0"}}},
      {"GET", "/webdav/dev1/../../etc/passwd", 404},
      {"GET", "/webdav/dev1/a/../../../x", 404},
      {"PUT", "/webdav/dev1/a/./new.txt", 201},
      {"COPY", "/webdav/dev1/a/b/x.txt", 201, {{"Destination", "http://127.0.0.1/webdav/dev1/a/./c//y.txt"}}},
      // Another server's URI is not copied to or moved here.
      {"COPY", "/webdav/dev1/a/b/x.txt", 502, {{"Destination", "http://elsewhere/webdav/dev1/a/c/z.txt"}}},
      {"MOVE", "/webdav/dev1/a/b/x.txt", 502, {{"Destination", "https://elsewhere:8443/webdav/dev1/a/c/z.txt"}}},
      {"MOVE", "/webdav/dev1/a/c/y.txt", 502, {{"Destination", "http://h/webdav/dev1/../../tmp/y.txt"}}},
      {"COPY", "/webdav/dev1/a/c/y.txt", 502, {{"Destination", "/webdav/dev2/y.txt"}}},
      {"MOVE", "/webdav/dev1/a/c/y.txt", 400, {{"Destination", "/webdav/dev1/%zz"}}},
  };
  sfs::create_directories(f.Path("a/c"));
  for (const auto& c : cases) {
    EXPECT_EQ(f.Do(c.method, c.target, "", c.headers).status, c.want) << c.method << " " << c.target;
  }
  EXPECT_EQ(ReadFile(f.Path("a/c/y.txt")), "x");
  EXPECT_FALSE(sfs::exists(f.Path("a/c/z.txt")));
  EXPECT_TRUE(sfs::exists(f.Path("a/b/x.txt")));
  EXPECT_TRUE(sfs::exists(f.Path("a/new.txt")));
  for (const auto& n : f.fs->Names()) {
    EXPECT_EQ(n, base::CleanPath(n)) << n;
    EXPECT_TRUE(n.starts_with("/")) << n;
  }
  // The refusals were logged with the request URI.
  bool logged = false;
  for (const auto& l : f.log) logged = logged || l.starts_with("/webdav/dev1/a/c/y.txt destination outside");
  EXPECT_TRUE(logged);
}

TEST(WebDavHandler, MethodsOverAFolder) {
  Fixture f;
  struct Step {
    std::string method, target;
    int want;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  } steps[] = {
      {"MKCOL", "/webdav/dev1/d", 201},
      {"MKCOL", "/webdav/dev1/d", 405},
      {"MKCOL", "/webdav/dev1/x/y", 409},
      {"MKCOL", "/webdav/dev1/e", 415, "<a/>"},
      {"PUT", "/webdav/dev1/d/f.txt", 201, "hello"},
      {"PUT", "/webdav/dev1/d/f.txt", 204, "hello2"},
      {"PUT", "/webdav/dev1/nope/f.txt", 409, "x"},
      {"PUT", "/webdav/dev1/d", 405, "x"},
      {"GET", "/webdav/dev1/d/f.txt", 200},
      {"GET", "/webdav/dev1/d/f.txt", 206, "", {{"Range", "bytes=1-3"}}},
      {"GET", "/webdav/dev1/d/f.txt", 416, "", {{"Range", "bytes=10-"}}},
      {"COPY", "/webdav/dev1/d", 201, "", {{"Destination", "/webdav/dev1/d2"}}},
      {"COPY", "/webdav/dev1/d", 412, "", {{"Destination", "/webdav/dev1/d2"}, {"Overwrite", "F"}}},
      {"COPY", "/webdav/dev1/d", 204, "", {{"Destination", "/webdav/dev1/d2"}}},
      {"COPY", "/webdav/dev1/d", 201, "", {{"Destination", "/webdav/dev1/shallow"}, {"Depth", "0"}}},
      {"COPY", "/webdav/dev1/d", 403, "", {{"Destination", "/webdav/dev1/d/inner"}}},
      {"COPY", "/webdav/dev1/d", 409, "", {{"Destination", "/webdav/dev1/no/d"}}},
      {"MOVE", "/webdav/dev1/d2", 201, "", {{"Destination", "/webdav/dev1/d3"}}},
      {"MOVE", "/webdav/dev1/d2", 404, "", {{"Destination", "/webdav/dev1/d4"}}},
      {"GET", "/webdav/dev1/d3/f.txt", 200},  // copied deep, then moved
      {"GET", "/webdav/dev1/d3", 200},        // a folder's page
      {"DELETE", "/webdav/dev1/d3", 204},
      {"DELETE", "/webdav/dev1/d3", 404},
      {"DELETE", "/webdav/dev1/", 403},
      {"POST", "/webdav/dev1/d/f.txt", 405},
      {"BREW", "/webdav/dev1/d/f.txt", 501},
  };
  for (const auto& s : steps) {
    auto r = f.Do(s.method, s.target, s.body, s.headers);
    EXPECT_EQ(r.status, s.want) << s.method << " " << s.target;
    if (s.want == 206) {
      EXPECT_EQ(r.body, "ell");
    }
    if (s.method == "GET" && s.target == "/webdav/dev1/d3/f.txt") {
      EXPECT_EQ(r.body, "hello2");
    }
    if (s.method == "GET" && s.target == "/webdav/dev1/d3") {
      EXPECT_NE(r.body.find("<a href=\"/webdav/dev1/d3/f.txt\">f.txt</a>"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(ReadFile(f.Path("d/f.txt")), "hello2");
  EXPECT_TRUE(sfs::is_directory(f.Path("shallow")));
  EXPECT_TRUE(sfs::is_empty(f.Path("shallow")));
  // A folder made through the view is dated when it was made, not 1970.
  struct stat st;
  ASSERT_EQ(::stat(f.Path("shallow").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_FALSE(sfs::exists(f.Path("d2")));
  EXPECT_FALSE(sfs::exists(f.Path("d3")));
}

// An overwritten destination is removed first: one that holds the source
// would take the source with it.
TEST(WebDavHandler, CopyOrMoveOntoAFolderAboveKeepsTheSource) {
  struct Case {
    std::string method, source, destination;
  } cases[] = {
      {"MOVE", "/webdav/dev1/p/c", "/webdav/dev1/p"},
      {"COPY", "/webdav/dev1/p/c", "/webdav/dev1/p"},
      {"MOVE", "/webdav/dev1/p/c/f.txt", "/webdav/dev1/p"},
      {"COPY", "/webdav/dev1/p/c/f.txt", "/webdav/dev1/p/c"},
  };
  for (const auto& c : cases) {
    Fixture f;
    sfs::create_directories(f.Path("p/c"));
    WriteFile(f.Path("p/c/f.txt"), "keep");
    auto r = f.Do(c.method, c.source, "", {{"Destination", c.destination}, {"Overwrite", "T"}});
    EXPECT_EQ(r.status, 403) << c.method << " " << c.source << " " << c.destination;
    EXPECT_EQ(ReadFile(f.Path("p/c/f.txt")), "keep") << c.method << " " << c.source << " " << c.destination;
  }
}

// A range of an empty file cannot be satisfied; the reply never claims
// bytes it does not have.
// The date and tag texts of a file, for times the listing writes by hand.
TEST(WebDavHandler, LastModifiedAndETagTexts) {
  struct Case {
    time_t secs;
    long nsec;
    std::string date;
  } cases[] = {
      {0, 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, 0, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, 123, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, 999999999, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  Fixture f;
  ASSERT_EQ(f.Do("PUT", "/webdav/dev1/t.txt", "hello").status, 201);
  for (const auto& c : cases) {
    timespec ts[2] = {{c.secs, c.nsec}, {c.secs, c.nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.Path("t.txt").c_str(), ts, 0), 0);
    auto g = f.Do("GET", "/webdav/dev1/t.txt");
    ASSERT_EQ(g.status, 200);
    EXPECT_EQ(g.header.Get("Last-Modified"), c.date) << c.secs;
    auto ns = static_cast<uint64_t>(c.secs) * 1000000000u + static_cast<uint64_t>(c.nsec);
    EXPECT_EQ(g.header.Get("ETag"), fmt::format("\"{:x}5\"", ns)) << c.secs;
    auto p = f.Do("PROPFIND", "/webdav/dev1/t.txt", "", {{"Depth", "0"}});
    EXPECT_NE(p.body.find("<D:getlastmodified>" + c.date + "</D:getlastmodified>"), std::string::npos) << p.body;
  }
}

TEST(WebDavHandler, RangeOfAnEmptyFile) {
  Fixture f;
  WriteFile(f.Path("empty"), "");
  for (const char* range : {"bytes=-5", "bytes=0-", "bytes=0-0"}) {
    auto r = f.Do("GET", "/webdav/dev1/empty", "", {{"Range", range}});
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.header.Get("Content-Range"), "bytes */0") << range;
  }
}

// Long bodies: whole files, ranges that start and end inside and at the
// edges of the copy buffer, and HEAD, byte for byte.
TEST(WebDavHandler, LongBodiesAndRangesComeWhole) {
  Fixture f;
  std::string data((3 << 20) + 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 11));
  WriteFile(f.Path("big.bin"), data);
  struct Case {
    std::string range;
    int status;
    size_t start, len;
  };
  const size_t n = data.size();
  for (const Case& c : std::vector<Case>{{"", 200, 0, n},
                                         {"bytes=0-", 206, 0, n},
                                         {"bytes=5-", 206, 5, n - 5},
                                         {"bytes=262143-1310720", 206, 262143, 1048578},
                                         {"bytes=100-1048675", 206, 100, 1048576},
                                         {"bytes=100-1048674", 206, 100, 1048575},
                                         {"bytes=-2000000", 206, n - 2000000, 2000000}}) {
    SCOPED_TRACE(c.range);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    auto r = f.Do("GET", "/webdav/dev1/big.bin", "", h);
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(r.body.size(), c.len);
    EXPECT_TRUE(r.body == std::string_view(data).substr(c.start, c.len)) << "bytes differ";
    auto head = f.Do("HEAD", "/webdav/dev1/big.bin", "", h);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(c.len));
  }
  EXPECT_TRUE(f.log.empty()) << f.log.front();
}

// A reply whose connection fails part-way through a long body: the handler
// stops, says why, and returns.
TEST(WebDavHandler, ALongBodyStopsAtAFailedSend) {
  class failingWriter final : public httpserver::ResponseWriter {
   public:
    base::Headers& Header() override { return h_; }
    void WriteHeader(int s) override {
      if (status_ == 0) status_ = s;
    }
    base::Result<size_t> Write(std::string_view b) override {
      WriteHeader(200);
      if (written_ + b.size() > (1 << 20)) return base::Fail("connection reset");
      written_ += b.size();
      return b.size();
    }
    base::Status Flush() override { return base::Ok(); }
    base::Result<base::ConnPtr> Hijack() override { return base::Fail("no"); }
    int Status() const override { return status_; }
    uint64_t Written() const override { return written_; }

   private:
    base::Headers h_;
    int status_ = 0;
    uint64_t written_ = 0;
  };
  Fixture f;
  WriteFile(f.Path("big.bin"), std::string(8 << 20, 'x'));
  httpserver::Request r;
  r.method = "GET";
  r.target = r.raw_path = r.path = "/webdav/dev1/big.bin";
  r.host = "127.0.0.1";
  r.body = httpserver::BodyFromString("");
  r.ctx = base::Background();
  failingWriter w;
  f.h->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_LE(w.Written(), 1u << 20);
  ASSERT_EQ(f.log.size(), 1u);
  EXPECT_NE(f.log[0].find("connection reset"), std::string::npos) << f.log[0];
}

TEST(WebDavHandler, DeadPropertiesFollowTheirResource) {
  Fixture f;
  ASSERT_EQ(f.Do("PUT", "/webdav/dev1/a b.txt", "x").status, 201);
  auto r = f.Do("PROPPATCH", "/webdav/dev1/a%20b.txt",
                "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><z:color xmlns:z=\"urn:z\"><z:v>red</z:v></z:color>"
                "</D:prop></D:set></D:propertyupdate>");
  ASSERT_EQ(r.status, 207);
  // A protected property fails the whole update.
  r = f.Do("PROPPATCH", "/webdav/dev1/a%20b.txt",
           "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:getetag>x</D:getetag><z:size xmlns:z=\"urn:z\">1"
           "</z:size></D:prop></D:set></D:propertyupdate>");
  ASSERT_EQ(r.status, 207);
  EXPECT_NE(r.body.find("403 Forbidden"), std::string::npos);
  EXPECT_NE(r.body.find("424 Failed Dependency"), std::string::npos);
  ASSERT_EQ(f.Do("MOVE", "/webdav/dev1/a%20b.txt", "", {{"Destination", "/webdav/dev1/c.txt"}}).status, 201);
  const std::string ask =
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><z:color xmlns:z=\"urn:z\"/><z:size xmlns:z=\"urn:z\"/>"
      "<D:getcontentlength/></D:prop></D:propfind>";
  r = f.Do("PROPFIND", "/webdav/dev1/c.txt", ask, {{"Depth", "0"}});
  ASSERT_EQ(r.status, 207);
  EXPECT_NE(r.body.find("<z:v>red</z:v>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<D:getcontentlength>1</D:getcontentlength>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("404 Not Found"), std::string::npos) << r.body;  // z:size never set
  ASSERT_EQ(f.Do("PUT", "/webdav/dev1/a b.txt", "y").status, 201);
  r = f.Do("PROPFIND", "/webdav/dev1/a%20b.txt", ask, {{"Depth", "0"}});
  EXPECT_EQ(r.body.find("red"), std::string::npos) << r.body;
  // Depth 1 lists the members with escaped hrefs.
  r = f.Do("PROPFIND", "/webdav/dev1/", "", {{"Depth", "1"}});
  ASSERT_EQ(r.status, 207);
  EXPECT_NE(r.body.find("<D:href>/webdav/dev1/a%20b.txt</D:href>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<D:href>/webdav/dev1/c.txt</D:href>"), std::string::npos) << r.body;
  EXPECT_EQ(f.Do("PROPFIND", "/webdav/dev1/", "", {{"Depth", "2"}}).status, 400);
  // A whole tree is never listed in one reply (no Depth means infinity).
  EXPECT_EQ(f.Do("PROPFIND", "/webdav/dev1/", "", {{"Depth", "infinity"}}).status, 403);
  EXPECT_EQ(f.Do("PROPFIND", "/webdav/dev1/").status, 403);
  EXPECT_EQ(f.Do("PROPFIND", "/webdav/dev1/", "<D:propfind", {{"Depth", "0"}}).status, 400);
}

// A body that ends in an error after some bytes.
class BrokenBody final : public base::Reader {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    if (sent_) return base::Fail("connection reset");
    sent_ = true;
    buf[0] = 'n';
    return 1;
  }

 private:
  bool sent_ = false;
};

// An upload replaces a file only once complete: a cut one leaves the old
// file and no temporary file; a complete one keeps the file's mode.
TEST(WebDavHandler, UploadReplacesOnlyWhenComplete) {
  Fixture f;
  WriteFile(f.Path("keep.txt"), "old");
  sfs::permissions(f.Path("keep.txt"), sfs::perms::owner_read | sfs::perms::owner_write);
  httpserver::Request r;
  r.method = "PUT";
  r.target = r.path = "/webdav/dev1/keep.txt";
  r.body = std::make_shared<BrokenBody>();
  r.ctx = base::Background();
  Recorder w;
  f.h->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(ReadFile(f.Path("keep.txt")), "old");
  r.path = r.target = "/webdav/dev1/fresh.txt";
  r.body = std::make_shared<BrokenBody>();
  Recorder w2;
  f.h->ServeHTTP(w2, r);
  EXPECT_EQ(w2.Status(), 500);
  EXPECT_FALSE(sfs::exists(f.Path("fresh.txt")));
  EXPECT_EQ(f.Do("PUT", "/webdav/dev1/keep.txt", "new").status, 204);
  EXPECT_EQ(ReadFile(f.Path("keep.txt")), "new");
  EXPECT_EQ(sfs::status(f.Path("keep.txt")).permissions() & sfs::perms::all,
            sfs::perms::owner_read | sfs::perms::owner_write);
  std::vector<std::string> names;
  for (const auto& e : sfs::directory_iterator(f.dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
}

// A file system whose renames are refused.
class RefusingRename final : public FileSystem {
 public:
  explicit RefusingRename(FileSystemPtr fs) : fs_(std::move(fs)) {}
  base::Status Mkdir(const base::ContextPtr& c, const std::string& n, netfs::FileMode p) override {
    return fs_->Mkdir(c, n, p);
  }
  base::Result<FilePtr> OpenFile(const base::ContextPtr& c, const std::string& n, int f, netfs::FileMode p) override {
    return fs_->OpenFile(c, n, f, p);
  }
  base::Status RemoveAll(const base::ContextPtr& c, const std::string& n) override { return fs_->RemoveAll(c, n); }
  base::Status Rename(const base::ContextPtr&, const std::string&, const std::string&) override {
    return base::Fail(base::ErrPermission());
  }
  base::Result<FileInfoPtr> Stat(const base::ContextPtr& c, const std::string& n) override { return fs_->Stat(c, n); }

 private:
  FileSystemPtr fs_;
};

// Only a rename refused because the target exists is tried again after
// removing it: any other failure leaves the old file as it was.
TEST(WebDavHandler, UploadWhoseRenameFailsKeepsTheOldFile) {
  TempDir dir;
  WriteFile(dir.path() + "/keep.txt", "old");
  Handler h(kPrefix, std::make_shared<RefusingRename>(FromNetFs(easyrsync::NewLocalNetFileSystem(dir.path(), ""))),
            NewMemLS());
  httpserver::Request r;
  r.method = "PUT";
  r.target = r.raw_path = r.path = "/webdav/dev1/keep.txt";
  r.content_length = 3;
  r.body = httpserver::BodyFromString("new");
  r.ctx = base::Background();
  Recorder w;
  h.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(ReadFile(dir.path() + "/keep.txt"), "old");
  EXPECT_EQ(std::distance(sfs::directory_iterator(dir.path()), sfs::directory_iterator()), 1);
}

// A name as long as a name may be is uploaded, though its temporary file
// could not take the name with a suffix.
TEST(WebDavHandler, UploadOfTheLongestName) {
  Fixture f;
  const std::string name(255, 'n');
  for (int want : {201, 204}) {
    auto r = f.Do("PUT", "/webdav/dev1/" + name, "body " + std::to_string(want));
    EXPECT_EQ(r.status, want);
    EXPECT_EQ(ReadFile(f.Path(name)), "body " + std::to_string(want));
  }
  EXPECT_EQ(std::distance(sfs::directory_iterator(f.dir.path()), sfs::directory_iterator()), 1);
}

TEST(WebDavMemLS, Conflicts) {
  base::ManualClock clock;
  struct Case {
    LockDetails held, asked;
    bool conflict;
  } cases[] = {
      {{"/a", {}, "", false, false}, {"/a", {}, "", false, false}, true},
      {{"/a", {}, "", false, true}, {"/a", {}, "", false, true}, false},
      {{"/a", {}, "", false, true}, {"/a/b", {}, "", true, false}, true},   // infinite shared covers /a/b
      {{"/a", {}, "", true, false}, {"/a/b", {}, "", true, false}, false},  // depth 0 does not
      {{"/a/b", {}, "", true, false}, {"/a", {}, "", false, false}, true},  // infinite over a locked member
      {{"/a/b", {}, "", true, false}, {"/a", {}, "", true, false}, false},
      {{"/ab", {}, "", false, false}, {"/a", {}, "", false, false}, false},  // not a member of /a
      {{"/", {}, "", false, false}, {"/x", {}, "", true, false}, true},
  };
  for (const auto& c : cases) {
    auto ls = NewMemLS(clock);
    ASSERT_TRUE(ls->Create(c.held));
    auto got = ls->Create(c.asked);
    EXPECT_EQ(!got, c.conflict) << c.held.root << " " << c.asked.root;
    if (!got) {
      EXPECT_TRUE(got.error().Is(ErrLocked()));
    }
  }
}

TEST(WebDavMemLS, ExpiryRefreshAndUnlock) {
  base::ManualClock clock;
  auto ls = NewMemLS(clock);
  auto l = ls->Create({"/a", 60s, "", false, false});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->token.starts_with("opaquelocktoken:"));
  clock.Advance(50s);
  ASSERT_TRUE(ls->Refresh(l->token, 60s));
  clock.Advance(50s);
  EXPECT_EQ(ls->Locks("/a/b", false).size(), 1u);
  EXPECT_TRUE(ls->Unlock(l->token, "/x").error().Is(ErrForbidden()));
  clock.Advance(11s);
  EXPECT_TRUE(ls->Locks("/a", true).empty());
  EXPECT_TRUE(ls->Refresh(l->token, 60s).error().Is(ErrNoSuchLock()));
  auto forever = ls->Create({"/a", {}, "", false, false});
  ASSERT_TRUE(forever);
  clock.Advance(24h * 365);
  EXPECT_EQ(ls->Locks("/a", false).size(), 1u);
  EXPECT_TRUE(ls->Unlock(forever->token, "/a/deep/down"));
  EXPECT_TRUE(ls->Unlock(forever->token, "/a").error().Is(ErrNoSuchLock()));
}

std::string TokenOf(const Fixture::Reply& r) {
  std::string t = r.header.Get("Lock-Token");
  return t.size() > 2 ? t.substr(1, t.size() - 2) : "";
}

const char* kExclusive =
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
    "<D:owner><D:href>me</D:href></D:owner></D:lockinfo>";

// A lock holds writers off until its token comes, or until it times out
// on the handler's clock.
TEST(WebDavHandler, LocksGuardChangesUntilTheyExpire) {
  Fixture f;
  ASSERT_EQ(f.Do("MKCOL", "/webdav/dev1/c").status, 201);
  auto r = f.Do("LOCK", "/webdav/dev1/c", kExclusive, {{"Timeout", "Second-60"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string tok = TokenOf(r);
  ASSERT_FALSE(tok.empty());
  EXPECT_NE(r.body.find("<D:timeout>Second-60</D:timeout>"), std::string::npos) << r.body;
  // A lock on an unmapped member makes it, and conflicts with the
  // collection's depth-infinity lock.
  EXPECT_EQ(f.Do("LOCK", "/webdav/dev1/c/m.txt", kExclusive).status, 423);
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"PUT", "/webdav/dev1/c/f.txt", "x", {}, 423},
      {"MKCOL", "/webdav/dev1/c/sub", "", {}, 423},
      {"PUT", "/webdav/dev1/c/f.txt", "x", {{"If", "(<" + tok + "x>)"}}, 412},
      {"PUT", "/webdav/dev1/c/f.txt", "x", {{"If", "(<" + tok + "x>) (Not <DAV:no-lock>)"}}, 423},
      {"PUT", "/webdav/dev1/c/f.txt", "x", {{"If", "(<" + tok + ">)"}}, 201},
      {"PUT", "/webdav/dev1/c/f.txt", "x", {{"If", "<http://h/webdav/dev1/c> (<" + tok + ">)"}}, 204},
      {"PUT", "/webdav/dev1/c/f.txt", "x", {{"If", "(<" + tok + "> [\"no-such-etag\"])"}}, 412},
      {"DELETE", "/webdav/dev1/c/f.txt", "", {}, 423},
      {"MOVE", "/webdav/dev1/c/f.txt", "", {{"Destination", "/webdav/dev1/g.txt"}}, 423},
      {"COPY", "/webdav/dev1/c/f.txt", "", {{"Destination", "/webdav/dev1/g.txt"}}, 201},
      {"COPY", "/webdav/dev1/g.txt", "", {{"Destination", "/webdav/dev1/c/f.txt"}}, 423},
      {"PROPPATCH", "/webdav/dev1/c",
       "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><z xmlns=\"urn:z\">1</z></D:prop></D:set>"
       "</D:propertyupdate>",
       {},
       423},
      {"DELETE", "/webdav/dev1/c", "", {}, 423},
      {"UNLOCK", "/webdav/dev1/g.txt", "", {{"Lock-Token", "<" + tok + ">"}}, 409},
      {"UNLOCK", "/webdav/dev1/c", "", {{"Lock-Token", tok}}, 400},
  };
  for (const auto& c : cases) {
    auto got = f.Do(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(got.status, c.want) << c.method << " " << c.target << " " << got.body;
  }
  // The lock shows in lockdiscovery, refreshed through a member.
  r = f.Do("LOCK", "/webdav/dev1/c/f.txt", "", {{"If", "(<" + tok + ">)"}, {"Timeout", "Second-100"}});
  EXPECT_EQ(r.status, 200) << r.body;
  f.clock.Advance(99s);
  r = f.Do("PROPFIND", "/webdav/dev1/c",
           "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/></D:prop></D:propfind>", {{"Depth", "0"}});
  EXPECT_NE(r.body.find(tok), std::string::npos) << r.body;
  f.clock.Advance(2s);
  EXPECT_EQ(f.Do("PUT", "/webdav/dev1/c/f.txt", "y").status, 204);
  EXPECT_EQ(f.Do("UNLOCK", "/webdav/dev1/c", "", {{"Lock-Token", "<" + tok + ">"}}).status, 409);
}

// A lock on an unmapped name makes a new member of its collection, which a
// lock on the collection guards as it guards a PUT.
TEST(WebDavHandler, LockOfANewMemberNeedsTheCollectionsToken) {
  Fixture f;
  ASSERT_EQ(f.Do("MKCOL", "/webdav/dev1/c").status, 201);
  auto r = f.Do("LOCK", "/webdav/dev1/c", kExclusive, {{"Depth", "0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string tok = TokenOf(r);
  EXPECT_EQ(f.Do("PUT", "/webdav/dev1/c/p.txt", "x").status, 423);
  EXPECT_EQ(f.Do("LOCK", "/webdav/dev1/c/m.txt", kExclusive).status, 423);
  EXPECT_FALSE(sfs::exists(f.Path("c/m.txt")));
  const std::string tagged = "</webdav/dev1/c> (<" + tok + ">)";
  EXPECT_EQ(f.Do("PUT", "/webdav/dev1/c/p.txt", "x", {{"If", tagged}}).status, 201);
  EXPECT_EQ(f.Do("LOCK", "/webdav/dev1/c/m.txt", kExclusive, {{"If", tagged}}).status, 201);
  EXPECT_TRUE(sfs::exists(f.Path("c/m.txt")));
}

TEST(WebDavHandler, SharedLocksAndUnlock) {
  Fixture f;
  ASSERT_EQ(f.Do("PUT", "/webdav/dev1/s.txt", "x").status, 201);
  std::string shared =
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "</D:lockinfo>";
  auto a = f.Do("LOCK", "/webdav/dev1/s.txt", shared, {{"Depth", "0"}});
  auto b = f.Do("LOCK", "/webdav/dev1/s.txt", shared, {{"Depth", "0"}});
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(f.Do("LOCK", "/webdav/dev1/s.txt", kExclusive, {{"Depth", "0"}}).status, 423);
  // Every lock's token is needed.
  EXPECT_EQ(f.Do("PUT", "/webdav/dev1/s.txt", "y", {{"If", "(<" + TokenOf(a) + ">)"}}).status, 423);
  EXPECT_EQ(f.Do("PUT", "/webdav/dev1/s.txt", "y", {{"If", "(<" + TokenOf(a) + ">) (<" + TokenOf(b) + ">)"}}).status,
            204);
  EXPECT_EQ(f.Do("UNLOCK", "/webdav/dev1/s.txt", "", {{"Lock-Token", "<" + TokenOf(a) + ">"}}).status, 204);
  EXPECT_EQ(f.Do("UNLOCK", "/webdav/dev1/s.txt", "", {{"Lock-Token", "<" + TokenOf(b) + ">"}}).status, 204);
  EXPECT_EQ(f.Do("DELETE", "/webdav/dev1/s.txt").status, 204);
  EXPECT_EQ(f.Do("LOCK", "/webdav/dev1/new/n.txt", kExclusive).status, 409);
  auto u = f.Do("LOCK", "/webdav/dev1/n.txt", kExclusive);
  EXPECT_EQ(u.status, 201);
  EXPECT_TRUE(sfs::exists(f.Path("n.txt")));
}

// The debug line of a failed request, in the facility given.
TEST(WebDavHandler, DebugLine) {
  auto root = logger::NewLogger(logger::Discard());
  logger::Logger& dev = root->NewFacility("device", "devices");
  std::vector<std::string> lines;
  root->AddHandler(logger::LevelDebug, [&](logger::LogLevel, const std::string& m) { lines.push_back(m); });
  TempDir dir;
  Handler h(kPrefix, FromNetFs(easyrsync::NewLocalNetFileSystem(dir.path(), "")), NewMemLS(), DebugLogger(dev));
  httpserver::Request r;
  r.method = "GET";
  r.target = "/webdav/dev1/missing%20file?x=1";
  r.path = "/webdav/dev1/missing file";
  r.body = httpserver::BodyFromString("");
  r.ctx = base::Background();
  Recorder w;
  root->SetDebug("device", true);
  h.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 404);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find("webdav r= /webdav/dev1/missing%20file?x=1 err= ") != std::string::npos) << lines[0];
}

// litmus against the handler served on loopback over a temporary folder.
TEST(WebDavLitmus, Suites) {
  if (!tlsconn::testing::HaveCommand("litmus")) GTEST_SKIP() << "litmus is not installed (scripts/setup)";
  TempDir dir;
  auto h = std::make_shared<Handler>(kPrefix, FromNetFs(easyrsync::NewLocalNetFileSystem(dir.path(), "")),
                                     NewMemLS());
  httpserver::Server server(AsHandlerFunc(h));
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string url = "http://" + (*l)->ListenAddr().address + kPrefix + "/";
  server.Start(*l);
  // litmus leaves its debug.log and child.log in its working folder.
  TempDir logs;
  tlsconn::testing::Process p(
      {"env", "-C", logs.path(), "TESTS=basic copymove props locks http", "litmus", url});
  ASSERT_TRUE(p.Started());
  p.CloseInput();
  int rc = p.Wait(std::chrono::seconds(120));
  server.Close();
  const std::string& out = p.Output();
  for (const char* suite : {"basic", "copymove", "props", "locks", "http"}) {
    std::string mark = std::string("summary for `") + suite + "'";
    size_t at = out.find(mark);
    ASSERT_NE(at, std::string::npos) << suite << " did not run:\n" << out;
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(" 0 failed"), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
}  // namespace quillora::webdav
