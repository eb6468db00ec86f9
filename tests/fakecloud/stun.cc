// The STUN responder: Binding requests on two addresses with two ports
// each. Requests with the magic cookie get an RFC 5389 answer (XOR-mapped
// address, the other address, FINGERPRINT); classic RFC 3489 requests get
// MAPPED-ADDRESS, SOURCE-ADDRESS and CHANGED-ADDRESS. A CHANGE-REQUEST is
// answered from the other address and/or port. Datagrams travel under the
// STUN key unless the cloud runs in plain mode.
#include <arpa/inet.h>
#include <zlib.h>

#include <cstring>

#include "conn/stun_conn.h"
#include "tests/fakecloud/internal.h"

namespace quillora::tests::fakecloud {
namespace {

// Start binds two ports on each of two addresses, four sockets in all, and runs one Serve task per
// socket. Sockets and addresses are indexed as ip * 2 + port, so picking the socket for an answer
// is arithmetic on the index. Serve passes a datagram through ParseRequest and ParseEndpoint, then
// builds the answer in one string: header first, attributes next, the length last. The tasks read
// socks_ and addrs_ without a lock, so Start fills both before the first task runs.
constexpr uint32_t kCookie = 0x2112A442;
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingResponse = 0x0101;
constexpr uint16_t kBindingError = 0x0111;
enum : uint16_t {
  kMappedAddress = 0x0001,
  kResponseAddress = 0x0002,
  kChangeRequest = 0x0003,
  kSourceAddress = 0x0004,
  kChangedAddress = 0x0005,
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kUnknownAttributes = 0x000A,
  kXorMappedAddress = 0x0020,
  kPadding = 0x0026,
  kResponsePort = 0x0027,
  kSoftware = 0x8022,
  kFingerprint = 0x8028,
  kResponseOrigin = 0x802B,
  kOtherAddress = 0x802C,
};
constexpr uint8_t kChangeIp = 0x04;
constexpr uint8_t kChangePort = 0x02;

// The uint8_t casts keep bytes of 0x80 and up from being sign-extended where char is signed: 0x80
// 0x22 must give 0x8022. The length is not checked here; ParseRequest does that before it calls.
uint16_t Get16(const char* p) { return static_cast<uint16_t>((uint8_t(p[0]) << 8) | uint8_t(p[1])); }
uint32_t Get32(const char* p) { return (uint32_t(Get16(p)) << 16) | Get16(p + 2); }
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v >> 16));
  Put16(s, static_cast<uint16_t>(v));
}

struct Endpoint {
  bool v6 = false;
  uint8_t ip[16] = {};
  uint16_t port = 0;
};

bool ParseEndpoint(const base::Addr& a, Endpoint& e) {
  auto hp = base::SplitHostPort(a.address);
  if (!hp) return false;
  e.port = static_cast<uint16_t>(std::stoi(hp->second));
  if (inet_pton(AF_INET, hp->first.c_str(), e.ip) == 1) {
    e.v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, hp->first.c_str(), e.ip) == 1) {
    // An IPv4 address in IPv6-mapped form counts as IPv4.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // Without this an IPv4 client seen through an IPv6 socket would be sent family 2 and 16 bytes.
    // The last four bytes move to the front, where PutAddress reads an IPv4 address.
    if (std::memcmp(e.ip, mapped, 12) == 0) {
      std::memmove(e.ip, e.ip + 12, 4);
      e.v6 = false;
    } else {
      e.v6 = true;
    }
    return true;
  }
  return false;
}

// One address attribute; with xor_with (the cookie and transaction id) the
// XOR form of RFC 5389.
void PutAddress(std::string& out, uint16_t type, const Endpoint& e, const char* xor_with) {
  Put16(out, type);
  // A zero byte, the family, two port bytes and the address: 1 + 1 + 2 + 4 = 8 for IPv4, 1 + 1 + 2
  // + 16 = 20 for IPv6. Both are multiples of four, so no padding follows.
  Put16(out, e.v6 ? 20 : 8);
  out.push_back(0);
  out.push_back(e.v6 ? 2 : 1);
  uint16_t port = e.port;
  // The port takes the top half of the cookie: 8080 is 0x1F90, and 0x1F90 ^ 0x2112 = 0x3E82. The
  // address below uses xor_with from its first byte, so for IPv6 it must hold 16 bytes.
  if (xor_with) port ^= static_cast<uint16_t>(kCookie >> 16);
  Put16(out, port);
  for (int i = 0; i < (e.v6 ? 16 : 4); ++i) {
    uint8_t b = e.ip[i];
    if (xor_with) b ^= static_cast<uint8_t>(xor_with[i]);
    out.push_back(static_cast<char>(b));
  }
}

