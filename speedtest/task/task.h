// The edge-address speed test: spreads address ranges into single
// candidates, probes each with TCP connects for its mean connect delay and
// loss, and measures download speed through an address by fetching a test
// URL over connections forced to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/http.h"
#include "lib/base/error.h"
#include "speedtest/utils/utils.h"

namespace quillora::speedtest::task {

// Settings, changed only between tests; an invalid value is replaced by its
// fallback where the test reads it (see each).
extern int ProbeWorkers;         // probe tasks at once; 200 below 1
extern int ProbePort;            // probe and download port; 443 outside 1..65534
extern int ProbesPerAddress;     // connect probes per candidate; 4 below 1
extern std::string AddressFile;  // ranges, one a line; "ip.txt" when empty
extern std::string SpeedTestURL; // kDefaultSpeedTestURL when empty
extern base::Duration SpeedTestTime;  // one download's limit; 10 s when not above 0
extern int SpeedTestCount;       // fast addresses wanted; 10 below 1
extern double MinDownloadSpeed;  // MB/s (1 MB = 1,048,576 bytes); 0 below 0

// A large test file served through the edge network (a deployment setting).
inline constexpr std::string_view kDefaultSpeedTestURL = "https://speedtest.quillora.invalid/__down/200mb.bin";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/98.0.4758.80 Safari/537.36";

// The process-wide random source of the candidate spread; seeded for
// repeatable spreads.
void SetRandomSeed(uint64_t seed);

// Candidates of the ranges in AddressFile, in order.
base::Result<std::vector<std::string>> loadIPRanges();
// Candidates of one line of the file ("1.2.3.0/24", "1.2.3.4", an IPv6 range).
base::Result<std::vector<std::string>> IPRanges(std::string_view entry);

// A connect of one probe: the address ("1.2.3.4:443", "[::1]:443") within
// the timeout.
using ProbeDial = std::function<base::Result<base::ConnPtr>(const std::string& address, base::Duration timeout)>;

class Ping {
 public:
  // Runs one delay test over the candidates.
  base::Result<utils::PingDelaySet> Run();
  // The candidates, in order.
  const std::vector<std::string>& ips() const { return ips_; }

  // Replaced by tests to answer probes without a network.
  ProbeDial dial;

 private:
  friend base::Result<std::unique_ptr<Ping>> NewPing();
  void tcpingHandler(const std::string& ip);

  std::mutex m_;  // guards csv_
  std::vector<std::string> ips_;
  utils::PingDelaySet csv_;
  int workers_ = 0;
};

// Applies the fallbacks of ProbeWorkers, ProbePort and ProbesPerAddress and
// spreads the candidates; fails when the address file cannot be read or
// holds no valid range.
base::Result<std::unique_ptr<Ping>> NewPing();

// The probe address text of an address and port.
std::string probeAddress(const std::string& ip, int port);

// Download speed and edge site through the first SpeedTestCount records.
utils::DownloadSpeedSet TestDownloadSpeed(utils::PingDelaySet ipSet);

// One measurement through ip: (bytes per second, site code).
std::pair<double, std::string> downloadHandler(const std::string& ip);

// The site code of an answer's headers.
std::string getHeaderColo(const base::Headers& h);

// The moving average of a download's slices.
class ewma {
 public:
  void Add(double x) { v_ = v_ == 0 ? x : v_ * 29 / 31 + x * 2 / 31; }
  double Value() const { return v_; }

 private:
  double v_ = 0;
};

}  // namespace quillora::speedtest::task
