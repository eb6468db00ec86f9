// The cache policies with nginx on loopback as the origin, reached through
// an opener over our HTTP client: a miss stores, a GET revalidation of an
// unchanged copy serves it, a HEAD revalidation whose tag differs fetches
// again, a file gone at the origin removes the copy, and with the origin
// stopped policy 1 stands in with the stored copy. nginx's access log
// counts what reached it. Without nginx the test skips.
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

#include "httpcache/diskcache.h"
#include "httpcache/httpcache.h"
#include "lib/base/conn.h"
#include "lib/httpclient/client.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/wire.h"

namespace quillora::httpcache {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;

class NginxOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v nginx >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
    }
    char t[] = "/tmp/httpcache-origin-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    sfs::permissions(dir_, sfs::perms::all);
    sfs::create_directories(dir_ + "/www");
    sfs::permissions(dir_ + "/www", sfs::perms::all);
    put("a.bin", std::string(1000, 'a'));
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    addr_ = (*l)->ListenAddr().address;
    (void)(*l)->Close();
    std::ofstream(dir_ + "/nginx.conf")
        << "worker_processes 1;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log " << dir_ << "/access.log; default_type application/octet-stream;"
        << " client_body_temp_path " << dir_ << "/tmp;\n  server { listen " << addr_ << "; root " << dir_
        << "/www; } }\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const std::string conf = dir_ + "/nginx.conf";
      ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", conf.c_str(), "-g", "daemon off;", nullptr);
      ::_exit(127);
    }
    bool up = false;
    for (int i = 0; i < 500 && !up; i++) {
      if (auto c = base::Dial("tcp", addr_, 1s)) {
        (void)(*c)->Close();
        up = true;
      } else {
        ::usleep(20000);
      }
    }
    ASSERT_TRUE(up) << "nginx did not listen within 10 s";
    cache_ = NewDiskCache(dir_ + "/cache");
    http_ = NewHttpCache(cache_);
  }
  void TearDown() override {
    stop();
    if (!dir_.empty()) sfs::remove_all(dir_);
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void put(const std::string& name, const std::string& data) {
    const std::string p = dir_ + "/www/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    ::chmod(p.c_str(), 0644);
  }
  // Requests that reached nginx, from its access log, once it holds at
  // least want lines or 10 s went by: nginx writes a request's line after
  // its answer, so the line may still be on its way.
  size_t reached(size_t want) {
    size_t n = 0;
    for (int i = 0; i < 500; i++) {
      std::ifstream f(dir_ + "/access.log");
      n = 0;
      for (std::string l; std::getline(f, l);) n++;
      if (n >= want) break;
      ::usleep(20000);
    }
    return n;
  }
  api::RequestOpener opener() {
    return [this](httpserver::Request& r) -> base::Result<httpserver::Response> {
      httpclient::Request q{r.method, "http://" + addr_ + r.target, {}, {}};
      for (const auto& k : {"If-None-Match", "Range"}) {
        if (r.header.Has(k)) q.headers.Set(k, r.header.Get(k));
      }
      auto got = client_.Do(q, 1 << 20);
      if (!got) return base::Fail(got.error());
      httpserver::Response resp;
      resp.status = got->status;
      resp.header = got->headers;
      const std::string len = got->headers.Get("Content-Length");
      resp.content_length = len.empty() ? -1 : std::stoll(len);
      resp.body = httpserver::BodyFromString(r.method == "HEAD" ? "" : got->body);
      return resp;
    };
  }
  struct Got {
    base::Status status;
    int code = 0;
    std::string body;
    base::Headers header;
  };
  Got Do(int policy, const std::string& path) {
    httpserver::Request r;
    r.method = "GET";
    r.target = r.path = r.raw_path = path;
    r.body = httpserver::BodyFromString("");
    r.ctx = base::Background();
    httpserver::ResponseRecorder w;
    Got g;
    g.status = http_->Do(policy, "k" + path, opener(), w, r);
    g.code = w.Status();
    g.body = w.Body();
    g.header = w.Header();
    return g;
  }
  std::string stored(const std::string& path) {
    auto f = cache_->Get("k" + path);
    if (!f) return "<none>";
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = (*f)->Read(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    (void)(*f)->Close();
    return out;
  }

  std::string dir_, addr_;
  pid_t pid_ = -1;
  std::shared_ptr<api::Cache> cache_;
  std::shared_ptr<api::HttpCache> http_;
  httpclient::Client client_{httpclient::Options{.timeout = 10s}};
};

TEST_F(NginxOrigin, PoliciesAgainstARealOrigin) {
  // Policy 3: a miss stores; an unchanged length serves the copy after one
  // revalidating GET.
  auto miss = Do(api::kCacheFileGet, "/a.bin");
  ASSERT_TRUE(miss.status) << miss.status.error().Text();
  EXPECT_EQ(miss.code, 200);
  EXPECT_EQ(miss.body, std::string(1000, 'a'));
  EXPECT_EQ(stored("/a.bin"), std::string(1000, 'a'));
  EXPECT_EQ(reached(1), 1u);
  auto hit = Do(api::kCacheFileGet, "/a.bin");
  EXPECT_EQ(hit.code, 200);
  EXPECT_EQ(hit.body, std::string(1000, 'a'));
  EXPECT_EQ(reached(2), 2u) << "one revalidation, no second fetch";

  // Policy 2: nginx's tag is not our hash, so the copy counts as changed
  // and is fetched again and replaced.
  put("a.bin", std::string(1000, 'b'));
  auto changed = Do(api::kCacheFileHead, "/a.bin");
  EXPECT_EQ(changed.code, 200);
  EXPECT_EQ(changed.body, std::string(1000, 'b'));
  EXPECT_EQ(stored("/a.bin"), std::string(1000, 'b'));
  EXPECT_EQ(reached(4), 4u) << "the HEAD, then the GET";

  // Gone at the origin: 404 with no body, the copy removed.
  sfs::remove(dir_ + "/www/a.bin");
  auto gone = Do(api::kCacheFileHead, "/a.bin");
  EXPECT_EQ(gone.code, 404);
  EXPECT_EQ(gone.header.Get("Content-Length"), "0");
  EXPECT_EQ(stored("/a.bin"), "<none>");

  // Policy 0 relays what nginx says; a 404 stores nothing for the misses.
  auto relayed = Do(api::kCacheNone, "/missing.bin");
  EXPECT_EQ(relayed.code, 404);
  auto not_stored = Do(api::kCacheFileGet, "/missing.bin");
  EXPECT_EQ(not_stored.code, 404);
  EXPECT_EQ(stored("/missing.bin"), "<none>");

  // Policy 1 stores every answer and stands in once the origin is gone.
  put("b.json", "{\"x\":1}");
  auto first = Do(api::kCacheOnError, "/b.json");
  EXPECT_EQ(first.body, "{\"x\":1}");
  stop();
  auto stand_in = Do(api::kCacheOnError, "/b.json");
  ASSERT_TRUE(stand_in.status) << stand_in.status.error().Text();
  EXPECT_EQ(stand_in.code, 200);
  EXPECT_EQ(stand_in.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(stand_in.body, "{\"x\":1}");
  auto no_copy = Do(api::kCacheOnError, "/c.json");
  EXPECT_FALSE(no_copy.status) << "nothing stored: the fetch's error";
}

}  // namespace
}  // namespace quillora::httpcache
