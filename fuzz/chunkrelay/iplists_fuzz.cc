// Fuzzes the address lists: a range line spreads into candidates without
// crashing (and without running away on wide ranges), and a result file
// yields only address texts.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/findcfips/findcfips.h"
#include "speedtest/task/task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // Wide ranges make many candidates: keep the prefix to /8 and narrower.
  if (in.find('/') != std::string::npos) {
    auto slash = in.find('/');
    std::string p = in.substr(slash + 1);
    if (!p.empty() && p.size() <= 3 && p.find_first_not_of("0123456789") == std::string::npos && std::stoi(p) < 8) return 0;
  }
  if (in.find(':') != std::string::npos && in.find('/') != std::string::npos) return 0;  // IPv6 ranges are unbounded
  (void)quillora::speedtest::task::IPRanges(in);

  static const std::string dir = [] {
    char tmpl[] = "/tmp/iplists-fuzz-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  std::ofstream(dir + "/ips-ret.txt", std::ios::binary | std::ios::trunc) << in;
  auto ips = quillora::findcfips::FindExists(dir);
  if (ips) {
    unsigned char b[16];
    for (const auto& ip : *ips) {
      if (inet_pton(AF_INET, ip.c_str(), b) != 1 && inet_pton(AF_INET6, ip.c_str(), b) != 1) std::abort();
    }
  }
  return 0;
}
