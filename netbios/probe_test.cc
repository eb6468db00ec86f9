/*
 * Answers are assembled byte by byte with the small builders below, then go either straight into
 * the parser or onto the wire through a stub host. The first tests are pure: request layout,
 * parsing of whole and cut answers, name trimming, range expansion and the token bucket under a
 * manual clock. The last one runs the complete probe over UDP on loopback addresses and compares
 * both the results and the questions that each stub recorded. That run uses the real clock, so it
 * takes seconds.
 */
#include "netbios/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillora::netbios {

// Test output finds this by argument-dependent lookup, so it has to sit in the namespace of
// ScanResult and not in the unnamed one below.
void PrintTo(const ScanResult& r, std::ostream* os) {
  *os << "{" << r.Host << " " << r.Port << " " << r.Proto << " " << r.Probe << " " << r.Name << " nets=";
  for (const auto& n : r.Nets) *os << n << ",";
  *os << " info=";
  for (const auto& [k, v] : r.Info) *os << k << ":" << v << ",";
  *os << "}";
}

namespace {

using namespace std::string_literals;

// High byte first, as on the wire: 0x1234 becomes 0x12, 0x34.
std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// An answer's fixed part: no questions, one answer, the record's type and
// length.
std::string Header(uint16_t type, uint16_t length, uint16_t questions = 0, uint16_t answers = 1) {
  std::string h = U16(0x1234) + U16(0x8400) + U16(questions) + U16(answers) + U16(0) + U16(0);
  // A length byte of 32, the 32 letters and a closing zero make the 34 bytes of the name field;
  // with 12 bytes before and 10 after, the header comes to 56.
  h += '\x20' + std::string(32, 'A') + '\0';
  // The s suffix keeps the four zeros of the TTL; as a plain literal they would read as an empty
  // string and shift the length field.
  h += U16(type) + U16(1) + "\0\0\0\0"s + U16(length);
  return h;
}

std::string Name(std::string name, uint8_t type, uint16_t flag) {
  // Pads with blanks or cuts to exactly 15 bytes, so that type and flag complete an 18-byte entry.
  name.resize(15, ' ');
  return name + static_cast<char>(type) + U16(flag);
}

// One count byte, the name entries, then the hardware address. Four names give a record length of
// 1 + 4 * 18 + 6 = 79.
std::string StatusReply(const std::vector<std::string>& names, std::string hw = "\x3c\x22\xfb\x01\x02\x03"s) {
  std::string body = std::string(1, static_cast<char>(names.size()));
  for (const auto& n : names) body += n;
  body += hw;
  return Header(kRecordStatus, static_cast<uint16_t>(body.size())) + body;
}

// Six bytes for each address: a zero flag, then the four octets.
std::string NameReply(const std::vector<std::array<uint8_t, 4>>& addrs) {
  std::string body;
  for (const auto& a : addrs) body += U16(0) + std::string(a.begin(), a.end());
  return Header(kRecordName, static_cast<uint16_t>(body.size())) + body;
}

TEST(NetbiosPackets, Requests) {
  std::string status = ProbeNetbios::CreateStatusRequest();
  ASSERT_EQ(status.size(), 50u);
  // The comparison starts after the two-byte transaction id. "CK" is '*' (0x2A) in letters, 'A' +
  // 2 and 'A' + 10, and the 30 letters 'A' are the 15 zero bytes that fill up the name.
  EXPECT_EQ(status.substr(2), "\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x20"s + "CK" + std::string(30, 'A') +
                                  "\x00\x00\x21\x00\x01"s);

  // Names go out in upper case: 'f' is sent as 'F' (0x46), which encodes to "EG". Unused places
  // are zero bytes, so they show as "AA" and not as encoded blanks.
  struct Case {
    std::string name, encoded;
  } cases[] = {
      {"fileserver", "EGEJEMEFFDEFFCFGEFFC" + std::string(12, 'A')},
      {"ab", "EBEC" + std::string(28, 'A')},
      {"", std::string(32, 'A')},
      // Only the first 15 bytes; the suffix byte is always zero.
      {"abcdefghijklmnopq", "EBECEDEEEFEGEHEIEJEKELEMENEOEPAA"},
  };
  for (const auto& c : cases) {
    std::string q = ProbeNetbios::CreateNameRequest(c.name);
    ASSERT_EQ(q.size(), 50u) << c.name;
    EXPECT_EQ(q.substr(2, 11), "\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x20"s) << c.name;
    EXPECT_EQ(q.substr(13, 32), c.encoded) << c.name;
    EXPECT_EQ(q.substr(45), "\x00\x00\x20\x00\x01"s) << c.name;
  }
  EXPECT_EQ(EncodeNetbiosName("F\0"s), "EGAA");
}

TEST(NetbiosPackets, ParseStatusReply) {
  auto r = ParseReply(StatusReply({Name("HOST", 0x20, 0x0400), Name("HOST", 0x00, 0x0400),
                                   Name("WORKGROUP", 0x00, 0x8400), Name("ALICE", 0x03, 0x0400)}));
  EXPECT_EQ(r.Header.RecordType, kRecordStatus);
  ASSERT_EQ(r.Names.size(), 4u);
  EXPECT_EQ(TrimName(r.HostName), "HOST");
  EXPECT_EQ(TrimName(r.UserName), "ALICE");
  EXPECT_EQ(r.Names[2].Flag, 0x8400);
  EXPECT_EQ(r.HWAddr, "3c:22:fb:01:02:03");
}

TEST(NetbiosPackets, ParseNameReply) {
  // The parser keeps the all-zero address; leaving it out of a result is a later step, which the
  // loopback test covers.
  auto r = ParseReply(NameReply({{10, 0, 0, 5}, {0, 0, 0, 0}, {192, 168, 1, 9}}));
  ASSERT_EQ(r.Addresses.size(), 3u);
  // The last entry is read in full.
  EXPECT_EQ(r.Addresses[2].Address[3], 9);
  EXPECT_TRUE(r.Names.empty());
}

TEST(NetbiosPackets, ShortAndHostileDatagrams) {
  // Complete, this is 56 + 1 + 2 * 18 + 6 = 99 bytes; the cases below cut it at different places.
  std::string full = StatusReply({Name("HOST", 0x20, 0), Name("WG", 0, 0x8000)});
  struct Case {
    const char* name;
    std::string data;
    size_t names, addresses;
  } cases[] = {
      {"empty", "", 0, 0},
      {"header cut short", full.substr(0, 20), 0, 0},
      {"question instead of answer", Header(kRecordStatus, 0, 1, 1) + "\x01" + Name("X", 0x20, 0), 0, 0},
      {"no answer", Header(kRecordStatus, 0, 0, 0) + "\x01" + Name("X", 0x20, 0), 0, 0},
      {"names cut short", full.substr(0, 56 + 1 + 18 + 4), 2, 0},
      {"count beyond the data", Header(kRecordStatus, 0) + "\xff", 255, 0},
      {"hardware address missing", full.substr(0, full.size() - 6), 2, 0},
      {"addresses beyond the data", Header(kRecordName, 0xffff) + U16(0) + "\x0a\x00\x00\x05", 0, 0xffff / 6},
      {"other record type", Header(0x0a, 12) + std::string(12, 'x'), 0, 0},
  };
  // Entry counts follow the count byte or the record length, not the bytes present: a second name
  // with only 4 of its 18 bytes still counts, and a length of 65535 gives 10922 addresses.
  for (const auto& c : cases) {
    auto r = ParseReply(c.data);
    EXPECT_EQ(r.Names.size(), c.names) << c.name;
    EXPECT_EQ(r.Addresses.size(), c.addresses) << c.name;
  }
  auto cut = ParseReply(full.substr(0, full.size() - 6));
  EXPECT_EQ(cut.HWAddr, "00:00:00:00:00:00");
  // The length promises two entries but the data holds one, so the second must read as zeros.
  auto tail = ParseReply(Header(kRecordName, 12) + U16(0) + "\x0a\x00\x00\x05"s);
  ASSERT_EQ(tail.Addresses.size(), 2u);
  EXPECT_EQ(tail.Addresses[1].Address[0], 0);
}

TEST(NetbiosNames, TrimName) {
  EXPECT_EQ(TrimName("HOST           "), "HOST");
  // Zero bytes must go before the trimming, or the blanks next to them would stay shielded from
  // it.
  EXPECT_EQ(TrimName("\0 HO\0ST \0"s), "HOST");
  EXPECT_EQ(TrimName(std::string(15, '\0')), "");
}

std::vector<std::string> Expand(std::string_view cidr) {
  // The range is written in full before anything is read, all on one thread, so the queue needs
  // room for the largest range tested, 256 addresses.
  AddressQueue q(1 << 10);
  AddressesFromCIDR(cidr, q);
  // Without the close, the loop below would wait for more once the queue is drained.
  q.Close();
  std::vector<std::string> out;
  while (auto a = q.Receive()) out.push_back(*a);
  return out;
}

TEST(NetbiosRange, AddressesFromCIDR) {
  // Host bits are masked off, so a /24 given as .7 still starts at .0. Entries 9 and 10 pin the
  // numeric order, which differs from text order.
  auto all = Expand("192.168.1.7/24");
  ASSERT_EQ(all.size(), 256u);
  EXPECT_EQ(all.front(), "192.168.1.0");
  EXPECT_EQ(all[9], "192.168.1.9");
  EXPECT_EQ(all[10], "192.168.1.10");
  EXPECT_EQ(all.back(), "192.168.1.255");
  EXPECT_EQ(Expand("192.168.1.7"), std::vector<std::string>{"192.168.1.7"});
  EXPECT_EQ(Expand("10.0.0.9/30"), (std::vector<std::string>{"10.0.0.8", "10.0.0.9", "10.0.0.10", "10.0.0.11"}));
  for (const char* bad : {"", "/24", "nonsense", "10.0.0.1/33", "10.0.0.1/x", "fe80::1/120", "::1"}) {
    EXPECT_TRUE(Expand(bad).empty()) << bad;
  }
}

TEST(NetbiosRange, IPv4ToUInt) {
  EXPECT_EQ(*IPv4_to_UInt("192.168.1.2"), 0xC0A80102u);
  EXPECT_EQ(IPv4_to_UInt("192.168.1").error().Text(), "Invalid IPv4 address");
  EXPECT_FALSE(IPv4_to_UInt("::1"));
}

TEST(NetbiosLimiter, TokenBucket) {
  base::ManualClock clock;
  Limiter l(600, 3, clock);
  EXPECT_TRUE(l.Allow());
  EXPECT_TRUE(l.Allow());
  EXPECT_TRUE(l.Allow());
  EXPECT_FALSE(l.Allow());
  // A token takes about 1667 microseconds at 600 a second, so 1700 buys exactly one.
  clock.Advance(std::chrono::microseconds(1700));  // one token takes 1/600 s
  EXPECT_TRUE(l.Allow());
  EXPECT_FALSE(l.Allow());
  clock.Advance(std::chrono::seconds(60));  // never more than the burst
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.Allow());
  EXPECT_FALSE(l.Allow());
}

