/*
 * Selects fast edge addresses by running the speed test over a list of ranges, and keeps the
 * outcome as a text file that serves later calls for 24 hours. FindIPs drives this: it tries the
 * saved results first, and only then writes the range list to disk, runs the probes and download
 * tests, and saves what they chose. Saved files are read back through the same freshness and
 * syntax checks whichever path they come from. Three pieces of state are process-wide: the asset
 * map under assetMu, the remembered result path under findMu, and the speed test's own global
 * settings, which Init fills once.
 */
#include "lib/findcfips/findcfips.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "lib/base/path.h"
#include "lib/fs/install.h"
#include "speedtest/task/task.h"
#include "utils/memory.h"

namespace quillora::findcfips {

namespace {

using namespace std::chrono_literals;
namespace task = speedtest::task;
namespace sutils = speedtest::utils;

// The built-in range list, gzip-compressed.
const unsigned char kBuiltinRanges[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0x4d, 0x8e, 0x41, 0x12, 0x42, 0x31,
    0x0c, 0x42, 0xf7, 0xce, 0x78, 0x15, 0x0c, 0x34, 0xfd, 0x6d, 0xee, 0x7f, 0x31, 0xc3, 0xd7, 0x3a,
    0x2e, 0x79, 0x30, 0x00, 0xd7, 0x80, 0x72, 0x22, 0x37, 0xe2, 0xa5, 0x78, 0x3e, 0x18, 0x0d, 0xd8,
    0x2c, 0x0d, 0xf4, 0x05, 0x82, 0x22, 0xfe, 0xc0, 0x20, 0x7e, 0x7e, 0x12, 0x0c, 0xe2, 0x32, 0xe0,
    0xb6, 0xbf, 0xc1, 0x4b, 0x60, 0xe9, 0x90, 0x0a, 0x94, 0x77, 0xe2, 0x8c, 0xec, 0x8e, 0x30, 0x51,
    0xd7, 0x01, 0xb5, 0xa0, 0x91, 0x27, 0xe2, 0xda, 0xda, 0x70, 0xb3, 0x7c, 0x8c, 0xab, 0x81, 0x2b,
    0x67, 0x2b, 0xeb, 0xe9, 0x99, 0xec, 0x99, 0x8f, 0x74, 0x7e, 0xe9, 0xbe, 0x60, 0x39, 0x5a, 0xf6,
    0xc3, 0xc0, 0xd2, 0xdd, 0xf6, 0x06, 0x92, 0x53, 0x75, 0xa8, 0xe5, 0x00, 0x00, 0x00,};

std::mutex assetMu;  // guards assets()
// Built on the first call, so callers take assetMu before calling it. The length comes from sizeof
// because the compressed bytes contain zeros, at which a plain C string would end.
std::map<std::string, std::string>& assets() {
  static std::map<std::string, std::string> m{
      {kAssetName, std::string(reinterpret_cast<const char*>(kBuiltinRanges), sizeof kBuiltinRanges)}};
  return m;
}

// Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer. The loop ends on the first
// code other than Z_OK: Z_STREAM_END is success, while input that stops early makes no more
// progress and gives Z_BUF_ERROR, reported as "unexpected EOF".
base::Result<std::string> gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: init failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Appends only what this pass produced: 5000 bytes of plain text arrive as 4096 and then 904.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail(rc == Z_BUF_ERROR ? "unexpected EOF" : "gzip: invalid data");
  return out;
}

// The counterpart of gunzip. All input is present from the start, so every call passes Z_FINISH;
// deflate answers Z_OK while it still needs output room and Z_STREAM_END once the trailer is out.
std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = deflate(&z, Z_FINISH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&z);
  return out;
}

std::mutex findMu;  // serialises FindIPs; guards rememberedPath
// Set by the first FindIPs call and never changed afterwards, even when that call's selection
// fails.
std::optional<std::string> rememberedPath;

// An empty file that is fresh succeeds with an empty list, so callers must tell "no addresses"
// from an error.
base::Result<std::vector<std::string>> findExists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return base::Fail("file not found or too old");
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (mtime < std::chrono::system_clock::now() - 24h) return base::Fail("file not found or too old");
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Fail(base::ErrnoError("open " + path, errno));
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::string> out;
  size_t start = 0;
  // With "a\nb" the pieces start at 0 and 2; the last one sets start to 4, past the size of 3,
  // which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    // Room for an IPv6 address, the larger of the two forms. The parsed bytes are dropped:
    // inet_pton only decides whether the line is kept, so a line with a trailing CR or spaces is
    // left out.
    unsigned char b[16];
    if (inet_pton(AF_INET, piece.c_str(), b) == 1 || inet_pton(AF_INET6, piece.c_str(), b) == 1) {
      out.push_back(piece);
    }
    start = end + 1;
  }
  return out;
}

