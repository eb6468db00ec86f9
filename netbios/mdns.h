// A small multicast-DNS browser (IPv4): asks 224.0.0.251:5353 for the
// instances of one service type and for what they point at, and delivers
// each instance whose host has IPv4 addresses once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"

namespace quillora::netbios {

// One found service instance.
struct MdnsEntry {
  std::string Instance;  // "nas._smb._tcp.local."
  std::string HostName;  // "nas.local."
  int Port = 0;
  std::vector<std::string> AddrIPv4;
};
using MdnsQueue = base::Queue<MdnsEntry>;

class Browser {
 public:
  virtual ~Browser() = default;
  // Browses `service` ("_smb._tcp") in `domain` ("local.") until the
  // deadline, putting each entry on `entries`; closes `entries` at the end.
  // Blocks until then.
  virtual base::Status Browse(std::string_view service, std::string_view domain, base::TimePoint deadline,
                              MdnsQueue& entries) = 0;
};

// The browser over UDP; the group and port are settings for the tests.
struct MdnsOptions {
  std::string group = "224.0.0.251:5353";
  // Between repeated questions.
  base::Duration interval = std::chrono::seconds(1);
};
base::Result<std::unique_ptr<Browser>> NewMdnsBrowser(MdnsOptions opts = {});

// What one answer datagram adds to the browser's picture (exposed for the
// tests and the fuzz target).
struct MdnsRecords {
  std::vector<std::pair<std::string, std::string>> ptr;  // service -> instance
  struct Srv {
    std::string instance, target;
    int port = 0;
  };
  std::vector<Srv> srv;
  std::vector<std::pair<std::string, std::string>> a;  // host -> address
};
base::Result<MdnsRecords> ParseMdnsAnswer(std::string_view datagram);
// A question datagram for the names with the record type (12 PTR, 33 SRV,
// 1 A).
base::Result<std::string> MdnsQuestion(const std::vector<std::pair<std::string, int>>& questions);

}  // namespace quillora::netbios
