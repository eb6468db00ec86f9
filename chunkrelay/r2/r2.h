// The relay bucket client: object calls of the S3-compatible API signed
// with static credentials (region "auto"), over pooled HTTP/1.1 connections
// on our TLS, the bucket addressed as a virtual host of the account's
// endpoint; and the address pinning that sends every new connection to one
// chosen address of the provider's network. Also the two probes used to
// choose such an address: the download tester and the TCP connect probe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chunkrelay/r2/sigv4.h"
#include "chunkrelay/r2/storage.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/findcfips/findcfips.h"
#include "lib/tlsconn/tlsconn.h"

namespace quillora::chunkrelay::r2 {

// Deployment settings of the relay bucket, with defaults of ours.
inline constexpr std::string_view kDefaultEndpointDomain = "r2.quillora.invalid";
inline constexpr std::string_view kDefaultBucketName = "quillora-relay";
inline constexpr std::string_view kDefaultAccountId = "5f0c6e1a9b3d47c2a8e4f1b7d6c39a02";
inline constexpr std::string_view kDefaultAccessKeyId = "7c1e9a4f2b8d6e3a0c5f9b1d4e7a2c68";
inline constexpr std::string_view kDefaultAccessKeySecret =
    "3a9f1c7e5b2d8046e1f3a7c9b5d2e8f04c6a1e9b7d3f5a2c8e0b4d6f1a3c5e7b";

// Failed dials in a row after which a pinned address is dropped.
inline constexpr int kDefaultPinFailures = 3;

// The object the download tester reads (at most 1 MiB of it).
inline constexpr std::string_view kSpeedTestObject = "test/1.bin";

struct Options {
  // The endpoint host is the account id, a dot and this domain.
  std::string endpointDomain = std::string(kDefaultEndpointDomain);
  int port = 443;
  // Failed dials in a row that drop a pinned address.
  int pinFailures = kDefaultPinFailures;
  // The roots a server must chain to; none: utils::RootCertPool().
  tlsconn::CertPoolPtr roots;
  // Idle connections kept per host.
  size_t maxIdle = 16;
  base::Clock* clock = nullptr;  // none: the real clock
};

// Where the dialer sends connections: the pinned address, or the host.
class ipResolver {
 public:
  explicit ipResolver(std::string host, base::Clock& clock) : host_(std::move(host)), clock_(clock) {}
  // (pinned address, true) for the endpoint host and its subdomains while
  // an address is pinned; (host, false) otherwise.
  std::pair<std::string, bool> Resolve(const std::string& host);
  // Pins ip when none is pinned or latency is strictly lower.
  void ChangeIP(const std::string& ip, base::Duration latency);
  // Pins ip whatever is pinned: the result of a new selection replaces an
  // older selection's.
  void ReplaceIP(const std::string& ip, base::Duration latency);
  // A dial to ip ended: after maxFailures failed dials in a row the pinned
  // address is dropped, so that the next pin takes its place.
  void NoteDial(const std::string& ip, bool ok);
  void SetMaxFailures(int n) { maxFailures_ = n; }
  std::pair<std::string, base::TimePoint> IP();
  const std::string& Host() const { return host_; }

 private:
  std::mutex mu_;  // guards ip_, latency_, lastSet_
  std::string ip_;
  base::Duration latency_{};
  const std::string host_;
  base::TimePoint lastSet_{};
  int failures_ = 0;  // failed dials of ip_ in a row
  int maxFailures_ = kDefaultPinFailures;
  base::Clock& clock_;
};

class R2StorageV1 final : public Storage {
 public:
  ~R2StorageV1() override;

  void ChangeEndpointIP(const std::string& ip, base::Duration latency) override;
  // Pins the address a new selection found, replacing any earlier pin.
  void ReplaceEndpointIP(const std::string& ip, base::Duration latency) { resolv_.ReplaceIP(ip, latency); }
  base::Result<ReadCloserPtr> DownloadFile(const base::ContextPtr& ctx, const std::string& key) override;
  std::string EndpointHost() override { return resolv_.Host(); }
  std::pair<std::string, base::TimePoint> EndpointIP() override { return resolv_.IP(); }
  base::Result<bool> IsExists(const std::string& key) override;
  base::Status RemoveFile(const std::string& key) override;
  base::Status UploadFile(const base::ContextPtr& ctx, const std::string& key, base::Reader& body) override;

