// The NetBIOS name probe: every address of an IPv4 range is asked for its
// node status (name table and hardware address) on UDP port 137, each host
// that answers is asked for the addresses of its own name, and each host's
// answers become one ScanResult. Sends stay within a shared token bucket.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"
#include "netbios/limiter.h"

namespace quillora::netbios {

// One found host.
struct ScanResult {
  std::string Host;   // "host": the address that answered
  std::string Port;   // "port"
  std::string Proto;  // "proto"
  std::string Probe;  // "probe": "netbios" or "mdns"
  std::string Name;   // "name"
  std::vector<std::string> Nets;           // "nets"
  std::map<std::string, std::string> Info;  // "info": "hwaddr", "username", "domain"
  bool operator==(const ScanResult&) const = default;
};

using ResultQueue = base::Queue<ScanResult>;
using AddressQueue = base::Queue<std::string>;

// One probe kind.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual void AddTarget(std::string address) = 0;
  virtual void CheckRateLimit() = 0;
  virtual void CloseInput() = 0;
  virtual void Initialize() = 0;
  virtual void SetLimiter(std::shared_ptr<Limiter> limiter) = 0;
  virtual void SetOutput(std::shared_ptr<ResultQueue> output) = 0;
  virtual void Setup() = 0;
  virtual void Wait() = 0;
};

// The part every probe shares: its name, its input of addresses and its
// rate limit.
class Probe : public Prober {
 public:
  explicit Probe(base::Clock& clock = base::RealClock()) : clock_(clock) {}
  void AddTarget(std::string address) override { (void)input_->Send(std::move(address)); }
  // Waits (in steps of 10 ms) until the limiter grants a token.
  void CheckRateLimit() override;
  void CloseInput() override { input_->Close(); }
  void Initialize() override { Setup(); }
  void SetLimiter(std::shared_ptr<Limiter> limiter) override { limiter_ = std::move(limiter); }
  void SetOutput(std::shared_ptr<ResultQueue> output) override { output_ = std::move(output); }
  void Setup() override {
    name_ = "generic";
    input_ = std::make_shared<AddressQueue>(0);
  }
  void Wait() override { waiter_.Wait(); }
  const std::string& String() const { return name_; }

 protected:
  base::Clock& clock_;
  std::string name_;
  std::map<std::string, std::string> options_;
  base::TaskGroup waiter_;
  std::shared_ptr<AddressQueue> input_;
  std::shared_ptr<Limiter> limiter_;
  std::shared_ptr<ResultQueue> output_;
};

inline constexpr uint16_t kRecordStatus = 0x21;  // NBSTAT
inline constexpr uint16_t kRecordName = 0x20;    // NB

// The fixed part of an answer (56 bytes).
struct NetbiosReplyHeader {
  uint16_t XID = 0, Flags = 0, QuestionCount = 0, AnswerCount = 0, AuthCount = 0, AdditionalCount = 0;
  std::string QuestionName = std::string(34, '\0');
  uint16_t RecordType = 0, RecordClass = 0;
  uint32_t RecordTTL = 0;
  uint16_t RecordLength = 0;
};

struct NetbiosReplyName {  // 18 bytes
  std::string Name = std::string(15, '\0');
  uint8_t Type = 0;
  uint16_t Flag = 0;
};

struct NetbiosReplyAddress {  // 6 bytes
  uint16_t Flag = 0;
  uint8_t Address[4] = {0, 0, 0, 0};
};

struct NetbiosReplyStatus {
  NetbiosReplyHeader Header;
  std::string HostName = std::string(15, '\0');
  std::string UserName = std::string(15, '\0');
  std::vector<NetbiosReplyName> Names;
  std::vector<NetbiosReplyAddress> Addresses;
  std::string HWAddr;
};

struct NetbiosInfo {
  std::optional<base::TimePoint> statusRecv, nameSent, nameRecv;
  NetbiosReplyStatus statusReply, nameReply;
};

// Reads an answer; never fails: bytes missing at the end read as zeros.
NetbiosReplyStatus ParseReply(std::string_view data);
// Each byte as two letters: 'A' + high nibble, 'A' + low nibble.
std::string EncodeNetbiosName(std::string_view name16);
// Drops every zero byte, then trims white space.
std::string TrimName(std::string_view name);

class ProbeNetbios final : public Probe {
 public:
  // `port` is where requests go (137 on a LAN).
  explicit ProbeNetbios(base::Clock& clock = base::RealClock(), int port = 137) : Probe(clock), port_(port) {}
  ~ProbeNetbios() override;

  void Initialize() override;
  void SendStatusRequest(const std::string& address);
  void SendNameRequest(const std::string& address);
  void SendRequest(const std::string& address, std::string_view packet);
  static std::string CreateStatusRequest();
  static std::string CreateNameRequest(std::string_view name);
  ScanResult ResultFromIP(const std::string& address);
  void ProcessReplies();

 private:
  void inputTask();
  // Reports and removes every waiting entry.
  void flush();
  ScanResult resultLocked(const std::string& address);

  const int port_;
  base::PacketConnPtr socket_;
  std::mutex mu_;
  std::map<std::string, NetbiosInfo> replies_;  // guarded by mu_
  std::thread reply_task_;                     // started and joined by the input task
};

// "Invalid IPv4 address" for anything else.
base::Result<uint32_t> IPv4_to_UInt(std::string_view text);
// Puts every address of the range on the queue, network and broadcast
// addresses included; a bad range is reported on standard error and gives
// none.
void AddressesFromCIDR(std::string_view cidr, AddressQueue& queue);

// One run of one probe over one range.
class ProbeProcess {
 public:
  ProbeProcess(std::shared_ptr<Prober> probe, std::string cidr, std::shared_ptr<Limiter> limiter)
      : probe_(std::move(probe)), cidr_(std::move(cidr)), limiter_(std::move(limiter)) {}
  // Runs the probe over the range; returns once every result is in.
  void ProbeNetbios();
  std::vector<ScanResult> Scans() const {
    std::lock_guard g(mu_);
    return scans_;
  }
  void Append(ScanResult r) {
    std::lock_guard g(mu_);
    scans_.push_back(std::move(r));
  }

 private:
  std::shared_ptr<Prober> probe_;
  std::string cidr_;
  std::shared_ptr<Limiter> limiter_;
  mutable std::mutex mu_;
  std::vector<ScanResult> scans_;  // guarded by mu_
};

}  // namespace quillora::netbios