// A host of the loopback range that answers NetBIOS requests on `port`.
class StubHost {
 public:
  StubHost(const std::string& ip, int port, std::string status, std::string name)
      : status_(std::move(status)), name_(std::move(name)) {
    auto s = base::ListenPacket("udp4", ip + ":" + std::to_string(port));
    if (!s) throw std::runtime_error(s.error().Text());
    sock_ = *s;
    // The socket is bound before the thread starts, so a request sent right after construction
    // waits in the socket and is not lost.
    task_ = std::thread([this] { Serve(); });
  }
  // Closing the socket makes the pending read fail, which ends Serve; the join would hang if it
  // came first.
  ~StubHost() {
    (void)sock_->Close();
    task_.join();
  }
  std::vector<std::string> Asked() {
    std::lock_guard g(mu_);
    return asked_;
  }

 private:
  void Serve() {
    std::string buf(1500, '\0');
    while (true) {
      auto p = sock_->ReadFrom(buf);
      if (!p) return;
      std::string q(buf.data(), p->size);
      if (q.size() != 50) continue;
      // Byte 47 is the low byte of the question type, behind 12 header bytes, the 34-byte name and
      // the type's high byte.
      bool status = q[47] == 0x21;
      {
        // The question is recorded before the answer leaves, and also when there is no answer to
        // send.
        std::lock_guard g(mu_);
        asked_.push_back(status ? "status" : "name " + q.substr(13, 32));
      }
      const std::string& a = status ? status_ : name_;
      if (!a.empty()) (void)sock_->WriteTo(a, p->from);
    }
  }
  std::string status_, name_;
  base::PacketConnPtr sock_;
  std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
  std::thread task_;
};

