// The content server beside nginx on one file: about thirty sets of range
// and condition headers, each answer reduced to its status, its
// "Content-Range" and the bytes of each part. The two agree except where
// the table names the difference with the RFC rule we follow. nginx is
// started by the test on loopback; without it the test skips.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "fileserve/content.h"
#include "fileserve/fileserve_util_test.h"
#include "lib/base/conn.h"
#include "lib/httpserver/date.h"

namespace quillora::fileserve {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;

// The table of cases is written for this size: 9999 is the last byte and "bytes=10000-" starts
// just past it. A change here means changing those cases as well.
constexpr int64_t kSize = 10000;
// Whole seconds, because HTTP dates carry no fraction. The file on disk and the call to
// ServeContent both use it, so the two servers weigh date conditions against the same time.
constexpr std::time_t kMod = 1700000000;

struct Part {
  std::string range, bytes;
  bool operator==(const Part&) const = default;
};
// An answer as compared: status, "Content-Range" of a single answer, the
// parts (one for a plain or single-range body).
struct Answer {
  int status = 0;
  std::string range;
  std::vector<Part> parts;
  bool operator==(const Answer&) const = default;
};
// GoogleTest prints a failed comparison through this operator. Parts show their length only, since
// the bytes are binary and can run to the whole file.
std::ostream& operator<<(std::ostream& o, const Answer& a) {
  o << a.status << " [" << a.range << "]";
  for (const auto& p : a.parts) o << " {" << p.range << ": " << p.bytes.size() << " bytes}";
  return o;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, and a plain char may be negative, hence the
  // cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Both servers' answers pass through here, so only what it keeps can make a case fail. Multipart
// boundaries are dropped because each server picks its own. The keys of h must be in lower case.
Answer reduce(int status, const std::map<std::string, std::string>& h, const std::string& body, bool head) {
  Answer a{status, {}, {}};
  auto get = [&](const std::string& k) {
    auto it = h.find(k);
    return it == h.end() ? std::string() : it->second;
  };
  a.range = get("content-range");
  // HEAD and 304 have no body, and the error texts of 412 and 416 are each server's own wording,
  // so only status and range are compared for them.
  if (head || status == 304 || status == 412 || status == 416) return a;
  const std::string type = get("content-type");
  if (type.starts_with("multipart/byteranges")) {
    const std::string boundary = "--" + type.substr(type.find("boundary=") + 9);
    size_t at = body.find(boundary);
    while (at != std::string::npos) {
      at += boundary.size();
      // The delimiter followed by two more dashes closes the body; there is no part after it.
      if (body.compare(at, 2, "--") == 0) break;
      const size_t hdr_end = body.find("\r\n\r\n", at);
      if (hdr_end == std::string::npos) break;
      const std::string hdrs = lower(body.substr(at, hdr_end - at));
      const size_t cr = hdrs.find("content-range: ");
      // 15 is the length of "content-range: ". If this is the part's last header there is no line
      // end after it; the count is then larger than what is left, and substr stops at the end.
      std::string range = cr == std::string::npos ? "" : hdrs.substr(cr + 15, hdrs.find("\r\n", cr) - cr - 15);
      // The line break before a delimiter belongs to the delimiter, not to the part. Searching for
      // both together keeps those two bytes out of the compared content.
      const size_t next = body.find("\r\n" + boundary, hdr_end + 4);
      a.parts.push_back({range, body.substr(hdr_end + 4, next - hdr_end - 4)});
      // Steps over the line break so that at stands on the delimiter again, as the top of the loop
      // expects.
      at = next == std::string::npos ? next : next + 2;
    }
    return a;
  }
  a.parts.push_back({a.range, body});
  return a;
}

// A GET or HEAD over a new connection, read to its end.
Answer fetch(const std::string& addr, const std::string& method,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  auto c = base::Dial("tcp", addr, 5s);
  // Failures on the way get negative statuses, with the reason in the range field. The test
  // asserts a positive status and prints that field.
  if (!c) return {-1, c.error().Text(), {}};
  // "Connection: close" makes the server end the connection after its answer, so the body can be
  // read to the end without looking at its length.
  std::string req = method + " /f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (!(*c)->Write(req)) return {-2, "write", {}};
  (void)(*c)->SetReadDeadline(std::chrono::system_clock::now() + 10s);
  std::string in;
  char buf[65536];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    in.append(buf, *n);
  }
  (void)(*c)->Close();
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return {-3, in, {}};
  std::map<std::string, std::string> h;
  size_t line = in.find("\r\n");
  // In "HTTP/1.1 206 ..." the status is the three digits from offset 9.
  const int status = std::atoi(in.substr(9, 3).c_str());
  // line stands on the line break before the next header. The last header's own line break is
  // where the blank line was found, at end, so the loop stops there.
  while (line < end) {
    const size_t next = in.find("\r\n", line + 2);
    const std::string l = in.substr(line + 2, next - line - 2);
    const size_t colon = l.find(':');
    // Names are put in lower case because reduce looks them up that way. Values keep their case,
    // since a boundary has to match the body exactly.
    if (colon != std::string::npos) h[lower(l.substr(0, colon))] = l.substr(l.find_first_not_of(' ', colon + 1));
    line = next;
  }
  return reduce(status, h, in.substr(end + 4), method == "HEAD");
}

struct nginx {
  std::string dir, addr;
  pid_t pid = -1;
  ~nginx() {
    // The guard matters: kill with -1, the value before a start or after a failed fork, would
    // signal every process the user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Each test gets its own folder, port and nginx process. SetUp writes the file and the
// configuration before it starts nginx, then waits for the port before asking for the tag.
class NginxCompare : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v nginx >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
    }
    char tmpl[] = "/tmp/nginx-compare-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    n_.dir = tmpl;
    // mkdtemp creates the folder for its owner alone. An nginx started as root serves from a
    // worker under another user, which has to be able to reach the file.
    sfs::permissions(n_.dir, sfs::perms::all);
    sfs::create_directories(n_.dir + "/www");
    sfs::permissions(n_.dir + "/www", sfs::perms::all);
    content_.resize(kSize);
    uint32_t x = 12345;
    // A fixed seed gives the same bytes on every run, and their irregular order makes a range
    // served from a wrong offset show up. The unsigned arithmetic wraps by design.
    for (auto& ch : content_) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    const std::string file = n_.dir + "/www/f.bin";
    // The temporary stream closes at the end of this statement. The time is set further down
    // because a later write would change it again.
    std::ofstream(file, std::ios::binary) << content_;
    ::chmod(file.c_str(), 0644);
    struct timespec ts[2] = {{kMod, 0}, {kMod, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
    // Port 0 lets the system choose a free port. The listener is closed again so that nginx can
    // bind the same address.
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    n_.addr = (*l)->ListenAddr().address;
    (void)(*l)->Close();
    std::ofstream(n_.dir + "/nginx.conf")
        << "worker_processes 1;\npid " << n_.dir << "/nginx.pid;\nerror_log " << n_.dir << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off; default_type application/octet-stream; client_body_temp_path " << n_.dir
        << "/tmp;\n  server { listen " << n_.addr << "; root " << n_.dir << "/www; } }\n";
    // "daemon off" keeps nginx in the foreground, so this pid is the master process that TearDown
    // signals. The death signal set in the child ends it if the test process dies early.
    n_.pid = ::fork();
    if (n_.pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const std::string conf = n_.dir + "/nginx.conf";
      ::execlp("nginx", "nginx", "-p", n_.dir.c_str(), "-c", conf.c_str(), "-g", "daemon off;", nullptr);
      ::_exit(127);
    }
    // 500 tries with pauses of 20 ms make the 10 s named in the message below.
    for (int i = 0; i < 500; i++) {
      if (auto c = base::Dial("tcp", n_.addr, 1s)) {
        (void)(*c)->Close();
        ready_ = true;
        break;
      }
      ::usleep(20000);
    }
    ASSERT_TRUE(ready_) << "nginx did not listen within 10 s";
    // nginx's own tag is read once and handed to our server as well, so that one If-Match or
    // If-None-Match header suits both.
    auto plain = fetchEtag();
    ASSERT_FALSE(plain.empty());
    etag_ = plain;
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a skip or a failed SetUp, when there may be no folder or process
    // yet.
    if (!n_.dir.empty()) {
      if (n_.pid > 0) {
        ::kill(n_.pid, SIGTERM);
        ::waitpid(n_.pid, nullptr, 0);
        // Keeps the destructor of n_ from signalling a pid that has been reaped and may belong to
        // another process by now.
        n_.pid = -1;
      }
      sfs::remove_all(n_.dir, ec);
    }
  }
  std::string fetchEtag() {
    auto c = base::Dial("tcp", n_.addr, 5s);
    if (!c) return "";
    (void)(*c)->Write("HEAD /f.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string in;
    char buf[4096];
    for (;;) {
      auto r = (*c)->Read(buf);
      if (!r || *r == 0) break;
      in.append(buf, *r);
    }
    (void)(*c)->Close();
    const size_t at = lower(in).find("etag: ");
    if (at == std::string::npos) return "";
    // Lower-casing keeps the length, so the position found in the copy fits the original, whose
    // case and quotes the tag needs. 6 is the length of "etag: ".
    return in.substr(at + 6, in.find("\r\n", at) - at - 6);
  }
  // Calls ServeContent directly with a recorder, without a socket, and then reduces the answer
  // just as fetch does for nginx.
  Answer ours(const std::string& method, const std::vector<std::pair<std::string, std::string>>& headers) {
    auto r = testing::MakeRequest(method, "/f.bin", "", headers);
    httpserver::ResponseRecorder w;
    w.Header().Set("Etag", etag_);
    base::StringReader body(content_);
    ServeContent(w, r, "f.bin", base::TimePoint(std::chrono::seconds(kMod)), body);
    std::map<std::string, std::string> h;
    for (const auto& k : {"Content-Range", "Content-Type"}) h[lower(k)] = w.Header().Get(k);
    return reduce(w.Status(), h, w.Body(), method == "HEAD");
  }

  nginx n_;
  bool ready_ = false;
  std::string content_, etag_;
};

TEST_F(NginxCompare, RangesAndConditions) {
  const std::string lm = httpserver::FormatHttpDate(kMod);
  const std::string before = httpserver::FormatHttpDate(kMod - 3600);
  const std::string after = httpserver::FormatHttpDate(kMod + 3600);
  const std::string weak = "W/" + etag_;
  // A row without differs demands equal answers in full; our_status is read only for rows that
  // have it.
  struct Case {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> headers;
    // Empty when both agree; otherwise the rule we follow and our status.
    std::string differs;
    int our_status = 0;
  };
  // Some rows sit on an edge of the 10000 bytes: the two halves add up to exactly 10000, while
  // 0-5000 with 5000-9999 adds up to 5001 + 5000 = 10001, one more than the file has.
  const std::vector<Case> cases = {
      {"whole file", "GET", {}},
      {"first 100", "GET", {{"Range", "bytes=0-99"}}},
      {"from 100 on", "GET", {{"Range", "bytes=100-"}}},
      {"last 100", "GET", {{"Range", "bytes=-100"}}},
      {"first byte", "GET", {{"Range", "bytes=0-0"}}},
      {"last byte by suffix", "GET", {{"Range", "bytes=-1"}}},
      {"last byte by offset", "GET", {{"Range", "bytes=9999-"}}},
      {"end past the file", "GET", {{"Range", "bytes=9000-99999"}}},
      {"suffix longer than the file", "GET", {{"Range", "bytes=-20000"}}},
      {"start at the size", "GET", {{"Range", "bytes=10000-"}}},
      {"empty suffix", "GET", {{"Range", "bytes=-0"}}},
      {"two ranges", "GET", {{"Range", "bytes=0-9,20-29"}}},
      {"three ranges out of order", "GET", {{"Range", "bytes=500-599,0-9,9990-9999"}}},
      {"overlapping ranges", "GET", {{"Range", "bytes=0-9,5-14"}}},
      {"one of two past the end", "GET", {{"Range", "bytes=0-9,10000-10010"}}},
      {"two halves", "GET", {{"Range", "bytes=0-4999,5000-9999"}}},
      {"ranges adding up past the size", "GET", {{"Range", "bytes=0-5000,5000-9999"}}},
      {"spaces and an empty element",
       "GET",
       {{"Range", "bytes= 0-1 , 5-6,"}},
       "RFC 7230 section 7: a list accepts empty elements and whitespace around its commas; nginx answers 416",
       206},
      {"first after last", "GET", {{"Range", "bytes=5-1"}}},
      {"not a number", "GET", {{"Range", "bytes=abc"}}},
      {"unknown unit", "GET", {{"Range", "items=0-1"}}},
      {"head with a range", "HEAD", {{"Range", "bytes=0-9"}}},
      {"if-none-match the tag", "GET", {{"If-None-Match", etag_}}},
      {"if-none-match a weak tag", "GET", {{"If-None-Match", weak}}},
      {"if-none-match another tag", "GET", {{"If-None-Match", "\"other\""}}},
      {"if-none-match any", "GET", {{"If-None-Match", "*"}}},
      {"if-match another tag", "GET", {{"If-Match", "\"other\""}}},
      {"if-match the tag with a range", "GET", {{"If-Match", etag_}, {"Range", "bytes=0-9"}}},
      {"if-modified-since the time", "GET", {{"If-Modified-Since", lm}}},
      {"if-modified-since earlier", "GET", {{"If-Modified-Since", before}}},
      {"if-unmodified-since earlier", "GET", {{"If-Unmodified-Since", before}}},
      {"if-unmodified-since later", "GET", {{"If-Unmodified-Since", after}}},
      {"if-range the tag", "GET", {{"If-Range", etag_}, {"Range", "bytes=0-9"}}},
      {"if-range another tag", "GET", {{"If-Range", "\"other\""}, {"Range", "bytes=0-9"}}},
      {"if-range the time", "GET", {{"If-Range", lm}, {"Range", "bytes=0-9"}}},
      {"if-range an earlier time", "GET", {{"If-Range", before}, {"Range", "bytes=0-9"}}},
      {"if-none-match wins over if-modified-since", "GET", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", lm}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer theirs = fetch(n_.addr, c.method, c.headers);
    const Answer mine = ours(c.method, c.headers);
    ASSERT_GT(theirs.status, 0) << theirs.range;
    if (c.differs.empty()) {
      EXPECT_EQ(mine, theirs);
    } else {
      // A named difference has to persist: if the answers become equal the case fails, so that the
      // table does not keep an outdated exception.
      EXPECT_NE(mine, theirs) << "the difference is gone: " << c.differs;
      EXPECT_EQ(mine.status, c.our_status) << c.differs;
    }
    // Checks our parts against the file itself, which would catch an error that both servers
    // share. Answers that reduce leaves without parts skip the loop.
    for (const auto& p : mine.parts) {
      // Every byte sent is the file's own at the place its range names.
      if (p.range.empty()) {
        EXPECT_EQ(p.bytes, content_);
        continue;
      }
      int64_t a = 0, b = 0, total = 0;
      ASSERT_EQ(std::sscanf(p.range.c_str(), "bytes %ld-%ld/%ld", &a, &b, &total), 3) << p.range;
      EXPECT_EQ(total, kSize);
      // Both ends of a range are included, so "bytes 0-9/10000" stands for 9 - 0 + 1 = 10 bytes.
      EXPECT_EQ(p.bytes, content_.substr(a, b - a + 1));
    }
  }
}

}  // namespace
}  // namespace quillora::fileserve
