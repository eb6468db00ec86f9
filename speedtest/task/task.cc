/*
 * Turns address ranges into candidate addresses, times TCP connects to each, and measures
 * downloads through the addresses passed on. NewPing corrects the probe settings and loads the
 * candidates, and Run probes them in parallel and returns sorted records. TestDownloadSpeed works
 * through its set from the front, one download at a time, so the order it receives decides which
 * addresses are measured. The settings are globals read without a lock during a test, while the
 * random draws share one generator under rngMu.
 */
#include "speedtest/task/task.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <random>

#include "lib/base/task.h"
#include "lib/httpclient/client.h"
#include "lib/logger/logger.h"

namespace quillora::speedtest::task {

using namespace std::chrono_literals;

int ProbeWorkers = 200;
int ProbePort = 443;
int ProbesPerAddress = 4;
std::string AddressFile = "ip.txt";
std::string SpeedTestURL;
base::Duration SpeedTestTime = 10s;
int SpeedTestCount = 10;
double MinDownloadSpeed = 0;

namespace {

std::mutex rngMu;
std::mt19937_64& rng() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}
// A number in [0, n); n > 0.
uint32_t randN(uint32_t n) {
  std::lock_guard lk(rngMu);
  return static_cast<uint32_t>(rng()() % n);
}

// Also removes the '\r' that getline leaves on a CRLF line; a blank line comes back empty.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

base::Error cidrError(std::string_view entry) { return base::Error("invalid CIDR address: " + std::string(entry)); }

template <size_t N>
bool contains(const std::array<uint8_t, N>& net, const std::array<uint8_t, N>& mask, const std::array<uint8_t, N>& ip) {
  for (size_t i = 0; i < N; ++i) {
    if ((ip[i] & mask[i]) != net[i]) return false;
  }
  return true;
}

template <size_t N>
std::array<uint8_t, N> maskOf(int prefix) {
  std::array<uint8_t, N> m{};
  for (size_t i = 0; i < N; ++i) {
    // The prefix bits that fall in byte i: prefix 20 gives 8, 8, 4 and 0, so the mask is
    // 255.255.240.0.
    int bits = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
    m[i] = static_cast<uint8_t>(bits == 0 ? 0 : 0xff << (8 - bits));
  }
  return m;
}

std::string text4(const std::array<uint8_t, 4>& a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a.data(), buf, sizeof buf);
  return buf;
}
std::string text6(const std::array<uint8_t, 16>& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

void SetRandomSeed(uint64_t seed) {
  std::lock_guard lk(rngMu);
  rng().seed(seed);
}

base::Result<std::vector<std::string>> IPRanges(std::string_view raw) {
  std::string entry(raw);
  // A bare address is a range of one.
  if (entry.find('/') == std::string::npos) entry += entry.find('.') != std::string::npos ? "/32" : "/128";
  size_t slash = entry.find('/');
  std::string maskText = entry.substr(slash);
  std::string addr = entry.substr(0, slash), prefixText = entry.substr(slash + 1);
  // Stays -1 when the prefix is empty, too long or not all digits, and the range checks below then
  // reject it. The three-digit limit also keeps stoi from overflowing.
  int prefix = -1;
  if (!prefixText.empty() && prefixText.size() <= 3 &&
      std::all_of(prefixText.begin(), prefixText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    prefix = std::stoi(prefixText);
  }
  std::vector<std::string> out;
  if (entry.find('.') != std::string::npos) {
    std::array<uint8_t, 4> ip{};
    if (inet_pton(AF_INET, addr.c_str(), ip.data()) != 1 || prefix < 0 || prefix > 32) return base::Fail(cidrError(raw));
    if (maskText == "/32") return std::vector<std::string>{text4(ip)};
    auto mask = maskOf<4>(prefix);
    std::array<uint8_t, 4> net{};
    for (int i = 0; i < 4; ++i) net[i] = ip[i] & mask[i];
    // Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined.
    uint32_t mask32 = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    uint32_t hosts = std::min<uint32_t>(~mask32, 255);
    uint8_t low = ip[3] & mask[3];
    // One random address of every /24 block of the range, in address order.
    while (contains(net, mask, ip)) {
      auto c = ip;
      c[3] = static_cast<uint8_t>(low + (hosts == 0 ? 0 : randN(hosts)));
      out.push_back(text4(c));
      // Moves to the next /24, carrying into the higher bytes. For prefix 0 contains() holds for
      // every address, so only the wrap ends the loop.
      if (++ip[2] == 0 && ++ip[1] == 0 && ++ip[0] == 0) break;  // wrapped the whole space
    }
    return out;
  }
  std::array<uint8_t, 16> ip{};
  if (inet_pton(AF_INET6, addr.c_str(), ip.data()) != 1 || prefix < 0 || prefix > 128) return base::Fail(cidrError(raw));
  if (maskText == "/128") return std::vector<std::string>{text6(ip)};
  auto mask = maskOf<16>(prefix);
  std::array<uint8_t, 16> net{};
  for (int i = 0; i < 16; ++i) net[i] = ip[i] & mask[i];
  while (contains(net, mask, ip)) {
    ip[14] = static_cast<uint8_t>(randN(255));
    ip[15] = static_cast<uint8_t>(randN(255));
    out.push_back(text6(ip));
    int b = 13;
    for (; b >= 0; --b) {
      uint8_t old = ip[b];
      // A byte that ends below its old value has wrapped (200 + 100 becomes 44), so the carry
      // moves on to the next higher byte, which also advances by a random amount. An IPv6 range is
      // thus sampled in strides, not walked block by block.
      ip[b] = static_cast<uint8_t>(ip[b] + randN(255));
      if (ip[b] >= old) break;
    }
    if (b < 0) break;  // wrapped the whole space
  }
  return out;
}

// One bad line fails the whole load. A file of blank lines gives an empty list, for which Run
// returns an empty set.
base::Result<std::vector<std::string>> loadIPRanges() {
  std::string path = AddressFile.empty() ? "ip.txt" : AddressFile;
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Fail(base::ErrnoError("open " + path, errno));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    std::string entry = trim(line);
    if (entry.empty()) continue;
    auto r = IPRanges(entry);
    if (!r) {
      logger::Default().Warnln("ParseCIDR err", r.error().Text());
      return base::Fail(r.error());
    }
    out.insert(out.end(), r->begin(), r->end());
  }
  return out;
}

std::string probeAddress(const std::string& ip, int port) {
  if (ip.find('.') != std::string::npos) return ip + ":" + std::to_string(port);
  return "[" + ip + "]:" + std::to_string(port);
}

// Writes the fallbacks back to the globals, because tcpingHandler reads the port and probe count
// from there during Run; only the worker count is copied into the object.
base::Result<std::unique_ptr<Ping>> NewPing() {
  if (ProbeWorkers < 1) ProbeWorkers = 200;
  if (ProbePort < 1 || ProbePort > 65534) ProbePort = 443;
  if (ProbesPerAddress < 1) ProbesPerAddress = 4;
  auto ips = loadIPRanges();
  if (!ips) return base::Fail(ips.error());
  auto p = std::unique_ptr<Ping>(new Ping());
  p->ips_ = std::move(*ips);
  p->workers_ = ProbeWorkers;
  p->dial = [](const std::string& address, base::Duration timeout) { return base::Dial("tcp", address, timeout); };
  return p;
}

// Probes one address in sequence. Failed connects count as loss but not in the mean: with 4
// probes, 3 of them connecting in 10, 20 and 30 ms, Received is 3 and Delay 20 ms. An address that
// never connects leaves no record, which also avoids dividing by zero.
void Ping::tcpingHandler(const std::string& ip) {
  const std::string address = probeAddress(ip, ProbePort);
  int received = 0;
  base::Duration total{};
  for (int i = 0; i < ProbesPerAddress; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto c = dial(address, 1s);
    if (!c) continue;
    total += std::chrono::steady_clock::now() - start;
    ++received;
    (void)(*c)->Close();  // a probe's connection carries nothing
  }
  if (received == 0) return;
  utils::CloudflareIPData d;
  d.ping->IP = ip;
  d.ping->Sended = ProbesPerAddress;
  d.ping->Received = received;
  d.ping->Delay = total / received;
  std::lock_guard lk(m_);
  csv_.items.push_back(std::move(d));
}

base::Result<utils::PingDelaySet> Ping::Run() {
  if (ips_.empty()) return utils::PingDelaySet{};
  // Every running probe task holds one of the workers' slots.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  {
    base::TaskGroup wg;
    for (const auto& ip : ips_) {
      {
        // The slot is taken here, before the task starts, so the loop itself blocks once workers_
        // probes are under way.
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return running < workers_; });
        ++running;
      }
      // The task refers to mu, cv and running on this stack frame, so wg.Wait() must return before
      // they go out of scope.
      wg.Go([&, ip] {
        tcpingHandler(ip);
        std::lock_guard lk(mu);
        --running;
        cv.notify_all();
      });
    }
    wg.Wait();
  }
  std::lock_guard lk(m_);
  utils::PingDelaySet out = std::move(csv_);
  // A moved-from container has an unspecified state; clearing it lets another Run start empty.
  csv_.items.clear();
  out.Sort();
  return out;
}