  // The names under a folder prefix ("/" and "." are the root): common
  // prefixes first, then keys, as the first answer lists them.
  base::Result<std::vector<std::string>> ListDir(const std::string& dir);
  // Removes every object under the prefix, one by one, over all pages.
  base::Status RemoveAllInDir(const std::string& dir);

  ipResolver& Resolver() { return resolv_; }
  // The connection for a request to host (the dialer of the client).
  base::Result<base::ConnPtr> DialTLS(const base::ContextPtr& ctx, const std::string& address);

  struct pool;
  struct exchange;

 private:
  friend base::Result<std::unique_ptr<R2StorageV1>> NewR2StorageV1(std::string, std::string, std::string,
                                                                    std::string, Options);
  R2StorageV1(std::string bucket, std::string account, Credentials creds, Options opts);

  std::string bucketHost() const;
  std::string objectPath(const std::string& key) const;
  base::Result<std::unique_ptr<exchange>> roundTrip(const base::ContextPtr& ctx, const std::string& method,
                                                    const std::string& path,
                                                    const std::map<std::string, std::string>& query,
                                                    base::Reader* body, int64_t length, const std::string& bodyHash);
  base::Result<std::vector<std::string>> list(const std::string& prefix, bool delimiter, bool allPages);

  const std::string bucketName_;
  const std::string accountId_;
  const Credentials creds_;
  const Options opts_;
  base::Clock& clock_;
  tlsconn::ContextPtr tls_;
  ipResolver resolv_;
  std::shared_ptr<pool> pool_;
};

// Fails only when the client cannot be set up (its TLS settings).
base::Result<std::unique_ptr<R2StorageV1>> NewR2StorageV1(std::string bucketName, std::string accountId,
                                                          std::string accessKeyId, std::string accessKeySecret,
                                                          Options opts = {});

// An S3 error answer: its code ("NoSuchKey", "NotFound", ...) and status.
struct S3Error {
  int status = 0;
  std::string code;
  std::string message;
};
// The error's S3 code through any wrapping, "" when it has none.
std::string S3Code(const base::Error& e);
// An error answer's code and message (the status's own code when the body
// holds none).
S3Error ParseErrorAnswer(int status, std::string_view body);

// One page of a version-2 listing.
struct ListPage {
  std::vector<std::string> prefixes, keys;
  std::string nextToken;
  bool truncated = false;
};
base::Result<ListPage> ParseListPage(std::string_view answer);

// The download tester of the edge-address selection: a fresh client per
// candidate, pinned to it, reads at most 1 MiB of the test object.
class Downloader final : public findcfips::DownloadTestor {
 public:
  Downloader(std::string bucketName, std::string accountId, std::string accessKeyId, std::string accessKeySecret,
             Options opts = {})
      : bucketName_(std::move(bucketName)),
        accountId_(std::move(accountId)),
        accessKeyId_(std::move(accessKeyId)),
        accessKeySecret_(std::move(accessKeySecret)),
        opts_(std::move(opts)) {}
  speedtest::utils::DownloadSpeedSet GetSpeeds(speedtest::utils::PingDelaySet candidates, int n) override;
  // Bytes per second through address within limit.
  base::Result<double> testSpeedOnce(const std::string& address, base::Duration limit);

 private:
  const std::string bucketName_, accountId_, accessKeyId_, accessKeySecret_;
  const Options opts_;
};

// Connect probes to port 443 of an address given as 4 or 16 bytes
// (ProbesPerAddress of them, 1 s each): ok with at least two answers, and
// their mean connect time.
using TcpDial = std::function<base::Result<base::ConnPtr>(const std::string& address, base::Duration timeout)>;
std::pair<bool, base::Duration> Tcping(std::string_view ipBytes, const TcpDial& dial = nullptr);
// The probe address of 4 or 16 address bytes and a port.
std::string TcpingAddress(std::string_view ipBytes, int port);

}  // namespace quillora::chunkrelay::r2