struct Request {
  bool rfc5389 = false;  // carries the magic cookie
  std::string tid;       // bytes 4-19 of the header (cookie included)
  uint8_t change = 0;
  std::vector<uint16_t> unknown;  // comprehension-required types we do not know
};

// Parses a Binding request; false drops the datagram.
bool ParseRequest(std::string_view d, Request& r) {
  if (d.size() < 20 || (static_cast<uint8_t>(d[0]) & 0xC0) != 0) return false;
  if (Get16(d.data()) != kBindingRequest) return false;
  size_t len = Get16(d.data() + 2);
  // The length field leaves out the 20-byte header, so a datagram of 28 bytes must say 8. Cut or
  // overlong datagrams are dropped.
  if (len + 20 != d.size() || len % 4 != 0) return false;
  r.rfc5389 = Get32(d.data() + 4) == kCookie;
  r.tid.assign(d.substr(4, 16));
  size_t off = 20;
  while (off + 4 <= d.size()) {
    uint16_t type = Get16(d.data() + off);
    uint16_t alen = Get16(d.data() + off + 2);
    size_t vstart = off + 4;
    if (vstart + alen > d.size()) return false;
    if (type == kFingerprint) {
      // Only as the last attribute, and it must match.
      if (alen != 4 || vstart + 4 != d.size()) return false;
      // The CRC covers all that precedes this attribute, with a header length that already counts
      // it; AppendFingerprint builds it the same way.
      uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(off));
      if ((static_cast<uint32_t>(crc) ^ kFingerprintXor) != Get32(d.data() + vstart)) return false;
    } else if (type == kChangeRequest) {
      if (alen != 4) return false;
      // Masking leaves 0, 2, 4 or 6. A repeated attribute overwrites the earlier one.
      r.change = static_cast<uint8_t>(d[vstart + 3]) & (kChangeIp | kChangePort);
    } else if (type < 0x8000 && type != kResponseAddress && type != kUsername && type != kMessageIntegrity &&
               type != kPadding && type != kResponsePort && type != kErrorCode && type != kUnknownAttributes) {
      r.unknown.push_back(type);
    }
    // alen does not count the padding to four bytes: an alen of 5 moves on by 8.
    off = vstart + ((alen + 3u) & ~3u);
  }
  return off == d.size();
}

void AppendFingerprint(std::string& msg) {
  // The length counts the fingerprint attribute before the CRC is taken.
  size_t len = msg.size() - 20 + 8;
  // For a 32-byte message the field becomes 32 - 20 + 8 = 20, replacing what SetLength wrote.
  // Nothing may be appended after the fingerprint.
  msg[2] = static_cast<char>(len >> 8);
  msg[3] = static_cast<char>(len);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(msg.data()), static_cast<uInt>(msg.size()));
  Put16(msg, kFingerprint);
  Put16(msg, 4);
  Put32(msg, static_cast<uint32_t>(crc) ^ kFingerprintXor);
}

std::string Header(uint16_t type, const std::string& tid) {
  std::string h;
  Put16(h, type);
  Put16(h, 0);
  h += tid;
  return h;
}

void SetLength(std::string& msg) {
  size_t len = msg.size() - 20;
  msg[2] = static_cast<char>(len >> 8);
  msg[3] = static_cast<char>(len);
}

}  // namespace

base::Result<json> Cloud::Stun::Start(const std::string& ip1, const std::string& ip2, int port1, int port2,
                                       bool plain, const std::string& key) {
  const std::string ips[2] = {ip1, ip2};
  int ports[2] = {port1, port2};
  // Each port must be free on both addresses; free ports are tried until one
  // binds on both.
  for (int p = 0; p < 2; ++p) {
    for (int attempt = 0;; ++attempt) {
      auto a = base::ListenPacket("udp", base::JoinHostPort(ips[0], std::to_string(ports[p])));
      if (!a) return base::Fail(base::Wrap("stun " + ips[0], a.error()));
      int got = std::stoi(base::SplitHostPort((*a)->LocalAddr().address)->second);
      auto b = base::ListenPacket("udp", base::JoinHostPort(ips[1], std::to_string(got)));
      if (b && got != ports[1 - p]) {
        socks_[0 * 2 + p] = *a;
        socks_[1 * 2 + p] = *b;
        ports[p] = got;
        break;
      }
      (void)(*a)->Close();
      if (b) (void)(*b)->Close();
      // A fixed port fails at once, since another try would ask for the same number. With port 0
      // the search ends after 52 tries.
      if (ports[p] != 0 || attempt > 50) {
        return base::Fail("stun: port " + std::to_string(got) + " not free on " + ips[1]);
      }
    }
  }
  for (int i = 0; i < 4; ++i) {
    addrs_[i] = socks_[i]->LocalAddr();
    if (!plain) {
      socks_[i] = key.empty() ? conn::NewAESStunConn(socks_[i]) : conn::NewAESStunConn(socks_[i], key);
    }
  }
  for (int i = 0; i < 4; ++i) tasks_.Go([this, i] { Serve(i); });
  json j;
  j["primary"] = addrs_[0].address;
  j["ips"] = {ip1, ip2};
  j["ports"] = {ports[0], ports[1]};
  j["plain"] = plain;
  return j;
}

