// s3rver, an S3-compatible server from the npm registry (installed on first
// use into the build tree), run on loopback in a scratch folder with the
// buckets "bk" and "other", for the drive tests that check the S3 drive against a store
// that is not ours. Objects are written and read behind the drive's back
// with unsigned requests, which s3rver takes as anonymous ones.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/httpclient/client.h"
#include "tests/netlab/process.h"

namespace quillora::clouddrive::testing {

class S3rver {
 public:
  S3rver() {
    using namespace std::chrono_literals;
    namespace netlab = tests::netlab;
    auto got = netlab::RunCommand({CLOUDDRIVE_S3RVER_SCRIPT, CLOUDDRIVE_S3RVER_CACHE}, 660s);
    std::string out = got.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (got.status != 0) {
      why_ = "s3rver is not available: " + out;
      return;
    }
    const std::string bin = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    char t[] = "/tmp/s3rver-drive-XXXXXX";
    if (::mkdtemp(t) == nullptr) {
      why_ = "no scratch folder";
      return;
    }
    dir_ = t;
    std::filesystem::create_directories(dir_ + "/data");
    srv_ = std::make_unique<netlab::Program>(
        std::vector<std::string>{bin, "-d", dir_ + "/data", "-a", "127.0.0.1", "-p", "0", "--configure-bucket", "bk",
                                 "--configure-bucket", "other"},
        dir_ + "/s3rver.log");
    if (!srv_->WaitOutput("listening on", 120s)) {
      why_ = "s3rver did not start: " + srv_->Output();
      return;
    }
    const std::string log = srv_->Output();
    const std::string head = "listening on 127.0.0.1:";
    const size_t at = log.find(head);
    port_ = at == std::string::npos ? 0 : std::atoi(log.c_str() + at + head.size());
    if (port_ <= 0) why_ = "no port in s3rver's output: " + log;
  }
  ~S3rver() {
    if (srv_) srv_->Stop(std::chrono::seconds(10));
    srv_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  // Empty once it runs; else why not (the caller skips or fails).
  const std::string& Why() const { return why_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Its output: one line per request, ending in the answer's status and
  // time. (s3rver 3.7.1 cuts the first ten characters of "METHOD /path"
  // from these lines, so they are matched by the rest of the target.)
  std::string Log() const { return srv_ ? srv_->Output() : ""; }

  // key: "bk/dir/name".
  bool Put(const std::string& key, const std::string& data) const {
    httpclient::Request r{"PUT", url(key), {}, data};
    auto got = http_.Do(r);
    return got && got->status == 200;
  }
  std::optional<std::string> Get(const std::string& key) const {
    auto got = http_.Get(url(key));
    if (!got || got->status != 200) return std::nullopt;
    return got->body;
  }
  // The keys of bucket "bk" below prefix, all depths, in the store's order.
  std::vector<std::string> Keys(const std::string& prefix = "") const { return listed(prefix, false, "<Key>", "</Key>"); }
  // The common prefixes of a "/"-delimited listing of bucket "bk".
  std::vector<std::string> Prefixes(const std::string& prefix) const {
    return listed(prefix, true, "<CommonPrefixes><Prefix>", "</Prefix>");
  }

 private:
  std::string url(const std::string& key) const { return Endpoint() + "/" + key; }
  // The texts between each open and close tag of a listing below prefix (a
  // plain prefix of letters, digits and "/"; "/" is escaped).
  std::vector<std::string> listed(const std::string& prefix, bool delimited, const std::string& open,
                                  const std::string& close) const {
    std::string q;
    for (char c : prefix) q += c == '/' ? std::string("%2F") : std::string(1, c);
    auto got = http_.Get(Endpoint() + "/bk?list-type=2&prefix=" + q + (delimited ? "&delimiter=%2F" : ""));
    if (!got || got->status != 200) return {"listing failed"};
    std::vector<std::string> out;
    const std::string& b = got->body;
    for (size_t at = b.find(open); at != std::string::npos; at = b.find(open, at)) {
      at += open.size();
      out.push_back(b.substr(at, b.find(close, at) - at));
    }
    return out;
  }

  std::string why_, dir_;
  int port_ = 0;
  std::unique_ptr<tests::netlab::Program> srv_;
  httpclient::Client http_;
};

}  // namespace quillora::clouddrive::testing