// The whole probe over a loopback range: one host answers both questions,
// one only the status question (reported at the end without addresses),
// one answers nothing.
TEST(NetbiosProbe, PipelineOverLoopback) {
  // The probe sends to one port on every address, so all stubs share it; it lies above the range
  // that needs privileges.
  constexpr int kPort = 41137;
  StubHost both("127.0.0.3", kPort,
                // Every other name without bit 0x0800 counts as the domain: the
                // last one wins.
                StatusReply({Name("FILESERVER", 0x20, 0x0400), Name("BOB", 0x03, 0x0400),
                             Name("FILESERVER", 0x00, 0x0400), Name("HOME", 0x00, 0x8400)}),
                NameReply({{198, 51, 100, 7}, {0, 0, 0, 0}, {127, 0, 0, 3}}));
  StubHost status_only("127.0.0.5", kPort,
                       StatusReply({Name("PRINTER", 0x20, 0), Name("GROUPED", 0x00, 0x8800)},
                                   std::string(6, '\0')),
                       "");
  StubHost silent("127.0.0.6", kPort, "", "");

  auto probe = std::make_shared<ProbeNetbios>(base::RealClock(), kPort);
  ProbeProcess proc(probe, "127.0.0.0/29", std::make_shared<Limiter>(600, 1800));
  auto start = base::RealClock().Now();
  proc.ProbeNetbios();
  // The stubs answer at once, yet the run must stay open for late answers.
  EXPECT_GE(base::RealClock().Since(start), std::chrono::seconds(4));

  auto scans = proc.Scans();
  ASSERT_EQ(scans.size(), 2u);
  // The full answer comes first, the status-only one at the end.
  ScanResult want_both{"127.0.0.3", "137", "udp", "netbios", "FILESERVER", {"198.51.100.7", "127.0.0.3"},
                       {{"hwaddr", "3c:22:fb:01:02:03"}, {"username", "BOB"}, {"domain", "HOME"}}};
  // The port reads 137 although the requests went to 41137, and the zero address is missing from
  // the list.
  EXPECT_EQ(scans[0], want_both);
  // A zero hardware address is left out; a group name with bit 0x0800 is
  // no domain.
  ScanResult want_status{"127.0.0.5", "137", "udp", "netbios", "PRINTER", {}, {}};
  EXPECT_EQ(scans[1], want_status);

  // The name question carries the host name learned from the status answer, so the order is fixed.
  EXPECT_EQ(both.Asked(), (std::vector<std::string>{"status", "name EGEJEMEFFDEFFCFGEFFC" + std::string(12, 'A')}));
  EXPECT_EQ(status_only.Asked().size(), 2u);
  // Without a status answer there is no name to ask for, so no second question follows.
  EXPECT_EQ(silent.Asked(), std::vector<std::string>{"status"});
}

}  // namespace
}  // namespace quillora::netbios
