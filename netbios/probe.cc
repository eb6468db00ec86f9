/*
 * Scans a range of IPv4 addresses for NetBIOS names over UDP. ProbeProcess::ProbeNetbios expands
 * the range and feeds it to the probe, whose input task sends a status request to each address. A
 * second thread parses the replies: a host's first status reply triggers a name request for the
 * name it reported, and the name reply completes the result. Hosts that send only a status reply
 * come out through flush. The two threads share replies_, keyed by the sender's address and
 * guarded by mu_.
 */
#include "netbios/probe.h"

#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>

#include "lib/logger/logger.h"

namespace quillora::netbios {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kSendAttempts = 5;
constexpr size_t kMaxWaiting = 256;
constexpr const char* kZeroHW = "00:00:00:00:00:00";

logger::Logger& Log() { return logger::Default(); }

// Reads big-endian fields; past the end of the data every byte is zero.
class ZeroReader {
 public:
  explicit ZeroReader(std::string_view d) : d_(d) {}
  // The position moves on even past the end, so a truncated packet reads as zeros and needs no
  // error path in ParseReply.
  uint8_t U8() { return pos_ < d_.size() ? static_cast<uint8_t>(d_[pos_++]) : (pos_++, 0); }
  uint16_t U16() {
    // The high half is read in a statement of its own because the operands of | may be evaluated
    // in either order.
    uint16_t hi = U8();
    return static_cast<uint16_t>(hi << 8 | U8());
  }
  uint32_t U32() {
    uint32_t hi = U16();
    return hi << 16 | U16();
  }
  std::string Bytes(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(U8());
    return out;
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// Lays out a random id, the flags, a count of one question, the name, the type and class 1. The
// length byte 0x20 is fixed, so encoded has to be 32 letters, which is what a 16-byte name encodes
// to.
std::string Request(uint16_t flags, uint16_t qtype, std::string_view encoded) {
  // Status requests are built on the input task and name requests on the reply thread, so each
  // thread has its own generator.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> byte(0, 255);
  std::string p;
  p += static_cast<char>(byte(rng));
  p += static_cast<char>(byte(rng));
  p += static_cast<char>(flags >> 8);
  p += static_cast<char>(flags & 0xff);
  // The length is given because a plain literal would end at its first zero byte.
  p += std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
  p += static_cast<char>(0x20);
  p += encoded;
  p += '\0';
  p += static_cast<char>(qtype >> 8);
  p += static_cast<char>(qtype & 0xff);
  p += std::string("\x00\x01", 2);
  return p;
}

std::string Dotted(const uint8_t a[4]) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::string HostOf(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  return hp ? hp->first : addr;
}

}  // namespace

void Probe::CheckRateLimit() {
  // No limiter means no limit. Otherwise this polls every 10 ms, since Allow itself never waits.
  if (!limiter_) return;
  while (!limiter_->Allow()) clock_.Sleep(milliseconds(10));
}

NetbiosReplyStatus ParseReply(std::string_view data) {
  NetbiosReplyStatus r;
  ZeroReader in(data);
  NetbiosReplyHeader& h = r.Header;
  h.XID = in.U16();
  h.Flags = in.U16();
  h.QuestionCount = in.U16();
  h.AnswerCount = in.U16();
  h.AuthCount = in.U16();
  h.AdditionalCount = in.U16();
  // One length byte, 32 encoded letters and the closing zero.
  h.QuestionName = in.Bytes(34);
  h.RecordType = in.U16();
  h.RecordClass = in.U16();
  h.RecordTTL = in.U32();
  h.RecordLength = in.U16();
  // An empty status has no names and no addresses, which ProcessReplies takes as a packet to drop.
  // Empty data ends here too, as its counts read as zero.
  if (h.QuestionCount != 0 || h.AnswerCount == 0) return NetbiosReplyStatus{};
  if (h.RecordType == kRecordStatus) {
    // One byte, so the loop makes at most 255 passes however short the packet is.
    int count = in.U8();
    for (int i = 0; i < count; ++i) {
      NetbiosReplyName n;
      n.Name = in.Bytes(15);
      n.Type = in.U8();
      n.Flag = in.U16();
      // If a type occurs more than once, the last name of that type wins.
      if (n.Type == 0x20) r.HostName = n.Name;
      if (n.Type == 0x03) r.UserName = n.Name;
      r.Names.push_back(std::move(n));
    }
    char hw[18];
    uint8_t b[6];
    // The hardware address directly follows the names, so the loop above has to consume all 18
    // bytes of every entry first.
    for (auto& x : b) x = in.U8();
    std::snprintf(hw, sizeof hw, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    r.HWAddr = hw;
  } else if (h.RecordType == kRecordName) {
    // An entry is two bytes of flags and four of address: a length of 12 gives two entries, and a
    // remainder is ignored.
    for (int i = 0; i < h.RecordLength / 6; ++i) {
      NetbiosReplyAddress a;
      a.Flag = in.U16();
      for (auto& x : a.Address) x = in.U8();
      r.Addresses.push_back(a);
    }
  }
  return r;
}

std::string EncodeNetbiosName(std::string_view name16) {
  std::string out;
  out.reserve(name16.size() * 2);
  for (char c : name16) {
    auto b = static_cast<uint8_t>(c);
    // Each half of the byte becomes a letter from A to P: '*' is 0x2a and gives "CK", a zero byte
    // gives "AA".
    out += static_cast<char>('A' + (b >> 4));
    out += static_cast<char>('A' + (b & 0x0f));
  }
  return out;
}

std::string TrimName(std::string_view name) {
  std::string s;
  for (char c : name) {
    // Zero bytes are dropped wherever they stand, before the blanks are trimmed, so blanks in
    // front of zero padding go as well.
    if (c != '\0') s += c;
  }
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string ProbeNetbios::CreateStatusRequest() {
  // The wildcard name "*" padded with zero bytes.
  std::string wildcard(16, '\0');
  wildcard[0] = '*';
  return Request(0x0000, kRecordStatus, EncodeNetbiosName(wildcard));
}

std::string ProbeNetbios::CreateNameRequest(std::string_view name) {
  std::string n(16, '\0');
  // At most 15 characters are taken and the 16th byte stays zero; longer names are cut.
  for (size_t i = 0; i < name.size() && i < 15; ++i) {
    n[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  }
  return Request(0x0100, kRecordName, EncodeNetbiosName(n));
}

ProbeNetbios::~ProbeNetbios() {
  // Closing the input ends the loop in inputTask. Waiting then keeps the object alive until that
  // task has joined the reply thread and flushed.
  if (input_) input_->Close();
  waiter_.Wait();
}

void ProbeNetbios::Initialize() {
  Probe::Setup();
  name_ = "netbios";
  auto s = base::ListenPacket("udp4", "0.0.0.0:0");
  // On failure socket_ stays empty, and the task still starts so that the input is drained.
  if (s) socket_ = *s;
  waiter_.Go([this] { inputTask(); });
}

void ProbeNetbios::inputTask() {
  if (socket_) reply_task_ = std::thread([this] { ProcessReplies(); });
  while (auto addr = input_->Receive()) {
    // Keeps receiving without a socket, so whoever adds targets is not left waiting on a queue
    // nobody reads.
    if (!socket_) continue;
    SendStatusRequest(*addr);
    size_t waiting;
    {
      std::lock_guard g(mu_);
      waiting = replies_.size();
    }
    if (waiting > kMaxWaiting) {
      Log().Infof("probe {} is flushing due to maximum replies hit ({})", name_, waiting);
      // Gives outstanding name replies time to complete their entries before flush sends out the
      // rest as they are.
      clock_.Sleep(seconds(2));
      flush();
    }
  }
  if (socket_) {
    // Late answers still arrive.
    clock_.Sleep(seconds(4));
    (void)socket_->Close();
    // The close above ends the thread's read. Only after the join is replies_ final, so the last
    // flush misses nothing.
    reply_task_.join();
  }
  flush();
}

void ProbeNetbios::flush() {
  // Results are built under the lock but sent after it is released; a slow reader of the output
  // would otherwise hold up the reply thread.
  std::vector<ScanResult> out;
  {
    std::lock_guard g(mu_);
    for (const auto& [addr, info] : replies_) out.push_back(resultLocked(addr));
    replies_.clear();
  }
  for (auto& r : out) (void)output_->Send(std::move(r));
}

void ProbeNetbios::SendStatusRequest(const std::string& address) { SendRequest(address, CreateStatusRequest()); }

void ProbeNetbios::SendNameRequest(const std::string& address) {
  std::string name;
  {
    std::lock_guard g(mu_);
    auto it = replies_.find(address);
    // Copied out so the lock is free during the send, which may sleep for the rate limit or
    // between attempts. Without an entry the name stays empty.
    if (it != replies_.end()) name = TrimName(it->second.statusReply.HostName);
  }
  SendRequest(address, CreateNameRequest(name));
}

void ProbeNetbios::SendRequest(const std::string& address, std::string_view packet) {
  in_addr ip{};
  if (inet_pton(AF_INET, address.c_str(), &ip) != 1) {
    Log().Infof("probe {} failed to resolve {} ({})", name_, address, "not an IPv4 address");
    return;
  }
  base::Addr to{"udp", address + ":" + std::to_string(port_)};
  for (int i = 1; i <= kSendAttempts; ++i) {
    // Every attempt passes the rate limit, retries included.
    CheckRateLimit();
    auto n = socket_->WriteTo(packet, to);
    if (n) return;
    Log().Infof("probe {} [{}/{}] failed to send to {} ({})", name_, i, kSendAttempts, address, n.error().Text());
    clock_.Sleep(milliseconds(100));
  }
  Log().Infof("probe {} [{}/{}] gave up sending to {}", name_, kSendAttempts, kSendAttempts, address);
}

void ProbeNetbios::ProcessReplies() {
  std::string buf(1500, '\0');
  while (true) {
    auto p = socket_->ReadFrom(buf);
    if (!p) {
      if (p.error().Timeout()) {
        Log().Infof("probe {} receiver timed out: {}", name_, p.error().Text());
        continue;
      }
      // Any error but a timeout ends the thread; inputTask relies on this when it closes the
      // socket.
      return;
    }
    NetbiosReplyStatus reply = ParseReply(std::string_view(buf.data(), p->size));
    if (reply.Names.empty() && reply.Addresses.empty()) continue;
    const std::string from = HostOf(p->from.address);
    bool ask_name = false;
    std::optional<ScanResult> done;
    {
      std::lock_guard g(mu_);
      NetbiosInfo& info = replies_[from];
      if (reply.Header.RecordType == kRecordStatus) {
        info.statusReply = std::move(reply);
        info.statusRecv = clock_.Now();
        // A repeated status reply refreshes the data but does not cause a second name request.
        if (!info.nameSent) {
          info.nameSent = clock_.Now();
          ask_name = true;
        }
      } else if (reply.Header.RecordType == kRecordName) {
        info.nameReply = std::move(reply);
        info.nameRecv = clock_.Now();
        // Built before the erase, because resultLocked looks the entry up in replies_.
        done = resultLocked(from);
        replies_.erase(from);
      }
    }
    // Both sends wait until mu_ is released: SendNameRequest locks it again, and the output may
    // block.
    if (ask_name) SendNameRequest(from);
    if (done) (void)output_->Send(std::move(*done));
  }
}

ScanResult ProbeNetbios::ResultFromIP(const std::string& address) {
  std::lock_guard g(mu_);
  return resultLocked(address);
}

// The caller holds mu_. For an address without an entry the result carries just the host, port,
// protocol and probe name.
ScanResult ProbeNetbios::resultLocked(const std::string& address) {
  static const NetbiosInfo kNone;
  auto it = replies_.find(address);
  const NetbiosInfo& info = it == replies_.end() ? kNone : it->second;
  ScanResult r;
  r.Host = address;
  r.Port = "137";
  r.Proto = "udp";
  r.Probe = name_;
  r.Name = TrimName(info.statusReply.HostName);
  if (info.nameReply.Header.RecordType == kRecordName) {
    for (const auto& a : info.nameReply.Addresses) {
      std::string d = Dotted(a.Address);
      if (d != "0.0.0.0") r.Nets.push_back(d);
    }
  }
  if (info.statusReply.HWAddr != kZeroHW) r.Info["hwaddr"] = info.statusReply.HWAddr;
  std::string user = TrimName(info.statusReply.UserName);
  if (!user.empty() && user != r.Name) r.Info["username"] = user;
  for (const auto& n : info.statusReply.Names) {
    std::string t = TrimName(n.Name);
    if (t == r.Name || (n.Flag & 0x0800) != 0) continue;
    // Each name that gets this far overwrites the one before, so the last is kept: host name "NAS"
    // followed by "WORKGROUP" gives "WORKGROUP".
    r.Info["domain"] = t;
  }
  return r;
}

base::Result<uint32_t> IPv4_to_UInt(std::string_view text) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return base::Fail("Invalid IPv4 address");
  return ntohl(a.s_addr);
}

void AddressesFromCIDR(std::string_view cidr_in, AddressQueue& queue) {
  if (cidr_in.empty()) return;
  std::string cidr(cidr_in);
  // A bare address stands for itself alone; a colon marks it as IPv6, which needs 128 bits for
  // that.
  if (cidr.find('/') == std::string::npos) cidr += cidr.find(':') != std::string::npos ? "/128" : "/32";
  size_t slash = cidr.find('/');
  std::string ip = cidr.substr(0, slash), bits = cidr.substr(slash + 1);
  int prefix = -1;
  // Digits only, and three at most, so std::stoi cannot throw. Anything else leaves prefix at -1
  // and fails the range check.
  bool bits_ok = !bits.empty() && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos;
  if (bits_ok) prefix = std::stoi(bits);
  in_addr v4{};
  in6_addr v6{};
  bool is4 = inet_pton(AF_INET, ip.c_str(), &v4) == 1;
  bool is6 = !is4 && inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
  if ((!is4 && !is6) || prefix < 0 || prefix > (is4 ? 32 : 128)) {
    std::fprintf(stderr, "Invalid CIDR %s: invalid CIDR address: %s\n", cidr.c_str(), cidr.c_str());
    return;
  }
  if (!is4) {
    std::fprintf(stderr, "Invalid IPv4 CIDR %s\n", cidr.c_str());
    return;
  }
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  uint32_t start = ntohl(v4.s_addr) & mask;
  // 64 bits, because /0 gives 2^32, which does not fit in 32.
  uint64_t count = uint64_t{1} << (32 - prefix);
  for (uint64_t i = 0; i < count; ++i) {
    in_addr a{htonl(static_cast<uint32_t>(start + i))};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    // A queue that no longer accepts addresses ends the expansion early.
    if (!queue.Send(text)) return;
  }
}

void ProbeProcess::ProbeNetbios() {
  auto addresses = std::make_shared<AddressQueue>(0);
  auto results = std::make_shared<ResultQueue>(0);
  // Output and limiter first: the probe's tasks start in Initialize.
  probe_->SetOutput(results);
  probe_->SetLimiter(limiter_);
  probe_->Initialize();
  std::thread wi([&] {
    while (auto a = addresses->Receive()) probe_->AddTarget(std::move(*a));
    probe_->CloseInput();
  });
  // Collects while the scan runs, so the probe is not blocked on results that nobody takes.
  std::thread wo([&] {
    while (auto r = results->Receive()) Append(std::move(*r));
  });
  AddressesFromCIDR(cidr_, *addresses);
  // The shutdown follows the data. This lets wi finish and close the probe's input, and Wait then
  // covers the probe's last flush. Closing results any earlier would lose what that flush sends;
  // closing them is what ends wo.
  addresses->Close();
  wi.join();
  probe_->Wait();
  results->Close();
  wo.join();
}

}  // namespace quillora::netbios