// Returns the first three capitals in a row, so "FRA56-P2" gives "FRA"; without such a run the
// result is empty.
std::string getHeaderColo(const base::Headers& h) {
  std::string v = h.Get("Server") == "cloudflare" ? h.Get("CF-RAY") : h.Get("x-amz-cf-pop");
  for (size_t i = 0; i + 3 <= v.size(); ++i) {
    if (std::isupper(static_cast<unsigned char>(v[i])) && std::isupper(static_cast<unsigned char>(v[i + 1])) &&
        std::isupper(static_cast<unsigned char>(v[i + 2]))) {
      return v.substr(i, 3);
    }
  }
  return "";
}

std::pair<double, std::string> downloadHandler(const std::string& ip) {
  httpclient::Options opts;
  opts.timeout = SpeedTestTime;
  opts.follow_redirects = true;
  opts.connect_to = probeAddress(ip, ProbePort);
  httpclient::Client client(opts);
  httpclient::Request req;
  req.url = SpeedTestURL.empty() ? std::string(kDefaultSpeedTestURL) : SpeedTestURL;
  req.headers.Set("User-Agent", std::string(kUserAgent));
  auto resp = client.Open(req);
  if (!resp || (*resp)->status != 200) return {0, ""};
  std::string colo = getHeaderColo((*resp)->headers);

  // -1 stands for a missing or unreadable length. read never equals it, so the loop then ends at
  // the deadline, at the end of the body or on a read error.
  int64_t contentLength = -1;
  if (auto cl = (*resp)->headers.Get("Content-Length"); !cl.empty()) {
    try {
      contentLength = std::stoll(cl);
    } catch (...) {
      contentLength = -1;
    }
  }
  const base::Duration T = SpeedTestTime, slice = SpeedTestTime / 100;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + T;
  auto nextSliceEnd = start + slice;
  int64_t c = 1, read = 0, lastRead = 0;
  ewma e;
  char buf[1024];
  while (read != contentLength) {
    auto t = std::chrono::steady_clock::now();
    // Closes at most one slice per pass. With a limit of 10 s a slice is 100 ms, and the bytes
    // read since the last close become one sample of the average.
    if (t > nextSliceEnd) {
      ++c;
      nextSliceEnd = start + c * slice;
      e.Add(static_cast<double>(read - lastRead));
      lastRead = read;
    }
    if (t > deadline) break;
    auto n = (*resp)->Body().Read(buf);
    if (!n) break;
    if (*n == 0) {
      if (contentLength == -1) break;
      // A body with a length ended: its last part slice, scaled to a whole one.
      auto sliceStart = start + (c - 1) * slice;
      // With 3,000 bytes read 30 ms into a 100 ms slice, part is 0.3 and the sample becomes
      // 10,000.
      double part = std::chrono::duration<double>(t - sliceStart) / std::chrono::duration<double>(slice);
      if (part > 0) e.Add(static_cast<double>(read - lastRead) / part);
      break;
    }
    read += static_cast<int64_t>(*n);
  }
  double speed = e.Value() / (std::chrono::duration<double>(T).count() / 120);
  return {speed, colo};
}

