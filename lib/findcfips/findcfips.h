// Finds a few fast edge addresses of the network in front of the relay
// bucket: the speed test runs over the built-in address ranges, a download
// tester measures real downloads through the best, and the result is kept
// in the cache folder for 24 hours ("ips-ret.txt").
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "speedtest/utils/utils.h"

namespace quillora::findcfips {

// Measures downloads through candidate addresses.
class DownloadTestor {
 public:
  virtual ~DownloadTestor() = default;
  // At most `wanted` of the candidates with their speeds, fastest first.
  virtual speedtest::utils::DownloadSpeedSet GetSpeeds(speedtest::utils::PingDelaySet candidates, int wanted) = 0;
};

// Sets the speed test's values of a selection (port 443, 4 probes per
// address, 100 probe tasks, 5 fast addresses, 10 s per download, no
// minimum speed, no delay bounds, no loss); once per process, before the
// first selection (FindIPs calls it).
void Init();

// The chosen addresses, fastest first: the fresh result of dir (or of the
// process's first dir), unless force, else a new selection over the
// built-in ranges with tester (TestDownloadSpeed without one).
base::Result<std::vector<std::string>> FindIPs(const std::string& dir, bool force, DownloadTestor* tester);
// The addresses of dir's result file when it is at most 24 hours old;
// "file not found or too old" otherwise.
base::Result<std::vector<std::string>> FindExists(const std::string& dir);
// An embedded file by name ("ips/ips.txt"; backslashes count as slashes).
base::Result<std::string> Asset(const std::string& name);

// The built-in ranges (a deployment setting): one IPv4 range a line, CR LF
// between lines. Replaces the embedded list for the rest of the process.
void SetRangeList(const std::string& text);

inline constexpr char kRangeFile[] = "ips.txt";
inline constexpr char kResultFile[] = "ips-ret.txt";
inline constexpr char kAssetName[] = "ips/ips.txt";

}  // namespace quillora::findcfips