// Publishes a file whole (a reader never sees it half written); failures
// are the caller's to ignore.
base::Status writeFile(const std::string& path, const std::string& data) {
  auto f = fs::PendingFile::CreateBeside(path, 0755);
  if (!f) return base::Fail(f.error());
  if (auto w = f->Write(data); !w) return base::Fail(w.error());
  return f->Install(fs::Replace::kYes);
}

// Writes no newline after the last address. An empty list becomes an empty file, which findExists
// reads back as an empty result.
std::string joinLF(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += '\n';
    out += v[i];
  }
  return out;
}

// Runs one selection: probe, filter by delay and loss, then measure downloads. It writes the speed
// test's globals, so it must run under findMu.
base::Result<std::vector<std::string>> findCFIPs(const std::string& file, DownloadTestor* tester) {
  task::AddressFile = file;
  // Replaces the 100 from Init on hosts with more memory, and stays in force for later selections
  // because Init does not run its body again.
  if (utils::SysMemoryTotal > 2000000000) task::ProbeWorkers = 200;
  auto ping = task::NewPing();
  if (!ping) return base::Fail(ping.error());
  auto set = (*ping)->Run();
  if (!set) return base::Fail(set.error());
  auto filtered = set->FilterDelay().FilterLossRate();
  sutils::DownloadSpeedSet speeds =
      tester ? tester->GetSpeeds(std::move(filtered), task::SpeedTestCount) : task::TestDownloadSpeed(std::move(filtered));
  std::vector<std::string> out;
  for (const auto& d : speeds.items) out.push_back(d.ping->IP);
  return out;
}

}  // namespace

// The once_flag matters to callers that adjust a setting after Init: the call inside FindIPs then
// leaves their value alone.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    task::ProbePort = 443;
    task::SpeedTestURL = std::string(task::kDefaultSpeedTestURL);
    task::MinDownloadSpeed = 0;
    sutils::MaxAverageDelay = 9999ms;
    sutils::MinAverageDelay = 0ms;
    sutils::MaxLossRate = 0;
    task::SpeedTestTime = 10s;
    task::ProbesPerAddress = 4;
    task::SpeedTestCount = 5;
    task::ProbeWorkers = 100;
  });
}

// Copies the packed bytes under the lock and unpacks them after releasing it, so a long inflate
// does not hold up SetRangeList.
base::Result<std::string> Asset(const std::string& name) {
  std::string key = name;
  std::replace(key.begin(), key.end(), '\\', '/');
  std::string packed;
  {
    std::lock_guard lk(assetMu);
    auto it = assets().find(key);
    if (it == assets().end()) return base::Fail("Asset " + name + " not found");
    packed = it->second;
  }
  auto plain = gunzip(packed);
  if (!plain) {
    return base::Fail(base::Error("Asset " + name + " can't read by error: read \"" + key + "\": " +
                                  plain.error().Text()));
  }
  return *plain;
}

// Stored compressed because Asset unpacks whatever it finds in the map.
void SetRangeList(const std::string& text) {
  std::lock_guard lk(assetMu);
  assets()[kAssetName] = gzip(text);
}

// Looks at dir's own file only, not at the remembered path, and does not wait for a running
// selection.
base::Result<std::vector<std::string>> FindExists(const std::string& dir) {
  return findExists(base::CleanPath(dir + "/" + kResultFile));
}

base::Result<std::vector<std::string>> FindIPs(const std::string& dir, bool force, DownloadTestor* tester) {
  Init();
  // Held through the whole selection, so a second caller waits and can then use the result the
  // first one saved.
  std::lock_guard lk(findMu);
  const std::string result = base::CleanPath(dir + "/" + kResultFile);
  // From the second call on, the first folder's result is tried before dir's own, and a hit is
  // copied into dir. On the first call both paths are the same, so the check further down covers
  // it.
  if (rememberedPath) {
    auto kept = findExists(*rememberedPath);
    if (!force && kept) {
      (void)writeFile(result, joinLF(*kept));  // renews the time of a result still in use
      return *kept;
    }
  } else {
    rememberedPath = result;
  }
  if (!force) {
    if (auto mine = findExists(result)) return *mine;
  }
  // Rewritten before each selection, because the speed test is handed a path and a list set by
  // SetRangeList has to reach it through this file.
  const std::string ranges = base::CleanPath(dir + "/" + kRangeFile);
  if (auto list = Asset(kAssetName)) (void)writeFile(ranges, *list);
  auto ips = findCFIPs(ranges, tester);
  // Returning here, before the write, keeps the previous result file when a selection fails.
  if (!ips) return base::Fail(ips.error());
  (void)writeFile(result, joinLF(*ips));
  return *ips;
}

}  // namespace quillora::findcfips