utils::DownloadSpeedSet TestDownloadSpeed(utils::PingDelaySet ipSet) {
  if (SpeedTestURL.empty()) SpeedTestURL = std::string(kDefaultSpeedTestURL);
  if (SpeedTestTime <= base::Duration::zero()) SpeedTestTime = 10s;
  if (SpeedTestCount < 1) SpeedTestCount = 10;
  if (MinDownloadSpeed < 0) MinDownloadSpeed = 0;
  utils::DownloadSpeedSet out;
  if (ipSet.items.empty()) {
    std::fputs("\n\033[33m[信息] 延迟测速结果 IP 数量为 0，跳过下载测速。\033[0m\n", stdout);
    return out;
  }
  int n = SpeedTestCount;
  // With a minimum speed slow addresses are dropped, so the whole set may be needed: of 50 records
  // with a count of 10, n is 10 without a minimum and 50 with one, stopping at the tenth that
  // passes.
  if (static_cast<int>(ipSet.items.size()) < SpeedTestCount || MinDownloadSpeed > 0) {
    n = static_cast<int>(ipSet.items.size());
  }
  // The lowered count stays in the global after the call returns.
  if (n < SpeedTestCount) SpeedTestCount = n;
  for (int i = 0; i < n; ++i) {
    auto& rec = ipSet.items[static_cast<size_t>(i)];
    auto [speed, colo] = downloadHandler(rec.ping->IP);
    rec.DownloadSpeed = speed;
    if (rec.ping->Colo.empty()) rec.ping->Colo = colo;
    // The setting is in MB/s and speed in bytes: a minimum of 5 means 5,242,880. At 0 even a
    // failed download, with speed 0, is kept.
    if (speed >= MinDownloadSpeed * 1048576) {
      out.items.push_back(rec);
      if (static_cast<int>(out.items.size()) == SpeedTestCount) break;
    }
  }
  out.Sort();
  return out;
}

}  // namespace quillora::speedtest::task
