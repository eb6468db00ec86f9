// RemoteFile over ranged GETs of lib/httpclient against a small HTTP/1.1
// server that keeps its connections open and counts them: whether ranges
// end cleanly shows in how many connections a run of reads costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "lib/httpclient/client.h"
#include "lib/netfs/remotefile.h"

namespace quillora::netfs::httprange {
namespace {

constexpr int64_t MiB = 1 << 20;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Serves "bytes=a-b" ranges of one file, many requests per connection.
class RangeServer {
 public:
  explicit RangeServer(std::string data) : data_(std::move(data)) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Text());
    listener_ = *l;
    tasks_.Go([this] {
      while (true) {
        auto c = listener_->Accept();
        if (!c) return;
        {
          std::lock_guard g(mu_);
          conns_.push_back(*c);
        }
        ++connections;
        tasks_.Go([this, c = *c] { Serve(c); });
      }
    });
  }
  ~RangeServer() {
    (void)listener_->Close();
    {
      std::lock_guard g(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    tasks_.Wait();
  }
  std::string URL() const { return "http://" + listener_->ListenAddr().address + "/file"; }
  std::vector<std::pair<int64_t, int64_t>> Ranges() {
    std::lock_guard g(mu_);
    return ranges_;
  }

  std::atomic<int> connections{0};

 private:
  void Serve(base::ConnPtr c) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto n = c->Read(buf);
        if (!n || *n == 0) return;
        in.append(buf, *n);
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t r = head.find("Range: bytes=");
      if (r == std::string::npos) return;
      char* p = head.data() + r + 13;
      int64_t a = std::strtoll(p, &p, 10);
      int64_t b = std::strtoll(p + 1, nullptr, 10);
      {
        std::lock_guard g(mu_);
        ranges_.emplace_back(a, b - a + 1);
      }
      std::string out = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(b - a + 1) + "\r\n\r\n";
      out.append(data_, static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
      // A client that leaves a range unfinished closes the connection.
      if (!c->Write(out)) return;
    }
  }

  std::string data_;
  base::ListenerPtr listener_;
  base::TaskGroup tasks_;
  std::mutex mu_;
  std::vector<base::ConnPtr> conns_;
  std::vector<std::pair<int64_t, int64_t>> ranges_;
};

class BodyReader : public ReadCloser {
 public:
  explicit BodyReader(std::unique_ptr<httpclient::StreamedResponse> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_->Body().Read(buf); }
  base::Status Close() override {
    r_.reset();
    return base::Ok();
  }

 private:
  std::unique_ptr<httpclient::StreamedResponse> r_;
};

class HttpOpener : public RangeOpener {
 public:
  explicit HttpOpener(std::string url) : url_(std::move(url)) {}
  base::Result<ReadCloserPtr> OpenRange(const base::ContextPtr&, int64_t off, int64_t len) override {
    httpclient::Request r;
    r.url = url_;
    r.headers.Set("Range", "bytes=" + std::to_string(off) + "-" + std::to_string(off + len - 1));
    auto resp = client_.Open(r);
    if (!resp) return base::Fail(resp.error());
    if ((*resp)->status != 206) return base::Fail("status " + std::to_string((*resp)->status));
    return std::make_unique<BodyReader>(std::move(*resp));
  }

 private:
  std::string url_;
  httpclient::Client client_;
};

TEST(RemoteFileHttp, RandomReadsKeepTheirConnection) {
  std::string data = Pattern(64 * MiB);
  RangeServer srv(data);
  RemoteFile f(std::make_shared<HttpOpener>(srv.URL()), static_cast<int64_t>(data.size()));
  std::mt19937_64 rng(11);
  std::string buf(65536, '\0');
  const int reads = 60;
  for (int i = 0; i < reads; ++i) {
    int64_t off = static_cast<int64_t>(rng() % (data.size() - buf.size()));
    auto n = f.ReadAt(buf, off);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_EQ(*n, buf.size());
    ASSERT_TRUE(buf == data.substr(static_cast<size_t>(off), buf.size())) << "read " << i;
  }
  ASSERT_TRUE(f.Close());
  // The first read's read-ahead is cut off and its connections with it
  // (its range, and when its buffers ran on before the second read came,
  // the next one and the one asked for ahead of that); every later read
  // asks for its bytes and leaves the connection open.
  EXPECT_LE(srv.connections.load(), 3) << "connections for " << reads << " random reads";
  auto ranges = srv.Ranges();
  ASSERT_GE(ranges.size(), static_cast<size_t>(reads));
  const size_t first = ranges.size() - (reads - 1);
  ASSERT_LE(first, 3u) << "the first read's read-ahead asked for " << first << " ranges";
  for (size_t i = first; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].second, 65536) << i;
}

// From the second range on, each range is asked for together with the one
// after it, so two connections take turns (one, when every range was read
// before the next was asked for); none is cut.
TEST(RemoteFileHttp, SequentialReadUsesTwoMiBRangesOnTwoConnections) {
  std::string data = Pattern(9 * MiB + 17);
  RangeServer srv(data);
  RemoteFile f(std::make_shared<HttpOpener>(srv.URL()), static_cast<int64_t>(data.size()));
  struct : base::Writer {
    base::Result<size_t> Write(std::string_view d) override {
      s.append(d);
      return d.size();
    }
    std::string s;
  } w;
  auto n = f.WriteTo(w);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_TRUE(w.s == data);
  ASSERT_TRUE(f.Close());
  std::vector<std::pair<int64_t, int64_t>> want;
  for (int64_t off = 0; off < static_cast<int64_t>(data.size()); off += 2 * MiB) {
    want.emplace_back(off, std::min<int64_t>(2 * MiB, static_cast<int64_t>(data.size()) - off));
  }
  auto ranges = srv.Ranges();  // a range asked for ahead may come just before the one it follows
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, want);
  EXPECT_LE(srv.connections.load(), 2);
}

}  // namespace
}  // namespace quillora::netfs::httprange