// Serve leaves its loop only on a read error that is not a timeout, so the sockets must be closed
// before the wait. Entries can be empty after a Start that failed midway.
void Cloud::Stun::Close() {
  for (auto& s : socks_) {
    if (s) (void)s->Close();
  }
  tasks_.Wait();
}

void Cloud::Stun::Serve(int i) {
  std::string buf(4096, '\0');
  const int ip_i = i / 2, port_i = i % 2;
  while (true) {
    auto p = socks_[i]->ReadFrom(buf);
    if (!p) {
      if (p.error().Timeout()) continue;
      return;
    }
    std::string_view d(buf.data(), p->size);
    Request req;
    if (!ParseRequest(d, req)) continue;
    Endpoint mapped;
    if (!ParseEndpoint(p->from, mapped)) continue;
    // Each change bit flips one half of the index: a request on socket 0 with both bits set is
    // answered from 1 * 2 + 1 = 3, with kChangePort alone from 1.
    int out_ip = (req.change & kChangeIp) ? 1 - ip_i : ip_i;
    int out_port = (req.change & kChangePort) ? 1 - port_i : port_i;
    int out = out_ip * 2 + out_port;
    Endpoint source, changed;
    ParseEndpoint(addrs_[out], source);
    // Opposite in both address and port to the receiving socket, whatever the change bits say: for
    // socket 1 it is socket 2.
    ParseEndpoint(addrs_[(1 - ip_i) * 2 + (1 - port_i)], changed);

    std::string msg;
    if (!req.unknown.empty() && req.rfc5389) {
      // RFC 5389 7.3.1: 420 with the attributes we do not understand.
      msg = Header(kBindingError, req.tid);
      Put16(msg, kErrorCode);
      Put16(msg, 4 + 12);
      // The code is split into hundreds and rest, 4 and 0x14 (20). The explicit length is needed
      // because the literal begins with NUL bytes.
      msg.append("\0\0\x04\x14", 4);
      msg.append("Unknown Attr");
      Put16(msg, kUnknownAttributes);
      // The length leaves out the filler that follows an odd count: three types give 6, with 8
      // bytes written.
      Put16(msg, static_cast<uint16_t>(req.unknown.size() * 2));
      for (uint16_t t : req.unknown) Put16(msg, t);
      if (req.unknown.size() % 2) Put16(msg, 0);
      SetLength(msg);
      AppendFingerprint(msg);
      (void)socks_[i]->WriteTo(msg, p->from);
      // The error went out from the receiving socket, change bits or not, and leaves no record.
      continue;
    }
    msg = Header(kBindingResponse, req.tid);
    if (req.rfc5389) {
      PutAddress(msg, kXorMappedAddress, mapped, req.tid.data());
      PutAddress(msg, kMappedAddress, mapped, nullptr);
      PutAddress(msg, kResponseOrigin, source, nullptr);
      PutAddress(msg, kOtherAddress, changed, nullptr);
      PutAddress(msg, kSourceAddress, source, nullptr);
      PutAddress(msg, kChangedAddress, changed, nullptr);
      SetLength(msg);
      AppendFingerprint(msg);
    } else {
      PutAddress(msg, kMappedAddress, mapped, nullptr);
      PutAddress(msg, kSourceAddress, source, nullptr);
      PutAddress(msg, kChangedAddress, changed, nullptr);
      SetLength(msg);
    }
    (void)socks_[out]->WriteTo(msg, p->from);
    // Recorded after the send, so a client may hold its answer before the record exists.
    cloud_->Record("stun", {{"from", p->from.address},
                            {"to", addrs_[i].address},
                            {"answeredFrom", addrs_[out].address},
                            {"change", req.change},
                            {"rfc5389", req.rfc5389}});
  }
}

}  // namespace quillora::tests::fakecloud
